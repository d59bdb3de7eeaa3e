#include "quillvane/screens/tracker/timeline/timeline_overlaps.h"

#include <algorithm>

namespace qv {

namespace {

void sortByStart(std::vector<const ProductionTimelineSpan*>& spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const auto* a, const auto* b) { return a->start < b->start; });
}

// `at(i)` is the i-th of `count` spans in start order. Counted first: each
// overlap carries two whole spans, too heavy to move while the list grows.
template <class At>
std::vector<ProductionTimelineOverlap> overlapsInOrder(std::size_t count, At at) {
  auto walk = [count, &at](auto&& found) {
    for (std::size_t i = 0; i < count; ++i) {
      const ProductionTimelineSpan& first = at(i);
      for (std::size_t j = i + 1; j < count && at(j).start < first.end; ++j) {
        const ProductionTimelineSpan& second = at(j);
        const Instant end = std::min(first.end, second.end);
        if (second.start < end) found(first, second, end);
      }
    }
  };
  std::size_t total = 0;
  walk([&total](const ProductionTimelineSpan&, const ProductionTimelineSpan&, Instant) { ++total; });
  std::vector<ProductionTimelineOverlap> overlaps;
  if (total == 0) return overlaps;
  overlaps.reserve(total);
  walk([&overlaps](const ProductionTimelineSpan& first, const ProductionTimelineSpan& second, Instant end) {
    overlaps.push_back({first, second, second.start, end});
  });
  return overlaps;
}

}  // namespace

std::vector<ProductionTimelineOverlap> calculateTimelineOverlaps(std::vector<ProductionTimelineSpan> spans) {
  std::vector<const ProductionTimelineSpan*> ordered;
  ordered.reserve(spans.size());
  for (const auto& span : spans) ordered.push_back(&span);
  sortByStart(ordered);
  return overlapsInOrder(ordered.size(),
                         [&ordered](std::size_t i) -> const ProductionTimelineSpan& { return *ordered[i]; });
}

std::vector<ProductionTimelineOverlap> calculateOrderedTimelineOverlaps(
    const std::vector<ProductionTimelineSpan>& byStart) {
  return overlapsInOrder(byStart.size(),
                         [&byStart](std::size_t i) -> const ProductionTimelineSpan& { return byStart[i]; });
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
