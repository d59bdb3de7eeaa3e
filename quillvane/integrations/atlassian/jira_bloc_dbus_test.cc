// The Jira state holder over a real entry database, the keyring and the
// Atlassian stand-in: configuration validity with its traces, accounts,
// switching Jira on and off, and the issue search for the completion.
#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/integration_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/bloc/account_test_support.h"
#include "quillvane/di/service_container.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/testing/jira_world.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::jira_bloc_test {
namespace {

using jira::JiraIntegrationConfig;
using jira::JiraIntegrationTask;
using jira::JiraRestError;
using jira::JiraSite;
using jira::QuillvaneJiraIssue;
using jira::jiraCompletionEntries;
using jira::runInteractively;

using jira::test::JiraWorld;
using qv::test::FakeAtlassian;
using Wrapper = jira::JiraIntegrationAPIWrapper;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kAccount[] = "dev@example.test";
constexpr const char* kSite = FakeAtlassian::kDefaultSite;

QuillvaneJiraIssue issueType(std::string id, bool enabled = true) { return {id, "Task", "", {}, false, enabled}; }

// A site of `account` with one project "P-<id>" and its one issue type.
struct SiteSpec {
  std::string id;
  std::string account;
  bool enabled = true;
  bool withProjects = true;
  bool projectEnabled = true;
  bool issueTypeEnabled = true;
};

JiraIntegrationConfig configOf(const std::vector<SiteSpec>& specs, bool enabled = true) {
  JiraIntegrationConfig config;
  config.enabled = enabled;
  for (const SiteSpec& spec : specs) {
    JiraSite site;
    site.id = spec.id;
    site.name = "Site " + spec.id;
    site.enabled = spec.enabled;
    site.userEmail = spec.account;
    config.sites.put(site);
    if (!spec.withProjects) continue;
    config.projects[spec.id] = {{"P-" + spec.id, "K", "Project", std::nullopt, spec.projectEnabled}};
    config.statuses[spec.id]["P-" + spec.id] = {issueType("T-" + spec.id, spec.issueTypeEnabled)};
  }
  return config;
}

class JiraBloc : public ::testing::Test {
 protected:
  JiraBloc() {
    ServiceContainer::instance().registerInstance<AppLogger>(world.log);
    bloc = std::make_shared<jira::JiraBloc>(database.get(), repository);
  }
  ~JiraBloc() override { ServiceContainer::instance().clear(); }

  void store(const JiraIntegrationConfig& config) { runTask(Wrapper::setJiraConfig(config)); }
  void signIn() {
    Wrapper::initAuthenticatedClient(kAccount);
    Task<void> refresh = Wrapper::updateSitesConfig(kAccount);
    runTask(runInteractively(std::move(refresh)));
    JiraIntegrationConfig on = *Wrapper::jiraConfig();
    on.enabled = true;
    store(on);
    runTask(Wrapper::updateProjectConfig(kSite));
  }
  // The log written since the last call.
  std::string newLog() {
    std::string all = world.logText();
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }
  std::vector<std::string> jiraEntries() {
    std::vector<std::string> entries;
    for (const std::string& entry : repository->data()) {
      if (repository->exactJiraIdentifier(entry)) entries.push_back(entry);
    }
    return entries;
  }

  JiraWorld world;
  qv::test::TempEntryDatabase database;
  std::shared_ptr<IntegrationDataRepository> repository = std::make_shared<IntegrationDataRepository>();
  std::shared_ptr<jira::JiraBloc> bloc;

