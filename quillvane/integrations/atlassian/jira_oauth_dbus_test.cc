// The browser sign-in and the token handling of one Jira account against the
// Atlassian stand-in over loopback HTTP, tokens in the real keyring.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/async/combinators.h"
#include "quillvane/integrations/atlassian/external_browser.h"
#include "quillvane/integrations/atlassian/integration_exceptions.h"
#include "quillvane/integrations/atlassian/testing/jira_world.h"

namespace qv::jira {
namespace {

using test::failureOf;
using test::JiraWorld;
using test::ScriptedBrowser;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAccount[] = "dev@example.test";

// The query of a URL as its parameters in order, decoded.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> parameters;
  const auto mark = url.find('?');
  if (mark == std::string::npos) return parameters;
  gchar** pairs = g_strsplit(url.c_str() + mark + 1, "&", -1);
  for (gchar** pair = pairs; *pair != nullptr; ++pair) {
    gchar** halves = g_strsplit(*pair, "=", 2);
    char* name = g_uri_unescape_string(halves[0], nullptr);
    char* value = halves[1] != nullptr ? g_uri_unescape_string(halves[1], nullptr) : g_strdup("");
    parameters.emplace_back(name, value);
    g_free(name);
    g_free(value);
    g_strfreev(halves);
  }
  g_strfreev(pairs);
  return parameters;
}

std::vector<std::string> namesOf(const std::vector<std::pair<std::string, std::string>>& parameters) {
  std::vector<std::string> names;
  for (const auto& [name, value] : parameters) names.push_back(name);
  return names;
}

std::string valueOf(const std::vector<std::pair<std::string, std::string>>& parameters, const std::string& name) {
  for (const auto& [key, value] : parameters) {
    if (key == name) return value;
  }
  return "";
}

// The accessible resources through `client` as a person's first request.
Task<nlohmann::json> interactiveResources(std::shared_ptr<AuthenticatedClient> client) {
  Task<nlohmann::json> request = client->getJson("oauth/token/accessible-resources");
  co_return co_await withContext(kInteractiveJiraSignIn, true, std::move(request));
}

class JiraOAuth : public ::testing::Test {
 protected:
  JiraWorld world;
};

TEST_F(JiraOAuth, SignInOpensTheConsentPageAndStoresTheExchangedTokens) {
  auto client = world.client(kAccount);
  const nlohmann::json sites = runTask(interactiveResources(client));

  ASSERT_EQ(world.browser.opened.size(), 1u);
  const std::string consent = world.browser.opened.front();
  EXPECT_EQ(consent.rfind(world.fake.baseUrl() + "/authorize?", 0), 0u) << consent;
  const auto query = queryOf(consent);
  EXPECT_THAT(namesOf(query),
              ElementsAre("audience", "client_id", "scope", "redirect_uri", "response_type", "prompt", "state"));
  EXPECT_EQ(valueOf(query, "audience"), "127.0.0.1");
  EXPECT_EQ(valueOf(query, "scope"), "read:jira-work offline_access");
  EXPECT_EQ(valueOf(query, "redirect_uri"), world.auth.redirectUri);
  EXPECT_EQ(valueOf(query, "prompt"), "consent");
  EXPECT_EQ(valueOf(query, "state").size(), 44u);

  const auto exchanges = world.fake.requestsTo(qv::test::FakeAtlassian::kTokenPath);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_THAT(namesOf(queryOf("?" + exchanges.front().query)),
              ElementsAre("redirect_url", "code", "token_url", "scopes", "scopes"));
  EXPECT_EQ(exchanges.front().params.find("token_url")->second, world.fake.baseUrl() + "/oauth/token");

  const AccessTokenResponse stored = AccessTokenResponse::fromString(world.tokenEntry(kAccount).value());
  EXPECT_EQ(stored.refreshToken, world.fake.currentRefreshToken());
  EXPECT_EQ(sites.size(), 1u);
  const auto resources = world.fake.requestsTo("/oauth/token/accessible-resources");
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources.front().header("Authorization"), "Bearer " + stored.accessToken);
  EXPECT_EQ(resources.front().header("Accept"), "application/json");
}

