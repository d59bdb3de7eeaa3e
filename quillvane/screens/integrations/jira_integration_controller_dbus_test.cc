// The Jira section of the integrations page without a display, over a real
// entry database, the keyring and the Atlassian stand-in: the switch and its
// notices, connecting accounts with the stages a person sees, the account
// cards, and the sites with their projects and issue types.
#include "quillvane/screens/integrations/jira_integration_controller.h"
#include "quillvane/screens/integrations/jira_site_settings_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/async/sleep.h"
#include "quillvane/bloc/account_test_support.h"
#include "quillvane/di/service_container.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/testing/jira_world.h"
#include "quillvane/integrations/integration_service.h"

namespace qv::jira {
namespace {

using test::JiraWorld;
using qv::test::FakeAtlassian;
using Wrapper = JiraIntegrationAPIWrapper;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kAccount[] = "dev@example.test";
constexpr const char* kSite = FakeAtlassian::kDefaultSite;

Task<void> callOnLoop(std::function<void()> action) {
  action();
  co_return;
}
// Runs `action` with the loop's scheduler current, as the view's handlers do.
void onLoop(std::function<void()> action) { runTask(callOnLoop(std::move(action))); }

Task<bool> until(std::function<bool()> done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleepFor(std::chrono::milliseconds(5));
  }
  co_return true;
}
bool eventually(std::function<bool()> done) { return runTask(until(std::move(done))); }

// The set-up's refresh passes are not this screen's concern.
class QuietIntegrationService final : public IntegrationService {
 public:
  Task<void> sync() override { co_return; }
};

class JiraSection : public ::testing::Test {
 protected:
  JiraSection() {
    ServiceContainer::instance().registerInstance<AppLogger>(world.log);
    ServiceContainer::instance().registerInstance<AtlassianAuthService>(
        std::make_shared<DefaultAtlassianAuthService>(Wrapper::currentSession()));
    ServiceContainer::instance().registerInstance<IntegrationService>(std::make_shared<QuietIntegrationService>());
    bloc = std::make_shared<JiraBloc>(database.get(), repository);
    accounts = std::make_shared<JiraIntegrationController>(bloc);
    sites = std::make_shared<JiraSiteSettingsController>(bloc);
    accounts->showSnackBar = [this](std::string message) { snacks.push_back(std::move(message)); };
    sites->showSnackBar = accounts->showSnackBar;
  }
  ~JiraSection() override {
    accounts->detachView();
    sites->detachView();
    ServiceContainer::instance().clear();
  }

  void show() {
    onLoop([this] { accounts->start(); });
    ASSERT_TRUE(eventually([this] { return !accounts->loading(); }));
  }
  void switchTo(bool on) {
    const int before = accounts->refreshCount();
    runTask(accounts->toggleIntegration(on));
    ASSERT_TRUE(eventually([&] { return accounts->refreshCount() > before; }));
  }
  // On, one connected account and its site with the stand-in's projects.
  void connectedAccount() {
    ASSERT_NO_FATAL_FAILURE(show());
    ASSERT_NO_FATAL_FAILURE(switchTo(true));
    runTask(accounts->connect());
    ASSERT_TRUE(eventually([this] { return accounts->hasValidUsers() && !accounts->connecting(); }));
  }
  // On, with the account's sites known but none of their projects fetched.
  void sitesWithoutProjects() {
    Wrapper::initAuthenticatedClient(kAccount);
    Task<void> refresh = Wrapper::updateSitesConfig(kAccount);
    runTask(runInteractively(std::move(refresh)));
    JiraIntegrationConfig on = *Wrapper::jiraConfig();
    on.enabled = true;
    runTask(Wrapper::setJiraConfig(on));
  }
  JiraLoad loadedProjects(const std::string& site = kSite) {
    onLoop([&] { sites->showProjects(site); });
    EXPECT_TRUE(eventually([&] { return sites->projectLoad(site)->phase != JiraLoad::Phase::loading; }));
    return *sites->projectLoad(site);
  }
  std::vector<std::string> projectNames() {
    std::vector<std::string> names;
    for (const QuillvaneJiraProject& project : sites->projects(kSite)) names.push_back(project.name);
    return names;
  }
  std::vector<bool> projectsEnabled() {
    std::vector<bool> enabled;
    for (const QuillvaneJiraProject& project : sites->projects(kSite)) enabled.push_back(project.enabled);
    return enabled;
  }

