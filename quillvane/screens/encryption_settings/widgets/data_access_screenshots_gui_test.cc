// Screenshots of the "Data access" page in both themes, one per state a
// person meets it in, with the texts they read checked first.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/screens/encryption_settings/testing/data_access_world.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"

namespace qv::encryption_settings {
namespace {

using access::DesktopAccessStatus;
using access::DesktopPersonalAccessStatus;
using access::DesktopTeamAccessStatus;
using authority::PersonalSourceAuthorityEnrollmentStatus;
using epochs::HistoricalReencryptionJobStateKind;

// One state of the page: its status answers and the sources beside them.
struct PageState {
  test::StatusAnswers answers;
  bool holdLoad = false;
  std::optional<epochs::ProtectionCoverage> coverage;
  std::optional<epochs::MigrationState> migration;
  std::optional<epochs::HistoricalReencryptionUiState> jobs;
  // What to scroll to the top and open before the shot.
  std::function<Gtk::Widget*(EncryptionSettingsView&)> focus;
  std::function<void(EncryptionSettingsView&)> prepare;
};

class DataAccessScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  void capture(const std::string& name, const PageState& shown, const std::vector<std::string>& texts) {
    for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
      test::ScriptedStatus status;
      status.answers = shown.answers;
      if (shown.holdLoad) status.hold = std::make_shared<Completer<void>>();
      BehaviorStream<epochs::MigrationState> migration{shown.migration.value_or(epochs::MigrationState{})};
      EventStream<epochs::HistoricalReencryptionUiState> jobStates;
      EncryptionSettingsViewOptions options = test::isolatedOptions(status, nullptr);
      ProtectionCoverageSource coverage;
      coverage.identity = &migration;
      coverage.states = &migration;
      coverage.currentState = [&migration] { return migration.value(); };
      const epochs::ProtectionCoverage counted = shown.coverage.value_or(epochs::ProtectionCoverage{});
      coverage.coverage = [counted]() -> Task<epochs::ProtectionCoverage> { co_return counted; };
      options.coverage = coverage;
      if (shown.jobs) {
        HistoricalReencryptionJobsSource jobs;
        jobs.identity = &jobStates;
        jobs.states = &jobStates;
        const epochs::HistoricalReencryptionUiState state = *shown.jobs;
        jobs.currentState = [state] { return state; };
        options.jobs = jobs;
      }
      {
        test::PageWindow window(mode);
        window.window().set_default_size(900, 900);
        EncryptionSettingsView& view = window.show(EncryptionSettingsServices{}, std::move(options)).view();
        if (!shown.holdLoad) {
          ASSERT_TRUE(testing::runUntil([&] { return view.state()->loadsFinished() >= 1; }));
        }
        testing::pumpEvents();
        if (shown.prepare) shown.prepare(view);
        testing::waitForFrames(view, 3);
        if (shown.focus) {
          Gtk::Widget* target = shown.focus(view);
          ASSERT_NE(target, nullptr) << name;
          int x = 0;
          int y = 0;
          ASSERT_TRUE(target->translate_coordinates(view.content(), 0, 0, x, y));
          view.get_vadjustment()->set_value(std::max(0, y - 12));
          testing::waitForFrames(view, 3);
        }
        for (const std::string& text : texts) EXPECT_TRUE(test::showsText(window.page(), text)) << name << ": " << text;
        recovery_screens::test::snap(window.window(), "data-access-" + name + "-" + suffix);
        if (status.hold) status.hold->complete();
        testing::pumpEvents();
      }
    }
  }
};

TEST_F(DataAccessScreenshots, LoadingAndWithoutPersonalAccess) {
  PageState loading;
  loading.holdLoad = true;
  capture("loading", loading,
          {"Data access", kDataAccessIntroduction, "Personal access",
           "Manage access to protected records on this device."});

  PageState noUmk;
  noUmk.answers.umk = false;
  noUmk.answers.snapshot = test::snapshotWith(DesktopPersonalAccessStatus::notSetUp);
  noUmk.coverage = epochs::ProtectionCoverage{3, 3, 0};
  capture("no-umk", noUmk,
          {"Personal Access not set up", "Set up Personal Access to protect and sync records on this device.",
           "Set up Personal Access", "Team access", "No active Team Access", "Records on this device",
           "Protection disabled", "3 local record(s) remain without protection.", "0 of 3 local records protected"});
}