 private:
  std::size_t seen_ = 0;
};

TEST_F(JiraBloc, ConfigurationValidityAndItsTraces) {
  struct Case {
    const char* name;
    std::vector<SiteSpec> sites;
    std::optional<std::string> user;
    bool valid;
    std::vector<std::string> traces;
  };
  const std::string a = "site-a";
  const std::string b = "site-b";
  const std::vector<Case> cases = {
      {"a complete site and a disabled one",
       {{a, "a@x.test"}, {b, "off@x.test", false}},
       std::nullopt,
       true,
       {"[JIRA][VALIDATE][SITE] Invalid: site \"site-b\" is disabled",
        "[JIRA][VALIDATE][CONFIG] Site site-b (user off@x.test): invalid",
        "[JIRA][VALIDATE][CONFIG] Valid configuration"}},
      {"the disabled site's user opts out",
       {{a, "a@x.test"}, {b, "off@x.test", false}},
       "off@x.test",
       true,
       {"[JIRA][VALIDATE][CONFIG] Site site-b (user off@x.test) is disabled; skipping completeness check",
        "[JIRA][VALIDATE][CONFIG] User \"off@x.test\" has no enabled sites; treating as valid opt-out"}},
      {"a user's incomplete site",
       {{a, "a@x.test"}, {b, "b@x.test", true, false}},
       "b@x.test",
       false,
       {"[JIRA][VALIDATE][SITE] Invalid: no projects mapped for site \"site-b\"",
        "[JIRA][VALIDATE][CONFIG] Invalid: user \"b@x.test\" has an incomplete site \"site-b\""}},
      {"the same configuration for anyone", {{a, "a@x.test"}, {b, "b@x.test", true, false}}, std::nullopt, true,
       {"[JIRA][VALIDATE][CONFIG] Valid configuration"}},
      {"no enabled issue type",
       {{a, "a@x.test", true, true, true, false}},
       std::nullopt,
       false,
       {"[JIRA][VALIDATE][SITE] Invalid: no enabled issue types for any enabled project on site \"site-a\"",
        "[JIRA][VALIDATE][CONFIG] Invalid: no valid sites across all users"}},
      {"no enabled project", {{a, "a@x.test", true, true, false}}, std::nullopt, false,
       {"[JIRA][VALIDATE][SITE] Invalid: no enabled projects for site \"site-a\""}},
      {"a user without sites", {{a, "a@x.test"}}, "nobody@x.test", false,
       {"[JIRA][VALIDATE][CONFIG] Invalid: no sites configured for user \"nobody@x.test\""}},
      {"no sites", {}, std::nullopt, false, {"[JIRA][VALIDATE][CONFIG] Invalid: no sites in config"}},
  };
  for (const Case& row : cases) {
    store(configOf(row.sites));
    newLog();
    EXPECT_EQ(bloc->isConfigValid(row.user), row.valid) << row.name;
    const std::string log = newLog();
    for (const std::string& trace : row.traces) EXPECT_THAT(log, HasSubstr(trace)) << row.name;
  }
}

TEST_F(JiraBloc, SiteValidityWithoutAConfiguration) {
  runTask(Wrapper::detachSession());
  world.attach();
  auto fresh = std::make_shared<jira::JiraBloc>(database.get(), repository);
  newLog();
  EXPECT_FALSE(fresh->isConfigValid());
  EXPECT_FALSE(fresh->isSiteValid("site-a"));
  const std::string log = newLog();
  EXPECT_THAT(log, HasSubstr("[JIRA][VALIDATE][CONFIG] Invalid: jiraConfig is null"));
  EXPECT_THAT(log, HasSubstr("[JIRA][VALIDATE][SITE] Invalid: site \"site-a\" not present in config"));
  EXPECT_FALSE(fresh->jiraConfigExists());
  EXPECT_FALSE(fresh->jiraConfig().enabled);
}

TEST_F(JiraBloc, RemovingAccounts) {
  const schema::UserEntity dev = runTask(bloc->addIntegrationUser(kAccount));
  const schema::UserEntity other = runTask(bloc->addIntegrationUser("other@example.test"));
  store(configOf({{"site-a", kAccount}, {"site-b", "other@example.test"}}));
  repository->updateJira({"ABC-1@Login"});
  repository->updateProjectKeys({"ABC@"});
  EXPECT_TRUE(runTask(bloc->hasValidIntegrationUsers()));

  EXPECT_EQ(runTask(bloc->deleteUser(*other.id)), 1);
  EXPECT_THAT(Wrapper::jiraConfig()->sites.ids(), ElementsAre("site-a"));
  EXPECT_FALSE(std::filesystem::exists(world.jiraDir() / "site-b.json"));
  EXPECT_TRUE(std::filesystem::exists(world.jiraDir() / "site-a.json"));
  EXPECT_THAT(repository->data(), ElementsAre("ABC@"));

  EXPECT_EQ(runTask(bloc->deleteUser(*dev.id)), 1);
  EXPECT_TRUE(Wrapper::jiraConfig()->sites.empty());
  EXPECT_FALSE(std::filesystem::exists(world.jiraDir() / "site-a.json"));
  EXPECT_EQ(world.preferences->getBool("jira.enabled"), false);
  EXPECT_FALSE(runTask(bloc->hasValidIntegrationUsers()));
}

TEST_F(JiraBloc, SwitchingOffEmptiesTheJiraEntriesAndOnCreatesClientsOnly) {
  runTask(bloc->addIntegrationUser(kAccount));
  store(configOf({{"site-a", kAccount}}));
  repository->updateJira({"ABC-1@Login"});

  runTask(bloc->toggleIntegration(false));
  EXPECT_THAT(repository->data(), IsEmpty());
  EXPECT_EQ(world.preferences->getBool("jira.enabled"), false);
  EXPECT_FALSE(bloc->isJiraIntegrationEnabled());

  const std::size_t before = world.fake.requests().size();
  runTask(bloc->toggleIntegration(true));
  EXPECT_TRUE(bloc->isJiraIntegrationEnabled());
  EXPECT_NE(Wrapper::getAuthenticatedClient(kAccount), nullptr);
  EXPECT_EQ(world.fake.requests().size(), before);
}

TEST_F(JiraBloc, TheSearchAsksOnceWithTheFiltersInOrder) {
  signIn();
  auto tasks = runTask(bloc->getAllIssues());

  EXPECT_THAT(tasks, ElementsAre(JiraIntegrationTask{"ABC-1", "Login"}));
  ASSERT_EQ(world.fake.searches().size(), 1u);
  EXPECT_EQ(world.fake.searches()[0].jql,
            "project in (\"10000\") AND issuetype in (\"Task\") AND assignee = currentUser() AND "
            "statusCategory = \"In Progress\"");
  EXPECT_EQ(world.fake.searches()[0].fields, "summary,project,issuetype");
  EXPECT_THAT(jiraCompletionEntries(tasks), ElementsAre("ABC-1@Login"));
}

TEST_F(JiraBloc, NamesWithQuotesAndBackslashesStayOneLiteral) {
  world.fake.setProjects(kSite, {{"10000", "ABC", "Alpha", {{"1", "R&D \"big\" \\ small", false}}}});
  signIn();
  runTask(bloc->toggleAssignedToMe(kSite, false));

  runTask(bloc->getAllIssues());

  ASSERT_EQ(world.fake.searches().size(), 1u);
  EXPECT_EQ(world.fake.searches()[0].jql,
            "project in (\"10000\") AND issuetype in (\"R&D \\\"big\\\" \\\\ small\") AND "
            "statusCategory = \"In Progress\"");
}

TEST_F(JiraBloc, AnOddIssueIsSkippedAndTheOthersStay) {
  signIn();
  const nlohmann::json good = {{"key", "ABC-2"},
                               {"fields",
                                {{"summary", "Logout"},
                                 {"project", {{"id", "10000"}}},
                                 {"issuetype", nlohmann::json::object()}}}};
  world.fake.setIssues(kSite, {{{"key", "ABC-1"}, {"fields", {{"project", {{"id", "10000"}}}}}},
                               {{"key", "ABC-3"}, {"fields", {{"summary", 7}, {"project", {{"id", "10000"}}}}}},
                               good});

  EXPECT_THAT(runTask(bloc->getAllIssues()), ElementsAre(JiraIntegrationTask{"ABC-2", "Logout"}));
  EXPECT_THAT(newLog(), HasSubstr("[JIRA] getAllIssues: skipping an issue without key, summary, project id or issue "
                                  "type site=" + std::string(kSite) + " key=ABC-1"));
}

TEST_F(JiraBloc, ASiteStillFailingAfterItsRetriesFailsTheSearch) {
  signIn();
  repository->updateJira({"ABC-1@Login"});
  world.fake.failPath(FakeAtlassian::sitePath(kSite, "rest/api/3/search/jql"), 500);
  // On virtual time the keyring's answers (main-loop channel replies) would
  // never come: the next session keeps the signed-in token in memory.
  const std::string tokenKey = world.tokenKey(kAccount);
  world.host.secureStorage = [entry = std::make_shared<qv::test::InMemorySecureStorage>(
                                  std::map<std::string, std::string>{{tokenKey, *world.tokenEntry(kAccount)}})] {
    return std::static_pointer_cast<SecureStorage>(entry);
  };
  Wrapper::installHost(world.host);
  runTask(Wrapper::detachSession());
  world.attach();
  runTask(Wrapper::getJiraConfig());
  Wrapper::initAuthenticatedClient(kAccount);
  bloc = std::make_shared<jira::JiraBloc>(database.get(), repository);
  VirtualScheduler clock;
  const Instant start = clock.now();

  EXPECT_THROW(runTaskVirtual(clock, bloc->getAllIssues()), JiraRestError);

  EXPECT_EQ(world.fake.searches().size(), 3u);
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(7));
  EXPECT_THAT(repository->data(), ElementsAre("ABC-1@Login"));
}

