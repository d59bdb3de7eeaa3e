// The status line and icon of the tracker screen, the overlap list the
// status and the strip's badges read, and whether a conflict's source lives on.
#include <algorithm>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

using autotracking::AutotrackingIntegrationState;
using autotracking::AutotrackingLifecycleState;
using autotracking::AutotrackingPermissionState;

namespace {

bool needsAttention(const autotracking::AutotrackingUiState& state) {
  return state.lifecycle == AutotrackingLifecycleState::blocked ||
         state.lifecycle == AutotrackingLifecycleState::unavailable ||
         state.permission == AutotrackingPermissionState::denied ||
         state.permission == AutotrackingPermissionState::required ||
         state.integration == AutotrackingIntegrationState::activationFailed ||
         state.integration == AutotrackingIntegrationState::incompatible ||
         state.integration == AutotrackingIntegrationState::unsupported;
}

bool isDegraded(const autotracking::AutotrackingUiState& state) {
  return state.lifecycle == AutotrackingLifecycleState::degraded ||
         state.integration == AutotrackingIntegrationState::degraded ||
         state.integration == AutotrackingIntegrationState::missing;
}

}  // namespace

// The first rule that applies; the icon skips the hidden-activity rule. Read
// on every build of the screen, so it copies no state.
ProductionDayTimelineController::StatusRule ProductionDayTimelineController::statusRule(bool forIcon) const {
  if (message_) return StatusRule::error;
  if (presetError()) return StatusRule::presetError;
  const autotracking::AutotrackingUiState* state = runtimeState_ ? runtimeState_->value().get() : nullptr;
  if (!state || !state->explicitlyEnabled) return StatusRule::captureOff;
  if (needsAttention(*state)) return StatusRule::attention;
  if (isDegraded(*state)) return StatusRule::degraded;
  if (const auto& freshness = reviewFreshness(); freshness && freshness->asOf != freshness->projectedThrough) {
    return StatusRule::catchingUp;
  }
  if (!forIcon && hiddenActivityChoiceCount() > 0) return StatusRule::hiddenActivity;
  if (hasOverlaps()) return StatusRule::overlaps;
  return StatusRule::none;
}

const std::optional<std::string>& ProductionDayTimelineController::presetError() const {
  static const std::optional<std::string> kNone;
  return reviewPresetState_ ? reviewPresetState_->value().error : kNone;
}

const std::optional<std::string>& ProductionDayTimelineController::statusMessage() const {
  static const std::optional<std::string> kNone;
  static const std::optional<std::string> kCaptureOff{"Automated capture is off. Existing Epochs remain available."};
  static const std::optional<std::string> kAttention{
      "Capture needs permission or integration attention. Saved review data is retained."};
  static const std::optional<std::string> kDegraded{"Capture is degraded; suggestions may not cover the whole day."};
  static const std::optional<std::string> kCatchingUp{"Suggestions are catching up with recent activity."};
  static const std::optional<std::string> kHiddenActivity{
      "Some automatically hidden activity needs an adjacent work choice."};
  static const std::optional<std::string> kOverlaps{"Overlapping blocks need review before this day is complete."};
  switch (statusRule(false)) {
    case StatusRule::error:
      return message_;
    case StatusRule::presetError:
      return presetError();
    case StatusRule::captureOff:
      return kCaptureOff;
    case StatusRule::attention:
      return kAttention;
    case StatusRule::degraded:
      return kDegraded;
    case StatusRule::catchingUp:
      return kCatchingUp;
    case StatusRule::hiddenActivity:
      return kHiddenActivity;
    case StatusRule::overlaps:
      return kOverlaps;
    case StatusRule::none:
      break;
  }
  return kNone;
}

ProductionTimelineStatusIcon ProductionDayTimelineController::statusIcon() const {
  switch (statusRule(true)) {
    case StatusRule::error:
    case StatusRule::presetError:
      return ProductionTimelineStatusIcon::errorOutlined;
    case StatusRule::attention:
      return ProductionTimelineStatusIcon::lockOutlined;
    case StatusRule::degraded:
    case StatusRule::catchingUp:
    case StatusRule::overlaps:
      return ProductionTimelineStatusIcon::warning;
    case StatusRule::captureOff:
    case StatusRule::hiddenActivity:
    case StatusRule::none:
      break;
  }
  return ProductionTimelineStatusIcon::informationOutlined;
}

bool ProductionDayTimelineController::inspectorSourceStillExists() const {
  return inspectorConflict_ && !inspectorConflict_->refreshedIds.empty();
}

void ProductionDayTimelineController::clearMutationError() {
  message_.reset();
  notifyUnlessDisposed();
}

void ProductionDayTimelineController::clearSelectionNotice() {
  selectionNotice_.reset();
  notifyUnlessDisposed();
}

// --- Overlaps

const ProductionDayTimelineController::OverlapCache& ProductionDayTimelineController::overlapCache() const {
  if (overlapCache_ && overlapCache_->revision == spansRevision_ && sameWorkspaceFilter(overlapCache_->filter)) {
    return *overlapCache_;
  }
  OverlapCache cache;
  cache.revision = spansRevision_;
  if (workspaceFilterBloc_) cache.filter = workspaceFilterBloc_->currentFilterValue();
  std::vector<ProductionTimelineOverlap> all = calculateTimelineOverlaps(loadedSpans_);
  cache.any = !all.empty();
  if (cache.any) {
    for (auto& overlap : all) {
      if (passesWorkspaceFilter(overlap.first) || passesWorkspaceFilter(overlap.second)) {
        cache.visible.push_back(std::move(overlap));
      }
    }
  }
  overlapCache_ = std::move(cache);
  return *overlapCache_;
}

bool ProductionDayTimelineController::hasOverlaps() const { return overlapCache().any; }

const std::vector<ProductionTimelineOverlap>& ProductionDayTimelineController::overlaps() const {
  return overlapCache().visible;
}

void ProductionDayTimelineController::resolveOverlap(const ProductionTimelineOverlap& overlap) {
  std::vector<ProductionTimelineSpan> shown;
  for (const auto* span : {&overlap.first, &overlap.second}) {
    if (visibleSpan(span->id)) shown.push_back(*span);
  }
  if (shown.empty()) return;
  const auto suggestion = std::find_if(shown.begin(), shown.end(), [](const auto& span) { return span.isSuggestion(); });
  const ProductionTimelineSpan picked = suggestion != shown.end() ? *suggestion : shown.back();
  selectSingle(picked.id, false);
  if (overlap.first.kind == overlap.second.kind) {
    selectionNotice_ = picked.isSuggestion()
                           ? "Overlapping suggestions cannot be merged. Adjust or hide one suggestion before accepting it."
                           : "Authoritative Epochs are never auto-merged. Adjust this boundary or delete an Epoch "
                             "through the validated Epoch path.";
  } else {
    selectionNotice_ =
        "The Epoch is authoritative. Adjust or hide the overlapping suggestion; the Epoch will not be rewritten by an "
        "autotracker correction.";
  }
  notifyUnlessDisposed();
}

}  // namespace qv