  JiraWorld world;
  qv::test::TempEntryDatabase database;
  std::shared_ptr<IntegrationDataRepository> repository = std::make_shared<IntegrationDataRepository>();
  std::shared_ptr<JiraBloc> bloc;
  std::shared_ptr<JiraIntegrationController> accounts;
  std::shared_ptr<JiraSiteSettingsController> sites;
  std::vector<std::string> snacks;
};

using IntegrationsPage = JiraSection;
using JiraSiteSettings = JiraSection;

TEST_F(IntegrationsPage, OffShowsNoAccountsAndOnWithoutUsersAsksForOneWithoutSites) {
  ASSERT_NO_FATAL_FAILURE(show());
  EXPECT_FALSE(accounts->integrationEnabled());
  EXPECT_FALSE(accounts->switchOn());
  EXPECT_FALSE(accounts->hasValidUsers());
  EXPECT_THAT(accounts->users(), IsEmpty());

  ASSERT_NO_FATAL_FAILURE(switchTo(true));
  EXPECT_TRUE(accounts->integrationEnabled());
  EXPECT_TRUE(accounts->switchOn());
  EXPECT_FALSE(accounts->hasValidUsers());
  EXPECT_TRUE(sites->config().sites.empty());
  EXPECT_THAT(snacks, IsEmpty());

  ASSERT_NO_FATAL_FAILURE(switchTo(false));
  EXPECT_FALSE(accounts->integrationEnabled());
}

TEST_F(IntegrationsPage, ConnectingShowsItsStagesInOrderWithTheButtonDisabledThenTheAccountAndItsSites) {
  ASSERT_NO_FATAL_FAILURE(show());
  ASSERT_NO_FATAL_FAILURE(switchTo(true));
  const int before = accounts->refreshCount();
  std::vector<std::string> stages;
  bool enabledWhileConnecting = false;
  Subscription watch = accounts->addListener([&] {
    std::optional<std::string> text = accounts->connectStageText();
    if (!text) return;
    enabledWhileConnecting |= accounts->retryEnabled();
    if (stages.empty() || stages.back() != *text) stages.push_back(*text);
  });

  runTask(accounts->connect());

  EXPECT_THAT(stages, ElementsAre(kJiraConnectingText, kJiraFetchingText));
  EXPECT_FALSE(enabledWhileConnecting);
  EXPECT_FALSE(accounts->connecting());
  ASSERT_TRUE(eventually([&] { return accounts->hasValidUsers(); }));
  EXPECT_GT(accounts->refreshCount(), before);
  ASSERT_EQ(accounts->users().size(), 1u);
  EXPECT_EQ(accounts->users()[0].email, kAccount);
  EXPECT_TRUE(accounts->accountValid(accounts->users()[0]));
  ASSERT_EQ(sites->config().sites.size(), 1u);
  EXPECT_EQ(sites->config().sites.values()[0].id, kSite);
  EXPECT_THAT(snacks, IsEmpty());
}

TEST_F(IntegrationsPage, ARefusedSignInTellsTheUserAndEnablesTheButtonAgain) {
  ASSERT_NO_FATAL_FAILURE(show());
  ASSERT_NO_FATAL_FAILURE(switchTo(true));
  world.fake.setConsent(FakeAtlassian::Consent::deny);

  runTask(accounts->connect());

  EXPECT_THAT(snacks, ElementsAre(kJiraConnectFailed));
  EXPECT_FALSE(accounts->connecting());
  EXPECT_TRUE(accounts->retryEnabled());
  EXPECT_THAT(accounts->users(), IsEmpty());
}

TEST_F(IntegrationsPage, CardsAreOrderedByUserIdNotByEmail) {
  for (const char* email : {"c@x.test", "a@x.test", "b@x.test", "d@x.test"}) runTask(bloc->addIntegrationUser(email));
  ASSERT_NO_FATAL_FAILURE(show());
  ASSERT_EQ(accounts->users().size(), 4u);
  for (std::size_t i = 1; i < accounts->users().size(); ++i) {
    EXPECT_LT(*accounts->users()[i - 1].id, *accounts->users()[i].id);
  }
}

TEST_F(IntegrationsPage, AnIncompleteAccountCanBeDeletedAtOnceAndTheListReloads) {
  ASSERT_NO_FATAL_FAILURE(connectedAccount());
  runTask(sites->deselectAll(kSite));
  const schema::UserEntity user = accounts->users().at(0);
  ASSERT_FALSE(accounts->accountValid(user));
  EXPECT_TRUE(accounts->deleteEnabled(user)) << "a broken account must stay removable";

  runTask(accounts->deleteUser(user));

  EXPECT_THAT(accounts->users(), IsEmpty());
  ASSERT_TRUE(eventually([&] { return !accounts->hasValidUsers(); }));
  EXPECT_THAT(snacks, IsEmpty());
  EXPECT_THAT(world.logText(), ::testing::HasSubstr("[USER-MANAGEMENT] deleteUser"));
}

TEST_F(IntegrationsPage, RetryCompletesAnIncompleteAccount) {
  ASSERT_NO_FATAL_FAILURE(connectedAccount());
  JiraIntegrationConfig stripped = *Wrapper::jiraConfig();
  stripped.projects.erase(kSite);
  stripped.statuses.erase(kSite);
  runTask(Wrapper::setJiraConfig(stripped));
  const schema::UserEntity user = accounts->users().at(0);
  ASSERT_FALSE(accounts->accountValid(user));
  bool reloadingSeen = false;
  Subscription watch = accounts->addListener([&] { reloadingSeen |= accounts->reloading(user); });

  runTask(accounts->retry(user));

  EXPECT_TRUE(reloadingSeen);
  EXPECT_FALSE(accounts->reloading(user));
  EXPECT_TRUE(accounts->accountValid(user));
  EXPECT_THAT(snacks, IsEmpty());
}

TEST_F(IntegrationsPage, FailuresOfTheSwitchRetryAndDeletionAreToldInASnackBar) {
  ASSERT_NO_FATAL_FAILURE(connectedAccount());
  const schema::UserEntity user = accounts->users().at(0);
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"switch", [&] { runTask(accounts->toggleIntegration(false)); }, kJiraSettingFailed},
      {"retry", [&] { runTask(accounts->retry(user)); }, kJiraRetryFailed},
      {"delete", [&] { runTask(accounts->deleteUser(user)); }, kJiraDeleteFailed},
      {"site", [&] { runTask(sites->toggleSite(kSite, false)); }, kJiraSettingFailed},
  };
  // Every call of a detached session fails.
  runTask(Wrapper::detachSession());
  for (const Case& row : cases) {
    snacks.clear();
    row.act();
    EXPECT_TRUE(eventually([&] { return !snacks.empty(); })) << row.name;
    EXPECT_THAT(snacks, ElementsAre(row.message)) << row.name;
  }
  EXPECT_EQ(accounts->users().size(), 1u) << "a failed deletion does not reload the list";
  EXPECT_FALSE(accounts->reloading(user));
  world.attach();
}

