// The Multica set-up in the profile's preferences and keyring: the document
// as written and read back, the older two-key form, repairs on load, and
// the order and refusals of saving and clearing.
#include "quillvane/integrations/multica/multica_config_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillvane/integrations/multica/multica_client.h"
#include "quillvane/integrations/multica/testing/multica_world.h"
#include "quillvane/startup/error_kinds.h"

namespace qv::multica_test {
using namespace qv::multica;
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kUuid[] = "0b6e3a52-8c1f-4d7a-9e2b-3f4c5d6e7a8b";

template <class F>
std::string failureOf(F act) {
  try {
    act();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

MulticaWorkspaceConfiguration workspace(std::string id, std::string slug, std::string name) {
  MulticaWorkspaceConfiguration entry;
  entry.id = std::move(id);
  entry.slug = std::move(slug);
  entry.name = std::move(name);
  return entry;
}

class MulticaConfigStore : public ::testing::Test {
 protected:
  std::optional<MulticaConfiguration> load() { return runTask(world.store->loadConfiguration()); }
  void setDocument(const std::string& text) { runTask(world.preferences->setString(kMulticaConfigurationKey, text)); }

  multica::test::MulticaWorld world;
};

TEST_F(MulticaConfigStore, SavingWritesTokenDocumentAndOlderKeysAndReadsThemBack) {
  MulticaWorkspaceConfiguration eng = workspace(kUuid, "eng", "Eng");
  eng.enabled = false;
  eng.assignmentFilter = MulticaAssignmentFilter::assignedToMe;
  eng.statusFilter = MulticaStatusFilter::selected;
  eng.selectedStatusKeys = {"in_progress", "todo"};
  eng.statuses = {{"todo", "To do", "unstarted"}};
  MulticaWorkspaceConfiguration ops = workspace("", "ops", "Ops");
  MulticaConfiguration configuration{"  https://Multica.Example.com/ ", {eng, ops}, "u1", std::nullopt};

  runTask(world.store->saveConfiguration(configuration, "  secret-token \n"));

  EXPECT_EQ(world.token(), "secret-token");
  EXPECT_EQ(world.document(),
            R"({"version":2,"server_url":"https://multica.example.com","current_user_id":"u1","workspaces":[)"
            R"({"id":"0b6e3a52-8c1f-4d7a-9e2b-3f4c5d6e7a8b","slug":"eng","name":"Eng","enabled":false,)"
            R"("assignment_filter":"assignedToMe","status_filter":"selected","selected_status_keys":["in_progress","todo"],)"
            R"("statuses":[{"key":"todo","name":"To do","category":"unstarted"}]},)"
            R"({"id":"","slug":"ops","name":"Ops","enabled":true,"assignment_filter":"all","status_filter":"all",)"
            R"("selected_status_keys":[],"statuses":[]}]})");
  EXPECT_EQ(world.preferences->getString(kMulticaServerUrlKey), "https://multica.example.com");
  EXPECT_EQ(world.preferences->getString(kMulticaWorkspaceIdKey), kUuid);

  auto credentials = runTask(world.store->loadCredentials());
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->personalAccessToken, "secret-token");
  EXPECT_EQ(credentials->configuration.serverUrl, "https://multica.example.com");
  eng.selectedStatusKeys = {"in_progress", "todo"};
  EXPECT_THAT(credentials->configuration.workspaces, ElementsAre(eng, ops));
  EXPECT_EQ(credentials->configuration.currentUserId, "u1");
}

TEST_F(MulticaConfigStore, SavingRefusesWhatCouldNotBeUsed) {
  const MulticaConfiguration good{"https://multica.example.com", {workspace(kUuid, "eng", "Eng")}, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    MulticaConfiguration configuration;
    std::string token;
    std::string message;
  };
  MulticaConfiguration none = good;
  none.workspaces.clear();
  MulticaConfiguration nameless = good;
  nameless.workspaces.push_back(workspace("", "", "Nameless"));
  MulticaConfiguration plain = good;
  plain.serverUrl = "http://multica.example.com";
  const std::string required = "At least one workspace and a personal access token are required.";
  const Case cases[] = {
      {"no workspace", none, "t", required},
      {"a workspace without identity", nameless, "t", required},
      {"a blank token", good, "   ", required},
      {"plain http off this machine", plain, "t", kServerUrlFormatMessage},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failureOf([&] { runTask(world.store->saveConfiguration(row.configuration, row.token)); }), row.message);
  }
  EXPECT_EQ(world.token(), std::nullopt) << "nothing is written";
  EXPECT_FALSE(world.preferences->containsKey(kMulticaConfigurationKey));
}

TEST_F(MulticaConfigStore, ASelectedFilterWithNothingSelectedLoadsAsAllAndIsRewritten) {
  setDocument(R"({"server_url":"https://m.example","workspaces":[{"id":"w1","slug":"s1","name":"One",)"
              R"("status_filter":"selected","selected_status_keys":[]}]})");
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->workspaces.at(0).statusFilter, MulticaStatusFilter::all);
  EXPECT_EQ(nlohmann::json::parse(*world.document())["workspaces"][0]["status_filter"], "all");
  EXPECT_EQ(nlohmann::json::parse(*world.document())["version"], 2);

  const std::string nonText = R"({"version":7,"server_url":"https://m.example","workspaces":[{"id":"w1","slug":"s1",)"
                              R"("name":"One","status_filter":"selected","selected_status_keys":[1,null]}]})";
  setDocument(nonText);
  loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->workspaces.at(0).statusFilter, MulticaStatusFilter::all);
  EXPECT_EQ(world.document(), nonText) << "only an empty key list is rewritten";
}

