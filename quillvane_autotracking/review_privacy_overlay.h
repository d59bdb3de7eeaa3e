// Honours the current URL privacy rules at review time without rewriting
// stored data: each span's URL is matched again and the title and URL
// redactions that match are applied, the span marked with the matched
// actions. Rules that drop events before the journal act at capture only,
// and every other target is left to capture-time matching. Stateless.
#pragma once

#include <vector>

#include "tracking_contracts/privacy_rule.h"
#include "tracking_contracts/raw_activity_span.h"

namespace qv::autotracking {

struct ReviewPrivacyOverlay {
  // One span per input span, in the same order.
  static std::vector<tracking::RawActivitySpan> apply(const std::vector<tracking::PrivacyRule>& rules,
                                                      const std::vector<tracking::RawActivitySpan>& spans);
  // Whether a retained URL rule matches the span's URL with an action.
  // False when apply would hand the spans back as they are.
  static bool changesAny(const std::vector<tracking::PrivacyRule>& rules,
                         const std::vector<tracking::RawActivitySpan>& spans);
  static bool matchesRetainedUrl(const std::vector<tracking::PrivacyRule>& rules,
                                 const tracking::RawActivitySpan& span);
};

}  // namespace qv::autotracking
