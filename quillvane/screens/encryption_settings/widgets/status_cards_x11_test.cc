// The protection, migration, Team Access and Personal Access cards: what
// each state of their inputs reads as, the coverage count that follows the
// migration and sync changes (newest count wins), and the buttons a person
// clicks on the X display.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/screens/encryption_settings/testing/data_access_world.h"
#include "quillvane/screens/encryption_settings/testing/x11_input.h"
#include "quillvane/screens/encryption_settings/widgets/access_status_cards.h"
#include "quillvane/screens/encryption_settings/widgets/protection_cards.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"

namespace qv::encryption_settings {
namespace {

using access::DesktopAccessStatus;
using access::DesktopPersonalAccessStatus;
using access::DesktopTeamAccessStatus;
using authority::PersonalSourceAuthorityEnrollmentStatus;
using epochs::MigrationState;
using epochs::ProtectionCoverage;

// A migration service's stream and coverage answers, each answer held until
// the test releases it.
class CoverageScript {
 public:
  BehaviorStream<MigrationState> states{MigrationState{}};
  std::deque<std::shared_ptr<Completer<ProtectionCoverage>>> pending;
  int asked = 0;

  // A question left open would keep its waiting load alive for good.
  ~CoverageScript() { answerAll(ProtectionCoverage{}); }

  ProtectionCoverageSource source() {
    ProtectionCoverageSource source;
    source.identity = this;
    source.states = &states;
    source.currentState = [this] { return states.value(); };
    source.coverage = [this]() -> Task<ProtectionCoverage> {
      ++asked;
      auto answer = std::make_shared<Completer<ProtectionCoverage>>();
      pending.push_back(answer);
      Task<ProtectionCoverage> answered = answer->future();
      co_return co_await std::move(answered);
    };
    return source;
  }
  // Answers every question asked so far with `coverage`.
  void answerAll(ProtectionCoverage coverage) {
    while (!pending.empty()) {
      std::shared_ptr<Completer<ProtectionCoverage>> answer = pending.front();
      pending.pop_front();
      answer->complete(coverage);
    }
  }
};

ProtectionCoverage coverageOf(std::int64_t total, std::int64_t protectedCount) {
  return ProtectionCoverage{total, total - protectedCount, protectedCount};
}

MigrationState migrationOf(std::int64_t total, std::int64_t migrated, bool running, bool paused,
                           std::optional<std::string> error = std::nullopt) {
  MigrationState state;
  state.total = total;
  state.migratedEpochs = migrated;
  state.isRunning = running;
  state.isPaused = paused;
  state.error = std::move(error);
  return state;
}

class StatusCards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }
  void SetUp() override {
    MaterialTheme material;
    installDataAccessCss(material.light());
  }
  template <class Card>
  Card& hold(std::unique_ptr<Card> card) {
    Card& held = *card;
    held_ = std::move(card);
    window_.hold(held);
    testing::pumpEvents();
    return held;
  }

  recovery_screens::test::PanelWindow window_;
  std::unique_ptr<Gtk::Widget> held_;
};

TEST_F(StatusCards, ProtectionCardReadsEachKind) {
  struct Case {
    std::string name;
    bool personalAccess;
    MigrationState migration;
    ProtectionCoverage coverage;
    std::string label;
    std::string text;
    std::string count;
    std::string icon;
  };
  const std::vector<Case> cases = {
      {"off, no records", false, MigrationState{}, coverageOf(0, 0), "Protection disabled",
       "Personal Access is off and there are no local records yet.", "0 of 0 local records protected",
       "changes-allow-symbolic"},
      {"off, records", false, MigrationState{}, coverageOf(4, 1), "Protection disabled",
       "3 local record(s) remain without protection.", "1 of 4 local records protected", "changes-allow-symbolic"},
      {"pending", true, MigrationState{}, coverageOf(10, 7), "Local records need protection",
       "3 local record(s) still need protection before sync.", "7 of 10 local records protected",
       "document-open-recent-symbolic"},
      {"migrating", true, migrationOf(3, 1, true, false), coverageOf(10, 7), "Updating local records",
       "Older local records are being protected in the background.", "7 of 10 local records protected",
       "emblem-synchronizing-symbolic"},
      {"protected", true, MigrationState{}, coverageOf(5, 5), "Local records up to date",
       "Records currently stored on this device are protected.", "5 of 5 local records protected",
       "changes-prevent-symbolic"},
      {"protected, empty", true, MigrationState{}, coverageOf(0, 0), "Local records up to date",
       "Personal Access is ready for new records on this device.", "0 of 0 local records protected",
       "changes-prevent-symbolic"},
  };
  for (const Case& c : cases) {
    CoverageScript script;
    script.states.add(c.migration);
    auto& card = hold(std::make_unique<ProtectionStatusCard>(script.source(), c.personalAccess, nullptr));
    EXPECT_EQ(std::string(card.textLabel().get_text()), "Loading local protection coverage.") << c.name;
    EXPECT_EQ(std::string(card.countLabel().get_text()), "Checking records on this device") << c.name;
    script.answerAll(c.coverage);
    ASSERT_TRUE(testing::runUntil([&] { return !card.coverageLoading(); })) << c.name;
    EXPECT_EQ(std::string(card.pillLabel().get_text()), c.label) << c.name;
    EXPECT_EQ(std::string(card.textLabel().get_text()), c.text) << c.name;
    EXPECT_EQ(std::string(card.countLabel().get_text()), c.count) << c.name;
    EXPECT_EQ(card.iconName(), c.icon) << c.name;
    EXPECT_EQ(card.spinner().get_mapped(), c.migration.isRunning) << c.name;
    EXPECT_EQ(card.progressBar().get_mapped(), c.coverage.totalCount >= 1) << c.name;
    window_.release(card);
    held_.reset();
  }
}