TEST_F(JiraSiteSettings, ForbiddenProjectsShowTheStatusAndRetryLoadsThem) {
  ASSERT_NO_FATAL_FAILURE(sitesWithoutProjects());
  const std::string search = FakeAtlassian::sitePath(kSite, "rest/api/3/project/search");
  world.fake.failPath(search, 403);

  JiraLoad load = loadedProjects();
  EXPECT_EQ(load.phase, JiraLoad::Phase::failed);
  EXPECT_EQ(load.error, "Could not load Jira projects (HTTP 403)");
  EXPECT_FALSE(sites->projectsExpanded(kSite));

  world.fake.failPath(search, 0);
  runTask(sites->retryProjects(kSite));
  EXPECT_EQ(sites->projectLoad(kSite)->phase, JiraLoad::Phase::done);
  EXPECT_TRUE(sites->projectsExpanded(kSite));
  EXPECT_FALSE(sites->projects(kSite).empty());
}

TEST_F(JiraSiteSettings, ASiteWhoseAccountHasNoClientSaysTheAccountIsNotReady) {
  JiraIntegrationConfig config;
  config.enabled = true;
  JiraSite site;
  site.id = kSite;
  site.name = "Elsewhere";
  site.userEmail = "nobody@x.test";
  config.sites.put(site);
  runTask(Wrapper::setJiraConfig(config));

  JiraLoad load = loadedProjects();

  EXPECT_EQ(load.phase, JiraLoad::Phase::failed);
  EXPECT_EQ(load.error, "The Jira account is not ready. Reconnect the account and retry.");
}

