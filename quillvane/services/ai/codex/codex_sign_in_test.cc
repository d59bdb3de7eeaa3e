#include <gtest/gtest.h>

#include "quillvane/services/ai/codex/codex_app_server_service.h"
#include "quillvane/services/ai/codex/testing/codex_service_world.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Kind = AiNoteGenerationFailureKind;
using test::ServiceWorld;
using test::SignInDesktop;

// A scenario whose sign-in completes once the desktop's browser has the URL.
Json signIn(Json scenario = Json::object()) {
  SignInDesktop::instance().reset();
  scenario["browser_file"] = SignInDesktop::instance().opened();
  return scenario;
}

auto current = [] { return true; };

Task<void> connect(ServiceWorld& world, std::function<bool()> isCurrent = current) {
  return world.service->connect("p1", std::move(isCurrent), SignInDesktop::instance().openUrl());
}

std::size_t count(const std::vector<std::string>& methods, const std::string& method) {
  return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
}

TEST(CodexSignIn, BrowserSignInThenStatusThenSignOut) {
  ServiceWorld world(signIn());
  EXPECT_FALSE(runTask(world.service->isConnected("p1")));
  runTask(connect(world));
  EXPECT_EQ(SignInDesktop::instance().openedUrl(), "https://auth.openai.com/oauth/authorize?state=s");
  const auto login = world.requestsOf("account/login/start");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0]["params"].dump(), R"({"type":"chatgpt","useHostedLoginSuccessPage":false})");
  EXPECT_TRUE(runTask(world.service->isConnected("p1")));

  // Already signed in: no browser, no second login.
  SignInDesktop::instance().reset();
  runTask(connect(world));
  EXPECT_FALSE(SignInDesktop::instance().wasOpened());
  EXPECT_EQ(count(world.methods(), "account/login/start"), 1u);

  runTask(world.service->signOut("p1"));
  EXPECT_EQ(count(world.methods(), "account/logout"), 1u);
  EXPECT_FALSE(world.service->hasSession("p1"));
  EXPECT_TRUE(world.everyChildEnded());
  // The stored sign-in is gone for the next child too.
  EXPECT_FALSE(runTask(world.service->isConnected("p1")));
  EXPECT_EQ(world.appServerPids().size(), 2u);
}

TEST(CodexSignIn, UntrustedSignInUrlsNeverReachTheBrowser) {
  const char* urls[] = {
      "http://auth.openai.com/oauth/authorize",       "https://auth.openai.com.evil.example/oauth",
      "https://someone@auth.openai.com/oauth",         "https://auth.openai.com:8443/oauth",
      "https://login.example.invalid/oauth",           "not a url",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    ServiceWorld world(signIn({{"auth_url", url}}));
    EXPECT_EQ(test::failureKindOf(connect(world)), Kind::authentication);
    const auto cancels = world.requestsOf("account/login/cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["params"].dump(), R"({"loginId":"login-1"})");
    EXPECT_FALSE(SignInDesktop::instance().wasOpened());
  }
  // The ChatGPT host, with its port written out, is trusted.
  ServiceWorld chatGpt(signIn({{"auth_url", "https://chatgpt.com:443/auth/login"}}));
  runTask(connect(chatGpt));
  EXPECT_TRUE(SignInDesktop::instance().wasOpened());
  // A reply without a login id is refused; there is nothing to cancel.
  ServiceWorld noId(signIn({{"login_reply", {{"authUrl", "https://auth.openai.com/oauth"}}}}));
  EXPECT_EQ(test::failureKindOf(connect(noId)), Kind::authentication);
  EXPECT_TRUE(noId.requestsOf("account/login/cancel").empty());
  EXPECT_FALSE(SignInDesktop::instance().wasOpened());
}

TEST(CodexSignIn, CompletionOfAnotherLoginIsIgnored) {
  ServiceWorld world(signIn({{"login_other_first", true}, {"login_own", false}}),
                     [](CodexAppServerService::Options& options) { options.loginWait = 400ms; });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::failureKindOf(connect(world)), Kind::authentication);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_TRUE(SignInDesktop::instance().wasOpened());
  EXPECT_EQ(world.requestsOf("account/login/cancel").size(), 1u);
}

TEST(CodexSignIn, RejectedStoredSignInIsLoggedOutBeforeTheNextSignIn) {
  ServiceWorld world(signIn({{"account", "chatgpt"}, {"rejected_reads", 1}}));
  EXPECT_FALSE(runTask(world.service->isConnected("p1")));
  EXPECT_TRUE(world.service->isSignInRejected("p1"));
  // Marked: answered without asking Codex.
  EXPECT_FALSE(runTask(world.service->isConnected("p1")));
  EXPECT_EQ(count(world.methods(), "account/read"), 1u);

  runTask(connect(world));
  const auto methods = world.methods();
  const auto logout = std::find(methods.begin(), methods.end(), "account/logout");
  const auto login = std::find(methods.begin(), methods.end(), "account/login/start");
  ASSERT_NE(logout, methods.end());
  EXPECT_LT(logout, login);
  EXPECT_TRUE(SignInDesktop::instance().wasOpened());
  EXPECT_FALSE(world.service->isSignInRejected("p1"));
  EXPECT_TRUE(runTask(world.service->isConnected("p1")));
}

