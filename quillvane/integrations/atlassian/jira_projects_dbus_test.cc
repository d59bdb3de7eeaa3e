// Projects and issue types of Jira sites against the Atlassian stand-in's
// site REST, with the keyring and real site files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/combinators.h"
#include "base/async/sleep.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/testing/jira_world.h"

namespace qv::jira_projects_test {
namespace {

using namespace qv::jira;

using jira::test::failureOf;
using jira::test::JiraWorld;
using qv::test::FakeAtlassian;
using Wrapper = JiraIntegrationAPIWrapper;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

constexpr char kAccount[] = "dev@example.test";
constexpr const char* kSite = FakeAtlassian::kDefaultSite;

std::vector<FakeAtlassian::Project> numberedProjects(int count) {
  std::vector<FakeAtlassian::Project> projects;
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(20000 + i);
    projects.push_back({id, "P" + std::to_string(i), "Project " + std::to_string(i), {{id + "1", "Task", false}}});
  }
  return projects;
}

std::string statusesPath(const std::string& projectId) {
  return FakeAtlassian::sitePath(kSite, "rest/api/3/project/" + projectId + "/statuses");
}

// Runs the loop until `done` holds, at most 10 s.
Task<void> eventually(std::function<bool()> done) {
  for (int i = 0; i < 1000 && !done(); ++i) co_await sleepFor(std::chrono::milliseconds(10));
}

class JiraProjects : public ::testing::Test {
 protected:
  void signIn(const std::string& account = kAccount) {
    Wrapper::initAuthenticatedClient(account);
    Task<void> refresh = Wrapper::updateSitesConfig(account);
    runTask(runInteractively(std::move(refresh)));
  }
  std::shared_ptr<JiraIntegrationConfig> loaded() { return Wrapper::jiraConfig(); }
  std::optional<JiraSiteFileData> siteFile() {
    jira::JiraConfigStore store(nullptr, world.jiraDir());
    return runTask(store.readSite(kSite));
  }
  std::size_t requestsTo(const std::string& rest) {
    return world.fake.requestsTo(FakeAtlassian::sitePath(kSite, rest)).size();
  }
  std::size_t statusesRequests() {
    std::size_t count = 0;
    for (const auto& request : world.fake.requests()) count += request.path.ends_with("/statuses") ? 1 : 0;
    return count;
  }
  std::string configurationFailure(std::function<void()> act, std::optional<int>* status = nullptr) {
    try {
      act();
    } catch (const JiraConfigurationException& error) {
      if (status) *status = error.statusCode();
      return error.what();
    } catch (const std::exception& error) {
      return std::string("other: ") + error.what();
    }
    return "";
  }

