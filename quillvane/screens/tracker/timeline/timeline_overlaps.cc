#include "quillvane/screens/tracker/timeline/timeline_overlaps.h"

#include <algorithm>

namespace qv {

namespace {

void sortByStart(std::vector<const ProductionTimelineSpan*>& spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const auto* a, const auto* b) { return a->start < b->start; });
}

}  // namespace

std::vector<ProductionTimelineOverlap> calculateTimelineOverlaps(std::vector<ProductionTimelineSpan> spans) {
  std::vector<const ProductionTimelineSpan*> ordered;
  ordered.reserve(spans.size());
  for (const auto& span : spans) ordered.push_back(&span);
  sortByStart(ordered);
  std::vector<ProductionTimelineOverlap> overlaps;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const ProductionTimelineSpan& first = *ordered[i];
    for (std::size_t j = i + 1; j < ordered.size() && ordered[j]->start < first.end; ++j) {
      const ProductionTimelineSpan& second = *ordered[j];
      const Instant end = std::min(first.end, second.end);
      if (second.start < end) overlaps.push_back({first, second, second.start, end});
    }
  }
  return overlaps;
}

bool timelineHasOverlaps(const std::vector<ProductionTimelineSpan>& spans) {
  std::vector<const ProductionTimelineSpan*> ordered;
  ordered.reserve(spans.size());
  for (const auto& span : spans) ordered.push_back(&span);
  sortByStart(ordered);
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = i + 1; j < ordered.size() && ordered[j]->start < ordered[i]->end; ++j) {
      if (ordered[j]->start < std::min(ordered[i]->end, ordered[j]->end)) return true;
    }
  }
  return false;
}

}  // namespace qv
