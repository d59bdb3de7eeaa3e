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

// Built once: the status line is read on every build of the screen.
const std::optional<std::string> kNoText;
const std::optional<std::string> kCaptureOff{"Automated capture is off. Existing Epochs remain available."};
const std::optional<std::string> kAttention{
    "Capture needs permission or integration attention. Saved review data is retained."};
const std::optional<std::string> kDegraded{"Capture is degraded; suggestions may not cover the whole day."};
const std::optional<std::string> kCatchingUp{"Suggestions are catching up with recent activity."};
const std::optional<std::string> kHiddenActivity{"Some automatically hidden activity needs an adjacent work choice."};
const std::optional<std::string> kOverlaps{"Overlapping blocks need review before this day is complete."};

}  // namespace

// Kept per load and filter: a read compares the spans' revision and the
// filter it was made under. Inline with its callers, which the screen calls
// on every build.
inline const ProductionDayTimelineController::OverlapCache& ProductionDayTimelineController::overlapCache() const {
  if (overlapCache_ && overlapCache_->revision == spansRevision_ && sameWorkspaceFilter(overlapCache_->filter))
      [[likely]] {
    return *overlapCache_;
  }
  return rebuildOverlapCache();
}

// The first rule that applies; the icon skips the hidden-activity rule. Read
// on every build of the screen, so it copies no state.
inline ProductionDayTimelineController::StatusRule ProductionDayTimelineController::statusRule(bool forIcon) const {
  if (message_) return StatusRule::error;
  if (reviewPresetState_ && reviewPresetState_->value().error) return StatusRule::presetError;
  const autotracking::AutotrackingUiState* state = runtimeState_ ? runtimeState_->value().get() : nullptr;
  if (!state || !state->explicitlyEnabled) return StatusRule::captureOff;
  if (needsAttention(*state)) return StatusRule::attention;
  if (isDegraded(*state)) return StatusRule::degraded;
  if (const auto& freshness = reviewFreshness(); freshness && freshness->asOf != freshness->projectedThrough) {
    return StatusRule::catchingUp;
  }
  if (!forIcon && hiddenActivityChoiceCount() > 0) return StatusRule::hiddenActivity;
  return overlapCache().any ? StatusRule::overlaps : StatusRule::none;
}

const std::optional<std::string>& ProductionDayTimelineController::presetError() const {
  return reviewPresetState_ ? reviewPresetState_->value().error : kNoText;
}

const std::optional<std::string>& ProductionDayTimelineController::statusMessage() const {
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
  return kNoText;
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

const ProductionDayTimelineController::OverlapCache& ProductionDayTimelineController::rebuildOverlapCache() const {
  OverlapCache cache;
  cache.revision = spansRevision_;
  if (workspaceFilterBloc_) cache.filter = workspaceFilterBloc_->currentFilterValue();
  cache.visible = calculateOrderedTimelineOverlaps(loadedSpans_);
  cache.any = !cache.visible.empty();
  std::erase_if(cache.visible, [this](const ProductionTimelineOverlap& overlap) {
    return !passesWorkspaceFilter(overlap.first) && !passesWorkspaceFilter(overlap.second);
  });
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