// Counts the refresh passes the set-up starts.
class RecordingIntegrationService final : public IntegrationService {
 public:
  Task<void> sync() override {
    ++passes;
    co_return;
  }
  int passes = 0;
};

TEST_F(JiraBloc, ConnectingAnAccountAddsItsUserAndSetUpCompletesTheConfiguration) {
  ServiceContainer::instance().registerInstance<jira::AtlassianAuthService>(
      std::make_shared<jira::DefaultAtlassianAuthService>(Wrapper::currentSession()));
  auto integrations = std::make_shared<RecordingIntegrationService>();
  ServiceContainer::instance().registerInstance<IntegrationService>(integrations);
  std::vector<std::string> stages;

  const schema::UserEntity user =
      runTask(bloc->connectUserViaOAuth([&](const std::string& stage) { stages.push_back(stage); }));
  EXPECT_EQ(user.email, kAccount);
  EXPECT_EQ(user.type, schema::UserType::integration);
  EXPECT_THAT(stages, ElementsAre("oauth", "fetching"));
  EXPECT_THAT(newLog(), HasSubstr("[JIRA] setupUserIntegration: integration disabled; skipping"));
  EXPECT_EQ(integrations->passes, 0);

  runTask(bloc->toggleIntegration(true));
  runTask(bloc->setupUserIntegration(kAccount));
  runTask(sleepFor(std::chrono::milliseconds(50)));

  EXPECT_TRUE(bloc->isConfigValid(std::string(kAccount)));
  EXPECT_THAT(Wrapper::jiraConfig()->projects[kSite], ::testing::SizeIs(1));
  EXPECT_EQ(integrations->passes, 1);
}

TEST_F(JiraBloc, ASetUpThatCannotCheckFallsBackToOneSiteRefresh) {
  // Without a token and outside an interactive flow every site refresh fails.
  runTask(bloc->toggleIntegration(true));
  EXPECT_EQ(jira::test::failureOf([&] { runTask(bloc->setupUserIntegration(kAccount)); }), "Jira sign-in required.");
  EXPECT_THAT(newLog(), HasSubstr("[JIRA] setupUserIntegration: error while checking validity for dev@example.test; "
                                  "attempting light refresh"));
  runTask(bloc->setupUserIntegration(""));
}

TEST_F(JiraBloc, ADetachedSessionFailsEveryOperation) {
  runTask(Wrapper::detachSession());
  world.attach();
  EXPECT_EQ(jira::test::failureOf([&] { runTask(bloc->getAllIssues()); }), "Jira session detached");
  EXPECT_EQ(jira::test::failureOf([&] { bloc->isConfigValid(); }), "Jira session detached");
  EXPECT_EQ(jira::test::failureOf([&] { runTask(bloc->toggleIntegration(true)); }), "Jira session detached");
}

}  // namespace
}  // namespace qv::jira_bloc_test
