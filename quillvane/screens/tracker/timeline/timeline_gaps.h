// The stretches of a day that no span covers, and why each is uncovered.
// Pure functions over instants compared at microsecond resolution; nothing
// is cached: the controller recomputes the list on every read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/screens/tracker/timeline/production_timeline_span.h"

namespace qv {

// Declaration order matters: labels are looked up by index.
enum class ProductionTimelineGapKind { confirmedIdle, noRecordedActivity, outsideWorkingHours, captureUnavailable };

// "Confirmed idle", "No recorded activity", "Outside working hours",
// "Capture unavailable or uncertain".
const char* labelOf(ProductionTimelineGapKind kind);

inline constexpr Duration kTimelineMinimumGap = std::chrono::seconds(300);

struct ProductionTimelineGapSegment {
  Instant start;
  Instant end;
  ProductionTimelineGapKind kind = ProductionTimelineGapKind::noRecordedActivity;

  Duration duration() const { return end - start; }
  std::string label() const { return labelOf(kind); }
  bool operator==(const ProductionTimelineGapSegment&) const = default;
};

struct ProductionTimelineGap {
  Instant start;
  Instant end;
  ProductionTimelineGapKind kind = ProductionTimelineGapKind::noRecordedActivity;
  // Empty for a gap that was not classified.
  std::vector<ProductionTimelineGapSegment> segments;

  Duration duration() const { return end - start; }
  // The segments, or one segment of the gap's own kind when there are none.
  std::vector<ProductionTimelineGapSegment> classificationSegments() const;
  bool isMixed() const;
  // "Mixed uncovered time" when mixed, else the first segment's label.
  std::string label() const;
  // The label, and for a mixed gap ": " and "<label>, <duration>" per
  // segment joined by "; ".
  std::string accessibilityLabel() const;
  bool operator==(const ProductionTimelineGap&) const = default;
};

// Half-open: start <= t < end.
struct ProductionTimelineEvidenceInterval {
  Instant start;
  Instant end;
  bool contains(Instant t) const { return start <= t && t < end; }
  bool operator==(const ProductionTimelineEvidenceInterval&) const = default;
};

// Uncovered stretches of at least 300 s, by start, each noRecordedActivity
// without segments.
std::vector<ProductionTimelineGap> calculateTimelineGaps(Instant windowEnd, Instant windowStart,
                                                         const std::vector<ProductionTimelineSpan>& spans);

// The gaps of calculateTimelineGaps, each cut at the evidence, working-hour
// and projection boundaries inside it and classified segment by segment.
std::vector<ProductionTimelineGap> classifyTimelineGaps(
    Instant windowEnd, Instant windowStart, const std::vector<ProductionTimelineEvidenceInterval>& captureUnavailable,
    const std::vector<ProductionTimelineEvidenceInterval>& confirmedIdle, std::optional<Instant> projectedThrough,
    const std::vector<ProductionTimelineSpan>& spans, Instant workingEnd, Instant workingStart);

// "2h 5m", "7m 3s", "42s".
std::string timelineGapDuration(Duration duration);
// A gap of at least 5 minutes offers its fill button.
bool timelineGapCanShowButton(Duration duration);
// Whether a pointer at t hovers the gap, which is widened to at least
// ceil(20 / pixelsPerMinute) minutes so a thin gap can still be hit.
bool timelineGapContainsHover(Instant gapEnd, Instant gapStart, Instant t, double pixelsPerMinute);

}  // namespace qv
