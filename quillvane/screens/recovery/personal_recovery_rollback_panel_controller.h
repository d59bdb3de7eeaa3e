// The state and steps of the safe rollback panel, without a display: the
// eligibility check (the journaled rollback to resume, or a fresh preview),
// a side per conflicting record, the HTTP sync flag, and the rollback after
// "Confirm safe rollback" with its paused outcomes. One check or run at a
// time, an open confirmation included; every state change after a wait is
// dropped once the controller is gone. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/screens/recovery/recovery_confirmation.h"
#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/services/recovery/personal_recovery_rollback_orchestrator.h"

namespace qv::recovery_screens {

inline constexpr char kRollbackResumeReady[] = "Rollback has a durable checkpoint and is ready to resume.";
inline constexpr char kRollbackNotVerified[] = "Safe rollback eligibility could not be verified.";
inline constexpr char kRollbackChooseEvery[] = "Choose every conflicting record first.";
inline constexpr char kRollbackCompleted[] = "Personal recovery rollback completed.";
inline constexpr char kRollbackPaused[] = "Rollback paused safely. Reopen this screen to resume.";
inline constexpr char kRollbackPausedForUpdate[] =
    "Rollback paused safely. The sync server uses a newer version of Quillvane than this app. Update Quillvane, "
    "then reopen this screen to resume.";
inline constexpr char kRollbackConfirmTitle[] = "Confirm safe rollback";
inline constexpr char kRollbackConfirmText[] =
    "This restores the retained pre-re-key Personal authority while preserving the resolved candidate and server "
    "history. It does not change Team data. After any server mutation starts, this rollback is permanently "
    "unavailable.";

// The one line a preview shows.
std::string rollbackPreviewLine(const recovery::PersonalRecoveryRollbackPreview& preview);

// The type name of the exception being handled, without its namespaces;
// "unknown" for one that is not a class.
std::string currentExceptionTypeName();

class PersonalRecoveryRollbackPanelController {
 public:
  PersonalRecoveryRollbackPanelController(std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator,
                                          RecoveryConfirmer confirm, std::function<void()> onCompleted = {});
  ~PersonalRecoveryRollbackPanelController();

  void setOnChanged(std::function<void()> onChanged) { on_changed_ = std::move(onChanged); }

  const std::optional<recovery::PersonalRecoveryRollbackPreview>& preview() const { return preview_; }
  // Grows whenever a preview is stored or dropped.
  int previewGeneration() const { return preview_generation_; }
  const recovery::PersonalRecoveryConflictChoices& choices() const { return choices_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<std::string>& diagnosticTitle() const { return diagnostic_title_; }
  const std::optional<recovery::PersonalCryptoDiagnostic>& diagnostic() const { return diagnostic_; }
  const std::optional<journals::PersonalRecoveryRollbackPhase>& savedPhase() const { return saved_phase_; }
  const std::optional<bool>& journalParseValid() const { return journal_parse_valid_; }
  const std::optional<std::string>& failureType() const { return failure_type_; }
  bool busy() const { return busy_; }
  bool confirming() const { return confirming_; }
  bool restoreHttpSync() const { return restore_http_sync_; }

  // The run button is offered with a preview, or after a sentence that
  // speaks of resuming.
  bool offersRun() const;
  // The preview's box for restoring HTTP sync (never on the local-only road).
  bool offersRestoreHttpSync() const { return preview_ && !preview_->localOnly; }
  // "Saved rollback phase: …\nJournal parse valid: …[\nException type: …]",
  // or none while the journal was not looked at.
  std::optional<std::string> technicalDetails() const;

  void choose(const std::string& recordId, recovery::PersonalRecoveryConflictChoice choice);
  void setRestoreHttpSync(bool restore);
  Task<void> check();
  Task<void> rollback();

 private:
  void changed();
  void clearOutcome();

  std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator_;
  RecoveryConfirmer confirm_;
  std::function<void()> on_completed_;
  std::function<void()> on_changed_;
  std::optional<recovery::PersonalRecoveryRollbackPreview> preview_;
  int preview_generation_ = 0;
  recovery::PersonalRecoveryConflictChoices choices_;
  std::optional<std::string> message_;
  std::optional<std::string> diagnostic_title_;
  std::optional<recovery::PersonalCryptoDiagnostic> diagnostic_;
  std::optional<journals::PersonalRecoveryRollbackPhase> saved_phase_;
  std::optional<bool> journal_parse_valid_;
  std::optional<std::string> failure_type_;
  bool busy_ = false;
  bool confirming_ = false;
  bool restore_http_sync_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::recovery_screens
