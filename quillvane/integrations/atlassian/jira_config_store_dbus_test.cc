// The Jira configuration in its three places (preferences, one file per
// site, the loaded configuration) through load, save, refresh, removal and
// wipe, against the Atlassian stand-in with the keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/testing/jira_world.h"

namespace qv::jira_store_test {
namespace {

using namespace qv::jira;

using jira::test::failureOf;
using jira::test::JiraWorld;
using Wrapper = JiraIntegrationAPIWrapper;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr char kAccount[] = "dev@example.test";
constexpr char kSite[] = "a1b2c3d4-0000-4000-8000-000000000001";

JiraSite siteOf(const std::string& id, const std::string& account = kAccount) {
  JiraSite site;
  site.id = id;
  site.name = "Site " + id;
  site.url = "https://" + id + ".example.test";
  site.scopes = {"read:jira-work"};
  site.avatarUrl = site.url + "/avatar.png";
  site.userEmail = account;
  return site;
}

class JiraConfigStore : public ::testing::Test {
 protected:
  jira::JiraConfigStore files() { return jira::JiraConfigStore(nullptr, world.jiraDir()); }
  void writeSiteFile(JiraSiteFileData data) {
    jira::JiraConfigStore store = files();
    runTask(store.writeSite(std::move(data)));
  }
  std::vector<std::string> cachedIds() {
    return world.preferences->getStringList("jira.sites").value_or(std::vector<std::string>{"<absent>"});
  }
  std::vector<std::string> loadedIds() { return runTask(Wrapper::getJiraConfig())->sites.ids(); }
  void signIn() {
    auto client = Wrapper::initAuthenticatedClient(kAccount);
    Task<void> refresh = Wrapper::updateSitesConfig(kAccount);
    runTask(runInteractively(std::move(refresh)));
  }

