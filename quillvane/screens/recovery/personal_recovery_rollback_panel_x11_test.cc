// The safe rollback panel and its resume notice as a person meets them on a
// real X display, over a scripted rollback orchestrator: xdotool opens the
// drop-downs, ticks the check box, presses the buttons and answers the
// confirmation; each effect is read back before the next step.
#include "quillvane/screens/recovery/personal_recovery_rollback_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "quillvane/screens/recovery/personal_recovery_rollback_resume_notice.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"
#include "quillvane/services/recovery/personal_recovery_operation_status.h"
#include "quillvane/synchronization/sync_update_required.h"

namespace qv::recovery_screens {
namespace {

using namespace test;
using journals::PersonalRecoveryRollbackJournal;
using journals::PersonalRecoveryRollbackPhase;
using recovery::PersonalRecoveryConflictChoice;
using recovery::PersonalRecoveryRollbackPreview;
using recovery::PersonalRecoveryRollbackRequest;

PersonalRecoveryRollbackJournal journalAt(PersonalRecoveryRollbackPhase phase, const std::string& sync = "disabled") {
  PersonalRecoveryRollbackJournal journal;
  journal.profileId = "p_1";
  journal.phase = phase;
  journal.syncSelection = sync;
  return journal;
}

PersonalRecoveryRollbackPreview previewWith(std::vector<std::string> conflicts, bool localOnly = false,
                                            bool direct = false) {
  PersonalRecoveryRollbackPreview preview;
  preview.localOnly = localOnly;
  preview.restoresSourceDirectly = direct;
  preview.conflictingRecordIds = std::move(conflicts);
  return preview;
}

class ScriptedRollback : public recovery::PersonalRecoveryRollbackOrchestrator {
 public:
  std::optional<PersonalRecoveryRollbackJournal> journal;
  std::function<void()> journalFailure;
  std::optional<PersonalRecoveryRollbackPreview> previewAnswer;
  std::function<void()> previewFailure;
  std::function<void()> runFailure;
  // What the journal reads once a run ended.
  std::optional<PersonalRecoveryRollbackJournal> journalAfterRun;
  bool journalFailsAfterRun = false;
  bool hold = false;
  std::vector<PersonalRecoveryRollbackRequest> runs;
  int previews = 0;
  int journalReads = 0;

  void release() {
    Completer<void> gate = gate_;
    gate_ = Completer<void>();
    gate.complete();
  }

  Task<std::optional<PersonalRecoveryRollbackJournal>> readJournal() override {
    ++journalReads;
    if (journalFailure) journalFailure();
    co_return journal;
  }
  Task<PersonalRecoveryRollbackPreview> preview() override {
    ++previews;
    if (previewFailure) previewFailure();
    co_return *previewAnswer;
  }
  Task<void> runOrResume(PersonalRecoveryRollbackRequest request) override {
    runs.push_back(request);
    if (hold) {
      Task<void> waiting = gate_.future();
      co_await std::move(waiting);
    }
    journal = journalAfterRun;
    if (journalFailsAfterRun) journalFailure = [] { throw std::runtime_error("storage locked"); };
    if (runFailure) runFailure();
  }

 private:
  Completer<void> gate_;
};

class RollbackPanel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  PersonalRecoveryRollbackPanel& open() {
    panel_ = std::make_unique<PersonalRecoveryRollbackPanel>(rollback_, [this] { ++completed_; });
    window_.hold(*panel_);
    return *panel_;
  }
  void check() {
    const int before = rollback_->journalReads;
    click(panel_->checkButton());
    ASSERT_TRUE(testing::runUntil([&] { return rollback_->journalReads > before && !panel_->busy(); }));
    testing::pumpEvents();
  }
  // Opens the drop-down and clicks its entry, both with the pointer.
  void choose(Gtk::ComboBoxText& field, int entry) {
    click(field);
    ASSERT_TRUE(testing::runUntil([&] { return field.property_popup_shown().get_value(); }));
    AtkObject* popup = gtk_combo_box_get_popup_accessible(GTK_COMBO_BOX(field.gobj()));
    ASSERT_NE(popup, nullptr);
    auto* menu = dynamic_cast<Gtk::Container*>(Glib::wrap(gtk_accessible_get_widget(GTK_ACCESSIBLE(popup))));
    ASSERT_NE(menu, nullptr);
    std::vector<Gtk::Widget*> items = menu->get_children();
    ASSERT_GT(items.size(), static_cast<std::size_t>(entry));
    click(*items[entry]);
    const char* id = entry == 0 ? "local" : "server";
    ASSERT_TRUE(testing::runUntil([&] { return field.get_active_id() == id; }))
        << "holds " << std::string(field.get_active_id());
    ASSERT_TRUE(testing::runUntil([&] { return !field.property_popup_shown().get_value(); }));
  }
  RecoveryConfirmDialog& pressRollback() {
    ProgressButton* button = panel_->rollbackButton();
    EXPECT_NE(button, nullptr);
    click(*button);
    EXPECT_TRUE(testing::runUntil(
        [&] { return panel_->confirmation() != nullptr && panel_->confirmation()->dialog().get_mapped(); }));
    testing::pumpEvents();
    return *panel_->confirmation();
  }
  void confirmAndSettle(RecoveryConfirmDialog& dialog) {
    const std::size_t before = rollback_->runs.size();
    click(dialog.confirmButton());
    ASSERT_TRUE(testing::runUntil([&] { return rollback_->runs.size() > before && !panel_->busy(); }));
    testing::pumpEvents();
  }

