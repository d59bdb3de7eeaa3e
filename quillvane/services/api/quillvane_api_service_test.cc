#include "quillvane/services/api/quillvane_api_service.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "quillvane/services/api/api_error_mapping.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/jwt_utils.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/api/testing/scripted_backend.h"
#include "quillvane/utils/app_logger.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

using test::FakeBackend;

constexpr std::int64_t kNow = 1'800'000'000;

class ApiServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<QuillvaneApiService> service(std::string base = "https://account.example") {
    QuillvaneApiServiceSettings settings;
    settings.accountBaseUrl = base;
    settings.portalBaseUrl = "https://portal.example";
    settings.syncBaseUrl = "https://sync.example/v1";
    return std::make_shared<QuillvaneApiService>(settings, store_, logger_, transport_.send(), clock_);
  }

  FakeClock clock_{Instant::fromSeconds(kNow)};
  test::ScriptedBackend transport_;
  std::shared_ptr<test::InMemorySecureStorage> store_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<test::RecordingSink>());
};

TEST_F(ApiServiceTest, AccessTokenValidityFollowsExpClaimStrictly) {
  struct Case {
    std::string token;
    bool valid;
  };
  const std::vector<Case> cases = {
      {FakeBackend::mintAccessToken("a", kNow + 1), true},
      {FakeBackend::mintAccessToken("a", kNow), false},
      {FakeBackend::mintAccessToken("a", kNow - 1), false},
      {FakeBackend::mintToken({{"exp", kNow + 100.5}}), false},
      {FakeBackend::mintToken({{"exp", std::to_string(kNow + 100)}}), false},
      {FakeBackend::mintToken({{"sub", "a"}}), false},
      {"only.two", false},
      {FakeBackend::mintAccessToken("a", kNow + 100) + ".extra", false},
      {"a.!!!.c", false},
      {"a." + std::string("bm90IGpzb24") + ".c", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.token);
    store_ = std::make_shared<test::InMemorySecureStorage>();
    runTask(store_->write("access_token", row.token));
    EXPECT_EQ(runTask(service()->isAccessTokenValid()), row.valid);
  }
}

TEST_F(ApiServiceTest, LoggedInNeedsBothTokensButNoValidity) {
  auto api = service();
  EXPECT_FALSE(runTask(api->isLoggedIn()));
  runTask(store_->write("access_token", FakeBackend::mintAccessToken("a", kNow - 100)));
  EXPECT_FALSE(runTask(service()->isLoggedIn()));
  runTask(store_->write("refresh_token", "r"));
  EXPECT_TRUE(runTask(service()->isLoggedIn()));
}

TEST_F(ApiServiceTest, RegistrationHistoryAndItsConfidence) {
  struct Case {
    std::map<std::string, std::string> stored;
    RegistrationConfidence confidence;
    bool everRegistered;
  };
  const std::vector<Case> cases = {
      {{}, RegistrationConfidence::low, false},
      {{{"refresh_token", "r"}}, RegistrationConfidence::medium, true},
      {{{"has_attempted_registration", "true"}}, RegistrationConfidence::medium, true},
      {{{"has_attempted_registration", "yes"}}, RegistrationConfidence::low, false},
      {{{"access_token", "a"}, {"refresh_token", "r"}}, RegistrationConfidence::high, true},
  };
  for (const auto& row : cases) {
    store_ = std::make_shared<test::InMemorySecureStorage>(row.stored);
    const auto history = runTask(service()->getRegistrationHistory());
    EXPECT_EQ(history.confidence(), row.confidence) << history.toString();
    EXPECT_EQ(history.hasEverRegistered(), row.everRegistered) << history.toString();
  }
  store_ = std::make_shared<test::InMemorySecureStorage>(
      std::map<std::string, std::string>{{"access_token", "a"}, {"refresh_token", "r"}});
  EXPECT_EQ(runTask(service()->getRegistrationHistory()).toString(),
            "UserRegistrationHistory(hasCurrentTokens: true, hasStoredCredentials: true, hasPersonalInformation: "
            "false, hasRegistrationAttempt: false, hasEverRegistered: true, confidence: RegistrationConfidence.high)");
  store_->failWith(std::make_exception_ptr(std::runtime_error("keyring locked")));
  EXPECT_EQ(runTask(service()->getRegistrationHistory()), UserRegistrationHistory());
}

