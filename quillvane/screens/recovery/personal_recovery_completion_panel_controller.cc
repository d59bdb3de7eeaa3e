#include "quillvane/screens/recovery/personal_recovery_completion_panel_controller.h"

#include <utility>

#include "quillvane/services/recovery/personal_recovery_labels.h"
#include "quillvane/synchronization/sync_update_required.h"

namespace qv::recovery_screens {

using recovery::PersonalCryptoDiagnostic;
using recovery::PersonalCryptoDiagnosticAction;

PersonalRecoveryCompletionPanelController::PersonalRecoveryCompletionPanelController(OrchestratorSource source,
                                                                                     RecoveryConfirmer confirm)
    : source_(std::move(source)), confirm_(std::move(confirm)) {}

PersonalRecoveryCompletionPanelController::~PersonalRecoveryCompletionPanelController() { *alive_ = false; }

void PersonalRecoveryCompletionPanelController::changed() {
  if (on_changed_) on_changed_();
}

std::optional<std::string> PersonalRecoveryCompletionPanelController::resumeStatusLine() const {
  if (!resume_phase_) return std::nullopt;
  return "Durable resume status: " + journals::completionPhaseName(*resume_phase_);
}

std::vector<std::string> PersonalRecoveryCompletionPanelController::resultLines() const {
  std::vector<std::string> lines;
  if (!result_) return lines;
  lines.push_back(kCompletionDone);
  lines.push_back("Sync choice: " + journals::syncSelectionName(result_->syncSelection));
  for (const auto& outcome : result_->teamGrantOutcomes) {
    lines.push_back("Team workspace " + outcome.workspaceId + ": " + outcome.status);
  }
  return lines;
}

void PersonalRecoveryCompletionPanelController::select(recovery::PersonalRecoverySyncSelection selection) {
  if (!choiceEnabled() || selection_ == selection) return;
  selection_ = selection;
  changed();
}

Task<void> PersonalRecoveryCompletionPanelController::loadResumeState() {
  std::shared_ptr<bool> alive = alive_;
  auto orchestrator = source_ ? source_() : nullptr;
  if (!orchestrator) co_return;
  std::optional<journals::PersonalRecoveryCompletionJournal> journal;
  bool failed = false;
  try {
    Task<std::optional<journals::PersonalRecoveryCompletionJournal>> reading = orchestrator->readCompletionJournal();
    journal = co_await std::move(reading);
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) {
    message_ = kCompletionJournalUnverified;
    diagnostic_ = PersonalCryptoDiagnostic::unknown(PersonalCryptoDiagnosticAction::seekOperatorHelp,
                                                    kCompletionJournalOrigin);
    selection_.reset();
    changed();
    co_return;
  }
  if (!journal) co_return;
  selection_ = journal->syncSelection;
  resume_phase_ = journal->phase;
  changed();
}

Task<void> PersonalRecoveryCompletionPanelController::complete() {
  if (!completeEnabled() || confirming_) co_return;
  std::shared_ptr<bool> alive = alive_;
  confirming_ = true;
  bool confirmed = false;
  try {
    Task<bool> asking = confirm_(
        RecoveryConfirmation{kCompletionConfirmTitle, kCompletionConfirmText, "Cancel", "Continue forward"});
    confirmed = co_await std::move(asking);
  } catch (...) {
    confirmed = false;
  }
  if (!*alive) co_return;
  confirming_ = false;
  if (!confirmed || !completeEnabled()) co_return;

  busy_ = true;
  message_.reset();
  diagnostic_.reset();
  changed();
  recovery::PersonalRecoveryCompletionRequest request;
  request.syncSelection = *selection_;
  std::optional<recovery::PersonalRecoveryCompletionResult> result;
  std::optional<std::string> message;
  std::optional<PersonalCryptoDiagnostic> diagnostic;
  try {
    auto orchestrator = source_ ? source_() : nullptr;
    if (!orchestrator) throw std::runtime_error("Recovery completion is not available in this session.");
    Task<recovery::PersonalRecoveryCompletionResult> running = orchestrator->runOrResume(std::move(request));
    result.emplace(co_await std::move(running));
  } catch (const recovery::PersonalRecoveryCompletionException& failure) {
    message = failure.what();
    diagnostic = recovery::diagnosticOf(failure);
  } catch (const SyncUpdateRequiredException&) {
    message = kCompletionPausedForUpdate;
  } catch (...) {
    message = kCompletionPaused;
    diagnostic = PersonalCryptoDiagnostic::unknown(PersonalCryptoDiagnosticAction::seekOperatorHelp,
                                                   kCompletionUnknownOrigin);
  }
  if (!*alive) co_return;
  if (result) result_ = std::move(result);
  message_ = std::move(message);
  diagnostic_ = std::move(diagnostic);
  changed();
  Task<void> reloading = loadResumeState();
  co_await std::move(reloading);
  if (!*alive) co_return;
  busy_ = false;
  changed();
}

}  // namespace qv::recovery_screens
