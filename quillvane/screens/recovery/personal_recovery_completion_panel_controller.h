// The state and steps of the completion panel, without a display: the
// resume state read from the completion journal, the post-recovery sync
// choice (HTTP or none), the forward-only completion after its
// confirmation, and the outcome lines. Every state change after a wait is
// dropped once the controller is gone; one completion at a time. Loop
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/screens/recovery/recovery_confirmation.h"
#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/services/recovery/personal_recovery_completion_orchestrator.h"

namespace qv::recovery_screens {

inline constexpr char kCompletionForwardOnly[] =
    "Completion is forward-only. If the app closes, cleanup resumes from its durable journal.";
inline constexpr char kCompletionChooseSync[] = "Choose the sync state to use after completion:";
inline constexpr char kCompletionFilesystemNote[] =
    "Filesystem sync is not offered here until its target is proven empty, equivalent, or separately reconciled.";
inline constexpr char kCompletionJournalUnverified[] = "Recovery completion state could not be verified.";
inline constexpr char kCompletionPausedForUpdate[] =
    "Recovery completion paused safely. The sync server uses a newer version of Quillvane than this app. Update "
    "Quillvane, then resume recovery.";
inline constexpr char kCompletionPaused[] = "Recovery completion paused safely and can be resumed.";
inline constexpr char kCompletionDone[] = "Personal recovery is complete.";
inline constexpr char kCompletionConfirmTitle[] = "Complete Personal recovery?";
inline constexpr char kCompletionConfirmText[] =
    "This continues the verified recovery forward. Quillvane will adopt the server-verified history locally, "
    "release the account hold, and remove recovery-only material. It cannot return to the old key authority.";
inline constexpr char kCompletionJournalOrigin[] = "desktop.personal_recovery.completion.journal_unavailable";
inline constexpr char kCompletionUnknownOrigin[] = "desktop.personal_recovery.completion.unknown";

class PersonalRecoveryCompletionPanelController {
 public:
  // Gives the session's orchestrator each time it is called; null when none.
  using OrchestratorSource = std::function<std::shared_ptr<recovery::PersonalRecoveryCompletionOrchestrator>()>;

  PersonalRecoveryCompletionPanelController(OrchestratorSource source, RecoveryConfirmer confirm);
  ~PersonalRecoveryCompletionPanelController();

  void setOnChanged(std::function<void()> onChanged) { on_changed_ = std::move(onChanged); }

  std::optional<recovery::PersonalRecoverySyncSelection> selection() const { return selection_; }
  const std::optional<recovery::PersonalRecoveryCompletionResult>& result() const { return result_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<recovery::PersonalCryptoDiagnostic>& diagnostic() const { return diagnostic_; }
  bool busy() const { return busy_; }
  std::optional<journals::PersonalRecoveryCompletionPhase> resumePhase() const { return resume_phase_; }

  // "Durable resume status: localAdopted", or none without a journal.
  std::optional<std::string> resumeStatusLine() const;
  // The outcome, one line each; empty without a result.
  std::vector<std::string> resultLines() const;
  bool choiceEnabled() const { return !busy_; }
  bool completeEnabled() const { return !busy_ && selection_.has_value(); }

  void select(recovery::PersonalRecoverySyncSelection selection);
  Task<void> loadResumeState();
  Task<void> complete();

 private:
  void changed();

  OrchestratorSource source_;
  RecoveryConfirmer confirm_;
  std::function<void()> on_changed_;
  std::optional<recovery::PersonalRecoverySyncSelection> selection_;
  std::optional<recovery::PersonalRecoveryCompletionResult> result_;
  std::optional<std::string> message_;
  std::optional<recovery::PersonalCryptoDiagnostic> diagnostic_;
  bool busy_ = false;
  bool confirming_ = false;
  std::optional<journals::PersonalRecoveryCompletionPhase> resume_phase_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::recovery_screens