TEST_F(ApiServiceTest, LogoutDeletesBothTokensAndKeepsTheRegistrationMarker) {
  store_ = std::make_shared<test::InMemorySecureStorage>(std::map<std::string, std::string>{
      {"access_token", "a"}, {"refresh_token", "r"}, {"has_attempted_registration", "true"}});
  QuillvaneApiServiceSettings settings;
  settings.authenticated = true;
  settings.accountBaseUrl = "https://account.example";
  auto api = std::make_shared<QuillvaneApiService>(settings, store_, logger_, transport_.send(), clock_);
  int calls = 0;
  api->setOnAuthenticationAvailabilityChanged([&calls](bool) -> Task<void> {
    ++calls;
    throw std::runtime_error("listener broke");
  });
  runTask(api->logout());
  EXPECT_EQ(store_->entries(), (std::map<std::string, std::string>{{"has_attempted_registration", "true"}}));
  EXPECT_FALSE(api->authenticationAvailable());
  runTask(api->logout());
  EXPECT_EQ(calls, 1);
}

TEST_F(ApiServiceTest, MissingTokenFailsBeforeAnythingIsSent) {
  auto api = service();
  EXPECT_THROW(
      {
        try {
          runTask(api->authenticatedPortalGet("/portal/x/"));
        } catch (const ApiFailure& e) {
          EXPECT_STREQ(e.what(), "User not authenticated");
          throw;
        }
      },
      ApiFailure);
  try {
    runTask(api->authenticatedPortalDelete("/portal/x/"));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.statusCode(), 401);
    EXPECT_EQ(e.body(), std::nullopt);
  }
  EXPECT_TRUE(transport_.sent.empty());
}

TEST_F(ApiServiceTest, CredentialsGoOnlyToSecureConfiguredOrigins) {
  runTask(store_->write("access_token", FakeBackend::mintAccessToken("a", kNow + 100)));
  runTask(store_->write("refresh_token", "r"));
  for (const std::string base : {"http://account.example", "ftp://account.example", "https://user:pw@account.example",
                                 "not a url", ""}) {
    SCOPED_TRACE(base);
    EXPECT_THROW(runTask(service(base)->login("a@b.example", "pw")), ApiFailure);
  }
  auto api = service();
  for (const std::string path : {"@evil.example/x", "//evil.example/x", "portal/x", ""}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(runTask(api->authenticatedPortalGet(path)), InsecureBackendUrlError);
  }
  EXPECT_TRUE(transport_.sent.empty());
  transport_.queue(200, nlohmann::json::object());
  runTask(api->authenticatedSyncGet("/state/"));
  ASSERT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(transport_.sent[0].url, "https://sync.example/v1/state/");
  EXPECT_FALSE(transport_.sent[0].followRedirects);
  EXPECT_EQ(transport_.sent[0].timeout, kApiRequestTimeout);
  EXPECT_EQ(transport_.sent[0].connectTimeout, kApiConnectTimeout);
  EXPECT_EQ(transport_.sent[0].headers.entries().size(), 2u);
}

// Each base's answers are capped at what its endpoints can send.
TEST_F(ApiServiceTest, EveryRequestCarriesItsBasesAnswerLimit) {
  runTask(store_->write("access_token", FakeBackend::mintAccessToken("a", kNow + 100)));
  runTask(store_->write("refresh_token", "r"));
  auto api = service();
  for (int i = 0; i < 3; ++i) transport_.queue(200, nlohmann::json::object());
  runTask(api->getCurrentUser());
  runTask(api->authenticatedPortalGet("/portal/x/"));
  runTask(api->authenticatedSyncPost("/y/", nlohmann::json::object()));
  transport_.queue(200, {{"access", FakeBackend::mintAccessToken("a", kNow + 100)}});
  runTask(api->refreshToken());
  ASSERT_EQ(transport_.sent.size(), 4u);
  EXPECT_EQ(transport_.sent[0].maxBodyBytes, kAccountAnswerLimit);
  EXPECT_EQ(transport_.sent[1].maxBodyBytes, kPortalAnswerLimit);
  EXPECT_EQ(transport_.sent[2].maxBodyBytes, kSyncAnswerLimit);
  EXPECT_EQ(transport_.sent[3].maxBodyBytes, kAccountAnswerLimit);
}

