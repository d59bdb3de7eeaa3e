// The "Data access" page as a person meets it: which sections and cards a
// status shows, which buttons are open, that each button reaches its action
// (real pointer clicks on the X display), and how status loads follow one
// another.
#include "quillvane/screens/encryption_settings/encryption_settings_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/detach.h"
#include "base/async/run.h"
#include "quillvane/screens/encryption_settings/testing/data_access_world.h"
#include "quillvane/screens/encryption_settings/testing/x11_input.h"
#include "quillvane/utils/app_logger.h"

namespace qv::data_access_view_test {
namespace {

using namespace qv::encryption_settings;
using View = qv::encryption_settings::EncryptionSettingsView;
using access::DesktopPersonalAccessStatus;
using authority::PersonalSourceAuthorityEnrollmentStatus;
using test::showsText;

class LinesSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class EncryptionSettingsView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  View& open() {
    EncryptionSettingsServices services;
    services.actions = actions_;
    services.accessMethodSection = sections_;
    services.log = std::make_shared<AppLogger>(LogLevel::trace, sink_);
    EncryptionSettingsPage& page = window_.show(std::move(services), test::isolatedOptions(status_, &changes_));
    return page.view();
  }
  View& openLoaded() {
    View& view = open();
    settle(view, 1);
    return view;
  }
  void settle(View& view, int loads) {
    ASSERT_TRUE(testing::runUntil([&] { return view.state()->loadsFinished() >= loads; }));
    testing::pumpEvents();
  }
  // A click on the entry's title, as a person opens it.
  static void expand(Gtk::Expander& expander) {
    ASSERT_FALSE(expander.get_expanded());
    test::click(*expander.get_label_widget());
    ASSERT_TRUE(testing::runUntil([&] { return expander.get_expanded(); }));
    testing::pumpEvents();
  }
  std::string snackBar() {
    const auto& current = window_.page().snackBarHost().queue().current();
    return current ? current->message : std::string();
  }

