// The state and steps of the history resolution panel, without a display:
// inspect (reopening an already protected result first), preselect a mode,
// take a side for each conflicting record in merge mode, finalize after the
// confirmation into the protected resolved history, or abort the draft.
// Every state change after a wait is dropped once the controller is gone.
// One inspection or finalization at a time. Loop thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/screens/recovery/recovery_confirmation.h"
#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"

namespace qv::recovery_screens {

inline constexpr char kHistoryInspectFailed[] = "Personal recovery history resolution could not be inspected.";
inline constexpr char kHistoryFinalizeFailed[] = "Personal recovery history could not be finalized safely.";
inline constexpr char kHistoryOnlyAbort[] =
    "At least one retained history value cannot be decrypted. Finalization is blocked; only abort is safe.";
inline constexpr char kHistoryAborted[] = "Resolution was aborted. Recovery remains pending and sync stays off.";
inline constexpr char kHistoryResolvedHeading[] = "Personal history is resolved and protected for the next step.";
inline constexpr char kHistoryFinalizeTitle[] = "Finalize resolved history?";
inline constexpr char kHistoryFinalizeText[] =
    "Quillvane will protect one exact resolved Personal history for the next recovery step. Server reconnection "
    "will remain pending.";
inline constexpr char kHistoryUnknownOrigin[] = "desktop.personal_recovery.history_resolution.unknown";

// The radio label of a mode.
const char* resolutionModeLabel(recovery::PersonalRecoveryResolutionMode mode);
// Stored classification name -> count, every classification in value order.
std::vector<std::pair<std::string, int>> classificationCounts(const recovery::PersonalRecoveryHistoryComparison& comparison);
// "Local-only: 2 · Server-only: 0\nOne-sided changes: 2 · Conflicts: 2".
std::string resolutionCountsText(const recovery::PersonalRecoveryHistoryComparison& comparison);
// "<records> records (<tombstones> tombstones). Server reconnection is not yet complete. Sync remains blocked."
std::string resolvedCountsText(const recovery::PersonalResolvedHistoryReference& receipt);

class PersonalRecoveryHistoryResolutionPanelController {
 public:
  // Gives the session's controller each time it is called; null when none.
  using ControllerSource = std::function<std::shared_ptr<recovery::PersonalRecoveryHistoryResolutionController>()>;

  PersonalRecoveryHistoryResolutionPanelController(ControllerSource source, RecoveryConfirmer confirm);
  ~PersonalRecoveryHistoryResolutionPanelController();

  // Called after every change of state.
  void setOnChanged(std::function<void()> onChanged) { on_changed_ = std::move(onChanged); }

  const std::optional<recovery::PersonalRecoveryResolutionDraft>& draft() const { return draft_; }
  // Grows whenever a draft is stored or dropped.
  int draftGeneration() const { return draft_generation_; }
  std::optional<recovery::PersonalRecoveryResolutionMode> mode() const { return mode_; }
  const recovery::PersonalRecoveryConflictChoices& choices() const { return choices_; }
  const std::optional<recovery::PersonalResolvedHistoryStoredArtifact>& storedArtifact() const { return stored_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<recovery::PersonalCryptoDiagnostic>& diagnostic() const { return diagnostic_; }
  const std::optional<std::string>& notice() const { return notice_; }
  bool inspecting() const { return inspecting_; }
  bool finalizing() const { return finalizing_; }

  // The draft's offered modes in the fixed value order.
  std::vector<recovery::PersonalRecoveryResolutionMode> orderedModes() const;
  bool choicesComplete() const;
  bool inspectEnabled() const { return !inspecting_ && !finalizing_; }
  bool modeChoiceEnabled() const { return !finalizing_; }
  bool finalizeEnabled() const;

  Task<void> inspect();
  Task<void> finalize();
  void abort();
  void chooseMode(recovery::PersonalRecoveryResolutionMode mode);
  void chooseSide(const std::string& recordId, recovery::PersonalRecoveryConflictChoice choice);

 private:
  void changed();
  void dropDraft();
  void storeDraft(recovery::PersonalRecoveryResolutionDraft draft);
  std::shared_ptr<recovery::PersonalRecoveryHistoryResolutionController> resolved() const;

  ControllerSource source_;
  RecoveryConfirmer confirm_;
  std::function<void()> on_changed_;
  std::optional<recovery::PersonalRecoveryResolutionDraft> draft_;
  int draft_generation_ = 0;
  std::optional<recovery::PersonalRecoveryResolutionMode> mode_;
  recovery::PersonalRecoveryConflictChoices choices_;
  std::optional<recovery::PersonalResolvedHistoryStoredArtifact> stored_;
  std::optional<std::string> error_;
  std::optional<recovery::PersonalCryptoDiagnostic> diagnostic_;
  std::optional<std::string> notice_;
  bool inspecting_ = false;
  bool finalizing_ = false;
  bool confirming_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::recovery_screens
