#include "quillvane/integrations/integration_data_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

MulticaIntegrationSuggestion suggestion(std::string workspace, std::string identifier, std::string title) {
  return {workspace, "Team " + workspace, workspace + "-slug", std::move(identifier), std::move(title)};
}

// Every announcement the repository makes, as it makes it.
struct Announcements {
  explicit Announcements(IntegrationDataRepository& repository)
      : subscription(repository.stream().listen([this](const std::vector<std::string>& data) { seen.push_back(data); })) {}
  std::vector<std::vector<std::string>> seen;
  Subscription subscription;
};

TEST(CompletionData, MergesJiraThenMulticaThenProjectKeysWithoutExactDuplicates) {
  IntegrationDataRepository repository;
  repository.updateProjectKeys({"ABC@", "OPS@"});
  repository.updateMulticaWorkspace("w1", {suggestion("w1", "ABC-1", "Login"), suggestion("w1", "MUL-2", "Sync")});
  repository.updateJira({"ABC-1@Login", "ABC-2@Logout"});

  EXPECT_THAT(repository.data(), ElementsAre("ABC-1@Login", "ABC-2@Logout", "MUL-2@Sync", "ABC@", "OPS@"));
}

TEST(CompletionData, JiraEntryMulticaTwinAndProjectKeyGiveTwoEntries) {
  IntegrationDataRepository repository;
  repository.updateJira({"ABC-1@Login"});
  repository.updateMulticaWorkspace("w1", {suggestion("w1", "ABC-1", "Login")});
  repository.updateProjectKeys({"ABC@"});

  EXPECT_THAT(repository.data(), ElementsAre("ABC-1@Login", "ABC@"));
}

TEST(CompletionData, AnIdentifierInTwoWorkspacesCarriesEachWorkspaceHint) {
  IntegrationDataRepository repository;
  repository.updateMulticaWorkspace("w2", {{"w2", "Platform", "plat", "ENG-7", "Deploy"}});
  repository.updateMulticaWorkspace("w1", {{"w1", "Engineering", "eng", "eng-7", "Fix login"},
                                           {"w1", "Engineering", "eng", "OPS-1", "Rotate keys"}});

  EXPECT_THAT(repository.multicaData(), ElementsAre("eng-7@Fix login [Engineering \u00B7 eng]", "OPS-1@Rotate keys",
                                                    "ENG-7@Deploy [Platform \u00B7 plat]"));
}

TEST(CompletionData, MulticaWorkspacesComeInUtf16OrderOfTheirIds) {
  IntegrationDataRepository repository;
  // U+FF21 sorts before U+1F600 by bytes, after it by UTF-16 code units.
  repository.updateMulticaWorkspace("\uFF21", {suggestion("\uFF21", "A-1", "Wide")});
  repository.updateMulticaWorkspace("\U0001F600", {suggestion("\U0001F600", "B-1", "Smile")});

  EXPECT_THAT(repository.multicaData(), ElementsAre("B-1@Smile", "A-1@Wide"));
  ASSERT_EQ(repository.multicaSuggestions().size(), 2u);
  EXPECT_EQ(repository.multicaSuggestions()[0].workspaceId, "\U0001F600");
}

TEST(CompletionData, ExactJiraIdentifierConsultsOnlyTheJiraEntries) {
  struct Case {
    const char* name;
    std::vector<std::string> jira;
    std::vector<std::string> projectKeys;
    std::vector<MulticaIntegrationSuggestion> multica;
    std::string title;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"trimmed upper-cased key of the title", {"ABC-1@Login"}, {}, {}, "abc-1 @ x", "ABC-1"},
      {"a title without @ is all key", {"ABC-1@Login"}, {}, {}, " abc-1 ", "ABC-1"},
      {"the entry's key is trimmed too", {"  abc-1 @Login"}, {}, {}, "ABC-1@", "ABC-1"},
      {"first matching entry wins", {"OPS-9@Other", "abc-1@Login", "ABC-1@Again"}, {}, {}, "ABC-1", "ABC-1"},
      {"a project key is not a Jira issue", {}, {"ABC@"}, {}, "ABC@x", std::nullopt},
      {"a Multica issue is not a Jira issue", {}, {}, {suggestion("w", "ABC-1", "Login")}, "abc-1@", std::nullopt},
      {"an empty key never matches", {"@Login"}, {}, {}, "@Login", std::nullopt},
      {"another key", {"ABC-1@Login"}, {}, {}, "ABC-12@", std::nullopt},
  };
  for (const Case& row : cases) {
    IntegrationDataRepository repository;
    repository.updateJira(row.jira);
    repository.updateProjectKeys(row.projectKeys);
    if (!row.multica.empty()) repository.updateMulticaWorkspace("w", row.multica);
    EXPECT_EQ(repository.exactJiraIdentifier(row.title), row.expected) << row.name;
  }
}

TEST(CompletionData, AnnouncesTheMergedListInsideTheUpdateCall) {
  IntegrationDataRepository repository;
  repository.updateProjectKeys({"ABC@"});
  Announcements announcements(repository);

  repository.updateJira({"ABC-1@Login"});

  ASSERT_EQ(announcements.seen.size(), 1u);
  EXPECT_THAT(announcements.seen[0], ElementsAre("ABC-1@Login", "ABC@"));
}

TEST(CompletionData, MulticaMutatorsAnnounceOnlyWhenSomethingWent) {
  IntegrationDataRepository repository;
  repository.updateMulticaWorkspace("w1", {suggestion("w1", "A-1", "One")});
  repository.updateMulticaWorkspace("w2", {suggestion("w2", "B-1", "Two")});
  Announcements announcements(repository);

  repository.removeMulticaWorkspace("unknown");
  repository.retainMulticaWorkspaces({"w1", "w2", "w3"});
  EXPECT_THAT(announcements.seen, IsEmpty());

  repository.retainMulticaWorkspaces({"w2"});
  ASSERT_EQ(announcements.seen.size(), 1u);
  EXPECT_THAT(announcements.seen.back(), ElementsAre("B-1@Two"));

  repository.removeMulticaWorkspace("w2");
  ASSERT_EQ(announcements.seen.size(), 2u);
  EXPECT_THAT(announcements.seen.back(), IsEmpty());

  repository.updateMultica();
  EXPECT_EQ(announcements.seen.size(), 3u);
}

TEST(CompletionData, EachSourceReplacesOnlyItsOwnPart) {
  IntegrationDataRepository repository;
  repository.updateJira({"ABC-1@Login"});
  repository.updateMulticaWorkspace("w1", {suggestion("w1", "M-1", "Multica")});
  repository.updateProjectKeys({"ABC@"});

  repository.updateJira({});
  EXPECT_THAT(repository.data(), ElementsAre("M-1@Multica", "ABC@"));
  repository.updateMultica();
  EXPECT_THAT(repository.data(), ElementsAre("ABC@"));
}

TEST(CompletionData, AfterDisposeUpdatesStillApplyButAnnounceNothing) {
  IntegrationDataRepository repository;
  Announcements announcements(repository);

  repository.dispose();
  repository.updateJira({"ABC-1@Login"});
  repository.updateMulticaWorkspace("w1", {suggestion("w1", "M-1", "Multica")});

  EXPECT_THAT(announcements.seen, IsEmpty());
  EXPECT_THAT(repository.data(), ElementsAre("ABC-1@Login", "M-1@Multica"));
}

}  // namespace
}  // namespace qv