TEST_F(JiraSiteSettings, ASiteWithoutProjectsIsSaidAndProjectsAreListedByCodeUnits) {
  world.fake.setProjects(kSite, {});
  ASSERT_NO_FATAL_FAILURE(sitesWithoutProjects());
  EXPECT_EQ(loadedProjects().phase, JiraLoad::Phase::done);
  EXPECT_THAT(sites->projects(kSite), IsEmpty());
  EXPECT_EQ(JiraSiteSettingsController::noProjectsText("Dev site"), "No projects found for the Dev site");

  world.fake.setProjects(kSite, {{"1", "B", "beta", {{"10", "Task"}}},
                                 {"2", "A", "alpha", {{"10", "Task"}}},
                                 {"3", "AA", "Alpha", {{"10", "Task"}}}});
  runTask(sites->retryProjects(kSite));
  EXPECT_EQ(sites->projectLoad(kSite)->phase, JiraLoad::Phase::done);
  EXPECT_THAT(projectNames(), ElementsAre("Alpha", "alpha", "beta"));
}

TEST_F(JiraSiteSettings, RefreshProjectsChecksEveryProjectAgainAndDeselectAllMakesTheAccountIncomplete) {
  world.fake.setProjects(kSite, {{"1", "ABC", "Alpha", {{"10", "Task"}}}, {"2", "XYZ", "Zulu", {{"11", "Bug"}}}});
  ASSERT_NO_FATAL_FAILURE(connectedAccount());
  ASSERT_EQ(loadedProjects().phase, JiraLoad::Phase::done);
  runTask(sites->toggleProject(kSite, sites->projects(kSite).at(0), false));
  EXPECT_THAT(projectsEnabled(), ElementsAre(false, true));

  bool loadingSeen = false;
  Subscription watch = sites->addListener(
      [&] { loadingSeen |= sites->projectLoad(kSite)->phase == JiraLoad::Phase::loading; });
  runTask(sites->retryProjects(kSite));
  EXPECT_TRUE(loadingSeen);
  EXPECT_THAT(projectsEnabled(), ElementsAre(true, true));
  EXPECT_TRUE(sites->projectsExpanded(kSite));

  runTask(sites->deselectAll(kSite));
  EXPECT_THAT(projectsEnabled(), ElementsAre(false, false));
  EXPECT_FALSE(accounts->accountValid(accounts->users().at(0)));
  runTask(sites->selectAll(kSite));
  EXPECT_THAT(projectsEnabled(), ElementsAre(true, true));
  EXPECT_TRUE(accounts->accountValid(accounts->users().at(0)));
}

TEST_F(JiraSiteSettings, SiteSwitchAndFiltersAreStoredAndTheExpansionFlagIsShared) {
  ASSERT_NO_FATAL_FAILURE(connectedAccount());
  runTask(sites->toggleAssignedToMe(kSite, false));
  runTask(sites->toggleInProgress(kSite, false));
  runTask(sites->toggleSite(kSite, false));
  const JiraSite* stored = Wrapper::jiraConfig()->sites.find(kSite);
  ASSERT_NE(stored, nullptr);
  EXPECT_FALSE(stored->enabled);
  EXPECT_FALSE(stored->assignedToMe);
  EXPECT_FALSE(stored->inProgress);
  runTask(sites->toggleSite(kSite, true));
  EXPECT_TRUE(Wrapper::jiraConfig()->sites.find(kSite)->enabled);

  EXPECT_FALSE(sites->sitesExpanded());
  onLoop([&] { sites->setSitesExpanded(true); });
  EXPECT_TRUE(sites->sitesExpanded());
  EXPECT_THAT(snacks, IsEmpty());
}

TEST_F(JiraSiteSettings, IssueTypesComeFromTheKeptConfigurationAndToggleThere) {
  ASSERT_NO_FATAL_FAILURE(connectedAccount());
  ASSERT_EQ(loadedProjects().phase, JiraLoad::Phase::done);
  const QuillvaneJiraProject project = sites->projects(kSite).at(0);
  onLoop([&] { sites->showIssueTypes(kSite, project.id); });
  ASSERT_TRUE(eventually([&] { return sites->issueTypeLoad(kSite, project.id)->phase != JiraLoad::Phase::loading; }));
  std::vector<QuillvaneJiraIssue> types = sites->issueTypes(kSite, project.id);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].name, "Task");
  EXPECT_TRUE(types[0].enabled);

  runTask(sites->toggleIssueType(kSite, project.id, types[0]));

  EXPECT_FALSE(sites->issueTypes(kSite, project.id).at(0).enabled);
  EXPECT_FALSE(Wrapper::jiraConfig()->statuses.at(kSite).at(project.id).at(0).enabled);
  EXPECT_THAT(sites->issueTypes(kSite, "no-such-project"), IsEmpty());
}

}  // namespace
}  // namespace qv::jira
