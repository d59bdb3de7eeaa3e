// A signed-in backend client over the loopback stand-in of the backend: the
// real API client with a live access token for `principal`, tokens kept in
// memory. For tests of the access clients against real HTTP.
#pragma once

#include <memory>
#include <string>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/utils/app_logger.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::access::test {

class PortalApiWorld {
 public:
  explicit PortalApiWorld(std::string principal = "alice") : principal_(principal), backend_(principal) {
    const std::int64_t inAnHour = SystemClock::instance().now().seconds() + 3600;
    runTask(tokens_->write("access_token", qv::test::FakeBackend::mintAccessToken(principal, inAnHour)));
    runTask(tokens_->write("refresh_token", "r1"));
  }

  std::shared_ptr<QuillvaneApiService> api() { return apiAt(backend_.baseUrl()); }
  // A client of another process's stand-in.
  std::shared_ptr<QuillvaneApiService> apiAt(const std::string& baseUrl) {
    QuillvaneApiServiceSettings settings;
    settings.authenticated = true;
    settings.accountBaseUrl = baseUrl;
    settings.portalBaseUrl = baseUrl;
    settings.syncBaseUrl = baseUrl + "/sync";
    return std::make_shared<QuillvaneApiService>(std::move(settings), tokens_, logger_,
                                                 sendThrough(std::make_shared<HttpClient>()));
  }

  const std::string& principal() const { return principal_; }
  qv::test::FakeBackend& backend() { return backend_; }
  std::shared_ptr<AppLogger> logger() { return logger_; }

 private:
  std::string principal_;
  qv::test::FakeBackend backend_;
  std::shared_ptr<qv::test::InMemorySecureStorage> tokens_ = std::make_shared<qv::test::InMemorySecureStorage>();
  std::shared_ptr<qv::test::RecordingSink> sink_ = std::make_shared<qv::test::RecordingSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
};

}  // namespace qv::access::test
