// How the user's stored corrections change the reading of the spans without
// touching the journal: assigned work objects relabel spans, and split and
// merge corrections become the session boundaries the sessionizer must keep.
// Both are pure and take the corrections in the correction store's replay
// order (created, then id).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tracking_contracts/correction_record.h"
#include "tracking_contracts/raw_activity_span.h"

namespace qv::tracking {

inline constexpr std::string_view kCorrectionOverlayRulesetVersion = "correction_overlay.v1";
inline constexpr std::string_view kSessionBoundaryOverridesRulesetVersion = "session_boundary_overrides.v1";

class CorrectionOverlay {
 public:
  // The spans in the same order; a span matched by active work-object
  // assignments carries the latest one as its fingerprint, every other field
  // (its id included) kept.
  static std::vector<RawActivitySpan> apply(std::vector<RawActivitySpan> spans,
                                            const std::vector<CorrectionRecord>& corrections);
};

// Raw event ids at which a session must start (split) or must join the work
// session before it (merge). For one id the latest active correction decides.
struct SessionBoundaryOverrides {
  TextSet splitStartEventIds{};
  TextSet mergeStartEventIds{};

  static SessionBoundaryOverrides fromCorrections(const std::vector<CorrectionRecord>& corrections);
  bool isEmpty() const { return splitStartEventIds.empty() && mergeStartEventIds.empty(); }
};

}  // namespace qv::tracking