TEST_F(JiraOAuth, TheReceiverAnswersOnlyItsPathAndTheAttemptWaitsOnPastStrayRequests) {
  world.browser.setScript([](ScriptedBrowser& browser, std::string consent) -> Task<void> {
    const std::string redirect = co_await browser.consentRedirect(consent);
    const std::string origin = redirect.substr(0, redirect.find("/callback"));
    co_await browser.get(origin + "/favicon.ico");
    co_await browser.get(origin + "/callback?code=stolen");
    co_await browser.get(origin + "/callback?code=stolen&state=not-the-state");
    co_await browser.get(redirect);
  });
  auto client = world.client(kAccount);
  runTask(interactiveResources(client));

  const auto& visits = world.browser.visits;
  ASSERT_EQ(visits.size(), 4u);
  EXPECT_EQ(visits[0].status, 404);
  EXPECT_EQ(visits[0].body, "Not found");
  EXPECT_EQ(visits[1].status, 400) << "a redirect without the state is ignored";
  EXPECT_EQ(visits[2].status, 400) << "a redirect with another state is ignored";
  EXPECT_EQ(visits[3].status, 200);
  EXPECT_THAT(visits[3].body, HasSubstr("<h3>Authentication complete</h3>"));
  EXPECT_THAT(visits[3].body, HasSubstr("You can close this window and return to Quillvane."));
  EXPECT_EQ(world.fake.codeExchanges(), 1);
}

TEST_F(JiraOAuth, ARedirectUriWithoutAPathListensOnTheRoot) {
  world.auth.redirectUri = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  world.browser.setScript([](ScriptedBrowser& browser, std::string consent) -> Task<void> {
    const std::string redirect = co_await browser.consentRedirect(consent);
    const std::string origin = redirect.substr(0, redirect.find('?'));
    co_await browser.get(origin + "/callback?" + redirect.substr(redirect.find('?') + 1));
    co_await browser.get(origin + "/?" + redirect.substr(redirect.find('?') + 1));
  });
  auto client = world.client(kAccount);
  runTask(interactiveResources(client));

  ASSERT_EQ(world.browser.visits.size(), 2u);
  EXPECT_EQ(world.browser.visits[0].status, 404);
  EXPECT_EQ(world.browser.visits[1].status, 200);
}

TEST_F(JiraOAuth, TheConsentAnswerDecidesTheAttempt) {
  struct Case {
    const char* name;
    qv::test::FakeAtlassian::Consent consent;
    std::string failure;
  };
  const Case cases[] = {
      {"declined", qv::test::FakeAtlassian::Consent::deny, "access_denied"},
      {"granted", qv::test::FakeAtlassian::Consent::grant, ""},
  };
  for (const Case& row : cases) {
    world.fake.setConsent(row.consent);
    auto client = world.client(std::string(row.name) + "@example.test");
    EXPECT_EQ(failureOf([&] { runTask(interactiveResources(client)); }), row.failure) << row.name;
  }
}

TEST_F(JiraOAuth, AForgedStateNeverEndsTheAttempt) {
  world.fake.setConsent(qv::test::FakeAtlassian::Consent::wrongState);
  auto client = world.client(kAccount, std::chrono::milliseconds(1500));

  EXPECT_EQ(failureOf([&] { runTask(interactiveResources(client)); }), "OAuth callback timed out after 1s");
  ASSERT_EQ(world.browser.visits.size(), 1u);
  EXPECT_EQ(world.browser.visits.front().status, 400);
  EXPECT_EQ(world.fake.codeExchanges(), 0);
  EXPECT_FALSE(world.tokenEntry(kAccount));
}