  std::shared_ptr<ScriptedRollback> rollback_ = std::make_shared<ScriptedRollback>();
  int completed_ = 0;
  PanelWindow window_;
  std::unique_ptr<PersonalRecoveryRollbackPanel> panel_;
};

TEST_F(RollbackPanel, EveryConflictNeedsAChoiceBeforeTheConfirmation) {
  rollback_->previewAnswer = previewWith({"epoch-a", "epoch-b"});
  PersonalRecoveryRollbackPanel& panel = open();
  EXPECT_EQ(panel.rollbackButton(), nullptr) << "nothing to run before the check";
  EXPECT_EQ(panel.checkButton().get_accessible()->get_name(), "Safely roll back local re-key");
  check();
  EXPECT_EQ(textOf(panel.previewLine()),
            "Candidate and server history will be preserved through loss-safe history resolution.");
  ASSERT_EQ(panel.conflictFields().size(), 2u);
  EXPECT_EQ(panel.conflictFields()[0]->get_accessible()->get_name(), "Conflict epoch-a");
  EXPECT_EQ(panel.conflictFields()[1]->get_accessible()->get_name(), "Conflict epoch-b");
  ASSERT_TRUE(shows(panel.restoreHttpSyncBox()));

  choose(*panel.conflictFields()[0], 1);
  click(*panel.rollbackButton());
  ASSERT_TRUE(testing::runUntil([&] { return textOf(panel.messageLabel()) == kRollbackChooseEvery; }));
  testing::pumpEvents();
  EXPECT_EQ(panel.confirmation(), nullptr) << "no dialog";
  EXPECT_EQ(shownDialog(), nullptr);
  EXPECT_TRUE(rollback_->runs.empty());
}

TEST_F(RollbackPanel, CancelStartsNothingAndConfirmRunsWithTheChoicesOnce) {
  rollback_->previewAnswer = previewWith({"epoch-a", "epoch-b"});
  PersonalRecoveryRollbackPanel& panel = open();
  check();
  choose(*panel.conflictFields()[0], 0);
  choose(*panel.conflictFields()[1], 1);
  click(*panel.restoreHttpSyncBox());
  ASSERT_TRUE(testing::runUntil([&] { return panel.restoreHttpSync(); }));

  RecoveryConfirmDialog& asked = pressRollback();
  EXPECT_EQ(asked.titleLabel().get_text(), kRollbackConfirmTitle);
  EXPECT_EQ(asked.textLabel().get_text(), kRollbackConfirmText);
  EXPECT_EQ(asked.confirmButton().get_label(), "Roll back safely");
  click(asked.cancelButton());
  ASSERT_TRUE(testing::runUntil([&] { return shownDialog() == nullptr; }));
  testing::pumpEvents();
  EXPECT_TRUE(rollback_->runs.empty());
  EXPECT_FALSE(shows(panel.messageLabel()));
  EXPECT_EQ(panel.conflictFields()[1]->get_active_id(), "server") << "the choices stay";

  rollback_->hold = true;
  RecoveryConfirmDialog& again = pressRollback();
  Gtk::Button& confirm = again.confirmButton();
  click(confirm);
  // The confirmation pressed again, and the run button pressed while it runs.
  ASSERT_TRUE(xdotool("click --repeat 2 --delay 30 1"));
  ASSERT_TRUE(testing::runUntil([&] { return panel.busy(); }));
  EXPECT_EQ(panel.rollbackButton()->label().get_text(), "Rolling back\u2026");
  EXPECT_FALSE(panel.rollbackButton()->get_sensitive());
  EXPECT_FALSE(panel.checkButton().get_sensitive());
  EXPECT_FALSE(panel.restoreHttpSyncBox()->get_sensitive());
  EXPECT_TRUE(panel.conflictFields()[0]->get_sensitive()) << "the drop-downs stay open while it runs";
  click(*panel.rollbackButton());
  press("Return");
  rollback_->release();
  ASSERT_TRUE(testing::runUntil([&] { return !panel.busy(); }));
  testing::pumpEvents();
  ASSERT_EQ(rollback_->runs.size(), 1u);
  EXPECT_EQ(shownDialog(), nullptr) << "no second confirmation";
  const PersonalRecoveryRollbackRequest& request = rollback_->runs.front();
  EXPECT_TRUE(request.restoreHttpSync);
  ASSERT_EQ(request.conflictChoices.size(), 2u);
  EXPECT_EQ(request.conflictChoices.at("epoch-a"), PersonalRecoveryConflictChoice::local);
  EXPECT_EQ(request.conflictChoices.at("epoch-b"), PersonalRecoveryConflictChoice::server);
  EXPECT_EQ(textOf(panel.messageLabel()), kRollbackCompleted);
  EXPECT_EQ(completed_, 1);
}

TEST_F(RollbackPanel, AStoredJournalTurnsTheCheckIntoTheResumePath) {
  rollback_->journal = journalAt(PersonalRecoveryRollbackPhase::localAdopted, "http");
  rollback_->previewAnswer = previewWith({"epoch-a"});
  PersonalRecoveryRollbackPanel& panel = open();
  check();
  EXPECT_EQ(rollback_->previews, 0);
  EXPECT_EQ(textOf(panel.messageLabel()), kRollbackResumeReady);
  EXPECT_FALSE(shows(panel.previewLine()));
  EXPECT_TRUE(panel.conflictFields().empty());
  EXPECT_EQ(panel.restoreHttpSyncBox(), nullptr);
  ASSERT_TRUE(shows(panel.technicalDetails()));
  EXPECT_FALSE(panel.technicalDetails()->get_expanded()) << "collapsed at first";
  click(*panel.technicalDetails()->get_label_widget());
  ASSERT_TRUE(testing::runUntil([&] { return panel.technicalDetails()->get_expanded(); }));
  EXPECT_EQ(textOf(panel.technicalText()), "Saved rollback phase: local_adopted\nJournal parse valid: true");

  RecoveryConfirmDialog& dialog = pressRollback();
  confirmAndSettle(dialog);
  ASSERT_EQ(rollback_->runs.size(), 1u);
  EXPECT_TRUE(rollback_->runs.front().restoreHttpSync) << "the journal's sync selection";
  EXPECT_TRUE(rollback_->runs.front().conflictChoices.empty());
}

TEST_F(RollbackPanel, PreviewLinesAndTheCheckBoxFollowThePreview) {
  struct Case {
    bool localOnly;
    bool direct;
    const char* line;
  };
  const Case cases[] = {
      {true, true,
       "Candidate history is unchanged and authenticated server absence is proven; the verified source snapshot can "
       "be restored directly."},
      {false, true,
       "Source, candidate, and server history are unchanged; the verified source snapshot can be restored "
       "directly."},
      {true, false, "Candidate history will be preserved through loss-safe history resolution."},
  };
  PersonalRecoveryRollbackPanel& panel = open();
  for (const Case& c : cases) {
    rollback_->previewAnswer = previewWith({}, c.localOnly, c.direct);
    check();
    EXPECT_EQ(textOf(panel.previewLine()), c.line);
    EXPECT_EQ(panel.restoreHttpSyncBox() != nullptr, !c.localOnly) << c.line;
    EXPECT_TRUE(shows(panel.rollbackButton()));
  }
}

TEST_F(RollbackPanel, AnUnexpectedFailurePausesWithThePhaseAndTheTypeName) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    std::optional<PersonalRecoveryRollbackJournal> after;
    bool journalFails;
    const char* message;
    const char* details;
  };
  const Case cases[] = {
      {"update required", [] { throw SyncUpdateRequiredException(SyncEventSource::network, 99); },
       journalAt(PersonalRecoveryRollbackPhase::holdPrepared), false, kRollbackPausedForUpdate,
       "Saved rollback phase: hold_prepared\nJournal parse valid: true\nException type: SyncUpdateRequiredException"},
      {"anything else, journal unreadable", [] { throw std::logic_error("boom"); }, std::nullopt, true,
       kRollbackPaused, "Saved rollback phase: unavailable\nJournal parse valid: false\nException type: logic_error"},
  };
  for (const Case& c : cases) {
    rollback_ = std::make_shared<ScriptedRollback>();
    rollback_->previewAnswer = previewWith({});
    rollback_->runFailure = c.failure;
    rollback_->journalAfterRun = c.after;
    rollback_->journalFailsAfterRun = c.journalFails;
    panel_.reset();
    PersonalRecoveryRollbackPanel& panel = open();
    check();
    RecoveryConfirmDialog& dialog = pressRollback();
    confirmAndSettle(dialog);
    EXPECT_EQ(textOf(panel.messageLabel()), c.message) << c.name;
    ASSERT_NE(panel.technicalText(), nullptr) << c.name;
    EXPECT_EQ(textOf(panel.technicalText()), c.details) << c.name;
    ASSERT_TRUE(shows(panel.rollbackButton())) << c.name;
    EXPECT_TRUE(panel.rollbackButton()->get_sensitive()) << c.name;
    EXPECT_EQ(completed_, 0) << c.name;
  }
}

