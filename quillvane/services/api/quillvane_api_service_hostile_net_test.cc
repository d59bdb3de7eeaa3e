// The backend client against a backend that answers to exhaust memory or
// races a sign-out: memory stays bounded by the answer limits, and a
// sign-out (or the session's end) is never undone by a refresh in flight.
#include "quillvane/services/api/quillvane_api_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/http/http_client.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/utils/app_logger.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/hostile_http_server.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

using test::FakeBackend;
using test::HostileHttpServer;
using Body = HostileHttpServer::Body;
using namespace std::chrono_literals;

// What a sanitized process may add around one request besides the body and
// the copies a growing buffer leaves behind.
constexpr std::uint64_t kMargin = std::uint64_t{48} << 20;
constexpr std::size_t kTestLimit = std::size_t{4} << 20;

std::int64_t nowSeconds() { return SystemClock::instance().now().seconds(); }

class ApiServiceHostileTest : public ::testing::Test {
 protected:
  std::shared_ptr<QuillvaneApiService> service() {
    QuillvaneApiServiceSettings settings;
    settings.authenticated = true;
    settings.accountBaseUrl = server_.baseUrl();
    settings.portalBaseUrl = server_.baseUrl();
    settings.syncBaseUrl = server_.baseUrl() + "/sync";
    // The account limit is the real one; the larger two are lowered, so
    // that the margin still shows a missing limit.
    settings.portalAnswerLimit = kTestLimit;
    settings.syncAnswerLimit = kTestLimit;
    return std::make_shared<QuillvaneApiService>(std::move(settings), store_, logger_,
                                                 sendThrough(std::make_shared<HttpClient>()));
  }
  void storeTokens(const std::string& access, const std::string& refresh) {
    runTask(store_->write("access_token", access));
    runTask(store_->write("refresh_token", refresh));
  }
  std::optional<std::string> stored(const std::string& key) const {
    const auto found = store_->entries().find(key);
    if (found == store_->entries().end()) return std::nullopt;
    return found->second;
  }
  std::string validToken() const { return FakeBackend::mintAccessToken("alice", nowSeconds() + 3600); }
  std::string expiredToken() const { return FakeBackend::mintAccessToken("alice", nowSeconds() - 60); }

  HostileHttpServer server_;
  std::shared_ptr<test::InMemorySecureStorage> store_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
};

struct HostileBody {
  const char* name;
  Body body;
  std::uint64_t bytes;
};

const HostileBody kHostileBodies[] = {
    {"gzip bomb", Body::gzipBomb, std::uint64_t{256} << 20},
    {"huge Content-Length", Body::hugeContentLength, std::uint64_t{2} << 30},
    {"endless chunked body", Body::endlessChunked, 0},
};