TEST_F(ApiServiceTest, RegistrationAnswersAreNormalised) {
  struct Case {
    int status;
    std::string body;
    bool messageOnly;
  };
  const std::vector<Case> cases = {
      {200, R"({"message":"Check your inbox"})", true},
      {201, R"({"message":"Check your inbox"})", false},
      {200, R"({"access":"a","refresh":"r"})", false},
      {200, R"({"access":"a","refresh":""})", true},
  };
  auto api = service();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.body);
    transport_.queue(row.status, nlohmann::json::parse(row.body));
    const auto answer = runTask(api->registerAccount("a@b.example", "A", "B", "pw", "ab"));
    EXPECT_EQ(answer.contains("_registration_message_only"), row.messageOnly);
  }
}

TEST_F(ApiServiceTest, ErrorAnswersMapToApiExceptionOrAPlainFailure) {
  struct Case {
    int status;
    std::string body;
    bool apiException;
    std::optional<std::string> machineCode;
    std::string text;
  };
  const std::vector<Case> cases = {
      {403, R"({"detail":"no","machine_code":"WORKSPACE_ACCESS_DENIED"})", true, "WORKSPACE_ACCESS_DENIED",
       "ApiException: 403 (WORKSPACE_ACCESS_DENIED)"},
      {409, R"({"message":"taken","machineCode":"DUPLICATE"})", true, "DUPLICATE", "ApiException: 409 (DUPLICATE)"},
      {500, R"(["not","an","object"])", true, std::nullopt, "ApiException: 500"},
      {502, "<html>bad gateway</html>", false, std::nullopt, "Error 502: Bad Gateway"},
      {400, R"({"detail":{"nested":true}})", false, std::nullopt, "Error 400: Bad Request"},
      {401, R"({"machine_code":7})", false, std::nullopt, "Error 401: Unauthorized"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.body);
    const auto failure = handleApiErrorResponse(HttpResponse{row.status, {}, row.body, ""});
    try {
      std::rethrow_exception(failure);
    } catch (const ApiException& e) {
      EXPECT_TRUE(row.apiException);
      EXPECT_EQ(e.machineCode(), row.machineCode);
      EXPECT_EQ(e.body(), row.body);
      EXPECT_EQ(e.what(), row.text);
    } catch (const ApiFailure& e) {
      EXPECT_FALSE(row.apiException);
      EXPECT_EQ(e.what(), row.text);
    }
  }
}

TEST_F(ApiServiceTest, ContextWrappingKeepsApiExceptionsAndHidesForeignTexts) {
  const auto api = std::make_exception_ptr(ApiException(400, "X"));
  EXPECT_EQ(formatApiException("Login failed", api), api);
  const auto wrapped = formatApiException("Login failed", std::make_exception_ptr(ApiFailure("boom")));
  EXPECT_EQ(describeFailure(wrapped), "Login failed: boom");
  const auto logic = formatApiException("Login failed", std::make_exception_ptr(std::logic_error("bug")));
  EXPECT_EQ(describeFailure(logic), "Login failed");
  // A library's message may quote the input; only the type's name is told.
  const auto foreign = std::make_exception_ptr(std::runtime_error("last read: 'refresh=secret'"));
  EXPECT_EQ(describeFailure(foreign).find("secret"), std::string::npos);
}

TEST_F(ApiServiceTest, JwtClaimsAreReadWithOrWithoutPadding) {
  const std::string token = FakeBackend::mintToken({{"sub", "ab"}, {"exp", 1}});
  EXPECT_EQ(JwtUtils::decodeToken(token, logger_.get())["sub"], "ab");
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  std::string middle = token.substr(first + 1, second - first - 1);
  while (middle.size() % 4 != 0) middle += '=';
  EXPECT_EQ(JwtUtils::decodeToken("x." + middle + ".y", logger_.get())["sub"], "ab");
  for (const std::string bad : {"", "a.b", "a.b.c.d", "a.%%%.c", "a.WzFd.c"}) {
    EXPECT_EQ(JwtUtils::decodeToken(bad, logger_.get()), nlohmann::json::object()) << bad;
  }
}

}  // namespace
}  // namespace qv
