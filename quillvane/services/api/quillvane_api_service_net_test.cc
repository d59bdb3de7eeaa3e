#include "quillvane/services/api/quillvane_api_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

using test::FakeBackend;
using test::FakeHttpResponse;
using namespace std::chrono_literals;

std::int64_t nowSeconds() { return SystemClock::instance().now().seconds(); }

class ApiServiceNetTest : public ::testing::Test {
 protected:
  std::shared_ptr<QuillvaneApiService> service(Duration requestTimeout = kApiRequestTimeout) {
    QuillvaneApiServiceSettings settings;
    settings.authenticated = true;
    settings.accountBaseUrl = backend_.accountBaseUrl();
    settings.portalBaseUrl = backend_.portalBaseUrl();
    settings.syncBaseUrl = backend_.syncBaseUrl();
    settings.requestTimeout = requestTimeout;
    return std::make_shared<QuillvaneApiService>(std::move(settings), store_, logger_,
                                                 sendThrough(std::make_shared<HttpClient>()));
  }
  void storeTokens(const std::string& access, const std::string& refresh) {
    runTask(store_->write("access_token", access));
    runTask(store_->write("refresh_token", refresh));
  }
  std::string expiredToken() const { return FakeBackend::mintAccessToken("alice", nowSeconds() - 60); }
  std::string validToken() const { return FakeBackend::mintAccessToken("alice", nowSeconds() + 3600); }
  std::optional<std::string> stored(const std::string& key) const {
    const auto found = store_->entries().find(key);
    if (found == store_->entries().end()) return std::nullopt;
    return found->second;
  }

  FakeBackend backend_{"alice"};
  std::shared_ptr<test::InMemorySecureStorage> store_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
};

template <class T>
std::vector<Task<T>> times(int count, const std::function<Task<T>()>& make) {
  std::vector<Task<T>> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back(make());
  return tasks;
}

TEST_F(ApiServiceNetTest, TenConcurrentCallsWithAnExpiredTokenShareOneRefresh) {
  storeTokens(expiredToken(), "r1");
  backend_.setRefreshDelay(150ms);
  backend_.always("GET", "/portal/keys/", FakeHttpResponse::json(200, {{"ok", true}}));
  auto api = service();

  std::function<Task<HttpResponse>()> get = [api] { return api->authenticatedPortalGet("/portal/keys/"); };
  const auto responses = runTask(whenAll(times(10, get)));

  EXPECT_EQ(backend_.countOf("POST", "/token/refresh/"), 1u);
  const std::string fresh = backend_.lastIssuedAccessToken();
  ASSERT_EQ(responses.size(), 10u);
  for (const auto& response : responses) EXPECT_EQ(response.status, 200);
  const auto gets = backend_.requestsTo("GET", "/portal/keys/");
  ASSERT_EQ(gets.size(), 10u);
  for (const auto& request : gets) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + fresh);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(stored("access_token"), fresh);
  EXPECT_EQ(stored("refresh_token"), backend_.lastIssuedRefreshToken());
  // The next refresh is a new one.
  runTask(api->refreshToken());
  EXPECT_EQ(backend_.countOf("POST", "/token/refresh/"), 2u);
}

TEST_F(ApiServiceNetTest, RefreshAnswered401ClearsBothTokensOnceAndEveryWaiterGetsNone) {
  storeTokens(expiredToken(), "r1");
  runTask(store_->write("has_attempted_registration", "true"));
  backend_.answerRefreshWith(FakeBackend::RefreshAnswer::unauthorized);
  backend_.setRefreshDelay(100ms);
  auto api = service();
  std::vector<bool> availability;
  api->setOnAuthenticationAvailabilityChanged([&availability](bool value) -> Task<void> {
    availability.push_back(value);
    co_return;
  });

  std::function<Task<std::optional<std::string>>()> get = [api] { return api->getValidAccessToken(); };
  const auto tokens = runTask(whenAll(times(5, get)));

  for (const auto& token : tokens) EXPECT_EQ(token, std::nullopt);
  EXPECT_EQ(backend_.countOf("POST", "/token/refresh/"), 1u);
  EXPECT_EQ(stored("access_token"), std::nullopt);
  EXPECT_EQ(stored("refresh_token"), std::nullopt);
  EXPECT_EQ(stored("has_attempted_registration"), "true");
  EXPECT_EQ(availability, std::vector<bool>{false});
  EXPECT_FALSE(api->authenticationAvailable());
  // Dead credentials are not retried: nothing is sent any more.
  EXPECT_EQ(runTask(api->getValidAccessToken()), std::nullopt);
  EXPECT_EQ(backend_.countOf("POST", "/token/refresh/"), 1u);
}

TEST_F(ApiServiceNetTest, RefreshRejectedAsInvalidWithAMachineCodeSignsOutOnce) {
  for (int status : {400, 403}) {
    SCOPED_TRACE(status);
    storeTokens(expiredToken(), "r1");
    backend_.script("POST", "/token/refresh/", FakeBackend::apiError(status, "token_not_valid", "Token is invalid"));
    auto api = service();
    EXPECT_EQ(runTask(api->getValidAccessToken()), std::nullopt);
    EXPECT_EQ(stored("access_token"), std::nullopt);
    EXPECT_EQ(stored("refresh_token"), std::nullopt);
    EXPECT_TRUE(sink_->contains("[Auth] Clearing credentials after invalid refresh"));
  }
}

