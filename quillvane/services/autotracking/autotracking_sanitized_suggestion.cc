#include "quillvane/services/autotracking/autotracking_sanitized_suggestion.h"

#include <algorithm>

#include "base/text/utf16_order.h"

namespace qv::autotracking {

std::vector<AutotrackingReviewConstituent> autotrackingClipConstituents(
    const std::vector<AutotrackingReviewConstituent>& constituents, Instant start, Instant end) {
  std::vector<AutotrackingReviewConstituent> clipped;
  for (const AutotrackingReviewConstituent& constituent : constituents) {
    if (std::max(constituent.startAt, start) >= std::min(constituent.endAt, end)) continue;
    AutotrackingReviewConstituent cut = constituent;
    cut.startAt = std::max(constituent.startAt, start);
    cut.endAt = std::min(constituent.endAt, end);
    clipped.push_back(std::move(cut));
  }
  std::stable_sort(clipped.begin(), clipped.end(), [](const auto& a, const auto& b) {
    if (a.startAt != b.startAt) return a.startAt < b.startAt;
    return compareUtf16(a.id, b.id) < 0;
  });
  return clipped;
}

std::vector<Instant> autotrackingInstantsStrictlyInside(const std::vector<Instant>& instants, Instant start, Instant end) {
  std::vector<Instant> inside;
  for (Instant at : instants) {
    if (start < at && at < end) inside.push_back(at);
  }
  return inside;
}

}  // namespace qv::autotracking
