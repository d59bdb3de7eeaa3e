// The completion panel's steps without a display, over a scripted
// completion orchestrator: the resume state from the journal, the
// confirmation, each failure's sentence and diagnostic, and the outcome.
#include "quillvane/screens/recovery/personal_recovery_completion_panel_controller.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/async/run.h"
#include "quillvane/screens/recovery/testing/history_resolution_fixtures.h"
#include "quillvane/synchronization/sync_update_required.h"

namespace qv::recovery_screens {
namespace {

using namespace test;
using journals::PersonalRecoveryCompletionPhase;
using recovery::PersonalCryptoDiagnosticAction;
using recovery::PersonalRecoveryCompletionException;
using recovery::PersonalRecoverySyncSelection;

class CompletionPanel : public ::testing::Test {
 protected:
  PersonalRecoveryCompletionPanelController& panel() {
    if (!panel_) {
      panel_ = std::make_unique<PersonalRecoveryCompletionPanelController>(
          [this] { return registered_ ? orchestrator_ : nullptr; }, confirmation_.confirmer());
    }
    return *panel_;
  }
  void load() { runTask(panel().loadResumeState()); }
  void complete() { runTask(panel().complete()); }

  std::shared_ptr<ScriptedCompletion> orchestrator_ = std::make_shared<ScriptedCompletion>();
  bool registered_ = true;
  ScriptedConfirmation confirmation_;
  std::unique_ptr<PersonalRecoveryCompletionPanelController> panel_;
};

TEST_F(CompletionPanel, AJournalPreselectsItsSyncAndShowsItsDurablePhase) {
  orchestrator_->journal = completionJournal(PersonalRecoveryCompletionPhase::localAdopted,
                                             PersonalRecoverySyncSelection::http);
  load();
  EXPECT_EQ(panel().selection(), PersonalRecoverySyncSelection::http);
  EXPECT_EQ(panel().resumeStatusLine(), "Durable resume status: localAdopted");
  EXPECT_TRUE(panel().completeEnabled());
  EXPECT_FALSE(panel().message());
}

TEST_F(CompletionPanel, WithoutAJournalOrAnOrchestratorNothingIsChosen) {
  load();
  EXPECT_FALSE(panel().selection());
  EXPECT_FALSE(panel().resumeStatusLine());
  EXPECT_FALSE(panel().completeEnabled()) << "no selection yet";
  panel().select(PersonalRecoverySyncSelection::disabled);
  EXPECT_TRUE(panel().completeEnabled());

  panel_.reset();
  registered_ = false;
  const int reads = orchestrator_->journalReads;
  load();
  EXPECT_EQ(orchestrator_->journalReads, reads);
  EXPECT_FALSE(panel().message());
}

TEST_F(CompletionPanel, AnUnreadableJournalClearsTheChoiceAndDisablesTheButton) {
  load();
  panel().select(PersonalRecoverySyncSelection::http);
  orchestrator_->journalFailure = [] { throw std::runtime_error("keyring locked"); };
  load();
  EXPECT_EQ(panel().message(), "Recovery completion state could not be verified.");
  ASSERT_TRUE(panel().diagnostic());
  EXPECT_EQ(panel().diagnostic()->origin(), "desktop.personal_recovery.completion.journal_unavailable");
  EXPECT_EQ(panel().diagnostic()->nextAction(), PersonalCryptoDiagnosticAction::seekOperatorHelp);
  EXPECT_FALSE(panel().selection());
  EXPECT_FALSE(panel().completeEnabled());
}

TEST_F(CompletionPanel, CancelChangesNothingAndContinueRunsWithTheChosenSync) {
  load();
  panel().select(PersonalRecoverySyncSelection::http);
  confirmation_.answer = false;
  complete();
  ASSERT_EQ(confirmation_.asked.size(), 1u);
  EXPECT_EQ(confirmation_.asked[0].title, "Complete Personal recovery?");
  EXPECT_EQ(confirmation_.asked[0].text, kCompletionConfirmText);
  EXPECT_EQ(confirmation_.asked[0].confirmLabel, "Continue forward");
  EXPECT_TRUE(orchestrator_->runs.empty());
  EXPECT_EQ(panel().selection(), PersonalRecoverySyncSelection::http);
  EXPECT_FALSE(panel().busy());

  confirmation_.answer = true;
  orchestrator_->result.syncSelection = PersonalRecoverySyncSelection::http;
  orchestrator_->result.teamGrantOutcomes = {{"ws-1", "verified"}, {"ws-2", "requires_admin"}};
  complete();
  ASSERT_EQ(orchestrator_->runs.size(), 1u);
  EXPECT_EQ(orchestrator_->runs[0].syncSelection, PersonalRecoverySyncSelection::http);
  EXPECT_FALSE(orchestrator_->runs[0].filesystemPath);
  EXPECT_FALSE(orchestrator_->runs[0].filesystemTargetProvenEmptyOrEquivalent);
  EXPECT_EQ(panel().resultLines(),
            (std::vector<std::string>{"Personal recovery is complete.", "Sync choice: http",
                                      "Team workspace ws-1: verified", "Team workspace ws-2: requires_admin"}));
  EXPECT_FALSE(panel().busy());
}

TEST_F(CompletionPanel, AResultWithoutGrantsHasTwoLines) {
  load();
  panel().select(PersonalRecoverySyncSelection::disabled);
  complete();
  EXPECT_EQ(panel().resultLines(),
            (std::vector<std::string>{"Personal recovery is complete.", "Sync choice: disabled"}));
}

TEST_F(CompletionPanel, EachFailureShowsItsSentenceAndTheJournalIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    std::string message;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"completion",
       [] { throw PersonalRecoveryCompletionException("sync_restore_incomplete", "Sync restore failed (503). Recovery will resume safely."); },
       "Sync restore failed (503). Recovery will resume safely.",
       "desktop.personal_recovery.completion.sync_restore_incomplete"},
      {"update", [] { throw SyncUpdateRequiredException(SyncEventSource::network, 99); }, kCompletionPausedForUpdate,
       std::nullopt},
      {"other", [] { throw std::runtime_error("socket closed"); }, kCompletionPaused, kCompletionUnknownOrigin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel_.reset();
    orchestrator_->journal.reset();
    orchestrator_->runFailure = c.failure;
    orchestrator_->journalAfterRun = completionJournal(PersonalRecoveryCompletionPhase::serverCompleted,
                                                       PersonalRecoverySyncSelection::http);
    load();
    panel().select(PersonalRecoverySyncSelection::http);
    complete();
    EXPECT_EQ(panel().message(), c.message);
    EXPECT_EQ(panel().diagnostic().has_value(), c.origin.has_value());
    if (c.origin) {
      EXPECT_EQ(panel().diagnostic()->origin(), *c.origin);
    }
    EXPECT_EQ(panel().resumeStatusLine(), "Durable resume status: serverCompleted") << "the phase reached";
    EXPECT_TRUE(panel().resultLines().empty());
    EXPECT_FALSE(panel().busy());
    EXPECT_TRUE(panel().completeEnabled()) << "pressing again resumes";
  }
}

}  // namespace
}  // namespace qv::recovery_screens
