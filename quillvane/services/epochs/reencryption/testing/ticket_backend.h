// A signed-in backend client over the loopback fake backend, whose portal
// answers the key routes and the ticket routes for one account, and the
// ticket client and remote key service over it.
#pragma once

#include <memory>
#include <string>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/signed_in_settings.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_ticket_client.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/utils/app_logger.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::test {

class TicketBackend {
 public:
  static constexpr char kUser[] = "user-1";

  TicketBackend() {
    backend.enablePortalKeys(kUser);
    backend.requireBodyKeyOrder(true);
    runTask(storage_->write("access_token",
                            FakeBackend::mintAccessToken(kUser, SystemClock::instance().now().seconds() + 3600)));
    runTask(storage_->write("refresh_token", "r1"));
    api = std::make_shared<QuillvaneApiService>(signedInApiSettings(backend), storage_, log,
                                                sendThrough(std::make_shared<HttpClient>()));
    tickets = std::make_shared<epochs::HistoricalReencryptionTicketClient>(api);
    remote = std::make_shared<KeyWrapRemoteService>(api, log);
  }

  // The ticket requests the backend received, in order ("POST <path>" or
  // "GET <path>?<query>").
  std::vector<std::string> ticketCalls() const {
    std::vector<std::string> calls;
    for (const FakeHttpRequest& request : backend.requests()) {
      if (request.path.rfind("/portal/historical-reencryption-tickets/", 0) != 0) continue;
      calls.push_back(request.method + " " + request.path + (request.query.empty() ? "" : "?" + request.query));
    }
    return calls;
  }
  std::vector<nlohmann::json> bodiesOf(const std::string& id, const std::string& action) const {
    std::vector<nlohmann::json> bodies;
    for (const FakeHttpRequest& request : backend.requestsTo("POST", FakeBackend::ticketPath(id, action))) {
      bodies.push_back(request.json());
    }
    return bodies;
  }

  FakeBackend backend{kUser};
  std::shared_ptr<keys::test::LinesSink> sink = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> log = std::make_shared<AppLogger>(LogLevel::trace, sink);
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<epochs::HistoricalReencryptionTicketClient> tickets;
  std::shared_ptr<KeyWrapRemoteService> remote;

 private:
  std::shared_ptr<InMemorySecureStorage> storage_ = std::make_shared<InMemorySecureStorage>();
};

}  // namespace qv::test