TEST_F(JiraOAuth, TheIpv6LoopbackAloneIsEnough) {
  const int port = std::stoi(world.auth.redirectUri.substr(world.auth.redirectUri.rfind(':') + 1));
  // Something else holds the port on 127.0.0.1.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  world.browser.setScript([](ScriptedBrowser& browser, std::string consent) -> Task<void> {
    std::string redirect = co_await browser.consentRedirect(consent);
    redirect.replace(redirect.find("127.0.0.1"), 9, "[::1]");
    co_await browser.get(redirect);
  });
  auto client = world.client(kAccount);
  runTask(interactiveResources(client));
  ::close(blocker);

  EXPECT_TRUE(world.tokenEntry(kAccount));
  EXPECT_THAT(world.logText(), HasSubstr("loopback IPv4 bind failed on port " + std::to_string(port)));
  EXPECT_THAT(world.logText(), HasSubstr("loopback IPv6 bound on port " + std::to_string(port)));
}

TEST_F(JiraOAuth, ANewerAttemptOnThePortSupersedesTheOlder) {
  world.browser.setScript(nullptr);
  auto older = world.client("older@example.test");
  auto newer = world.client(kAccount);
  Task<nlohmann::json> first = interactiveResources(older);
  std::string olderFailure;
  auto waitOlder = [](Task<nlohmann::json> attempt, std::string* failure) -> Task<void> {
    try {
      co_await std::move(attempt);
    } catch (const IntegrationAuthException& error) {
      *failure = error.what();
    }
  };
  auto startNewer = [](JiraWorld* world, std::shared_ptr<AuthenticatedClient> client) -> Task<void> {
    // Once the older attempt has opened the browser, a newer one starts,
    // and this time the person answers.
    while (world->browser.opened.empty()) co_await sleepFor(std::chrono::milliseconds(5));
    world->browser.setScript(ScriptedBrowser::follow);
    co_await interactiveResources(client);
  };
  std::vector<Task<void>> both;
  both.push_back(waitOlder(std::move(first), &olderFailure));
  both.push_back(startNewer(&world, newer));
  runTask(whenAll(std::move(both)));

  EXPECT_EQ(olderFailure, "OAuth flow was superseded by a newer Jira authentication attempt.");
  EXPECT_FALSE(world.tokenEntry("older@example.test"));
  EXPECT_TRUE(world.tokenEntry(kAccount));
  EXPECT_EQ(world.browser.opened.size(), 2u);
}

TEST_F(JiraOAuth, ATokenIsRefreshedOnceItsExpiryIsReached) {
  auto client = world.client(kAccount);
  runTask(interactiveResources(client));
  const AccessTokenResponse first = AccessTokenResponse::fromString(world.tokenEntry(kAccount).value());

  struct Case {
    const char* name;
    Duration beforeExpiry;
    int refreshes;
  };
  const Case cases[] = {{"one second left", std::chrono::seconds(1), 0}, {"expiry is now", Duration::zero(), 1}};
  for (const Case& row : cases) {
    world.clock.set(Instant::fromSeconds(first.expires) - row.beforeExpiry);
    runTask(client->getJson("oauth/token/accessible-resources"));
    EXPECT_EQ(world.fake.refreshes(), row.refreshes) << row.name;
  }
  const AccessTokenResponse refreshed = AccessTokenResponse::fromString(world.tokenEntry(kAccount).value());
  EXPECT_NE(refreshed.refreshToken, first.refreshToken);
  EXPECT_EQ(refreshed.refreshToken, world.fake.currentRefreshToken());
  EXPECT_EQ(world.browser.opened.size(), 1u);
}

TEST_F(JiraOAuth, ConcurrentRequestsShareOneSignInAndOneRefresh) {
  auto account = world.client(kAccount);
  auto site = world.client(kAccount);
  auto twice = [&] {
    std::vector<Task<nlohmann::json>> requests;
    requests.push_back(interactiveResources(account));
    requests.push_back(interactiveResources(site));
    runTask(whenAll(std::move(requests)));
  };
  twice();
  EXPECT_EQ(world.browser.opened.size(), 1u);
  EXPECT_EQ(world.fake.codeExchanges(), 1);

  const AccessTokenResponse first = AccessTokenResponse::fromString(world.tokenEntry(kAccount).value());
  world.clock.set(Instant::fromSeconds(first.expires));
  twice();
  EXPECT_EQ(world.fake.refreshes(), 1);
  EXPECT_EQ(world.fake.spentRefreshesPresented(), 0) << "a rotated refresh token was sent again";
}

