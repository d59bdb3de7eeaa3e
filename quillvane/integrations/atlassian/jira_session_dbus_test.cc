// The Jira session bound to the attached profile, the account connection and
// the Jira error mapping, against the Atlassian stand-in with the keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "base/async/combinators.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/jira_error_handler.h"
#include "quillvane/integrations/atlassian/testing/jira_world.h"
#include "testing/fakes/spawn_self.h"

namespace qv::jira {
namespace {

using test::failureOf;
using test::JiraWorld;
using Wrapper = JiraIntegrationAPIWrapper;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kDetached[] = "Jira session detached";

JiraSite siteNamed(const std::string& id, const std::string& account) {
  JiraSite site;
  site.id = id;
  site.name = "Site " + id;
  site.url = "https://" + id + ".example.test";
  site.userEmail = account;
  return site;
}

ConnectedIdentity connect(std::vector<std::string>* stages = nullptr) {
  DefaultAtlassianAuthService service(Wrapper::currentSession());
  return runTask(service.connect([stages](const std::string& stage) {
    if (stages) stages->push_back(stage);
  }));
}

class JiraSession : public ::testing::Test {
 protected:
  JiraWorld world;
};

TEST_F(JiraSession, BetweenDetachAndAttachEveryOperationFails) {
  runTask(Wrapper::detachSession());
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"getAuthenticatedClient", [] { Wrapper::getAuthenticatedClient("a@example.test"); }},
      {"initAuthenticatedClient", [] { Wrapper::initAuthenticatedClient("a@example.test"); }},
      {"atlassianClients", [] { Wrapper::atlassianClients(); }},
      {"jiraConfig", [] { Wrapper::jiraConfig(); }},
      {"getJiraConfig", [] { runTask(Wrapper::getJiraConfig()); }},
      {"setJiraConfig", [] { runTask(Wrapper::setJiraConfig({})); }},
      {"updateSitesConfig", [] { runTask(Wrapper::updateSitesConfig("a@example.test")); }},
      {"jiraApi", [] { runTask(Wrapper::jiraApi("site-1")); }},
      {"hasTokensForUser", [] { runTask(Wrapper::hasTokensForUser("a@example.test")); }},
      {"copyOAuthTokens", [] { runTask(Wrapper::copyOAuthTokens("a@example.test", "b@example.test")); }},
      {"tryFetchAuthorizedEmail", [] { runTask(Wrapper::tryFetchAuthorizedEmail("a@example.test")); }},
      {"getUserEmailForSite", [] { Wrapper::getUserEmailForSite("site-1"); }},
      {"clearJiraConfig", [] { runTask(Wrapper::clearJiraConfig("a@example.test")); }},
      {"cleanIntegrations", [] { runTask(Wrapper::cleanIntegrations("a@example.test")); }},
      {"wipeAllIntegrationState", [] { runTask(Wrapper::wipeAllIntegrationState()); }},
      {"notifyConfigChanged", [] { Wrapper::notifyConfigChanged(); }},
  };
  for (const auto& [name, operation] : operations) EXPECT_EQ(failureOf(operation), kDetached) << name;
  EXPECT_EQ(failureOf([] { connect(); }), kDetached);
  EXPECT_TRUE(world.browser.opened.empty());
}

TEST_F(JiraSession, WorkOfAnOlderSessionFailsAfterAReattach) {
  runTask(Wrapper::getJiraConfig());
  std::shared_ptr<JiraSessionScope> older = Wrapper::currentSession();
  DefaultAtlassianAuthService olderService(older);
  world.attach();

  std::function<Task<std::shared_ptr<JiraIntegrationConfig>>()> load = [] { return Wrapper::getJiraConfig(); };
  EXPECT_EQ(failureOf([&] { runTask(older->run(load)); }), kDetached);
  EXPECT_EQ(failureOf([&] { runTask(olderService.connect(nullptr)); }), kDetached);
  EXPECT_EQ(Wrapper::jiraConfig(), nullptr) << "the attach dropped the older session's configuration";
  EXPECT_NE(runTask(Wrapper::currentSession()->run(load)), nullptr);
}

TEST_F(JiraSession, AttachingRetiresTheClientsOfTheSessionBefore) {
  auto client = Wrapper::initAuthenticatedClient("a@example.test");
  world.attach();

  EXPECT_TRUE(client->oauthClient()->isRetired());
  EXPECT_THAT(Wrapper::atlassianClients(), IsEmpty());
}

TEST_F(JiraSession, DetachWaitsForASiteWriteInFlight) {
  JiraIntegrationConfig config;
  config.sites.put(siteNamed("site-1", "dev@example.test"));
  std::string saveFailure;
  bool fileWhenDetached = false;
  auto save = [](JiraIntegrationConfig config, std::string* failure) -> Task<void> {
    try {
      co_await Wrapper::setJiraConfig(std::move(config));
    } catch (const std::exception& error) {
      *failure = error.what();
    }
  };
  auto detach = [](std::filesystem::path file, bool* present) -> Task<void> {
    co_await Wrapper::detachSession();
    *present = std::filesystem::exists(file);
  };
  std::vector<Task<void>> both;
  both.push_back(save(config, &saveFailure));
  both.push_back(detach(world.jiraDir() / "site-1.json", &fileWhenDetached));
  runTask(whenAll(std::move(both)));

  EXPECT_TRUE(fileWhenDetached) << "the detach ended before the write it had to wait for";
  EXPECT_EQ(saveFailure, kDetached) << "nothing after the write runs in a detached session";
  EXPECT_EQ(JiraSiteFileData::fromJson(nlohmann::json::parse(readFile(world.jiraDir() / "site-1.json"))).site.id,
            "site-1");
}