TEST_F(StatusCards, SevenOfTenProtectedFillsTheBarTo70Percent) {
  CoverageScript script;
  auto& card = hold(std::make_unique<ProtectionStatusCard>(script.source(), true, nullptr));
  script.answerAll(coverageOf(10, 7));
  ASSERT_TRUE(testing::runUntil([&] { return card.progressBar().get_mapped(); }));
  EXPECT_DOUBLE_EQ(card.progressBar().get_fraction(), 0.7);
  EXPECT_EQ(std::string(card.countLabel().get_text()), "7 of 10 local records protected");
  EXPECT_EQ(std::string(card.pillLabel().get_text()), "Local records need protection");
}

TEST_F(StatusCards, ARunningMigrationShowsUpdatingWhileTheCountStillLoads) {
  CoverageScript script;
  auto& card = hold(std::make_unique<ProtectionStatusCard>(script.source(), true, nullptr));
  script.states.add(migrationOf(4, 0, true, false));
  testing::pumpEvents();
  EXPECT_TRUE(card.coverageLoading());
  EXPECT_EQ(std::string(card.pillLabel().get_text()), "Updating local records");
  EXPECT_TRUE(card.spinner().get_mapped());
}

TEST_F(StatusCards, OnlyTheNewestCoverageCountIsShown) {
  CoverageScript script;
  EventStream<SyncSettingsChange> changes;
  auto& card = hold(std::make_unique<ProtectionStatusCard>(script.source(), true, &changes));
  const int first = script.asked;
  ASSERT_GE(first, 1);
  changes.add(SyncSettingsChange{});
  ASSERT_EQ(script.asked, first + 1) << "a sync change reloads the count";

  // The newest question is answered first; the older answer then arrives.
  std::shared_ptr<Completer<ProtectionCoverage>> newest = script.pending.back();
  script.pending.pop_back();
  newest->complete(coverageOf(10, 10));
  ASSERT_TRUE(testing::runUntil([&] { return !card.coverageLoading(); }));
  script.answerAll(coverageOf(10, 2));
  testing::pumpEvents();
  EXPECT_EQ(std::string(card.countLabel().get_text()), "10 of 10 local records protected");

  // A migration state and a changed access flag each ask again.
  script.states.add(migrationOf(2, 0, false, false));
  EXPECT_EQ(script.asked, first + 2);
  card.setPersonalAccessEnabled(false);
  EXPECT_EQ(script.asked, first + 3);
  EXPECT_EQ(std::string(card.textLabel().get_text()), "Loading local protection coverage.");
}

