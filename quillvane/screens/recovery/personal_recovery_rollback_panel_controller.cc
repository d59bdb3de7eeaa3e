#include "quillvane/screens/recovery/personal_recovery_rollback_panel_controller.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_status.h"
#include "quillvane/synchronization/sync_update_required.h"

namespace qv::recovery_screens {

std::string currentExceptionTypeName() {
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
  std::free(demangled);
  if (const std::size_t at = name.rfind("::"); at != std::string::npos) name = name.substr(at + 2);
  return name;
}

std::string rollbackPreviewLine(const recovery::PersonalRecoveryRollbackPreview& preview) {
  if (preview.restoresSourceDirectly) {
    return preview.localOnly ? "Candidate history is unchanged and authenticated server absence is proven; the "
                               "verified source snapshot can be restored directly."
                             : "Source, candidate, and server history are unchanged; the verified source snapshot "
                               "can be restored directly.";
  }
  return preview.localOnly ? "Candidate history will be preserved through loss-safe history resolution."
                           : "Candidate and server history will be preserved through loss-safe history resolution.";
}

PersonalRecoveryRollbackPanelController::PersonalRecoveryRollbackPanelController(
    std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator, RecoveryConfirmer confirm,
    std::function<void()> onCompleted)
    : orchestrator_(std::move(orchestrator)), confirm_(std::move(confirm)), on_completed_(std::move(onCompleted)) {}

PersonalRecoveryRollbackPanelController::~PersonalRecoveryRollbackPanelController() { *alive_ = false; }

void PersonalRecoveryRollbackPanelController::changed() {
  if (on_changed_) on_changed_();
}

bool PersonalRecoveryRollbackPanelController::offersRun() const {
  return preview_ || (message_ && message_->find("resume") != std::string::npos);
}

std::optional<std::string> PersonalRecoveryRollbackPanelController::technicalDetails() const {
  if (!journal_parse_valid_) return std::nullopt;
  std::string text = "Saved rollback phase: " +
                     (saved_phase_ ? journals::rollbackPhaseName(*saved_phase_) : std::string("unavailable")) +
                     "\nJournal parse valid: " + (*journal_parse_valid_ ? "true" : "false");
  if (failure_type_) text += "\nException type: " + *failure_type_;
  return text;
}

void PersonalRecoveryRollbackPanelController::choose(const std::string& recordId,
                                                     recovery::PersonalRecoveryConflictChoice choice) {
  choices_[recordId] = choice;
  changed();
}

void PersonalRecoveryRollbackPanelController::setRestoreHttpSync(bool restore) {
  if (busy_ || restore_http_sync_ == restore) return;
  restore_http_sync_ = restore;
  changed();
}

void PersonalRecoveryRollbackPanelController::clearOutcome() {
  message_.reset();
  diagnostic_title_.reset();
  diagnostic_.reset();
  saved_phase_.reset();
  journal_parse_valid_.reset();
  failure_type_.reset();
}

Task<void> PersonalRecoveryRollbackPanelController::check() {
  if (busy_ || confirming_ || !orchestrator_) co_return;
  std::shared_ptr<bool> alive = alive_;
  busy_ = true;
  clearOutcome();
  if (preview_) {
    preview_.reset();
    ++preview_generation_;
  }
  changed();
  std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator = orchestrator_;
  std::optional<journals::PersonalRecoveryRollbackJournal> journal;
  std::optional<recovery::PersonalRecoveryRollbackPreview> preview;
  std::optional<std::string> message;
  std::optional<std::string> title;
  std::optional<recovery::PersonalCryptoDiagnostic> diagnostic;
  try {
    Task<std::optional<journals::PersonalRecoveryRollbackJournal>> reading = orchestrator->readJournal();
    journal = co_await std::move(reading);
    if (!journal) {
      Task<recovery::PersonalRecoveryRollbackPreview> previewing = orchestrator->preview();
      preview.emplace(co_await std::move(previewing));
    }
  } catch (const recovery::PersonalRecoveryRollbackException& error) {
    message = error.detail();
  } catch (const recovery::PersonalRecoveryOperationException& error) {
    message = kRollbackNotVerified;
    title = "PersonalRecoveryOperationException";
    diagnostic = error.diagnostic();
  } catch (const recovery::PersonalRecoveryInspectionException& error) {
    message = kRollbackNotVerified;
    title = "PersonalRecoveryInspectionException";
    diagnostic = error.diagnostic();
  } catch (const recovery::PersonalRecoveryHistorySnapshotException& error) {
    message = kRollbackNotVerified;
    title = "PersonalRecoveryHistorySnapshotException";
    diagnostic = error.diagnostic();
  } catch (...) {
    message = kRollbackNotVerified;
  }
  if (!*alive) co_return;
  if (journal) {
    restore_http_sync_ = journal->syncSelection == "http";
    message = kRollbackResumeReady;
    saved_phase_ = journal->phase;
    journal_parse_valid_ = true;
  }
  if (preview) {
    preview_ = std::move(preview);
    ++preview_generation_;
    choices_.clear();
  }
  message_ = std::move(message);
  diagnostic_title_ = std::move(title);
  diagnostic_ = std::move(diagnostic);
  busy_ = false;
  changed();
}

Task<void> PersonalRecoveryRollbackPanelController::rollback() {
  if (busy_ || confirming_ || !orchestrator_) co_return;
  if (preview_) {
    for (const std::string& recordId : preview_->conflictingRecordIds) {
      if (choices_.find(recordId) == choices_.end()) {
        message_ = kRollbackChooseEvery;
        changed();
        co_return;
      }
    }
  }
  std::shared_ptr<bool> alive = alive_;
  confirming_ = true;
  bool confirmed = false;
  try {
    Task<bool> asking = confirm_(RecoveryConfirmation{kRollbackConfirmTitle, kRollbackConfirmText, "Cancel",
                                                      "Roll back safely"});
    confirmed = co_await std::move(asking);
  } catch (...) {
    confirmed = false;
  }
  if (!*alive) co_return;
  confirming_ = false;
  if (!confirmed) co_return;

  busy_ = true;
  clearOutcome();
  changed();
  std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator = orchestrator_;
  recovery::PersonalRecoveryRollbackRequest request;
  request.conflictChoices = choices_;
  request.restoreHttpSync = restore_http_sync_;
  bool completed = false;
  std::optional<std::string> message;
  bool unexpected = false;
  bool updateRequired = false;
  std::string typeName;
  try {
    Task<void> running = orchestrator->runOrResume(std::move(request));
    co_await std::move(running);
    completed = true;
    message = kRollbackCompleted;
  } catch (const recovery::PersonalRecoveryRollbackException& error) {
    message = error.detail();
  } catch (const SyncUpdateRequiredException&) {
    unexpected = true;
    updateRequired = true;
    typeName = currentExceptionTypeName();
  } catch (...) {
    unexpected = true;
    typeName = currentExceptionTypeName();
  }
  std::optional<journals::PersonalRecoveryRollbackJournal> journal;
  if (unexpected) {
    try {
      Task<std::optional<journals::PersonalRecoveryRollbackJournal>> reading = orchestrator->readJournal();
      journal = co_await std::move(reading);
    } catch (...) {
      journal.reset();
    }
  }
  if (!*alive) co_return;
  if (unexpected) {
    message = updateRequired ? kRollbackPausedForUpdate : kRollbackPaused;
    if (journal) saved_phase_ = journal->phase;
    journal_parse_valid_ = journal.has_value();
    failure_type_ = typeName;
  }
  message_ = std::move(message);
  busy_ = false;
  changed();
  if (completed && on_completed_) on_completed_();
}

}  // namespace qv::recovery_screens
