// Live boundary previews while a block edge or a shared boundary is
// dragged, and the inspector's question whether its source still exists.
#include <algorithm>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

using autotracking::AutotrackingDayWindow;

namespace {

constexpr Duration kMinimumEpoch = std::chrono::seconds(300);

}  // namespace

void ProductionDayTimelineController::previewBoundaryRange(const std::string& spanId, Instant newEnd, Instant newStart,
                                                           bool clampEdges, bool rippleNeighbours) {
  const std::optional<ProductionTimelineSpan> span = visibleSpan(spanId);
  if (!span) return;
  Instant start = newStart;
  Instant end = newEnd;
  if (clampEdges && span->isEpoch()) {
    const AutotrackingDayWindow day = window();
    if (end == span->end) {
      Instant lower = day.start();
      for (const auto& other : loadedSpans_) {
        if (other.isEpoch() && other.id != span->id && other.end <= span->start) lower = std::max(lower, other.end);
      }
      const Instant upper = span->end - kMinimumEpoch;
      if (start < lower) {
        start = lower;
      } else if (start > upper) {
        start = upper;
      }
    } else if (start == span->start) {
      Instant upper = day.end();
      for (const auto& other : loadedSpans_) {
        if (other.isEpoch() && other.id != span->id && other.start >= span->end) upper = std::min(upper, other.start);
      }
      const Instant lower = span->start + kMinimumEpoch;
      if (end > upper) {
        end = upper;
      } else if (end < lower) {
        end = lower;
      }
    }
  }
  boundaryAdjustment_ = ProductionTimelineBoundaryAdjustment{span->id, start - span->start, end - span->end,
                                                             rippleNeighbours, std::nullopt};
  message_.reset();
  notifyUnlessDisposed();
}

void ProductionDayTimelineController::previewSharedBoundary(Instant at) {
  if (mutating()) return;
  const auto current = sharedBoundaryPair();
  if (!current) return;
  // The pair the drag began with stays fixed while it lasts.
  const std::pair<ProductionTimelineSpan, ProductionTimelineSpan> pair =
      boundaryAdjustment_ && boundaryAdjustment_->sharedPair ? *boundaryAdjustment_->sharedPair : *current;
  const Instant lower = pair.first.start + kMinimumEpoch;
  const Instant upper = pair.second.end - kMinimumEpoch;
  Instant boundary = at;
  if (boundary < lower) {
    boundary = lower;
  } else if (boundary > upper) {
    boundary = upper;
  }
  boundaryAdjustment_ =
      ProductionTimelineBoundaryAdjustment{pair.first.id, Duration{0}, boundary - pair.first.end, true, pair};
  message_.reset();
  notifyUnlessDisposed();
}

bool ProductionDayTimelineController::inspectorSourceStillExists() const {
  return inspectorConflict_ && !inspectorConflict_->refreshedIds.empty();
}

}  // namespace qv