TEST_F(StatusCards, MigrationCardStatesAndButtons) {
  struct Case {
    std::string name;
    MigrationState state;
    bool shown;
    std::string title;
    std::vector<std::string> buttons;
  };
  const std::vector<Case> cases = {
      {"nothing to do", MigrationState{}, false, "", {}},
      {"finished", migrationOf(5, 5, false, false), false, "", {}},
      {"pending", migrationOf(5, 0, false, false), true, "Local record protection pending", {"Start update"}},
      {"running", migrationOf(5, 2, true, false), true, "Protecting local records", {"Pause", "Stop"}},
      {"paused", migrationOf(5, 2, true, true), true, "Local record protection paused", {"Resume", "Stop"}},
      {"failed", migrationOf(5, 2, false, false, "Protection preflight failed."), true,
       "Local record protection needs attention", {"Start update"}},
      {"finished, still running", migrationOf(5, 5, true, false), true, "Protecting local records", {}},
  };
  for (const Case& c : cases) {
    BehaviorStream<MigrationState> states{c.state};
    auto& card = hold(std::make_unique<MigrationProgressCard>(&states, MigrationActions{}));
    EXPECT_EQ(card.isShowingCard(), c.shown) << c.name;
    if (c.shown) {
      EXPECT_EQ(std::string(card.titleLabel()->get_text()), c.title) << c.name;
      for (const std::string label : {"Start update", "Pause", "Resume", "Stop"}) {
        const bool expected = std::find(c.buttons.begin(), c.buttons.end(), label) != c.buttons.end();
        EXPECT_EQ(card.button(label) != nullptr, expected) << c.name << ": " << label;
      }
    }
    window_.release(card);
    held_.reset();
  }
}

TEST_F(StatusCards, AFailedMigrationShowsItsErrorAndProgress) {
  BehaviorStream<MigrationState> states{migrationOf(8, 2, false, false, "Protection preflight failed.")};
  auto& card = hold(std::make_unique<MigrationProgressCard>(&states, MigrationActions{}));
  EXPECT_EQ(std::string(card.textLabel()->get_text()),
            "Local record protection stopped before completion could be confirmed.");
  ASSERT_NE(card.errorLabel(), nullptr);
  EXPECT_EQ(std::string(card.errorLabel()->get_text()), "Protection preflight failed.");
  EXPECT_EQ(std::string(card.counterLabel()->get_text()), "2/8");
  EXPECT_DOUBLE_EQ(card.progressBar()->get_fraction(), 0.25);

  states.add(migrationOf(8, 8, true, false));
  EXPECT_EQ(std::string(card.textLabel()->get_text()), "All 8 older local records are protected.");
  states.add(migrationOf(8, 8, false, false));
  EXPECT_FALSE(card.isShowingCard());
}

TEST_F(StatusCards, MigrationButtonsRunTheirActions) {
  std::vector<std::string> ran;
  BehaviorStream<MigrationState> states{migrationOf(6, 0, false, false)};
  MigrationActions actions;
  actions.start = [&] {
    ran.push_back("start");
    states.add(migrationOf(6, 1, true, false));
  };
  actions.pause = [&] {
    ran.push_back("pause");
    states.add(migrationOf(6, 1, true, true));
  };
  actions.resume = [&] {
    ran.push_back("resume");
    states.add(migrationOf(6, 2, true, false));
  };
  actions.stop = [&] {
    ran.push_back("stop");
    states.add(migrationOf(6, 2, false, false));
  };
  auto& card = hold(std::make_unique<MigrationProgressCard>(&states, actions));
  for (const auto& [label, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Start update", "start"}, {"Pause", "pause"}, {"Resume", "resume"}, {"Stop", "stop"}}) {
    ASSERT_NE(card.button(label), nullptr) << label;
    test::click(*card.button(label));
    ASSERT_TRUE(testing::runUntil([&] { return !ran.empty() && ran.back() == expected; })) << label;
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"start", "pause", "resume", "stop"}));
  EXPECT_NE(card.button("Start update"), nullptr);
}

TEST_F(StatusCards, TeamCardReadsTheSnapshot) {
  struct Case {
    DesktopAccessStatus status;
    std::string title;
    std::string description;
  };
  const std::vector<Case> cases = {
      {DesktopAccessStatus::personalOnly, "No active Team Access",
       "No active workspace membership is currently assigned to this account."},
      {DesktopAccessStatus::teamAccessReady, "Team Access Ready",
       "Workspace access is available on this device for your active memberships."},
      {DesktopAccessStatus::teamAccessPending, "Team Access Pending",
       "Workspace membership exists, but at least one workspace is not yet enabled on this device."},
      {DesktopAccessStatus::workspaceStatusUnavailable, "Workspace Status Unavailable",
       "Current workspace membership could not be verified right now."},
  };
  for (const Case& c : cases) {
    access::DesktopAccessSnapshot snapshot;
    snapshot.status = c.status;
    snapshot.workspaceStatusAvailable = true;
    auto& card = hold(std::make_unique<TeamAccessStatusCard>(snapshot, false, [] {}));
    EXPECT_EQ(std::string(card.titleLabel()->get_text()), c.title);
    EXPECT_EQ(std::string(card.descriptionLabel()->get_text()), c.description);
    EXPECT_EQ(card.cachedLabel(), nullptr);
    window_.release(card);
    held_.reset();
  }
  auto& none = hold(std::make_unique<TeamAccessStatusCard>(std::nullopt, false, [] {}));
  EXPECT_EQ(none.titleLabel(), nullptr);
  EXPECT_EQ(none.refreshButton(), nullptr);
}

