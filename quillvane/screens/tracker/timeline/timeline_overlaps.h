// Where two spans of the day timeline cover the same time: Epoch with Epoch,
// suggestion with suggestion, or one of each.
#pragma once

#include <vector>

#include "base/time/instant.h"
#include "quillvane/screens/tracker/timeline/production_timeline_span.h"

namespace qv {

struct ProductionTimelineOverlap {
  // first starts no later than second.
  ProductionTimelineSpan first;
  ProductionTimelineSpan second;
  // second's start to the earlier end; never empty.
  Instant start;
  Instant end;
};

// In the order found walking the spans by start; a zero-length span never
// overlaps anything.
std::vector<ProductionTimelineOverlap> calculateTimelineOverlaps(std::vector<ProductionTimelineSpan> spans);
bool timelineHasOverlaps(const std::vector<ProductionTimelineSpan>& spans);
// The same for spans already in start order (as a day load keeps them),
// walked where they are.
std::vector<ProductionTimelineOverlap> calculateOrderedTimelineOverlaps(
    const std::vector<ProductionTimelineSpan>& byStart);

}  // namespace qv