  JiraWorld world;
};

TEST_F(JiraProjects, TwentyProjectsFetchTheirIssueTypesEightAtATime) {
  world.fake.setProjects(kSite, numberedProjects(20));
  world.fake.holdStatuses(std::chrono::milliseconds(300));
  signIn();

  auto config = runTask(Wrapper::updateProjectConfig(kSite));

  EXPECT_THAT(world.fake.statusesBursts(), ElementsAre(8, 8, 4));
  EXPECT_THAT(config->projects[kSite], SizeIs(20));
  EXPECT_THAT(config->statuses[kSite], SizeIs(20));
  ASSERT_TRUE(siteFile());
  EXPECT_THAT(siteFile()->projects, SizeIs(20));
  EXPECT_THAT(world.logText(),
              HasSubstr("[JIRA] fetching issue types concurrently site=" + std::string(kSite) +
                        " totalProjects=20 maxConcurrent=8"));
}

TEST_F(JiraProjects, AFailureInTheSecondBatchStoresNothingAndNeverStartsTheThird) {
  const auto projects = numberedProjects(20);
  world.fake.setProjects(kSite, projects);
  world.fake.holdStatuses(std::chrono::milliseconds(300));
  world.fake.failPath(statusesPath(projects[9].id), 500);
  signIn();

  std::optional<int> status;
  EXPECT_EQ(configurationFailure([] { runTask(Wrapper::updateProjectConfig(kSite)); }, &status),
            "Could not load Jira issue types");
  EXPECT_EQ(status, 500);
  EXPECT_THAT(world.fake.statusesBursts(), ElementsAre(8, 8));
  for (int i = 16; i < 20; ++i) EXPECT_THAT(world.fake.requestsTo(statusesPath(projects[i].id)), IsEmpty());
  EXPECT_FALSE(loaded()->projects.contains(kSite));
  ASSERT_TRUE(siteFile());
  EXPECT_THAT(siteFile()->projects, IsEmpty());
  EXPECT_THAT(world.logText(), HasSubstr("[JIRA][CFG] issue type fetch failed HTTP=500 kind="));
}

TEST_F(JiraProjects, ConcurrentCallersShareOneRequestAndAFailedFetchIsAskedAgain) {
  signIn();
  std::vector<Task<std::vector<QuillvaneJiraProject>>> callers;
  callers.push_back(Wrapper::fetchProjects(kSite));
  callers.push_back(Wrapper::fetchProjects(kSite));
  auto results = runTask(whenAll(std::move(callers)));
  EXPECT_EQ(requestsTo("rest/api/3/project/search"), 1u);
  EXPECT_THAT(results[1], ElementsAre(Field(&QuillvaneJiraProject::key, "ABC")));
  runTask(Wrapper::fetchProjects(kSite));
  EXPECT_EQ(requestsTo("rest/api/3/project/search"), 1u);

  Wrapper::clearProjectCache(kSite);
  world.fake.failPath(FakeAtlassian::sitePath(kSite, "rest/api/3/project/search"), 503);
  EXPECT_THAT(failureOf([] { runTask(Wrapper::fetchProjects(kSite)); }), HasSubstr("503"));
  world.fake.failPath(FakeAtlassian::sitePath(kSite, "rest/api/3/project/search"), 0);
  EXPECT_THAT(runTask(Wrapper::fetchProjects(kSite)), SizeIs(1));
  EXPECT_EQ(requestsTo("rest/api/3/project/search"), 3u);
}

TEST_F(JiraProjects, NoProjectsFromJira) {
  signIn();
  world.fake.setProjects(kSite, {});
  int announcements = 0;
  Subscription counting = Wrapper::configUpdates().listen([&](int) { ++announcements; });

  runTask(Wrapper::updateProjectConfig(kSite));
  EXPECT_TRUE(loaded()->projects.contains(kSite));
  EXPECT_THAT(loaded()->projects[kSite], IsEmpty());
  EXPECT_THAT(loaded()->statuses[kSite], IsEmpty());
  EXPECT_EQ(announcements, 0) << "none before: nothing is written or announced";

  world.fake.setProjects(kSite, numberedProjects(5));
  Wrapper::clearProjectCache(kSite);
  runTask(Wrapper::updateProjectConfig(kSite));
  world.fake.setProjects(kSite, {});
  Wrapper::clearProjectCache(kSite);
  runTask(Wrapper::updateProjectConfig(kSite));
  EXPECT_THAT(loaded()->projects[kSite], SizeIs(5));
  EXPECT_THAT(loaded()->statuses[kSite], SizeIs(5));
  EXPECT_THAT(siteFile()->projects, SizeIs(5));
  EXPECT_THAT(world.logText(), HasSubstr("API returned 0 projects; keeping previous 5"));
}

TEST_F(JiraProjects, ARefreshReEnablesEverythingAndTakesIssueTypesFromTheirCells) {
  world.fake.setProjects(kSite, numberedProjects(3));
  signIn();
  runTask(Wrapper::updateProjectConfig(kSite));
  auto projects = loaded()->projects[kSite];
  runTask(Wrapper::toggleProject(kSite, projects[0], false));
  runTask(Wrapper::toggleIssueType(kSite, projects[1].id, projects[1].id + "1", false));
  EXPECT_FALSE(siteFile()->projects[0].enabled);
  EXPECT_FALSE(siteFile()->statuses[projects[1].id][0].enabled);

  Wrapper::clearProjectCache(kSite);
  runTask(Wrapper::updateProjectConfig(kSite));

  EXPECT_THAT(siteFile()->projects, Each(Field(&QuillvaneJiraProject::enabled, true)));
  EXPECT_TRUE(siteFile()->statuses[projects[1].id][0].enabled);
  EXPECT_EQ(requestsTo("rest/api/3/project/search"), 2u);
  EXPECT_EQ(statusesRequests(), 3u) << "the issue types came from their cells";
}

TEST_F(JiraProjects, AnAccountWithoutAClientIsNotReadyAndIsAskedAgainLater) {
  signIn();
  runTask(Wrapper::cleanIntegrations(kAccount));
  std::optional<int> status = 0;
  const std::string notReady = "The Jira account is not ready. Reconnect the account and retry.";
  EXPECT_EQ(configurationFailure([] { runTask(Wrapper::updateProjectConfig(kSite)); }, &status), notReady);
  EXPECT_EQ(status, std::nullopt);
  EXPECT_FALSE(Wrapper::memoizers().contains("fetchProjects_" + std::string(kSite)));
  EXPECT_EQ(configurationFailure([] { runTask(Wrapper::fetchProjects(kSite)); }), notReady);
  EXPECT_EQ(requestsTo("rest/api/3/project/search"), 0u);
}

TEST_F(JiraProjects, AProjectSearchFailureKeepsItsStatus) {
  signIn();
  struct Case {
    int answer;
    std::optional<int> status;
  };
  for (const Case row : {Case{403, 403}, Case{404, 404}, Case{500, 500}}) {
    Wrapper::clearProjectCache(kSite);
    world.fake.failPath(FakeAtlassian::sitePath(kSite, "rest/api/3/project/search"), row.answer);
    std::optional<int> status;
    EXPECT_EQ(configurationFailure([] { runTask(Wrapper::updateProjectConfig(kSite)); }, &status),
              "Could not load Jira projects")
        << row.answer;
    EXPECT_EQ(status, row.status) << row.answer;
  }
}

TEST_F(JiraProjects, TheStatusesPathCarriesTheProjectIdAsOneEncodedSegment) {
  world.fake.setProjects(kSite, {{"10 0?x", "ODD", "Odd id", {{"7", "Bug", false}}}});
  signIn();
  auto config = runTask(Wrapper::updateProjectConfig(kSite));
  ASSERT_THAT(config->statuses[kSite]["10 0?x"], SizeIs(1));
  EXPECT_EQ(config->statuses[kSite]["10 0?x"][0].name, "Bug");
}

TEST_F(JiraProjects, AccessDeniedSwitchesJiraOffAndStillRefreshesEveryStoredSite) {
  signIn();
  JiraIntegrationConfig on = *loaded();
  on.enabled = true;
  runTask(Wrapper::setJiraConfig(on));
  world.fake.setConsent(FakeAtlassian::Consent::deny);

  Task<void> refresh = Wrapper::updateSitesProjects("denied@example.test");
  runTask(runInteractively(std::move(refresh)));
  runTask(eventually([this] { return world.preferences->getBool("jira.enabled") == false; }));

  EXPECT_FALSE(loaded()->enabled);
  EXPECT_EQ(world.preferences->getBool("jira.enabled"), false);
  EXPECT_THAT(loaded()->projects[kSite], SizeIs(1));
  EXPECT_THAT(world.logText(), HasSubstr("[JIRA] Access denied for denied@example.test; disabling integration"));
}

TEST_F(JiraProjects, TheUnawaitedSaveAfterAccessDeniedLeavesALineWhenItFails) {
  signIn();
  world.fake.setConsent(FakeAtlassian::Consent::deny);
  // A directory where the site's file belongs: no write can replace it.
  const std::filesystem::path file = world.jiraDir() / (std::string(kSite) + ".json");
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocked");

  Task<void> refresh = Wrapper::updateSitesProjects("denied@example.test");
  runTask(runInteractively(std::move(refresh)));
  const std::string line = "[JIRA][CFG] event=disable_after_access_denied_failed";
  runTask(eventually([&] { return world.logText().find(line) != std::string::npos; }));

  EXPECT_THAT(world.logText(), HasSubstr(line));
}

TEST_F(JiraProjects, AFailingSiteLeavesTheOthersAndLosesItsCells) {
  const std::string other = "b2c3d4e5-0000-4000-8000-000000000002";
  world.fake.setSites({{kSite, "Dev site", "https://dev.example.test", ""}, {other, "Other", "https://o.example.test", ""}});
  world.fake.setProjects(other, numberedProjects(2));
  signIn();
  runTask(Wrapper::fetchProjects(kSite));
  world.fake.failPath(FakeAtlassian::sitePath(kSite, "rest/api/3/project/search"), 500);
  Wrapper::clearProjectCache(kSite);
  runTask(Wrapper::fetchIssueTypes(kSite, "10000"));
  JiraIntegrationConfig withProjects = *loaded();
  withProjects.projects[kSite] = {{"10000", "ABC", "Alpha Core", std::nullopt, true}};
  withProjects.statuses[kSite]["10000"] = {{"10001", "Task", "", {}, false, true}};
  runTask(Wrapper::setJiraConfig(withProjects));

  runTask(Wrapper::updateSitesProjects(kAccount));

  EXPECT_THAT(loaded()->projects[other], SizeIs(2));
  EXPECT_FALSE(Wrapper::memoizers().contains("fetchProjects_" + std::string(kSite)));
  EXPECT_FALSE(Wrapper::memoizers().contains("fetchProjects_" + std::string(kSite) + "_10000"));
  EXPECT_TRUE(Wrapper::memoizers().contains("fetchProjects_" + other));
  EXPECT_THAT(world.logText(), HasSubstr("[JIRA] updateProjectConfig failed for site=" + std::string(kSite) + ": "));
}

TEST_F(JiraProjects, ASitesConfigurationIsLoadedOnceAndIssueTypesAreNotStored) {
  signIn();
  auto config = runTask(Wrapper::getProjectConfig(kSite));
  EXPECT_THAT(config->projects[kSite], SizeIs(1));
  runTask(Wrapper::getProjectConfig(kSite));
  EXPECT_EQ(requestsTo("rest/api/3/project/search"), 1u);

  EXPECT_THAT(runTask(Wrapper::updateIssueTypes(kSite, "10000")), SizeIs(1));
  EXPECT_EQ(statusesRequests(), 1u) << "the stored list answers";
  world.fake.setProjects(kSite, {{"10000", "ABC", "Alpha Core", {{"10001", "Task", false}}},
                                 {"10002", "NEW", "New", {{"10003", "Bug", false}}}});
  EXPECT_THAT(runTask(Wrapper::updateIssueTypes(kSite, "10002")), SizeIs(1));
  EXPECT_EQ(statusesRequests(), 2u);
  EXPECT_FALSE(loaded()->statuses[kSite].contains("10002"));
  EXPECT_THAT(failureOf([] { runTask(Wrapper::updateIssueTypes(kSite, "404")); }), HasSubstr("Resource not found: "));
}

TEST_F(JiraProjects, TogglesChangeOneThingAndFailWithoutWhatTheyChange) {
  signIn();
  runTask(Wrapper::updateProjectConfig(kSite));
  runTask(Wrapper::toggleAssignedToMe(kSite, false));
  runTask(Wrapper::toggleInProgress(kSite, false));
  runTask(Wrapper::projectDisableAll(kSite));
  EXPECT_FALSE(siteFile()->site.assignedToMe);
  EXPECT_FALSE(siteFile()->site.inProgress);
  EXPECT_TRUE(siteFile()->site.enabled);
  EXPECT_THAT(siteFile()->projects, Each(Field(&QuillvaneJiraProject::enabled, false)));
  runTask(Wrapper::projectEnableAll(kSite));
  runTask(Wrapper::toggleSite(kSite, false));
  EXPECT_FALSE(siteFile()->site.enabled);
  EXPECT_THAT(siteFile()->projects, Each(Field(&QuillvaneJiraProject::enabled, true)));

  EXPECT_THAT(failureOf([] { runTask(Wrapper::toggleProject("c3d4-unknown", {}, true)); }), Not(IsEmpty()));
  EXPECT_THAT(failureOf([] { runTask(Wrapper::toggleIssueType(kSite, "10000", "no-such-type", true)); }),
              Not(IsEmpty()));
  runTask(Wrapper::detachSession());
  world.attach();
  runTask(Wrapper::getJiraConfig());
  runTask(Wrapper::wipeAllIntegrationState());
  runTask(Wrapper::detachSession());
  world.attach();
  EXPECT_EQ(failureOf([] { runTask(Wrapper::toggleSite(kSite, true)); }), "Jira config not loaded");
  EXPECT_EQ(failureOf([] { runTask(Wrapper::projectEnableAll(kSite)); }), "Jira config not loaded");
}

}  // namespace
}  // namespace qv::jira_projects_test