  test::ScriptedStatus status_;
  EventStream<SyncSettingsChange> changes_;
  std::shared_ptr<test::RecordingActions> actions_ = std::make_shared<test::RecordingActions>();
  std::shared_ptr<test::RecordingSectionFactory> sections_ = std::make_shared<test::RecordingSectionFactory>();
  std::shared_ptr<LinesSink> sink_ = std::make_shared<LinesSink>();
  test::PageWindow window_;
};

TEST_F(EncryptionSettingsView, WhileLoadingOnlyTheSpinnerIsShown) {
  status_.hold = std::make_shared<Completer<void>>();
  View& view = open();
  ASSERT_TRUE(testing::runUntil([&] { return status_.loadsStarted == 1; }));
  ASSERT_NE(view.loadingIndicator(), nullptr);
  EXPECT_TRUE(view.loadingIndicator()->get_mapped());
  EXPECT_TRUE(showsText(view, kDataAccessIntroduction));
  EXPECT_TRUE(showsText(view, "Personal access"));
  EXPECT_EQ(view.personalAccessCard(), nullptr);
  EXPECT_EQ(view.advancedDeviceActions(), nullptr);
  EXPECT_EQ(view.teamSection(), nullptr);
  EXPECT_EQ(view.recordsSection(), nullptr);
  EXPECT_EQ(view.maintenanceSection(), nullptr);
  EXPECT_FALSE(showsText(view, "Team access"));
  EXPECT_FALSE(showsText(view, "Records on this device"));

  status_.hold->complete();
  settle(view, 1);
  EXPECT_EQ(view.loadingIndicator(), nullptr);
  EXPECT_TRUE(showsText(view, "Team access"));
}

TEST_F(EncryptionSettingsView, WithoutAUmkOnlyTheStatusTeamAndCoverageAreShown) {
  status_.answers.umk = false;
  status_.answers.inventory = test::inventoryWithLegacyRecord();
  View& view = openLoaded();
  ASSERT_NE(view.personalAccessCard(), nullptr);
  EXPECT_EQ(std::string(view.personalAccessCard()->titleLabel().get_text()), "Online status unavailable");
  EXPECT_EQ(view.accessMethodSection(), nullptr);
  EXPECT_TRUE(sections_->builds.empty());
  EXPECT_EQ(view.advancedDeviceActions(), nullptr);
  EXPECT_FALSE(showsText(view, "Advanced device actions"));
  EXPECT_EQ(view.maintenanceSection(), nullptr);
  EXPECT_EQ(view.jobsCard(), nullptr);
  ASSERT_NE(view.recordsSection(), nullptr);
  ASSERT_NE(view.protectionCard(), nullptr);
  EXPECT_EQ(view.migrationCard(), nullptr);
  EXPECT_EQ(view.protectionCard()->kind(), ProtectionStatusKind::disabled);
}

TEST_F(EncryptionSettingsView, WithAUmkEverySectionIsShown) {
  status_.answers.inventory = test::inventoryWithLegacyRecord();
  status_.answers.snapshot = test::snapshotWith(DesktopPersonalAccessStatus::ready);
  View& view = openLoaded();
  EXPECT_EQ(view.personalAccessCard(), nullptr);
  ASSERT_NE(view.accessMethodSection(), nullptr);
  EXPECT_TRUE(view.accessMethodSection()->get_mapped());
  ASSERT_FALSE(sections_->builds.empty());
  EXPECT_FALSE(sections_->builds.back().managementLocked);
  EXPECT_TRUE(sections_->builds.back().canAdd);
  ASSERT_NE(view.advancedDeviceActions(), nullptr);
  EXPECT_TRUE(showsText(view, "Advanced device actions"));
  ASSERT_NE(view.teamAccessCard(), nullptr);
  EXPECT_NE(view.migrationCard(), nullptr);
  ASSERT_NE(view.maintenanceSection(), nullptr);
  EXPECT_TRUE(showsText(view, "Security maintenance and past updates"));
  EXPECT_TRUE(showsText(view, "Review older-record updates after access changes."));
  ASSERT_NE(view.jobsCard(), nullptr);
  EXPECT_EQ(std::string(view.jobsCard()->subtitleLabel().get_text()), "Update status unavailable");
  ASSERT_FALSE(sink_->lines.empty());
  EXPECT_NE(sink_->lines.back().find("[Access methods] inventory current=0 historical=0 unclassified=1 "
                                     "reasons=missing_umk_key_id failed_targets="),
            std::string::npos)
      << sink_->lines.back();
}

TEST_F(EncryptionSettingsView, ThePersonalCardFollowsStatusAndEnrollment) {
  struct Case {
    std::optional<DesktopPersonalAccessStatus> snapshotStatus;
    std::optional<PersonalSourceAuthorityEnrollmentStatus> enrollment;
    bool umk;
    bool cardShown;
    std::string title;
  };
  const std::vector<Case> cases = {
      {DesktopPersonalAccessStatus::ready, PersonalSourceAuthorityEnrollmentStatus::enrollmentPending, true, true,
       "Personal Access ready"},
      {DesktopPersonalAccessStatus::ready, PersonalSourceAuthorityEnrollmentStatus::enrolled, true, false, ""},
      {DesktopPersonalAccessStatus::ready, std::nullopt, true, false, ""},
      {DesktopPersonalAccessStatus::locked, PersonalSourceAuthorityEnrollmentStatus::enrolled, false, true,
       "Personal Access locked"},
      {std::nullopt, std::nullopt, true, true, "Personal Access available on this device"},
      {DesktopPersonalAccessStatus::notSetUp, std::nullopt, false, true, "Personal Access not set up"},
  };
  for (const Case& c : cases) {
    status_.answers.umk = c.umk;
    status_.answers.snapshot.reset();
    if (c.snapshotStatus) status_.answers.snapshot = test::snapshotWith(*c.snapshotStatus, c.enrollment);
    View& view = openLoaded();
    PersonalAccessStatusCard* card = view.personalAccessCard();
    EXPECT_EQ(card != nullptr, c.cardShown) << c.title;
    if (card != nullptr) {
      EXPECT_EQ(std::string(card->titleLabel().get_text()), c.title);
    }
    window_.close();
  }
}

TEST_F(EncryptionSettingsView, TheCardsButtonsRunSetUpAndUnlock) {
  status_.answers.umk = false;
  status_.answers.snapshot = test::snapshotWith(DesktopPersonalAccessStatus::notSetUp);
  View& view = openLoaded();
  ASSERT_NE(view.personalAccessCard()->actionButton(), nullptr);
  EXPECT_EQ(buttonLabelOf(*view.personalAccessCard()->actionButton()), "Set up Personal Access");
  test::click(*view.personalAccessCard()->actionButton());
  ASSERT_TRUE(testing::runUntil([&] { return actions_->ran.size() == 1; }));
  EXPECT_EQ(actions_->ran.back(), "showEncryptionOnboarding");
  window_.close();

  status_.answers.snapshot = test::snapshotWith(DesktopPersonalAccessStatus::locked);
  View& locked = openLoaded();
  ASSERT_NE(locked.personalAccessCard()->actionButton(), nullptr);
  EXPECT_EQ(buttonLabelOf(*locked.personalAccessCard()->actionButton()), "Unlock Personal Access");
  test::click(*locked.personalAccessCard()->actionButton());
  ASSERT_TRUE(testing::runUntil([&] { return actions_->ran.size() == 2; }));
  EXPECT_EQ(actions_->ran.back(), "showRecoveryUnlock");
}

TEST_F(EncryptionSettingsView, AnySyncDisablesTurningProtectionOff) {
  status_.answers.anySync = true;
  View& view = openLoaded();
  AdvancedDeviceActions* advanced = view.advancedDeviceActions();
  ASSERT_NE(advanced, nullptr);
  expand(advanced->deviceActions());
  EXPECT_TRUE(showsText(*advanced, "Turning off protection decrypts local protected records and removes local "
                                   "access material. It does not remove account or Team Access."));
  EXPECT_FALSE(advanced->turnOffButton().get_sensitive());

  // Sync switched off: the change notification reloads and opens the button.
  status_.answers.anySync = false;
  changes_.add(SyncSettingsChange{});
  ASSERT_TRUE(testing::runUntil([&] {
    return view.advancedDeviceActions() && view.advancedDeviceActions()->turnOffButton().get_sensitive();
  }));
  // The reload replaced the section, collapsed again.
  expand(view.advancedDeviceActions()->deviceActions());
  test::click(view.advancedDeviceActions()->turnOffButton());
  ASSERT_TRUE(testing::runUntil([&] { return actions_->ran.size() == 1; }));
  EXPECT_EQ(actions_->ran.back(), "toggleEncryption");
}

TEST_F(EncryptionSettingsView, APendingRecoveryLocksTheRekeyAndTheAccessMethods) {
  for (const bool pending : {false, true}) {
    status_.answers.inventory = test::inventoryWithLegacyRecord();
    status_.answers.inspection.reason = pending ? recovery_hold::LocalRecoveryBlockerReason::incomplete
                                                : recovery_hold::LocalRecoveryBlockerReason::none;
    View& view = openLoaded();
    ExceptionalLocalRecoveryContent& content = view.advancedDeviceActions()->exceptionalRecovery();
    expand(content.expander());
    EXPECT_EQ(buttonLabelOf(content.rekeyButton()), "Re-key local personal data\u2026");
    EXPECT_EQ(content.rekeyButton().get_sensitive(), !pending);
    EXPECT_EQ(std::string(content.noteLabel().get_text()),
              pending ? "Local recovery is already pending."
                      : "Local re-key creates different Personal Access and is separate from ordinary method "
                        "management.");
    EXPECT_EQ(sections_->builds.back().managementLocked, pending);
    ASSERT_NE(view.pendingNotice(), nullptr);
    EXPECT_EQ(view.pendingNotice()->titleLabel() != nullptr, pending);
    if (!pending) {
      test::click(content.rekeyButton());
      ASSERT_TRUE(testing::runUntil([&] { return actions_->ran.size() == 1; }));
      EXPECT_EQ(actions_->ran.back(), "startLocalPersonalRekey");
    }
    window_.close();
  }
}

TEST_F(EncryptionSettingsView, AFailedLoadShowsTheDeviceAsWithoutAccess) {
  status_.answers.inventory = test::inventoryWithLegacyRecord();
  status_.answers.snapshot = test::snapshotWith(DesktopPersonalAccessStatus::ready);
  View& view = openLoaded();
  ASSERT_NE(view.teamAccessCard(), nullptr);

  status_.answers.fail = true;
  status_.answers.anySync = true;
  changes_.add(SyncSettingsChange{});
  settle(view, 2);
  ASSERT_NE(view.personalAccessCard(), nullptr);
  EXPECT_EQ(std::string(view.personalAccessCard()->titleLabel().get_text()), "Online status unavailable");
  EXPECT_NE(view.teamSection(), nullptr);
  EXPECT_EQ(view.teamAccessCard(), nullptr);
  ASSERT_NE(view.protectionCard(), nullptr);
  EXPECT_EQ(view.migrationCard(), nullptr);
  EXPECT_EQ(view.maintenanceSection(), nullptr);
  EXPECT_EQ(view.advancedDeviceActions(), nullptr);
  EXPECT_TRUE(view.state()->isAnySyncEnabled());
  // The inventory of the last good load stays.
  EXPECT_EQ(view.state()->inventory().legacyRecords.size(), 1u);
  EXPECT_EQ(snackBar(), "");
}

TEST_F(EncryptionSettingsView, AChangeDuringALoadAsksForOneMoreAndTheNewestWins) {
  status_.answers.umk = false;
  View& view = openLoaded();
  status_.hold = std::make_shared<Completer<void>>();
  std::shared_ptr<Completer<void>> first = status_.hold;
  changes_.add(SyncSettingsChange{});
  ASSERT_TRUE(testing::runUntil([&] { return status_.loadsStarted == 2; }));

  // Two more changes while the load runs: one follow-up load serves both.
  status_.answers.umk = true;
  status_.hold = nullptr;
  changes_.add(SyncSettingsChange{});
  changes_.add(SyncSettingsChange{});
  testing::pumpEvents();
  EXPECT_EQ(status_.loadsStarted, 2) << "a second load started while one ran";

  first->complete();
  settle(view, 3);
  EXPECT_EQ(status_.loadsStarted, 3);
  EXPECT_TRUE(view.state()->hasCurrentUmk()) << "the older load's result stayed";
  EXPECT_NE(view.advancedDeviceActions(), nullptr);
}

TEST_F(EncryptionSettingsView, AnActionsReloadReturnsOnlyAfterALoadThatStartedAfterIt) {
  View& view = openLoaded();
  status_.hold = std::make_shared<Completer<void>>();
  std::shared_ptr<Completer<void>> first = status_.hold;
  changes_.add(SyncSettingsChange{});
  ASSERT_TRUE(testing::runUntil([&] { return status_.loadsStarted == 2; }));
  status_.hold = nullptr;
  status_.answers.umk = false;
  bool reloaded = false;
  std::shared_ptr<EncryptionSettingsState> state = view.state();
  detach([](std::shared_ptr<EncryptionSettingsState> held, bool& done) -> Task<void> {
    co_await held->loadStatus();
    done = true;
  }(state, reloaded));
  first->complete();
  ASSERT_TRUE(testing::runUntil([&] { return reloaded; }));
  EXPECT_EQ(status_.loadsStarted, 3);
  EXPECT_FALSE(state->hasCurrentUmk());
}

TEST_F(EncryptionSettingsView, ALoadFinishingAfterThePageClosedChangesNothing) {
  View& view = openLoaded();
  std::shared_ptr<EncryptionSettingsState> state = view.state();
  status_.hold = std::make_shared<Completer<void>>();
  std::shared_ptr<Completer<void>> held = status_.hold;
  changes_.add(SyncSettingsChange{});
  ASSERT_TRUE(testing::runUntil([&] { return status_.loadsStarted == 2; }));
  window_.close();
  EXPECT_FALSE(state->isMounted());
  status_.answers.umk = false;
  held->complete();
  ASSERT_TRUE(testing::runUntil([&] { return state->loadsFinished() == 2; }));
  EXPECT_TRUE(state->hasCurrentUmk());
  // Closed: no more loads on sync changes.
  changes_.add(SyncSettingsChange{});
  testing::pumpEvents();
  EXPECT_EQ(status_.loadsStarted, 2);
}

TEST_F(EncryptionSettingsView, TeamAccessRefreshWithoutAnOrchestratorSaysSo) {
  status_.answers.snapshot = test::snapshotWith(DesktopPersonalAccessStatus::ready);
  View& view = openLoaded();
  ASSERT_NE(view.teamAccessCard(), nullptr);
  ASSERT_NE(view.teamAccessCard()->refreshButton(), nullptr);
  test::click(*view.teamAccessCard()->refreshButton());
  ASSERT_TRUE(testing::runUntil([&] { return !snackBar().empty(); }));
  EXPECT_EQ(snackBar(), "Team Access refresh is not available in this context.");
  EXPECT_EQ(status_.loadsStarted, 2);
  EXPECT_FALSE(view.state()->isTeamAccessRefreshing());
  ASSERT_NE(view.teamAccessCard(), nullptr);
  EXPECT_TRUE(view.teamAccessCard()->refreshButton()->get_sensitive());
}

TEST_F(EncryptionSettingsView, TeamAccessRefreshMessagesCountTheWorkspaces) {
  using Outcome = access::DesktopAccessWorkspaceOutcome;
  struct Case {
    std::vector<Outcome> outcomes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{Outcome::importedExisting}, "Team Access refreshed for 1 workspace."},
      {{Outcome::alreadyAvailable, Outcome::bootstrappedAdmin, Outcome::memberPending},
       "Team Access refreshed for 2 workspaces."},
      {{Outcome::memberPending, Outcome::failed},
       "Workspace access is visible, but Team Access is still pending on this device."},
      {{Outcome::failed}, "Team Access is up to date."},
      {{}, "Team Access is up to date."},
  };
  for (const Case& c : cases) {
    access::DesktopAccessSyncResult result;
    for (Outcome outcome : c.outcomes) result.workspaceResults.push_back({"w", outcome});
    EXPECT_EQ(teamAccessRefreshMessage(result), c.message);
  }
}

TEST_F(EncryptionSettingsView, TheContentIsAtMost760Wide) {
  View& view = openLoaded();
  ASSERT_TRUE(testing::runUntil([&] { return view.content().get_child()->get_allocated_width() > 1; }));
  EXPECT_LE(view.content().get_child()->get_allocated_width(), kDataAccessMaxWidth);
  EXPECT_GT(view.get_allocated_width(), kDataAccessMaxWidth);
}

}  // namespace
}  // namespace qv::data_access_view_test