TEST_F(JiraSession, ConnectSignsInAndKeepsTheTokensUnderTheIdentityOnly) {
  std::vector<std::string> stages;
  const ConnectedIdentity identity = connect(&stages);

  EXPECT_EQ(identity.identity, "dev@example.test");
  EXPECT_THAT(stages, ElementsAre("oauth", "fetching"));
  EXPECT_EQ(world.browser.opened.size(), 1u);
  EXPECT_THAT(world.tokenAccounts(), ElementsAre("dev@example.test"));
  ASSERT_EQ(Wrapper::atlassianClients().size(), 1u);
  EXPECT_TRUE(Wrapper::atlassianClients().contains("dev@example.test"));
  auto config = Wrapper::jiraConfig();
  ASSERT_EQ(config->sites.size(), 1u);
  EXPECT_EQ(config->sites.values().front().userEmail, "dev@example.test");
  EXPECT_EQ(Wrapper::getUserEmailForSite(config->sites.values().front().id), "dev@example.test");
  EXPECT_EQ(Wrapper::getUserEmailForSite("unknown-site"), "");
  EXPECT_TRUE(runTask(Wrapper::hasTokensForUser("dev@example.test")));
}

TEST_F(JiraSession, WithoutAnEmailTheIdentityIsTheFirstSitesHost) {
  world.fake.hideEmail(true);
  EXPECT_EQ(connect().identity, "dev-site.example.test");
  EXPECT_THAT(world.tokenAccounts(), ElementsAre("dev-site.example.test"));
}

TEST_F(JiraSession, AnEmptyTokenEntryIsNoToken) {
  runTask(world.storage->write(world.tokenKey("a@example.test"), ""));
  EXPECT_FALSE(runTask(Wrapper::hasTokensForUser("a@example.test")));
}

TEST_F(JiraSession, AnUnauthorizedAnswerClearsTheTokensAndDoesNotWaitOnABrowser) {
  connect();
  auto client = Wrapper::getAuthenticatedClient("dev@example.test");
  const auto me = [client]() -> Task<nlohmann::json> { return client->getJson("me"); };
  const std::function<Task<nlohmann::json>()> call = me;

  world.fake.failNextApiRequestsWith401(1);
  EXPECT_EQ(failureOf([&] { runTask(jiraErrorHandler(client, call)); }), "Jira sign-in required.");
  EXPECT_FALSE(world.tokenEntry("dev@example.test")) << "the 401 cleared the entry";
  EXPECT_EQ(world.browser.opened.size(), 1u) << "a background call opened the browser";

  const std::function<Task<nlohmann::json>()> missing = [client]() -> Task<nlohmann::json> {
    return client->getJson("no-such-resource");
  };
  runTask(world.storage->write(world.tokenKey("dev@example.test"),
                               AccessTokenResponse{"jira-access-1", "r", 4102444800}.toString()));
  try {
    runTask(jiraErrorHandler(client, missing));
    FAIL() << "no exception";
  } catch (const IntegrationStateException& error) {
    EXPECT_THAT(std::string(error.what()), StartsWith("Resource not found: "));
    EXPECT_EQ(error.status(), IntegrationStateExceptionStatus::doesNotExist);
  }
}

// A real desktop launch: GIO starts the default handler (a script that
// fetches the consent page and follows its redirect), in a process of its
// own so its XDG folders are the ones GLib reads.
TEST(JiraDesktopBrowser, TheDefaultHandlerCompletesTheSignIn) {
  if (std::getenv("QV_JIRA_DESKTOP_BROWSER") != nullptr) {
    JiraWorld world;
    world.useBrowser(desktopBrowserLauncher());
    EXPECT_EQ(connect().identity, "dev@example.test");
    EXPECT_TRUE(
        runTask(world.device->read("profile/" + world.profileId + "/jira_access_token-dev@example.test")).has_value());
    EXPECT_EQ(world.fake.requestsTo("/authorize").size(), 1u);
    return;
  }
  qv::test::FakeBrowserDesktop desktop;
  std::vector<std::string> environment = desktop.environment();
  environment.push_back("QV_JIRA_DESKTOP_BROWSER=1");
  const pid_t child = qv::test::spawnSelfCase("JiraDesktopBrowser.TheDefaultHandlerCompletesTheSignIn", environment);
  ASSERT_GT(child, 0);
  int status = 0;
  for (int waited = 0; waited < 1200 && ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not finish";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(desktop.openedUrls(), StartsWith("http://127.0.0.1:"));
}

}  // namespace
}  // namespace qv::jira
