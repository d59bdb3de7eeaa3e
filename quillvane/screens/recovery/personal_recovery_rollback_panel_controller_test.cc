// The safe rollback panel's steps without a display, over a scripted
// rollback orchestrator: the check's two roads, what a rollback needs
// before it asks, each failure's outcome, and a gone panel.
#include "quillvane/screens/recovery/personal_recovery_rollback_panel_controller.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/glib_scheduler.h"
#include "base/async/run.h"
#include "quillvane/screens/recovery/testing/history_resolution_fixtures.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_status.h"
#include "quillvane/synchronization/sync_update_required.h"

namespace qv::recovery_screens {
namespace {

using namespace test;
using journals::PersonalRecoveryRollbackJournal;
using journals::PersonalRecoveryRollbackPhase;
using recovery::PersonalRecoveryRollbackPreview;
using recovery::PersonalRecoveryRollbackRequest;

class StepRollback : public recovery::PersonalRecoveryRollbackOrchestrator {
 public:
  std::optional<PersonalRecoveryRollbackJournal> journal;
  std::function<void()> journalFailure;
  PersonalRecoveryRollbackPreview previewAnswer;
  std::function<void()> previewFailure;
  std::function<void()> runFailure;
  bool journalFailsAfterRun = false;
  std::vector<PersonalRecoveryRollbackRequest> runs;
  int previews = 0;

  Task<std::optional<PersonalRecoveryRollbackJournal>> readJournal() override {
    if (journalFailure) journalFailure();
    co_return journal;
  }
  Task<PersonalRecoveryRollbackPreview> preview() override {
    ++previews;
    if (previewFailure) previewFailure();
    co_return previewAnswer;
  }
  Task<void> runOrResume(PersonalRecoveryRollbackRequest request) override {
    runs.push_back(request);
    if (journalFailsAfterRun) journalFailure = [] { throw std::runtime_error("storage locked"); };
    if (runFailure) runFailure();
    co_return;
  }
};

PersonalRecoveryRollbackJournal rollbackJournal(PersonalRecoveryRollbackPhase phase, std::string sync) {
  PersonalRecoveryRollbackJournal journal;
  journal.profileId = "p_1";
  journal.phase = phase;
  journal.syncSelection = std::move(sync);
  return journal;
}

class RollbackPanelController : public ::testing::Test {
 protected:
  PersonalRecoveryRollbackPanelController& panel() {
    if (!panel_) {
      panel_ = std::make_unique<PersonalRecoveryRollbackPanelController>(rollback_, confirmation_.confirmer(),
                                                                         [this] { ++completed_; });
    }
    return *panel_;
  }
  void check() { runTask(panel().check()); }
  void rollback() { runTask(panel().rollback()); }