TEST_F(StatusCards, TeamCardListsWorkspacesWithTheirStatus) {
  access::DesktopAccessSnapshot snapshot;
  snapshot.status = DesktopAccessStatus::teamAccessPending;
  snapshot.workspaceStatusAvailable = true;
  const std::vector<std::pair<DesktopTeamAccessStatus, std::string>> statuses = {
      {DesktopTeamAccessStatus::ready, "Ready on this device"},
      {DesktopTeamAccessStatus::locked, "Locked on this device"},
      {DesktopTeamAccessStatus::adminGrantNeeded, "An admin grant is needed"},
      {DesktopTeamAccessStatus::notSetUp, "Not set up for this workspace"},
      {DesktopTeamAccessStatus::olderAccessAvailable, "Older access is available on this device"},
      {DesktopTeamAccessStatus::repairNeeded, "Needs repair before it can be used"},
      {DesktopTeamAccessStatus::unavailable, "Status unavailable"},
  };
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    snapshot.workspaces.push_back({"w" + std::to_string(i), "Studio " + std::to_string(i), "member", statuses[i].first});
  }
  auto& card = hold(std::make_unique<TeamAccessStatusCard>(snapshot, false, [] {}));
  ASSERT_EQ(card.workspaceRows().size(), statuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(std::string(card.workspaceRows()[i].name->get_text()), "Studio " + std::to_string(i));
    EXPECT_EQ(std::string(card.workspaceRows()[i].subtitle->get_text()), "Role: member - " + statuses[i].second);
  }
  EXPECT_EQ(card.workspaceRows()[0].iconName, "emblem-ok-symbolic");
  EXPECT_EQ(card.workspaceRows()[6].iconName, "network-offline-symbolic");
  EXPECT_EQ(card.workspaceRows()[1].iconName, "document-open-recent-symbolic");
}

TEST_F(StatusCards, TheCachedAccessSentenceCountsWorkspaces) {
  struct Case {
    bool confirmedOnline;
    std::size_t cached;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {false, 1,
       "This device still has cached Team Access for 1 workspace, but current membership could not be confirmed "
       "online."},
      {false, 3,
       "This device still has cached Team Access for 3 workspaces, but current membership could not be confirmed "
       "online."},
      {false, 0, ""},
      {true, 2, ""},
  };
  for (const Case& c : cases) {
    access::DesktopAccessSnapshot snapshot;
    snapshot.workspaceStatusAvailable = c.confirmedOnline;
    snapshot.cachedTeamWorkspaceCount = c.cached;
    auto& card = hold(std::make_unique<TeamAccessStatusCard>(snapshot, false, [] {}));
    EXPECT_EQ(card.cachedLabel() ? std::string(card.cachedLabel()->get_text()) : std::string(), c.sentence);
    window_.release(card);
    held_.reset();
  }
}

TEST_F(StatusCards, RefreshTeamAccessRunsOnceAndWaitsWhileRefreshing) {
  access::DesktopAccessSnapshot snapshot;
  int refreshes = 0;
  auto& card = hold(std::make_unique<TeamAccessStatusCard>(snapshot, false, [&] { ++refreshes; }));
  ASSERT_NE(card.refreshButton(), nullptr);
  EXPECT_TRUE(test::showsText(card, "Refreshes access for your current team workspaces on this device."));
  test::click(*card.refreshButton());
  ASSERT_TRUE(testing::runUntil([&] { return refreshes == 1; }));
  window_.release(card);
  held_.reset();

  auto& refreshing = hold(std::make_unique<TeamAccessStatusCard>(snapshot, true, [&] { ++refreshes; }));
  EXPECT_FALSE(refreshing.refreshButton()->get_sensitive());
}

