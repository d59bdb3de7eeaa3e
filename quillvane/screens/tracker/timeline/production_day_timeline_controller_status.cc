// The status line and icon of the tracker screen, the overlap list the
// status and the strip's badges read, and whether a conflict's source lives on.
#include <algorithm>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

using autotracking::AutotrackingIntegrationState;
using autotracking::AutotrackingLifecycleState;
using autotracking::AutotrackingPermissionState;

namespace {

enum class StatusRule { error, presetError, captureOff, attention, degraded, catchingUp, hiddenActivity, overlaps, none };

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

// The first rule that applies; the icon skips the hidden-activity rule.
StatusRule statusRule(const ProductionDayTimelineController& c, bool forIcon) {
  if (c.mutationError()) return StatusRule::error;
  if (c.presetState().error) return StatusRule::presetError;
  if (!c.captureEnabled()) return StatusRule::captureOff;
  const auto state = c.captureState();
  if (needsAttention(*state)) return StatusRule::attention;
  if (isDegraded(*state)) return StatusRule::degraded;
  if (const auto& freshness = c.reviewFreshness(); freshness && freshness->asOf != freshness->projectedThrough) {
    return StatusRule::catchingUp;
  }
  if (!forIcon && c.hiddenActivityChoiceCount() > 0) return StatusRule::hiddenActivity;
  if (c.hasOverlaps()) return StatusRule::overlaps;
  return StatusRule::none;
}

}  // namespace

std::optional<std::string> ProductionDayTimelineController::statusMessage() const {
  switch (statusRule(*this, false)) {
    case StatusRule::error:
      return message_;
    case StatusRule::presetError:
      return presetState().error;
    case StatusRule::captureOff:
      return "Automated capture is off. Existing Epochs remain available.";
    case StatusRule::attention:
      return "Capture needs permission or integration attention. Saved review data is retained.";
    case StatusRule::degraded:
      return "Capture is degraded; suggestions may not cover the whole day.";
    case StatusRule::catchingUp:
      return "Suggestions are catching up with recent activity.";
    case StatusRule::hiddenActivity:
      return "Some automatically hidden activity needs an adjacent work choice.";
    case StatusRule::overlaps:
      return "Overlapping blocks need review before this day is complete.";
    case StatusRule::none:
      break;
  }
  return std::nullopt;
}

ProductionTimelineStatusIcon ProductionDayTimelineController::statusIcon() const {
  switch (statusRule(*this, true)) {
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

// --- Overlaps

const ProductionDayTimelineController::OverlapCache& ProductionDayTimelineController::overlapCache() const {
  const std::optional<WorkspaceFilter> filter =
      workspaceFilterBloc_ ? std::optional(workspaceFilterBloc_->currentFilterValue()) : std::nullopt;
  if (overlapCache_ && overlapCache_->revision == spansRevision_ && overlapCache_->filter == filter) {
    return *overlapCache_;
  }
  OverlapCache cache;
  cache.revision = spansRevision_;
  cache.filter = filter;
  std::vector<ProductionTimelineOverlap> all = calculateTimelineOverlaps(loadedSpans_);
  cache.any = !all.empty();
  if (cache.any) {
    std::set<std::string> visible;
    for (const auto& span : spans()) visible.insert(span.id);
    for (auto& overlap : all) {
      if (visible.contains(overlap.first.id) || visible.contains(overlap.second.id)) {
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