  std::shared_ptr<StepRollback> rollback_ = std::make_shared<StepRollback>();
  ScriptedConfirmation confirmation_;
  std::unique_ptr<PersonalRecoveryRollbackPanelController> panel_;
  int completed_ = 0;
};

TEST_F(RollbackPanelController, AMissingChoiceStopsBeforeTheDialogAndAFullSetRunsOnce) {
  rollback_->previewAnswer.conflictingRecordIds = {"epoch-a", "epoch-b"};
  check();
  ASSERT_TRUE(panel().preview());
  EXPECT_TRUE(panel().offersRun());
  EXPECT_TRUE(panel().offersRestoreHttpSync());
  panel().choose("epoch-a", PersonalRecoveryConflictChoice::server);
  rollback();
  EXPECT_EQ(panel().message(), kRollbackChooseEvery);
  EXPECT_TRUE(confirmation_.asked.empty()) << "no dialog";
  EXPECT_TRUE(rollback_->runs.empty());

  panel().choose("epoch-b", PersonalRecoveryConflictChoice::local);
  panel().setRestoreHttpSync(true);
  confirmation_.answer = false;
  rollback();
  ASSERT_EQ(confirmation_.asked.size(), 1u);
  EXPECT_EQ(confirmation_.asked[0].title, kRollbackConfirmTitle);
  EXPECT_EQ(confirmation_.asked[0].confirmLabel, "Roll back safely");
  EXPECT_TRUE(rollback_->runs.empty()) << "cancel starts nothing";

  confirmation_.answer = true;
  rollback();
  ASSERT_EQ(rollback_->runs.size(), 1u);
  EXPECT_EQ(rollback_->runs[0].conflictChoices.size(), 2u);
  EXPECT_EQ(rollback_->runs[0].conflictChoices.at("epoch-a"), PersonalRecoveryConflictChoice::server);
  EXPECT_TRUE(rollback_->runs[0].restoreHttpSync);
  EXPECT_EQ(panel().message(), kRollbackCompleted);
  EXPECT_EQ(completed_, 1);
  EXPECT_TRUE(panel().preview()) << "the preview and the choices stay";
}

TEST_F(RollbackPanelController, ALocalOnlyPreviewOffersNoHttpSync) {
  rollback_->previewAnswer.localOnly = true;
  check();
  ASSERT_TRUE(panel().preview());
  EXPECT_FALSE(panel().offersRestoreHttpSync());
  EXPECT_EQ(rollbackPreviewLine(*panel().preview()), "Candidate history will be preserved through loss-safe history resolution.");
}

TEST_F(RollbackPanelController, AJournalFoundByTheCheckSetsTheSyncFlagAndOffersTheResume) {
  rollback_->journal = rollbackJournal(PersonalRecoveryRollbackPhase::holdPrepared, "http");
  check();
  EXPECT_FALSE(panel().preview());
  EXPECT_TRUE(panel().restoreHttpSync());
  EXPECT_EQ(panel().message(), kRollbackResumeReady);
  EXPECT_TRUE(panel().offersRun());
  EXPECT_EQ(panel().technicalDetails(), "Saved rollback phase: hold_prepared\nJournal parse valid: true");

  rollback();
  ASSERT_EQ(rollback_->runs.size(), 1u);
  EXPECT_TRUE(rollback_->runs[0].restoreHttpSync);
  EXPECT_TRUE(rollback_->runs[0].conflictChoices.empty());
}

TEST_F(RollbackPanelController, EachRefusedCheckShowsItsSentenceAndItsDiagnosticTitle) {
  const recovery::PersonalCryptoDiagnostic inspected(recovery::PersonalCryptoDiagnosticCategory::keyMaterialUnavailable,
                                                     recovery::PersonalCryptoDiagnosticAction::seekOperatorHelp,
                                                     "desktop.personal_recovery.inspection");
  struct Case {
    std::function<void()> failure;
    std::string message;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {[] { throw recovery::PersonalRecoveryRollbackException("rollback_already_started", "Rollback already started."); },
       "Rollback already started.", std::nullopt},
      {[] { throw recovery::PersonalRecoveryOperationException("missing_umk", "Missing."); }, kRollbackNotVerified,
       "PersonalRecoveryOperationException"},
      {[inspected] { throw recovery::PersonalRecoveryInspectionException(inspected); }, kRollbackNotVerified,
       "PersonalRecoveryInspectionException"},
      {[] { throw recovery::PersonalRecoveryHistorySnapshotException("snapshot_request_failed", "Failed."); },
       kRollbackNotVerified, "PersonalRecoveryHistorySnapshotException"},
      {[] { throw std::runtime_error("x"); }, kRollbackNotVerified, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " / " + c.title.value_or("-"));
    rollback_->previewFailure = c.failure;
    check();
    EXPECT_EQ(panel().message(), c.message);
    EXPECT_EQ(panel().diagnosticTitle(), c.title);
    EXPECT_EQ(panel().diagnostic().has_value(), c.title.has_value());
    EXPECT_FALSE(panel().busy());
    EXPECT_FALSE(panel().preview());
  }
  rollback_->previewFailure = [inspected] { throw recovery::PersonalRecoveryInspectionException(inspected); };
  check();
  EXPECT_EQ(panel().diagnostic(), inspected);
}

TEST_F(RollbackPanelController, AnUnexpectedRunFailurePausesWithWhatTheJournalStillSays) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    std::optional<PersonalRecoveryRollbackJournal> journalAfter;
    bool journalUnreadable;
    std::string message;
    std::string details;
  };
  const Case cases[] = {
      {"generic, unreadable journal", [] { throw std::runtime_error("reset"); }, std::nullopt, true, kRollbackPaused,
       "Saved rollback phase: unavailable\nJournal parse valid: false\nException type: runtime_error"},
      {"update, journaled", [] { throw SyncUpdateRequiredException(SyncEventSource::network, 7); },
       rollbackJournal(PersonalRecoveryRollbackPhase::holdPrepared, "disabled"), false, kRollbackPausedForUpdate,
       "Saved rollback phase: hold_prepared\nJournal parse valid: true\nException type: SyncUpdateRequiredException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel_.reset();
    *rollback_ = StepRollback();
    check();
    rollback_->runFailure = c.failure;
    rollback_->journal = c.journalAfter;
    rollback_->journalFailsAfterRun = c.journalUnreadable;
    rollback();
    EXPECT_EQ(panel().message(), c.message);
    EXPECT_EQ(panel().technicalDetails(), c.details);
    EXPECT_TRUE(panel().offersRun()) << "the sentence speaks of resuming";
    EXPECT_FALSE(panel().busy());
    EXPECT_EQ(completed_, 0);
  }
  rollback_->runFailure = [] {
    throw recovery::PersonalRecoveryRollbackException("rollback_binding_mismatch", "The rollback binding changed.");
  };
  rollback_->journalFailure = nullptr;
  rollback();
  EXPECT_EQ(panel().message(), "The rollback binding changed.");
  EXPECT_FALSE(panel().technicalDetails()) << "a rollback refusal reads no journal";
}

Task<bool> answerWhenGiven(Task<bool> given, bool* answered) {
  const bool answer = co_await std::move(given);
  *answered = true;
  co_return answer;
}

TEST_F(RollbackPanelController, AnOpenDialogBlocksTheCheckAndAGonePanelTakesNoAnswer) {
  Completer<bool> answer;
  bool answered = false;
  auto panel = std::make_unique<PersonalRecoveryRollbackPanelController>(
      rollback_, [&](RecoveryConfirmation) { return answerWhenGiven(answer.future(), &answered); });
  runTask(panel->check());
  ASSERT_EQ(rollback_->previews, 1);
  {
    ScopedScheduler use(GlibScheduler::instance());
    detach(panel->rollback());
  }
  EXPECT_TRUE(panel->confirming());
  runTask(panel->check());
  EXPECT_EQ(rollback_->previews, 1) << "no check while the dialog is open";
  panel.reset();
  answer.complete(true);
  {
    ScopedScheduler use(GlibScheduler::instance());
    for (int i = 0; i < 100000 && !answered; ++i) g_main_context_iteration(nullptr, FALSE);
  }
  ASSERT_TRUE(answered);
  EXPECT_TRUE(rollback_->runs.empty()) << "the gone panel's yes starts nothing";
}

}  // namespace
}  // namespace qv::recovery_screens