TEST_F(StatusCards, PersonalCardReadsEachStatus) {
  struct Case {
    DesktopPersonalAccessStatus status;
    std::string title;
    std::string text;
    std::string button;
  };
  const std::vector<Case> cases = {
      {DesktopPersonalAccessStatus::ready, "Personal Access ready", "Personal Access is ready on this device.", ""},
      {DesktopPersonalAccessStatus::availableOnDevice, "Personal Access available on this device",
       "Current account status could not be confirmed online, but local access remains available.", ""},
      {DesktopPersonalAccessStatus::locked, "Personal Access locked",
       "Unlock Personal Access with an access method saved from another device.", "Unlock Personal Access"},
      {DesktopPersonalAccessStatus::notSetUp, "Personal Access not set up",
       "Set up Personal Access to protect and sync records on this device.", "Set up Personal Access"},
      {DesktopPersonalAccessStatus::finishSetup, "Finish Personal Access setup",
       "Add the required access method before this device can rely on Personal Access.", "Set up Personal Access"},
      {DesktopPersonalAccessStatus::olderAccessAvailable, "Older Personal Access available",
       "This device has older access. Unlock the current Personal Access to continue.", "Unlock Personal Access"},
      {DesktopPersonalAccessStatus::unavailable, "Online status unavailable",
       "This device could not confirm Personal Access with your account. Sign in or restore connectivity, then "
       "refresh this page.",
       ""},
  };
  for (const Case& c : cases) {
    auto& card = hold(std::make_unique<PersonalAccessStatusCard>(c.status, [] {}, [] {}, std::nullopt));
    EXPECT_EQ(std::string(card.titleLabel().get_text()), c.title);
    EXPECT_EQ(std::string(card.textLabel().get_text()), c.text);
    EXPECT_EQ(card.anchorLabel(), nullptr);
    EXPECT_EQ(card.actionButton() ? buttonLabelOf(*card.actionButton()) : std::string(), c.button) << c.title;
    window_.release(card);
    held_.reset();
  }
}

TEST_F(StatusCards, TheAnchorLineShowsWithAnyStatus) {
  const std::vector<std::pair<PersonalSourceAuthorityEnrollmentStatus, std::string>> lines = {
      {PersonalSourceAuthorityEnrollmentStatus::enrolled, "Personal authority anchor: enrolled."},
      {PersonalSourceAuthorityEnrollmentStatus::enrollmentPending, "Personal authority anchor: enrollment pending."},
      {PersonalSourceAuthorityEnrollmentStatus::unlockRequired,
       "Personal authority anchor: unlock required to enroll."},
      {PersonalSourceAuthorityEnrollmentStatus::authorityAmbiguous,
       "Personal authority anchor: current authority is ambiguous."},
      {PersonalSourceAuthorityEnrollmentStatus::coverageIncomplete,
       "Personal authority anchor: Personal key coverage is incomplete."},
      {PersonalSourceAuthorityEnrollmentStatus::recoveryInProgress,
       "Personal authority anchor: recovery is in progress."},
      {PersonalSourceAuthorityEnrollmentStatus::anchorConflict, "Personal authority anchor: conflict detected."},
      {PersonalSourceAuthorityEnrollmentStatus::unsupportedLegacyState,
       "Personal authority anchor: this legacy state is unsupported."},
  };
  for (const auto& [status, line] : lines) EXPECT_EQ(anchorLineOf(status), line);
  auto& card = hold(std::make_unique<PersonalAccessStatusCard>(
      DesktopPersonalAccessStatus::locked, [] {}, [] {}, PersonalSourceAuthorityEnrollmentStatus::enrolled));
  ASSERT_NE(card.anchorLabel(), nullptr);
  EXPECT_EQ(std::string(card.anchorLabel()->get_text()), "Personal authority anchor: enrolled.");
  EXPECT_TRUE(card.anchorLabel()->get_mapped());
}

TEST_F(StatusCards, PersonalCardButtonsRunSetUpOrUnlock) {
  std::vector<std::string> ran;
  auto& setUp = hold(std::make_unique<PersonalAccessStatusCard>(
      DesktopPersonalAccessStatus::finishSetup, [&] { ran.push_back("setUp"); }, [&] { ran.push_back("unlock"); },
      std::nullopt));
  test::click(*setUp.actionButton());
  ASSERT_TRUE(testing::runUntil([&] { return ran.size() == 1; }));
  window_.release(setUp);
  held_.reset();
  auto& unlock = hold(std::make_unique<PersonalAccessStatusCard>(
      DesktopPersonalAccessStatus::olderAccessAvailable, [&] { ran.push_back("setUp"); },
      [&] { ran.push_back("unlock"); }, std::nullopt));
  test::click(*unlock.actionButton());
  ASSERT_TRUE(testing::runUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"setUp", "unlock"}));
}

}  // namespace
}  // namespace qv::encryption_settings
