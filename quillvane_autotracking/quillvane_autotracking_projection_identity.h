// What a stored projection was built under: the review-shaping fields of a
// tuning and the fixed ruleset versions of the pipeline, as canonical JSON
// and its SHA-256. Screenshot and retention settings never enter it, so
// changing them keeps stored projections; any review field or ruleset
// version change invalidates them.
#pragma once

#include <string>
#include <string_view>

#include "quillvane_autotracking/quillvane_autotracking_tuning.h"

namespace qv::autotracking {

inline constexpr std::string_view kQuillvaneProjectionIdentityVersion = "quillvane_projection_identity.v2";
inline constexpr std::string_view kCommittedTimeOverlayRulesetVersion = "committed_time_overlay.v2";
inline constexpr std::string_view kReviewSnapshotRulesetVersion = "review_snapshot.v2";

struct QuillvaneAutotrackingProjectionIdentity {
  std::string identityVersion;
  std::string canonicalJson;
  std::string identityDigest;  // lower-case hexadecimal, 64 characters

  static QuillvaneAutotrackingProjectionIdentity forTuning(const QuillvaneAutotrackingTuning& tuning);
  // {"identityVersion", "projectionTuning", "rulesets"} before
  // canonicalisation.
  static Json identityMap(const QuillvaneAutotrackingTuning& tuning);

  bool operator==(const QuillvaneAutotrackingProjectionIdentity&) const = default;
};

}  // namespace qv::autotracking
