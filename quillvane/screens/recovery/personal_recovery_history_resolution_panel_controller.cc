#include "quillvane/screens/recovery/personal_recovery_history_resolution_panel_controller.h"

#include <stdexcept>
#include <utility>

#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"
#include "quillvane/services/recovery/personal_recovery_labels.h"

namespace qv::recovery_screens {

using recovery::PersonalCryptoDiagnostic;
using recovery::PersonalCryptoDiagnosticAction;
using recovery::PersonalHistoryRecordClassification;
using recovery::PersonalRecoveryHistorySnapshotException;
using recovery::PersonalRecoveryResolutionDraft;
using recovery::PersonalRecoveryResolutionException;
using recovery::PersonalRecoveryResolutionMode;
using recovery::PersonalResolvedHistoryStoredArtifact;

const char* resolutionModeLabel(PersonalRecoveryResolutionMode mode) {
  switch (mode) {
    case PersonalRecoveryResolutionMode::automaticEqual: return "Use the equal history automatically";
    case PersonalRecoveryResolutionMode::merge: return "Merge all non-conflicting changes";
    case PersonalRecoveryResolutionMode::adoptServer: return "Adopt server history (no unique local changes)";
    case PersonalRecoveryResolutionMode::adoptLocal: return "Adopt local history (no unique server changes)";
  }
  return "";
}

std::vector<std::pair<std::string, int>> classificationCounts(
    const recovery::PersonalRecoveryHistoryComparison& comparison) {
  std::vector<std::pair<std::string, int>> counts;
  for (PersonalHistoryRecordClassification value : recovery::kPersonalHistoryRecordClassifications) {
    int count = 0;
    for (const auto& evidence : comparison.evidence) {
      if (evidence.classification == value) ++count;
    }
    counts.emplace_back(recovery::storedNameOf(value), count);
  }
  return counts;
}

std::string resolutionCountsText(const recovery::PersonalRecoveryHistoryComparison& comparison) {
  const auto counts = classificationCounts(comparison);
  const auto count = [&](const char* name) {
    for (const auto& [key, value] : counts) {
      if (key == name) return value;
    }
    return 0;
  };
  return "Local-only: " + std::to_string(count("local_only")) + " \u00b7 Server-only: " +
         std::to_string(count("server_only")) + "\nOne-sided changes: " +
         std::to_string(count("server_changed") + count("local_changed")) +
         " \u00b7 Conflicts: " + std::to_string(count("changed_on_both") + count("tombstone_conflict"));
}

std::string resolvedCountsText(const recovery::PersonalResolvedHistoryReference& receipt) {
  return std::to_string(receipt.recordCount) + " records (" + std::to_string(receipt.tombstoneCount) +
         " tombstones). Server reconnection is not yet complete. Sync remains blocked.";
}

PersonalRecoveryHistoryResolutionPanelController::PersonalRecoveryHistoryResolutionPanelController(
    ControllerSource source, RecoveryConfirmer confirm)
    : source_(std::move(source)), confirm_(std::move(confirm)) {}

PersonalRecoveryHistoryResolutionPanelController::~PersonalRecoveryHistoryResolutionPanelController() {
  *alive_ = false;
}

void PersonalRecoveryHistoryResolutionPanelController::changed() {
  if (on_changed_) on_changed_();
}

std::shared_ptr<recovery::PersonalRecoveryHistoryResolutionController>
PersonalRecoveryHistoryResolutionPanelController::resolved() const {
  auto controller = source_ ? source_() : nullptr;
  if (!controller) throw std::runtime_error("History resolution is not available in this session.");
  return controller;
}

std::vector<PersonalRecoveryResolutionMode> PersonalRecoveryHistoryResolutionPanelController::orderedModes() const {
  std::vector<PersonalRecoveryResolutionMode> modes;
  if (!draft_) return modes;
  for (PersonalRecoveryResolutionMode mode : recovery::kPersonalRecoveryResolutionModes) {
    if (draft_->offers(mode)) modes.push_back(mode);
  }
  return modes;
}

bool PersonalRecoveryHistoryResolutionPanelController::choicesComplete() const {
  if (!draft_ || mode_ != PersonalRecoveryResolutionMode::merge) return true;
  for (const auto& conflict : draft_->conflicts()) {
    if (choices_.find(conflict.recordId) == choices_.end()) return false;
  }
  return true;
}

bool PersonalRecoveryHistoryResolutionPanelController::finalizeEnabled() const {
  return draft_ && !finalizing_ && mode_ && choicesComplete();
}

void PersonalRecoveryHistoryResolutionPanelController::dropDraft() {
  draft_.reset();
  mode_.reset();
  choices_.clear();
  ++draft_generation_;
}

void PersonalRecoveryHistoryResolutionPanelController::storeDraft(PersonalRecoveryResolutionDraft draft) {
  draft_.emplace(std::move(draft));
  stored_.reset();
  choices_.clear();
  mode_.reset();
  if (draft_->automatic()) {
    mode_ = PersonalRecoveryResolutionMode::automaticEqual;
  } else if (draft_->offers(PersonalRecoveryResolutionMode::merge)) {
    mode_ = PersonalRecoveryResolutionMode::merge;
  }
  ++draft_generation_;
}

Task<void> PersonalRecoveryHistoryResolutionPanelController::inspect() {
  if (!inspectEnabled()) co_return;
  std::shared_ptr<bool> alive = alive_;
  inspecting_ = true;
  error_.reset();
  diagnostic_.reset();
  notice_.reset();
  changed();
  std::optional<std::string> error;
  std::optional<PersonalCryptoDiagnostic> diagnostic;
  try {
    auto controller = resolved();
    Task<std::optional<PersonalResolvedHistoryStoredArtifact>> reopening = controller->reopenAfterRestart();
    std::optional<PersonalResolvedHistoryStoredArtifact> reopened = co_await std::move(reopening);
    if (!*alive) co_return;
    if (reopened) {
      stored_.emplace(std::move(*reopened));
      if (draft_) dropDraft();
    } else {
      Task<PersonalRecoveryResolutionDraft> inspecting = controller->inspectForResolution();
      PersonalRecoveryResolutionDraft draft = co_await std::move(inspecting);
      if (!*alive) co_return;
      storeDraft(std::move(draft));
    }
  } catch (const PersonalRecoveryResolutionException& failure) {
    error = failure.what();
    diagnostic = recovery::diagnosticOf(failure);
  } catch (const PersonalRecoveryHistorySnapshotException& failure) {
    error = failure.message();
    diagnostic = recovery::diagnosticOf(failure);
  } catch (...) {
    error = kHistoryInspectFailed;
    diagnostic = PersonalCryptoDiagnostic::unknown(PersonalCryptoDiagnosticAction::retryInspection, kHistoryUnknownOrigin);
  }
  if (!*alive) co_return;
  error_ = std::move(error);
  diagnostic_ = std::move(diagnostic);
  inspecting_ = false;
  changed();
}

Task<void> PersonalRecoveryHistoryResolutionPanelController::finalize() {
  if (!finalizeEnabled() || confirming_ || inspecting_) co_return;
  std::shared_ptr<bool> alive = alive_;
  confirming_ = true;
  bool confirmed = false;
  try {
    Task<bool> asking = confirm_(
        RecoveryConfirmation{kHistoryFinalizeTitle, kHistoryFinalizeText, "Cancel", "Finalize history"});
    confirmed = co_await std::move(asking);
  } catch (...) {
    confirmed = false;
  }
  if (!*alive) co_return;
  confirming_ = false;
  // The draft may have gone while the dialog was open.
  if (!confirmed || !finalizeEnabled()) co_return;

  finalizing_ = true;
  error_.reset();
  diagnostic_.reset();
  notice_.reset();
  changed();
  recovery::PersonalRecoveryResolutionRequest request;
  request.mode = *mode_;
  request.conflictChoices = choices_;
  PersonalRecoveryResolutionDraft draft = *draft_;
  std::optional<std::string> error;
  std::optional<PersonalCryptoDiagnostic> diagnostic;
  bool drop = false;
  try {
    auto controller = resolved();
    Task<PersonalResolvedHistoryStoredArtifact> finalizing = controller->finalize(std::move(draft), std::move(request));
    PersonalResolvedHistoryStoredArtifact stored = co_await std::move(finalizing);
    if (!*alive) co_return;
    stored_.emplace(std::move(stored));
    draft_.reset();
    ++draft_generation_;
  } catch (const PersonalRecoveryResolutionException& failure) {
    error = failure.what();
    diagnostic = recovery::diagnosticOf(failure);
    drop = failure.returnToInspection();
  } catch (const PersonalRecoveryHistorySnapshotException& failure) {
    error = failure.message();
    diagnostic = recovery::diagnosticOf(failure);
    drop = true;
  } catch (...) {
    error = kHistoryFinalizeFailed;
    diagnostic = PersonalCryptoDiagnostic::unknown(PersonalCryptoDiagnosticAction::seekOperatorHelp, kHistoryUnknownOrigin);
  }
  if (!*alive) co_return;
  if (drop && draft_) dropDraft();
  error_ = std::move(error);
  diagnostic_ = std::move(diagnostic);
  finalizing_ = false;
  changed();
}

void PersonalRecoveryHistoryResolutionPanelController::abort() {
  if (!draft_ || finalizing_) return;
  dropDraft();
  notice_ = kHistoryAborted;
  changed();
}

void PersonalRecoveryHistoryResolutionPanelController::chooseMode(PersonalRecoveryResolutionMode mode) {
  if (!draft_ || !modeChoiceEnabled() || !draft_->offers(mode)) return;
  if (mode_ == mode) return;
  mode_ = mode;
  if (mode != PersonalRecoveryResolutionMode::merge) choices_.clear();
  changed();
}

void PersonalRecoveryHistoryResolutionPanelController::chooseSide(const std::string& recordId,
                                                                  recovery::PersonalRecoveryConflictChoice choice) {
  if (!draft_ || finalizing_ || mode_ != PersonalRecoveryResolutionMode::merge) return;
  choices_[recordId] = choice;
  changed();
}

}  // namespace qv::recovery_screens