TEST_F(RollbackPanel, ARefusedCheckOrRunShowsItsMessageAndTheDiagnosticWithItsType) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    const char* message;
    const char* label;  // nullptr: no diagnostic
  };
  const Case cases[] = {
      {"already started",
       [] {
         throw recovery::PersonalRecoveryRollbackException("rollback_already_started",
                                                           "Safe rollback has already started and must be resumed.");
       },
       "Safe rollback has already started and must be resumed.", nullptr},
      {"operation",
       [] { throw recovery::PersonalRecoveryOperationException("operation_conflict", "The operation conflicts."); },
       kRollbackNotVerified, "PersonalRecoveryOperationException"},
      {"inspection",
       [] {
         throw recovery::PersonalRecoveryInspectionException(recovery::PersonalCryptoDiagnostic::unknown(
             recovery::PersonalCryptoDiagnosticAction::retryInspection, "desktop.personal_recovery.inspection"));
       },
       kRollbackNotVerified, "PersonalRecoveryInspectionException"},
      {"history snapshot", [] { throw recovery::PersonalRecoveryHistorySnapshotException::countMismatch(); },
       kRollbackNotVerified, "PersonalRecoveryHistorySnapshotException"},
      {"anything else", [] { throw std::runtime_error("disk"); }, kRollbackNotVerified, nullptr},
  };
  PersonalRecoveryRollbackPanel& panel = open();
  for (const Case& c : cases) {
    rollback_->previewFailure = c.failure;
    check();
    EXPECT_EQ(textOf(panel.messageLabel()), c.message) << c.name;
    EXPECT_FALSE(shows(panel.previewLine())) << c.name;
    if (c.label == nullptr) {
      EXPECT_EQ(panel.diagnosticCard(), nullptr) << c.name;
      continue;
    }
    EXPECT_EQ(textOf(panel.diagnosticLabel()), c.label) << c.name;
    ASSERT_TRUE(shows(panel.diagnosticCard())) << c.name;
    EXPECT_TRUE(shows(panel.diagnosticCard()->summaryLabel())) << "with its category headline";
  }
  // The rollback's own refusal shows its detail and leaves resuming open.
  rollback_->previewFailure = nullptr;
  rollback_->previewAnswer = previewWith({});
  rollback_->runFailure = [] {
    throw recovery::PersonalRecoveryRollbackException("rollback_candidate_backup_changed",
                                                      "The candidate backup changed; resume is refused.");
  };
  check();
  RecoveryConfirmDialog& dialog = pressRollback();
  confirmAndSettle(dialog);
  EXPECT_EQ(textOf(panel.messageLabel()), "The candidate backup changed; resume is refused.");
}

