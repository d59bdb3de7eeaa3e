#include "quillvane/screens/tracker/timeline/timeline_gaps.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace qv {

namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

bool anyContains(const std::vector<ProductionTimelineEvidenceInterval>& intervals, Instant t) {
  return std::any_of(intervals.begin(), intervals.end(), [t](const auto& interval) { return interval.contains(t); });
}

ProductionTimelineGapKind classifyAt(Instant m, const std::vector<ProductionTimelineEvidenceInterval>& unavailable,
                                     const std::vector<ProductionTimelineEvidenceInterval>& idle,
                                     std::optional<Instant> projectedThrough, Instant workingEnd,
                                     Instant workingStart) {
  if (anyContains(unavailable, m)) return ProductionTimelineGapKind::captureUnavailable;
  if (anyContains(idle, m)) return ProductionTimelineGapKind::confirmedIdle;
  if (m < workingStart || m >= workingEnd) return ProductionTimelineGapKind::outsideWorkingHours;
  if (!projectedThrough || *projectedThrough < m) return ProductionTimelineGapKind::captureUnavailable;
  return ProductionTimelineGapKind::noRecordedActivity;
}

std::vector<ProductionTimelineGapSegment> segmentsOf(
    const ProductionTimelineGap& gap, const std::vector<ProductionTimelineEvidenceInterval>& unavailable,
    const std::vector<ProductionTimelineEvidenceInterval>& idle, std::optional<Instant> projectedThrough,
    Instant workingEnd, Instant workingStart) {
  std::set<Instant> cuts{gap.start, gap.end};
  auto addInside = [&](Instant t) {
    if (gap.start < t && t < gap.end) cuts.insert(t);
  };
  for (const auto* list : {&idle, &unavailable}) {
    for (const auto& interval : *list) {
      addInside(interval.start);
      addInside(interval.end);
    }
  }
  addInside(workingStart);
  addInside(workingEnd);
  if (projectedThrough) addInside(*projectedThrough);

  std::vector<ProductionTimelineGapSegment> segments;
  for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
    const Instant a = *it;
    const Instant b = *std::next(it);
    const Instant midpoint = a + microseconds((b - a).count() / 2);
    segments.push_back({a, b, classifyAt(midpoint, unavailable, idle, projectedThrough, workingEnd, workingStart)});
  }
  return segments;
}

}  // namespace

const char* labelOf(ProductionTimelineGapKind kind) {
  switch (kind) {
    case ProductionTimelineGapKind::confirmedIdle:
      return "Confirmed idle";
    case ProductionTimelineGapKind::noRecordedActivity:
      return "No recorded activity";
    case ProductionTimelineGapKind::outsideWorkingHours:
      return "Outside working hours";
    case ProductionTimelineGapKind::captureUnavailable:
      return "Capture unavailable or uncertain";
  }
  return "";
}

std::vector<ProductionTimelineGapSegment> ProductionTimelineGap::classificationSegments() const {
  if (!segments.empty()) return segments;
  return {{start, end, kind}};
}

bool ProductionTimelineGap::isMixed() const {
  std::set<ProductionTimelineGapKind> kinds;
  for (const auto& segment : classificationSegments()) kinds.insert(segment.kind);
  return kinds.size() > 1;
}

std::string ProductionTimelineGap::label() const {
  if (isMixed()) return "Mixed uncovered time";
  return classificationSegments().front().label();
}

std::string ProductionTimelineGap::accessibilityLabel() const {
  if (!isMixed()) return label();
  std::string text = label() + ": ";
  bool first = true;
  for (const auto& segment : classificationSegments()) {
    if (!first) text += "; ";
    first = false;
    text += segment.label() + ", " + timelineGapDuration(segment.duration());
  }
  return text;
}

std::vector<ProductionTimelineGap> calculateTimelineGaps(Instant windowEnd, Instant windowStart,
                                                         const std::vector<ProductionTimelineSpan>& spans) {
  std::vector<const ProductionTimelineSpan*> inside;
  for (const auto& span : spans) {
    if (span.end > windowStart && span.start < windowEnd) inside.push_back(&span);
  }
  std::stable_sort(inside.begin(), inside.end(), [](const auto* a, const auto* b) { return a->start < b->start; });

  std::vector<ProductionTimelineGap> gaps;
  Instant cursor = windowStart;
  for (const auto* span : inside) {
    const Instant effectiveStart = std::max(span->start, windowStart);
    if (effectiveStart - cursor >= kTimelineMinimumGap) gaps.push_back({cursor, effectiveStart, ProductionTimelineGapKind::noRecordedActivity, {}});
    const Instant effectiveEnd = std::min(span->end, windowEnd);
    if (effectiveEnd > cursor) cursor = effectiveEnd;
  }
  if (windowEnd - cursor >= kTimelineMinimumGap) gaps.push_back({cursor, windowEnd, ProductionTimelineGapKind::noRecordedActivity, {}});
  return gaps;
}

std::vector<ProductionTimelineGap> classifyTimelineGaps(
    Instant windowEnd, Instant windowStart, const std::vector<ProductionTimelineEvidenceInterval>& captureUnavailable,
    const std::vector<ProductionTimelineEvidenceInterval>& confirmedIdle, std::optional<Instant> projectedThrough,
    const std::vector<ProductionTimelineSpan>& spans, Instant workingEnd, Instant workingStart) {
  std::vector<ProductionTimelineGap> classified;
  for (ProductionTimelineGap gap : calculateTimelineGaps(windowEnd, windowStart, spans)) {
    gap.segments = segmentsOf(gap, captureUnavailable, confirmedIdle, projectedThrough, workingEnd, workingStart);
    if (gap.segments.empty()) continue;
    gap.kind = gap.segments.front().kind;
    classified.push_back(std::move(gap));
  }
  return classified;
}

std::string timelineGapDuration(Duration duration) {
  const auto totalSeconds = std::chrono::duration_cast<seconds>(duration).count();
  if (duration >= hours(1)) {
    const auto wholeHours = totalSeconds / 3600;
    const auto restMinutes = (totalSeconds % 3600) / 60;
    std::string text = std::to_string(wholeHours) + "h";
    if (restMinutes > 0) text += " " + std::to_string(restMinutes) + "m";
    return text;
  }
  if (duration >= minutes(1)) {
    const auto wholeMinutes = totalSeconds / 60;
    const auto restSeconds = totalSeconds % 60;
    std::string text = std::to_string(wholeMinutes) + "m";
    if (restSeconds > 0) text += " " + std::to_string(restSeconds) + "s";
    return text;
  }
  return std::to_string(totalSeconds) + "s";
}

bool timelineGapCanShowButton(Duration duration) { return duration >= minutes(5); }

bool timelineGapContainsHover(Instant gapEnd, Instant gapStart, Instant t, double pixelsPerMinute) {
  if (!timelineGapCanShowButton(gapEnd - gapStart) || pixelsPerMinute <= 0) return false;
  const auto reach = static_cast<std::int64_t>(std::ceil(20.0 / pixelsPerMinute));
  const auto wholeMinutes = std::chrono::duration_cast<minutes>(gapEnd - gapStart).count();
  Instant start = gapStart;
  Instant end = gapEnd;
  if (wholeMinutes < reach) {
    const auto widen = minutes((reach - wholeMinutes + 1) / 2);
    start = start - widen;
    end += widen;
  }
  return start <= t && t <= end;
}

}  // namespace qv