// Only an invalid refresh token ends the session; a refusal for any other
// reason, with or without a machine code, is passed to the caller.
TEST_F(ApiServiceNetTest, RefreshRefusedForAnotherReasonKeepsTheSession) {
  struct Case {
    int status;
    const char* machineCode;
    const char* detail;
  };
  const Case cases[] = {
      {400, "RATE_LIMITED", "Slow down"},
      {403, "ACCOUNT_SUSPENDED_FOR_REVIEW", "Forbidden"},
      {403, "", "Forbidden"},
      {429, "token_not_valid", "Try again later"},
      {500, "INTERNAL", "Server error"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.machineCode);
    const std::string expired = expiredToken();
    storeTokens(expired, "r1");
    backend_.script("POST", "/token/refresh/", FakeBackend::apiError(row.status, row.machineCode, row.detail));
    auto api = service();
    try {
      runTask(api->refreshToken());
      ADD_FAILURE() << "refreshed";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.statusCode(), row.status);
    }
    EXPECT_EQ(stored("access_token"), expired);
    EXPECT_EQ(stored("refresh_token"), "r1");
    EXPECT_TRUE(api->authenticationAvailable());
  }
  EXPECT_FALSE(sink_->contains("[Auth] Clearing credentials"));
}

TEST_F(ApiServiceNetTest, RefreshKeepsOrRotatesTheRefreshToken) {
  struct Case {
    FakeBackend::RefreshAnswer answer;
    bool rotated;
  };
  for (const Case& row : {Case{FakeBackend::RefreshAnswer::noRotation, false},
                          Case{FakeBackend::RefreshAnswer::rotate, true}}) {
    storeTokens(expiredToken(), "r1");
    backend_.answerRefreshWith(row.answer);
    auto api = service();
    const std::string access = runTask(api->refreshToken());
    EXPECT_EQ(access, backend_.lastIssuedAccessToken());
    EXPECT_EQ(stored("access_token"), access);
    EXPECT_EQ(stored("refresh_token"), row.rotated ? backend_.lastIssuedRefreshToken() : "r1");
    EXPECT_EQ(runTask(api->getRefreshToken()), stored("refresh_token"));
    EXPECT_TRUE(sink_->contains(std::string("refresh_rotated=") + (row.rotated ? "true" : "false")));
  }
}

TEST_F(ApiServiceNetTest, SyncCallIsRepeatedOnceForWorkspaceAccessDeniedAndNeverForAuthRequired) {
  struct Case {
    const char* machineCode;
    std::size_t calls;
    std::size_t refreshes;
  };
  for (const Case& row : {Case{"WORKSPACE_ACCESS_DENIED", 2, 1}, Case{"AUTH_REQUIRED", 1, 0}}) {
    SCOPED_TRACE(row.machineCode);
    test::FakeBackend backend("alice");
    backend.always("POST", "/sync/handshake/", FakeBackend::apiError(401, row.machineCode));
    QuillvaneApiServiceSettings settings;
    settings.accountBaseUrl = backend.accountBaseUrl();
    settings.syncBaseUrl = backend.syncBaseUrl();
    storeTokens(validToken(), "r1");
    auto api = std::make_shared<QuillvaneApiService>(settings, store_, logger_,
                                                     sendThrough(std::make_shared<HttpClient>()));
    try {
      runTask(api->syncEndpointPost("/handshake/", {{"scope", "personal"}}));
      ADD_FAILURE() << "the call succeeded";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.statusCode(), 401);
      EXPECT_EQ(e.machineCode(), row.machineCode);
    }
    EXPECT_EQ(backend.countOf("POST", "/sync/handshake/"), row.calls);
    EXPECT_EQ(backend.countOf("POST", "/token/refresh/"), row.refreshes);
  }
}

TEST_F(ApiServiceNetTest, SyncCallSucceedsOnTheRepeatWithTheRefreshedToken) {
  storeTokens(validToken(), "r1");
  backend_.script("POST", "/sync/updates/", FakeBackend::apiError(401, "WORKSPACE_ACCESS_DENIED"));
  backend_.always("POST", "/sync/updates/", FakeHttpResponse::json(200, {{"changes", 3}}));
  auto api = service();
  const auto answer = runTask(api->syncEndpointPost("/updates/", nlohmann::json::object()));
  EXPECT_EQ(answer, (nlohmann::json{{"changes", 3}}));
  const auto calls = backend_.requestsTo("POST", "/sync/updates/");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer " + backend_.lastIssuedAccessToken());
}