// --- The resume notice

class RollbackResumeNotice : public RollbackPanel {
 protected:
  PersonalRecoveryRollbackResumeNotice& openNotice(recovery_hold::LocalRecoveryBlockerReason reason) {
    PersonalRecoveryRollbackResumeServices services;
    services.inspectHold = [this, reason]() -> Task<recovery_hold::LocalRecoveryPendingInspection> {
      ++holdInspections_;
      if (holdFails_) throw std::runtime_error("keyring locked");
      recovery_hold::LocalRecoveryPendingInspection inspection;
      inspection.reason = reason;
      co_return inspection;
    };
    services.orchestrator = rollback_;
    notice_ = std::make_unique<PersonalRecoveryRollbackResumeNotice>(services);
    window_.hold(*notice_);
    EXPECT_TRUE(testing::runUntil([&] { return notice_->answered(); }));
    testing::pumpEvents();
    return *notice_;
  }

  int holdInspections_ = 0;
  bool holdFails_ = false;
  std::unique_ptr<PersonalRecoveryRollbackResumeNotice> notice_;
};

TEST_F(RollbackResumeNotice, OffersTheLastStepOnlyWithoutAHoldAtLocalMaterialCleaned) {
  struct Case {
    const char* name;
    recovery_hold::LocalRecoveryBlockerReason reason;
    std::optional<PersonalRecoveryRollbackJournal> journal;
    bool shown;
  };
  const Case cases[] = {
      {"no hold, cleaned", recovery_hold::LocalRecoveryBlockerReason::none,
       journalAt(PersonalRecoveryRollbackPhase::localMaterialCleaned), true},
      {"no hold, completed", recovery_hold::LocalRecoveryBlockerReason::none,
       journalAt(PersonalRecoveryRollbackPhase::completed), false},
      {"no hold, no journal", recovery_hold::LocalRecoveryBlockerReason::none, std::nullopt, false},
      {"pending hold", recovery_hold::LocalRecoveryBlockerReason::pending,
       journalAt(PersonalRecoveryRollbackPhase::localMaterialCleaned), false},
  };
  for (const Case& c : cases) {
    rollback_->journal = c.journal;
    notice_.reset();
    PersonalRecoveryRollbackResumeNotice& notice = openNotice(c.reason);
    EXPECT_EQ(shows(notice.headingLabel()), c.shown) << c.name;
    EXPECT_EQ(shows(notice.panel()), c.shown) << c.name;
    if (c.shown) {
      EXPECT_EQ(textOf(notice.headingLabel()), kRollbackResumeHeading);
      EXPECT_EQ(textOf(notice.textLabel()), kRollbackResumeText);
    } else {
      EXPECT_LE(notice.get_allocated_height(), 1) << c.name << ": takes no space";
    }
  }
}