TEST(CodexSignIn, ChatGptAccountWithoutOpenAiAuthenticationIsNotSignedIn) {
  ServiceWorld world(signIn({{"account", "chatgpt"}, {"requires_openai_auth", false}}));
  EXPECT_FALSE(runTask(world.service->isConnected("p1")));
  // The sign-in goes through, but the account still does not count.
  EXPECT_EQ(test::failureKindOf(connect(world)), Kind::authentication);
  EXPECT_TRUE(SignInDesktop::instance().wasOpened());
}

TEST(CodexSignIn, ProfileThatStopsBeingCurrentIsSignedOut) {
  // Current until the browser has the URL.
  ServiceWorld world(signIn());
  EXPECT_EQ(test::failureKindOf(connect(world, [] { return !SignInDesktop::instance().wasOpened(); })),
            Kind::signInRequired);
  EXPECT_GE(count(world.methods(), "account/logout"), 1u);
  EXPECT_FALSE(world.service->hasSession("p1"));
  EXPECT_FALSE(runTask(world.service->isConnected("p1")));

  // Not current from the start, or no profile: nothing starts.
  ServiceWorld idle(signIn());
  EXPECT_EQ(test::failureKindOf(connect(idle, [] { return false; })), Kind::signInRequired);
  EXPECT_EQ(test::failureKindOf(idle.service->connect(" ", current, SignInDesktop::instance().openUrl())),
            Kind::invalidConfiguration);
  EXPECT_FALSE(runTask(idle.service->isConnected("")));
  EXPECT_EQ(test::failureKindOf(idle.service->listModels("")), Kind::invalidConfiguration);
  EXPECT_TRUE(idle.fake.records().empty());
}

TEST(CodexSignIn, PolicyNotMetBeforeASignInClosesTheSession) {
  ServiceWorld world(signIn({{"methods", {{"config/read", {{"result", {{"config", nullptr}}}}}}}}));
  // The start itself checks the policy too, so the refusal comes from there.
  EXPECT_EQ(test::failureKindOf(connect(world)), Kind::runtimeUnsupported);
  EXPECT_FALSE(world.service->hasSession("p1"));
  EXPECT_TRUE(world.everyChildEnded());
  EXPECT_FALSE(SignInDesktop::instance().wasOpened());
}

TEST(CodexSignIn, ModelsOfEveryPage) {
  const Json pages = {
      {"", {{"data", {{{"id", "a1"}, {"model", "a1"}, {"displayName", "A one"}}}}, {"nextCursor", "a"}}},
      {"a", {{"data", {{{"id", "b1"}, {"model", ""}}, {{"model", "no-id"}}, 5}}, {"nextCursor", "b"}}},
      {"b", {{"data", {{{"id", "c1"}, {"model", "c1"}, {"hidden", true}}}}, {"nextCursor", nullptr}}},
  };
  ServiceWorld world(Json{{"model_pages", pages}});
  const auto models = runTask(world.service->listModels("p1"));
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0], (CodexAppServerModel{"a1", "a1", "A one", false}));
  EXPECT_EQ(models[1].modelId(), "b1");
  EXPECT_TRUE(models[2].hidden);
  const auto requests = world.requestsOf("model/list");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["params"].dump(), R"({"includeHidden":false,"limit":100})");
  EXPECT_EQ(requests[1]["params"], nlohmann::json::parse(R"({"includeHidden":false,"limit":100,"cursor":"a"})"));
  EXPECT_EQ(requests[2]["params"]["cursor"], "b");
}

TEST(CodexSignIn, ModelListsThatNeverEndAreRefused) {
  struct Row {
    const char* name;
    Json scenario;
    std::optional<Kind> kind;
  };
  const Row rows[] = {
      {"repeated cursor",
       {{"model_pages", {{"", {{"data", Json::array()}, {"nextCursor", "a"}}}, {"a", {{"data", Json::array()}, {"nextCursor", "a"}}}}}},
       Kind::runtimeUnsupported},
      {"no data list", {{"model_pages", {{"", {{"models", Json::array()}}}}}}, Kind::runtimeUnsupported},
      {"a 100th page with a next cursor", {{"model_page_chain", 101}}, Kind::runtimeUnsupported},
      {"100 pages", {{"model_page_chain", 100}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceWorld world(row.scenario);
    EXPECT_EQ(test::failureKindOf(readCodexAppServerModels(world.session("p1"))), row.kind);
  }
}

TEST(CodexSignIn, RejectedModelListMarksTheSignIn) {
  ServiceWorld world(
      Json{{"methods", {{"model/list", {{"error", {{"code", 1}, {"data", {{"codexErrorInfo", "unauthorized"}}}}}}}}}});
  EXPECT_EQ(test::failureKindOf(world.service->listModels("p1")), Kind::authentication);
  EXPECT_TRUE(world.service->isSignInRejected("p1"));
}

}  // namespace
}  // namespace qv::ai