  JiraWorld world;
};


TEST_F(JiraConfigStore, LoadReconcilesTheListedSitesWithTheFiles) {
  writeSiteFile({siteOf("listed"), {}, {}});
  writeSiteFile({siteOf("unlisted"), {}, {}});
  runTask(world.preferences->setStringList("jira.sites", {"gone", "listed", "../escape"}));
  runTask(world.preferences->setBool("jira.enabled", true));
  runTask(world.preferences->setString("jiraConfig.projects.listed", "[1,2,3]"));
  runTask(world.preferences->setString("jiraConfig", "{}"));
  {
    std::ofstream(world.jiraDir() / "broken.json") << "{\"site\": ";
    std::ofstream(world.jiraDir() / "listed.json.1700000000000000.tmp") << "{}";
  }

  const auto config = runTask(Wrapper::getJiraConfig());

  EXPECT_TRUE(config->enabled);
  EXPECT_THAT(config->sites.ids(), ElementsAre("listed", "unlisted"))
      << "a listed id without a file is dropped, an unlisted file appended, a broken file and a transient one skipped";
  EXPECT_THAT(cachedIds(), ElementsAre("listed", "unlisted"));
  EXPECT_FALSE(world.preferences->containsKey("jiraConfig.projects.listed"));
  EXPECT_FALSE(world.preferences->containsKey("jiraConfig"));
  EXPECT_TRUE(std::filesystem::exists(world.jiraDir() / "broken.json")) << "an unreadable site file stays on disk";
  EXPECT_THAT(world.logText(), HasSubstr("[JIRA][CFG] event=site_file_unreadable site=broken"));
  EXPECT_FALSE(std::filesystem::exists(world.dir.path() / "escape.json"));
}

TEST_F(JiraConfigStore, ASiteFileIsCompactJsonInTheFixedMemberOrder) {
  QuillvaneJiraIssue type{"10001", "Task", "https://x/type/10001", {nlohmann::json{{"id", "3"}, {"name", "Open"}, {"description", nullptr}}}, false, true};
  QuillvaneJiraProject project{"100", "QV", "Quillvane", std::nullopt, false};
  writeSiteFile({siteOf("s1"), {project}, {{"100", {type}}}});

  EXPECT_EQ(readFile(world.jiraDir() / "s1.json"),
            R"({"site":{"id":"s1","name":"Site s1","url":"https://s1.example.test","scopes":["read:jira-work"],)"
            R"("avatarUrl":"https://s1.example.test/avatar.png","enabled":true,"assignedToMe":true,"inProgress":true,)"
            R"("userEmail":"dev@example.test"},"projects":[{"id":"100","issueTypes":null,"key":"QV","name":"Quillvane",)"
            R"("enabled":false}],"statuses":{"100":[{"id":"10001","name":"Task","self":"https://x/type/10001",)"
            R"("statuses":[{"id":"3","name":"Open"}],"subtask":false,"enabled":true}]}})");
  jira::JiraConfigStore store = files();
  const auto read = runTask(store.readSite("s1"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->projects.front().enabled);
  EXPECT_THAT(runTask(store.listSites()), ElementsAre("s1"));
  EXPECT_THROW(runTask(store.writeSite({siteOf("../s1"), {}, {}})), std::invalid_argument);
}

TEST_F(JiraConfigStore, ASiteReadsMissingFlagsAsTrueAndRefusesWrongTypes) {
  const nlohmann::json base = siteOf("s1").toJson();
  nlohmann::json withoutFlags = base;
  withoutFlags.erase("enabled");
  withoutFlags["assignedToMe"] = nullptr;
  const JiraSite read = JiraSite::fromJson(withoutFlags);
  EXPECT_TRUE(read.enabled && read.assignedToMe && read.inProgress);
  for (const char* member : {"id", "name", "url", "avatarUrl", "userEmail", "scopes"}) {
    nlohmann::json wrong = base;
    wrong[member] = 7;
    EXPECT_THROW(JiraSite::fromJson(wrong), std::invalid_argument) << member;
  }
}

TEST_F(JiraConfigStore, ARefreshMergesTheFetchedSitesIntoTheUsersChoices) {
  JiraSite kept = siteOf(kSite, "someone@example.test");
  kept.name = "Old name";
  kept.enabled = false;
  kept.assignedToMe = false;
  JiraSite vanished = siteOf("no-longer-reported");
  JiraIntegrationConfig config;
  config.enabled = true;
  config.sites.put(vanished);
  config.sites.put(kept);
  runTask(Wrapper::setJiraConfig(config));
  world.fake.setSites({{kSite, "New name", "https://new.example.test", "intruder@example.test"},
                       {"bad/id", "Bad", "https://bad.example.test", ""},
                       {"second-site", "Second", "https://second.example.test", "intruder@example.test"}});

  signIn();

  const auto loaded = Wrapper::jiraConfig();
  EXPECT_THAT(loaded->sites.ids(), ElementsAre("no-longer-reported", kSite, "second-site"));
  const JiraSite& merged = *loaded->sites.find(kSite);
  EXPECT_EQ(merged.name, "New name");
  EXPECT_EQ(merged.url, "https://new.example.test");
  EXPECT_FALSE(merged.enabled);
  EXPECT_FALSE(merged.assignedToMe);
  EXPECT_EQ(merged.userEmail, kAccount) << "a site is the fetching account's, whatever the answer claims";
  EXPECT_EQ(loaded->sites.find("second-site")->userEmail, kAccount);
  EXPECT_TRUE(loaded->enabled);
  EXPECT_THAT(cachedIds(), ElementsAre("no-longer-reported", kSite, "second-site"));
  EXPECT_THAT(runTask(files().listSites()), UnorderedElementsAre("no-longer-reported", kSite, "second-site"));
  EXPECT_THAT(world.logText(), HasSubstr("[JIRA][VALIDATE][SITE] event=site_id_rejected"));
}

TEST_F(JiraConfigStore, RefreshFailures) {
  EXPECT_EQ(failureOf([] { runTask(Wrapper::updateSitesConfig(kAccount)); }),
            std::string("No authenticated client for ") + kAccount);
  world.fake.setSites({});
  EXPECT_EQ(failureOf([this] { signIn(); }), "No accessible resources");
  EXPECT_EQ(failureOf([] { runTask(Wrapper::saveSiteData("nowhere", {}, {})); }), "Site not found: nowhere");
}

TEST_F(JiraConfigStore, SiteDataSaveAndDeletion) {
  JiraIntegrationConfig config;
  config.sites.put(siteOf("s1"));
  config.sites.put(siteOf("s2"));
  runTask(Wrapper::setJiraConfig(config));
  int announcements = 0;
  Subscription counting = Wrapper::configUpdates().listen([&announcements](const int&) { ++announcements; });

  runTask(Wrapper::saveSiteData("s1", {QuillvaneJiraProject{"100", "QV", "Quillvane", std::nullopt, true}}, {}));
  EXPECT_EQ(Wrapper::jiraConfig()->projects["s1"].size(), 1u);
  EXPECT_EQ(runTask(files().readSite("s1"))->projects.size(), 1u);

  runTask(Wrapper::deleteSiteData("s1"));
  EXPECT_THAT(Wrapper::jiraConfig()->sites.ids(), ElementsAre("s2"));
  EXPECT_FALSE(Wrapper::jiraConfig()->projects.contains("s1"));
  EXPECT_THAT(cachedIds(), ElementsAre("s2"));
  EXPECT_FALSE(std::filesystem::exists(world.jiraDir() / "s1.json"));
  EXPECT_EQ(announcements, 2);
}

TEST_F(JiraConfigStore, RemovingAnAccountTouchesOnlyWhatItOwns) {
  JiraIntegrationConfig config;
  config.sites.put(siteOf("mine"));
  config.sites.put(siteOf("theirs", "other@example.test"));
  runTask(Wrapper::setJiraConfig(config));
  Wrapper::initAuthenticatedClient("nobody@example.test");
  Wrapper::initAuthenticatedClient(kAccount);
  runTask(world.storage->write(world.tokenKey(kAccount), AccessTokenResponse{"a", "r", 4102444800}.toString()));

  runTask(Wrapper::clearJiraConfig("nobody@example.test"));
  EXPECT_FALSE(Wrapper::atlassianClients().contains("nobody@example.test"));
  EXPECT_THAT(Wrapper::jiraConfig()->sites.ids(), ElementsAre("mine", "theirs"));

  runTask(Wrapper::cleanIntegrations(kAccount));
  EXPECT_FALSE(Wrapper::atlassianClients().contains(kAccount));
  EXPECT_FALSE(world.tokenEntry(kAccount)) << "the clean-up clears the account's tokens";
  EXPECT_THAT(Wrapper::jiraConfig()->sites.ids(), ElementsAre("mine", "theirs"));
  EXPECT_TRUE(std::filesystem::exists(world.jiraDir() / "mine.json"));

  runTask(Wrapper::clearJiraConfig(kAccount));
  EXPECT_THAT(Wrapper::jiraConfig()->sites.ids(), ElementsAre("theirs"));
  EXPECT_FALSE(std::filesystem::exists(world.jiraDir() / "mine.json"));
  EXPECT_THAT(cachedIds(), ElementsAre("theirs"));
}

TEST_F(JiraConfigStore, TheWipeLeavesNoJiraStateOfTheProfile) {
  DefaultAtlassianAuthService service(Wrapper::currentSession());
  runTask(service.connect(nullptr));
  // An entry no client of this session knows, as an earlier run leaves one.
  runTask(world.storage->write(world.tokenKey("earlier@example.test"), AccessTokenResponse{"a", "r", 1}.toString()));
  runTask(world.device->write("profile/p_00000000-0000-4000-8000-000000000000/jira_access_token-x", "kept"));
  int announcements = 0;
  Subscription counting = Wrapper::configUpdates().listen([&announcements](const int&) { ++announcements; });

  runTask(Wrapper::wipeAllIntegrationState());

  const auto config = Wrapper::jiraConfig();
  EXPECT_FALSE(config->enabled);
  EXPECT_TRUE(config->sites.empty());
  EXPECT_TRUE(config->projects.empty());
  EXPECT_THAT(cachedIds(), IsEmpty());
  EXPECT_EQ(world.preferences->getBool("jira.enabled"), false);
  EXPECT_THAT(runTask(files().listSites()), IsEmpty());
  EXPECT_THAT(world.tokenAccounts(), IsEmpty());
  EXPECT_THAT(Wrapper::atlassianClients(), IsEmpty());
  EXPECT_EQ(announcements, 1);
  EXPECT_EQ(runTask(world.device->read("profile/p_00000000-0000-4000-8000-000000000000/jira_access_token-x")), "kept")
      << "another profile's entries are not this profile's Jira state";
  runTask(world.device->remove("profile/p_00000000-0000-4000-8000-000000000000/jira_access_token-x"));
}

TEST_F(JiraConfigStore, NoCodeOrTokenReachesTheLog) {
  DefaultAtlassianAuthService service(Wrapper::currentSession());
  runTask(service.connect(nullptr));
  const std::string log = world.logText();
  EXPECT_THAT(log, HasSubstr("[JIRA][CFG] setJiraConfig: sites"));
  for (const char* secret : {"jira-access-1", "jira-refresh-1", "jira-access-2", "code-1"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace qv::jira_store_test