// Runs `call` and answers the text of its failure, or "accepted".
std::string failureOf(const std::function<Task<void>()>& call) {
  try {
    runTask(call());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

TEST_F(ApiServiceHostileTest, EveryBaseRefusesAnAnswerPastItsLimitWithBoundedMemory) {
  struct Call {
    const char* name;
    std::string path;
    std::size_t limit;
    std::function<Task<void>(std::shared_ptr<QuillvaneApiService>)> run;
  };
  const std::vector<Call> calls = {
      {"current user", "/me/", kAccountAnswerLimit,
       [](auto api) -> Task<void> { co_await api->getCurrentUser(); }},
      {"portal", "/portal/keys/", kTestLimit,
       [](auto api) -> Task<void> { co_await api->authenticatedPortalGet("/portal/keys/"); }},
      {"sync", "/sync/updates/", kTestLimit,
       [](auto api) -> Task<void> { co_await api->syncEndpointPost("/updates/", nlohmann::json::object()); }},
  };
  storeTokens(validToken(), "r1");
  for (const Call& call : calls) {
    for (const HostileBody& hostile : kHostileBodies) {
      SCOPED_TRACE(std::string(call.name) + ", " + hostile.name);
      HostileHttpServer::Answer answer;
      answer.body = hostile.body;
      answer.bytes = hostile.bytes;
      server_.answer(call.path, answer);
      auto api = service();
      test::resetPeakResidentBytes();
      const std::uint64_t before = test::peakResidentBytes();
      const std::string failure = failureOf([&] { return call.run(api); });
      EXPECT_NE(failure.find("larger than " + std::to_string(call.limit) + " bytes"), std::string::npos) << failure;
      EXPECT_LT(test::peakGrowthSince(before), call.limit + kMargin);
    }
  }
  // Refusing an answer is no reason to give up the session.
  EXPECT_EQ(stored("refresh_token"), "r1");
}

// A refresh answered past the limit is a transport failure: the caller
// hears it, and the session keeps its tokens.
TEST_F(ApiServiceHostileTest, RefreshAnsweredPastTheLimitKeepsTheSession) {
  for (const HostileBody& hostile : kHostileBodies) {
    SCOPED_TRACE(hostile.name);
    const std::string expired = expiredToken();
    storeTokens(expired, "r1");
    HostileHttpServer::Answer answer;
    answer.body = hostile.body;
    answer.bytes = hostile.bytes;
    server_.answer("/token/refresh/", answer);
    auto api = service();
    test::resetPeakResidentBytes();
    const std::uint64_t before = test::peakResidentBytes();
    try {
      runTask(api->getValidAccessToken());
      ADD_FAILURE() << "a token came back";
    } catch (const ApiTransportError& e) {
      EXPECT_EQ(e.kind(), ApiTransportError::Kind::tooLarge);
    }
    EXPECT_LT(test::peakGrowthSince(before), kAccountAnswerLimit + kMargin);
    EXPECT_EQ(stored("access_token"), expired);
    EXPECT_EQ(stored("refresh_token"), "r1");
    EXPECT_TRUE(api->authenticationAvailable());
  }
}

// A slow drip is cut off by the request's time-out, not waited out.
TEST_F(ApiServiceHostileTest, SlowDripEndsInATimeout) {
  storeTokens(validToken(), "r1");
  HostileHttpServer::Answer answer;
  answer.body = Body::slowDrip;
  answer.bytes = 1000;
  answer.dripInterval = 50ms;
  server_.answer("/me/", answer);
  QuillvaneApiServiceSettings settings;
  settings.accountBaseUrl = server_.baseUrl();
  settings.requestTimeout = 500ms;
  auto api = std::make_shared<QuillvaneApiService>(std::move(settings), store_, logger_,
                                                   sendThrough(std::make_shared<HttpClient>()));
  const std::string failure = failureOf([api]() -> Task<void> { co_await api->getCurrentUser(); });
  EXPECT_NE(failure.find("timeout"), std::string::npos) << failure;
}

// Waits until the server holds a refresh request, then ends the session the
// way `end` does, then lets the server answer.
Task<void> endWhileTheRefreshIsHeld(HostileHttpServer& server, std::function<Task<void>()> end) {
  while (server.requestCount() == 0) co_await sleepFor(5ms);
  co_await end();
  server.release();
}

Task<void> askForAToken(std::shared_ptr<QuillvaneApiService> api, std::optional<std::string>& out) {
  out = co_await api->getValidAccessToken();
}

// The token a caller gets when the session ends the way `end` does while the
// server holds the refresh that the caller's expired token started.
std::optional<std::string> tokenWhenEndedDuringTheRefresh(std::shared_ptr<QuillvaneApiService> api,
                                                          HostileHttpServer& server, std::function<Task<void>()> end) {
  std::optional<std::string> token = std::string("unset");
  std::vector<Task<void>> both;
  both.push_back(askForAToken(api, token));
  both.push_back(endWhileTheRefreshIsHeld(server, std::move(end)));
  runTask(whenAll(std::move(both)));
  return token;
}

HostileHttpServer::Answer heldRefreshAnswer(const std::string& access) {
  HostileHttpServer::Answer answer =
      HostileHttpServer::json(200, nlohmann::json{{"access", access}, {"refresh", "r2"}}.dump());
  answer.held = true;
  return answer;
}

TEST_F(ApiServiceHostileTest, SignOutDuringARefreshIsNotUndoneByItsAnswer) {
  storeTokens(expiredToken(), "r1");
  server_.answer("/token/refresh/", heldRefreshAnswer(validToken()));
  auto api = service();
  std::vector<bool> availability;
  api->setOnAuthenticationAvailabilityChanged([&availability](bool value) -> Task<void> {
    availability.push_back(value);
    co_return;
  });

  std::function<Task<void>()> logout = [api] { return api->logout(); };
  EXPECT_EQ(tokenWhenEndedDuringTheRefresh(api, server_, logout), std::nullopt);
  EXPECT_EQ(stored("access_token"), std::nullopt);
  EXPECT_EQ(stored("refresh_token"), std::nullopt);
  EXPECT_FALSE(api->authenticationAvailable());
  EXPECT_EQ(availability, std::vector<bool>{false});
  EXPECT_EQ(runTask(api->getAccessToken()), std::nullopt);
  // The next start finds the profile signed out.
  EXPECT_FALSE(runTask(service()->isLoggedIn()));
}

TEST_F(ApiServiceHostileTest, EndOfTheSessionDuringARefreshStoresNothing) {
  const std::string expired = expiredToken();
  storeTokens(expired, "r1");
  server_.answer("/token/refresh/", heldRefreshAnswer(validToken()));
  auto api = service();

  std::function<Task<void>()> end = [api]() -> Task<void> {
    api->endSession();
    co_return;
  };
  EXPECT_EQ(tokenWhenEndedDuringTheRefresh(api, server_, end), std::nullopt);
  EXPECT_EQ(stored("access_token"), expired);
  EXPECT_EQ(stored("refresh_token"), "r1");
  // A refresh asked for after the end sends nothing either.
  EXPECT_EQ(runTask(api->getValidAccessToken(true)), std::nullopt);
  EXPECT_EQ(server_.requestCount(), 1u);
}

}  // namespace
}  // namespace qv