TEST_F(RollbackResumeNotice, FinishingTheRollbackAsksAgainAndTheNoticeGoes) {
  rollback_->journal = journalAt(PersonalRecoveryRollbackPhase::localMaterialCleaned, "http");
  rollback_->journalAfterRun = journalAt(PersonalRecoveryRollbackPhase::completed, "http");
  PersonalRecoveryRollbackResumeNotice& notice = openNotice(recovery_hold::LocalRecoveryBlockerReason::none);
  ASSERT_TRUE(shows(notice.panel()));
  panel_.reset();
  PersonalRecoveryRollbackPanel* inner = notice.panel();
  click(inner->checkButton());
  ASSERT_TRUE(testing::runUntil([&] { return textOf(inner->messageLabel()) == kRollbackResumeReady; }));
  click(*inner->rollbackButton());
  ASSERT_TRUE(testing::runUntil([&] { return inner->confirmation() && inner->confirmation()->dialog().get_mapped(); }));
  testing::pumpEvents();
  click(inner->confirmation()->confirmButton());
  ASSERT_TRUE(testing::runUntil([&] { return rollback_->runs.size() == 1u && notice.answered() && !notice.panel(); }));
  EXPECT_TRUE(rollback_->runs.front().restoreHttpSync);
  EXPECT_EQ(holdInspections_, 2);
  EXPECT_FALSE(shows(notice.headingLabel()));
}

TEST_F(RollbackResumeNotice, AFailedReadShowsTheCheckpointError) {
  holdFails_ = true;
  PersonalRecoveryRollbackResumeNotice& notice = openNotice(recovery_hold::LocalRecoveryBlockerReason::none);
  EXPECT_EQ(textOf(notice.textLabel()), kRollbackResumeReadFailed);
  EXPECT_EQ(notice.panel(), nullptr);
}

}  // namespace
}  // namespace qv::recovery_screens