TEST_F(ApiServiceNetTest, RegistrationFieldErrorsMapAsTheServerSentThem) {
  backend_.script("POST", "/register/",
                  FakeHttpResponse::json(400, {{"email", {"  Enter a valid email address.  ", "second"}},
                                               {"username", ""},
                                               {"password", 5},
                                               {"detail", "Invalid input"}}));
  auto api = service();
  try {
    runTask(api->registerAccount("a@b.example", "Ann", "Lee", "pw-secret-1", "ann"));
    ADD_FAILURE() << "registration succeeded";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.statusCode(), 400);
    EXPECT_EQ(e.machineCode(), std::nullopt);
    EXPECT_EQ(e.fieldErrors(), (std::map<std::string, std::string>{{"email", "Enter a valid email address."}}));
    EXPECT_STREQ(e.what(), "ApiException: 400");
  }
  const auto sent = backend_.requestsTo("POST", "/register/").at(0).json();
  EXPECT_EQ(sent["verification_path"], "/registration");
  EXPECT_EQ(sent["resend"], false);
  EXPECT_FALSE(backend_.requestsTo("POST", "/register/").at(0).header("Authorization"));
}

TEST_F(ApiServiceNetTest, AnHtml500FromMeIsAWrappedDecodingFailure) {
  storeTokens(validToken(), "r1");
  backend_.script("GET", "/me/", FakeBackend::html(500, "<html><body>secret-page-text</body></html>"));
  auto api = service();
  try {
    runTask(api->getCurrentUser());
    ADD_FAILURE() << "the call succeeded";
  } catch (const ApiException&) {
    ADD_FAILURE() << "an ApiException";
  } catch (const ApiFailure& e) {
    EXPECT_STREQ(e.what(), "Failed to fetch current user: The response body is not valid JSON.");
  }
}

Task<int> timedOut(std::shared_ptr<QuillvaneApiService> api) {
  try {
    co_await api->getValidAccessToken();
  } catch (const ApiTransportError& e) {
    co_return e.kind() == ApiTransportError::Kind::timeout && std::string(e.what()).find("timeout") != std::string::npos;
  }
  co_return 0;
}

TEST_F(ApiServiceNetTest, AHungRefreshEndsEveryWaiterWithATimeout) {
  storeTokens(expiredToken(), "r1");
  backend_.hangOnce("POST", "/token/refresh/");
  auto api = service(300ms);
  std::function<Task<int>()> wait = [api] { return timedOut(api); };
  const auto outcomes = runTask(whenAll(times(3, wait)));
  EXPECT_EQ(outcomes, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(stored("refresh_token"), "r1");
  EXPECT_EQ(backend_.countOf("POST", "/token/refresh/"), 1u);
}

TEST_F(ApiServiceNetTest, ARefusedConnectionIsATransportFailureThatKeepsTheTokens) {
  storeTokens(expiredToken(), "r1");
  backend_.stop();
  auto api = service();
  try {
    runTask(api->getValidAccessToken());
    ADD_FAILURE() << "a token";
  } catch (const ApiTransportError& e) {
    EXPECT_EQ(e.kind(), ApiTransportError::Kind::connection);
    EXPECT_NE(std::string(e.what()).find("Network connection"), std::string::npos);
  }
  EXPECT_EQ(stored("refresh_token"), "r1");
}

TEST_F(ApiServiceNetTest, CredentialsAreNeverSentAlongARedirect) {
  test::FakeHttpServer elsewhere;
  elsewhere.on("GET", "/steal", [](const test::FakeHttpRequest&) { return FakeHttpResponse::text(200, "got it"); });
  backend_.always("GET", "/portal/moved/", FakeHttpResponse::redirect(302, elsewhere.baseUrl() + "/steal"));
  backend_.always("GET", "/portal/here/", FakeHttpResponse::redirect(307, backend_.baseUrl() + "/portal/there/"));
  storeTokens(validToken(), "r1");
  auto api = service();
  EXPECT_EQ(runTask(api->authenticatedPortalGet("/portal/moved/")).status, 302);
  EXPECT_EQ(runTask(api->authenticatedPortalGet("/portal/here/")).status, 307);
  EXPECT_EQ(elsewhere.requestCount(), 0u);
  EXPECT_EQ(backend_.countOf("GET", "/portal/there/"), 0u);
}

TEST_F(ApiServiceNetTest, LoginSendsThePasswordOnlyToTheAccountBaseAndLogsNoSecret) {
  backend_.addAccount("ann@example.test", "pw-secret-1", {{"id", "alice"}, {"email_verified", true}});
  auto api = service();
  const auto answer = runTask(api->login("ann@example.test", "pw-secret-1"));
  EXPECT_EQ(answer["access"], backend_.lastIssuedAccessToken());
  const auto sent = backend_.requestsTo("POST", "/token/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_TRUE(sink_->contains("[Auth] Login response received (access_present=true, refresh_present=true)"));
  for (const std::string& secret : {std::string("pw-secret-1"), backend_.lastIssuedAccessToken(),
                                    backend_.lastIssuedRefreshToken()}) {
    EXPECT_FALSE(sink_->contains(secret)) << secret;
  }
  // A wrong password is the server's 401.
  try {
    runTask(api->login("ann@example.test", "wrong"));
    ADD_FAILURE() << "signed in";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.statusCode(), 401);
  }
}

}  // namespace
}  // namespace qv
