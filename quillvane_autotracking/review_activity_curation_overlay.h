// Lays the activity curations over the corrected spans of a review: the
// user's explicit records (cut at their selection edges) and, for what no
// record covers, the curation rules. Maps spans to spans and writes nothing.
//
// A stored record whose operation is none of the three is skipped and
// counted, so one bad row cannot stop every review of the profile; the
// other records still apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillvane_autotracking/activity_curation.h"
#include "tracking_contracts/raw_activity_span.h"
#include "tracking_storage/review_activity_curation_record.h"

namespace qv::autotracking {

struct ReviewActivityCurationOverlayResult {
  std::vector<tracking::RawActivitySpan> spans;
  // Rule-driven count-time-only pieces that found no adjacent work.
  std::int64_t unresolvedCountTimeOnlyCount = 0;
  std::vector<tracking::RawActivitySpan> unresolvedCountTimeOnlyPieces;
  // Records left out because their operation wire id is unknown.
  std::int64_t skippedRecordCount = 0;
};

struct ReviewActivityCurationOverlay {
  // `records`: the active records in the store's order (created, then id);
  // `splitPoints`: source event ids where a manual split forces a session
  // boundary; `spans`: the corrected spans in replay order.
  static ReviewActivityCurationOverlayResult apply(
      const std::vector<tracking::ReviewActivityCurationRecord>& records, const tracking::TextSet& splitPoints,
      const std::vector<QuillvaneAutotrackingActivityCurationRule>& rules, std::vector<tracking::RawActivitySpan> spans);
};

// The span's identity key: its fingerprint, else its app id, else its app
// name, skipping empty texts; none when all are absent or empty.
std::optional<std::string> identityKeyOf(const tracking::RawActivitySpan& span);

}  // namespace qv::autotracking