TEST_F(MulticaConfigStore, WorkspaceEntriesTakeDefaultsAndEntriesWithoutTextsAreDropped) {
  setDocument(R"({"server_url":"https://m.example/","current_user_id":5,"workspaces":[)"
              R"({"id":"w1","name":"No slug"},)"
              R"({"id":"","slug":"","name":""},)"
              R"({"id":"w3","slug":"s3","name":"Three","enabled":"no","assignment_filter":"mine",)"
              R"("status_filter":"inProgress","selected_status_keys":"todo","statuses":[{"key":"a","name":"A","category":"started"},{"key":"b"}]},)"
              R"("junk"]})");
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->serverUrl, "https://m.example/") << "kept as stored";
  EXPECT_EQ(loaded->currentUserId, std::nullopt);
  ASSERT_EQ(loaded->workspaces.size(), 2u);
  EXPECT_EQ(loaded->workspaces[0], workspace("", "", ""));
  MulticaWorkspaceConfiguration three = workspace("w3", "s3", "Three");
  three.statusFilter = MulticaStatusFilter::inProgress;
  three.statuses = {{"a", "A", "started"}};
  EXPECT_EQ(loaded->workspaces[1], three);
}

TEST_F(MulticaConfigStore, UnreadableDocumentsFailTheLoad) {
  struct Case {
    const char* document;
    const char* message;
  };
  const Case cases[] = {
      {"{not json", "The stored Multica configuration is not JSON."},
      {"[]", "Invalid Multica configuration."},
      {R"({"server_url":7,"workspaces":[]})", "Invalid Multica configuration."},
      {R"({"server_url":"https://m.example","workspaces":{}})", "Invalid Multica configuration."},
      {R"({"server_url":"https://m.example/api","workspaces":[]})", kServerUrlFormatMessage},
      // A plain-http origin elsewhere is never sent to.
      {R"({"server_url":"http://m.example","workspaces":[]})", kServerUrlFormatMessage},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.document);
    setDocument(row.document);
    EXPECT_EQ(failureOf([&] { load(); }), row.message);
  }
}

TEST_F(MulticaConfigStore, TheOlderTwoKeyFormIsMigrated) {
  struct Case {
    const char* workspaceId;
    const char* slug;
  };
  for (const Case& row : {Case{kUuid, ""}, Case{" eng ", "eng"}}) {
    SCOPED_TRACE(row.workspaceId);
    runTask(world.preferences->remove(kMulticaConfigurationKey));
    runTask(world.preferences->setString(kMulticaServerUrlKey, " https://m.example "));
    runTask(world.preferences->setString(kMulticaWorkspaceIdKey, row.workspaceId));
    auto loaded = load();
    ASSERT_TRUE(loaded);
    const std::string id = trimText(row.workspaceId);
    EXPECT_EQ(loaded->serverUrl, "https://m.example");
    EXPECT_THAT(loaded->workspaces, ElementsAre(workspace(id, row.slug, id)));
    EXPECT_EQ(loaded->legacyWorkspaceId, std::nullopt);
    const auto written = nlohmann::json::parse(world.document().value_or("null"));
    EXPECT_EQ(written["workspaces"][0]["id"], id);
    EXPECT_EQ(written["workspaces"][0]["slug"], row.slug);
    EXPECT_TRUE(world.preferences->containsKey(kMulticaServerUrlKey)) << "the older keys stay";
  }
}

TEST_F(MulticaConfigStore, WithoutAWholeSetUpThereIsNone) {
  EXPECT_EQ(load(), std::nullopt);
  runTask(world.preferences->setString(kMulticaServerUrlKey, "https://m.example"));
  EXPECT_EQ(load(), std::nullopt) << "a server URL alone";
  runTask(world.preferences->setString(kMulticaWorkspaceIdKey, "eng"));
  setDocument("   ");
  EXPECT_TRUE(load()) << "a blank document counts as absent";

  setDocument(R"({"server_url":"https://m.example","workspaces":[{"id":"w","slug":"s","name":"n"}]})");
  EXPECT_EQ(runTask(world.store->loadCredentials()), std::nullopt) << "no token";
  runTask(world.storage->write(kMulticaTokenKey, "  "));
  EXPECT_EQ(runTask(world.store->loadCredentials()), std::nullopt) << "a blank token";
}

TEST_F(MulticaConfigStore, ClearingForgetsEverythingButTheOnOffSetting) {
  EXPECT_TRUE(runTask(world.store->loadEnabled())) << "absent means on";
  runTask(world.store->setEnabled(false));
  runTask(world.store->saveConfiguration({"https://m.example", {workspace(kUuid, "eng", "Eng")}, std::nullopt, std::nullopt}, "t"));
  runTask(world.store->clear());
  EXPECT_EQ(world.token(), std::nullopt);
  for (const char* key : {kMulticaConfigurationKey, kMulticaServerUrlKey, kMulticaWorkspaceIdKey}) {
    EXPECT_FALSE(world.preferences->containsKey(key)) << key;
  }
  EXPECT_FALSE(runTask(world.store->loadEnabled()));
  EXPECT_EQ(load(), std::nullopt);
}

TEST_F(MulticaConfigStore, AFailingWriteFailsTheSaveAndKeepsTheWritesBeforeIt) {
  world.breakPreferenceWrites();
  EXPECT_THROW(runTask(world.store->saveConfiguration(
                   {"https://m.example", {workspace(kUuid, "eng", "Eng")}, std::nullopt, std::nullopt}, "t")),
               PreferenceStoreError);
  EXPECT_EQ(world.token(), "t") << "the token went first";
}

}  // namespace
}  // namespace qv::multica_test
