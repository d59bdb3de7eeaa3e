// Where a session's captured boundaries lie among the persisted spans: the
// spans a session was built from, and the one that begins at an instant.
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tracking_contracts/projection_records.h"

namespace qv::autotracking {

// The first of the session's own spans, in start order, that begins at
// `boundary`.
inline std::optional<tracking::RawActivitySpan> sessionSpanStartingAt(const tracking::DerivedActivitySession& session,
                                                                      std::vector<tracking::RawActivitySpan> spans,
                                                                      Instant boundary) {
  const std::unordered_set<std::string_view> members(session.sourceSpanIds.begin(), session.sourceSpanIds.end());
  std::erase_if(spans, [&](const tracking::RawActivitySpan& span) { return members.count(span.spanId) == 0; });
  std::stable_sort(spans.begin(), spans.end(), [](const tracking::RawActivitySpan& a, const tracking::RawActivitySpan& b) {
    return a.startAt < b.startAt;
  });
  for (tracking::RawActivitySpan& span : spans) {
    if (span.startAt == boundary) return std::move(span);
  }
  return std::nullopt;
}

}  // namespace qv::autotracking