TEST_F(JiraOAuth, StoredTokenDocumentsMustHoldWholeSecondsAndTexts) {
  const std::string documents[] = {
      R"({"access_token":"a","expires":1893456000.5,"refresh_token":"r"})",
      R"({"access_token":"a","expires":"1893456000","refresh_token":"r"})",
      R"({"access_token":"a","expires":1893456000})",
      "not json",
  };
  auto client = world.client(kAccount);
  for (const std::string& document : documents) {
    runTask(world.storage->write(world.tokenKey(kAccount), document));
    EXPECT_THROW(runTask(interactiveResources(client)), std::invalid_argument) << document;
  }
  EXPECT_TRUE(world.browser.opened.empty()) << "an unreadable entry starts no sign-in";
  EXPECT_EQ(AccessTokenResponse::fromString(R"({"access_token":"a","expires":7,"refresh_token":"r"})").toString(),
            R"({"access_token":"a","expires":7,"refresh_token":"r"})");
}

TEST_F(JiraOAuth, WithoutATokenOnlyAPersonsFlowOpensTheBrowser) {
  auto client = world.client(kAccount);
  EXPECT_EQ(failureOf([&] { runTask(client->getJson("oauth/token/accessible-resources")); }),
            "Jira sign-in required.");
  EXPECT_TRUE(world.browser.opened.empty());
  EXPECT_TRUE(world.fake.requestsTo("/oauth/token/accessible-resources").empty());
}

TEST_F(JiraOAuth, TheLogShowsDigestsButNoCodeOrToken) {
  auto client = world.client(kAccount);
  runTask(interactiveResources(client));
  const AccessTokenResponse first = AccessTokenResponse::fromString(world.tokenEntry(kAccount).value());
  world.clock.set(Instant::fromSeconds(first.expires));
  runTask(client->getJson("oauth/token/accessible-resources"));
  const AccessTokenResponse second = AccessTokenResponse::fromString(world.tokenEntry(kAccount).value());

  const std::string log = world.logText();
  EXPECT_THAT(log, HasSubstr("obtained new access token, refresh digest " + tokenDigest(first.refreshToken)));
  EXPECT_THAT(log, HasSubstr("refreshed access token, new refresh digest " + tokenDigest(second.refreshToken)));
  for (const std::string& secret : {first.accessToken, first.refreshToken, second.accessToken, second.refreshToken,
                                    std::string("code-1")}) {
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_EQ(tokenDigest("abc"), "ba7816bf8f01");
}

TEST_F(JiraOAuth, ARetiredClientCancelsItsSignInAndRefusesWork) {
  world.browser.setScript(nullptr);
  auto client = world.client(kAccount);
  Task<nlohmann::json> attempt = interactiveResources(client);
  std::string failure;
  auto wait = [](Task<nlohmann::json> attempt, std::string* failure) -> Task<void> {
    try {
      co_await std::move(attempt);
    } catch (const std::exception& error) {
      *failure = error.what();
    }
  };
  auto retire = [](JiraWorld* world, std::shared_ptr<AuthenticatedClient> client) -> Task<void> {
    while (world->browser.opened.empty()) co_await sleepFor(std::chrono::milliseconds(5));
    co_await client->retire();
  };
  std::vector<Task<void>> both;
  both.push_back(wait(std::move(attempt), &failure));
  both.push_back(retire(&world, client));
  runTask(whenAll(std::move(both)));

  EXPECT_THAT(failure, HasSubstr("Jira authentication session detached"));
  EXPECT_TRUE(JiraAuthenticator::activeLoopbackBindings().empty());
  EXPECT_EQ(failureOf([&] { runTask(client->getJson("me")); }), "Jira OAuth client detached");
}

}  // namespace
}  // namespace qv::jira