TEST_F(DataAccessScreenshots, ReadyAndTeamAccess) {
  PageState ready;
  ready.answers.snapshot =
      test::snapshotWith(DesktopPersonalAccessStatus::ready, PersonalSourceAuthorityEnrollmentStatus::enrollmentPending);
  ready.coverage = epochs::ProtectionCoverage{12, 0, 12};
  ready.prepare = [](EncryptionSettingsView& view) {
    view.advancedDeviceActions()->exceptionalRecovery().expander().set_expanded(true);
    view.advancedDeviceActions()->deviceActions().set_expanded(true);
  };
  capture("ready", ready,
          {"Personal Access ready", "Personal authority anchor: enrollment pending.", "Advanced device actions",
           "Exceptional local recovery", "Re-key local personal data\u2026", "Device actions",
           "Turn off protection on this device"});

  PageState team;
  team.answers.snapshot = test::snapshotWith(DesktopPersonalAccessStatus::ready);
  team.answers.snapshot->status = DesktopAccessStatus::teamAccessPending;
  team.answers.snapshot->workspaceStatusAvailable = false;
  team.answers.snapshot->cachedTeamWorkspaceCount = 1;
  team.answers.snapshot->workspaces = {{"w1", "Studio North", "admin", DesktopTeamAccessStatus::ready},
                                       {"w2", "Harbour Lab", "member", DesktopTeamAccessStatus::adminGrantNeeded},
                                       {"w3", "Field Ops", "member", DesktopTeamAccessStatus::unavailable}};
  team.coverage = epochs::ProtectionCoverage{12, 0, 12};
  team.focus = [](EncryptionSettingsView& view) -> Gtk::Widget* { return view.teamSection(); };
  capture("team", team,
          {"Team access", "Team Access Pending",
           "This device still has cached Team Access for 1 workspace, but current membership could not be confirmed "
           "online.",
           "Studio North", "Role: admin - Ready on this device", "Role: member - An admin grant is needed",
           "Role: member - Status unavailable", "Refresh team access"});
}

TEST_F(DataAccessScreenshots, MigrationAndOlderRecordUpdates) {
  PageState migration;
  migration.answers.snapshot = test::snapshotWith(DesktopPersonalAccessStatus::ready);
  migration.coverage = epochs::ProtectionCoverage{10, 3, 7};
  epochs::MigrationState paused;
  paused.total = 3;
  paused.migratedEpochs = 1;
  paused.isRunning = true;
  paused.isPaused = true;
  migration.migration = paused;
  migration.focus = [](EncryptionSettingsView& view) -> Gtk::Widget* { return view.recordsSection(); };
  capture("migration", migration,
          {"Records on this device", "Check local record coverage separately from access availability.",
           "Updating local records", "7 of 10 local records protected", "Local record protection paused",
           "Protecting 3 older local records in the background.", "1/3", "Resume", "Stop"});

  PageState jobs;
  jobs.answers.snapshot = test::snapshotWith(DesktopPersonalAccessStatus::ready);
  jobs.answers.snapshot->workspaces = {{"w1", "Studio North", "admin", DesktopTeamAccessStatus::ready}};
  jobs.coverage = epochs::ProtectionCoverage{12, 0, 12};
  epochs::HistoricalReencryptionUiState blocked;
  blocked.kind = HistoricalReencryptionJobStateKind::blocked;
  blocked.canClaim = true;
  epochs::HistoricalReencryptionTicket ticket;
  ticket.id = "t1";
  ticket.scope = epochs::HistoricalReencryptionScope::workspace;
  ticket.workspaceId = "w1";
  blocked.selectedTicket = ticket;
  blocked.blockerCode = "missing_source_dek";
  jobs.jobs = blocked;
  jobs.prepare = [](EncryptionSettingsView& view) { view.jobsCard()->expander().set_expanded(true); };
  jobs.focus = [](EncryptionSettingsView& view) -> Gtk::Widget* { return view.maintenanceSection(); };
  capture("jobs", jobs,
          {"Security maintenance and past updates", "Update older records", "Update paused",
           "Resolve the issue below on this device, then try again.", "Scope: Team records in Studio North.",
           "This device cannot access some older records. Use a device with the needed access, or restore access "
           "first.",
           "Try again", "Refresh status", "Learn how it works"});
}

TEST_F(DataAccessScreenshots, PendingRecovery) {
  PageState pending;
  pending.answers.snapshot = test::snapshotWith(DesktopPersonalAccessStatus::ready);
  pending.answers.inspection.reason = recovery_hold::LocalRecoveryBlockerReason::pending;
  pending.answers.inspection.state = recovery_screens::test::pendingState();
  pending.coverage = epochs::ProtectionCoverage{12, 0, 12};
  pending.prepare = [](EncryptionSettingsView& view) {
    view.advancedDeviceActions()->exceptionalRecovery().expander().set_expanded(true);
  };
  capture("pending", pending,
          {recovery_screens::pendingNoticeTitle(recovery_hold::LocalRecoveryBlockerReason::pending),
           recovery_screens::kPendingHint, "Local recovery is already pending."});
}

}  // namespace
}  // namespace qv::encryption_settings
