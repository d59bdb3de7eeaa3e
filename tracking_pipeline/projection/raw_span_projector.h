// Turns the raw events of one materialization into activity spans: from each
// event to the event that ends it, labelled with what was in front and what
// kind of time it was. Pure: the same events, settings and `projectedThrough`
// always give the same spans with the same ids. The projector never clips;
// events before a review window yield spans like any other.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/implied_unlock_record.h"
#include "tracking_contracts/raw_activity_event.h"
#include "tracking_contracts/raw_activity_span.h"
#include "tracking_pipeline/event_reconciliation.h"

namespace qv::tracking {

inline constexpr std::string_view kRawSpanProjectionRulesetVersion = "raw_span_projection.v26";

struct ImpliedUnlockProjectionResult {
  std::vector<RawActivitySpan> spans;  // in the order produced
  std::vector<ImpliedUnlockRecord> impliedUnlockRecords;
  std::vector<ImpliedUnlockIncident> incidents;  // one per record, in record order
  ImpliedUnlockDiagnostics diagnostics;
};

class RawSpanProjector {
 public:
  static constexpr Duration kDefaultMaxInferredForegroundDuration = std::chrono::seconds(1800);
  static constexpr Duration kDefaultTrackerInactiveGapThreshold = std::chrono::seconds(600);

  // Whole seconds; the maximum 60 s to 86400 s, the gap threshold 60 s up to
  // the maximum. ArgumentError otherwise.
  explicit RawSpanProjector(Duration maxInferredForegroundDuration = kDefaultMaxInferredForegroundDuration,
                            Duration trackerInactiveGapThreshold = kDefaultTrackerInactiveGapThreshold);

  Duration maxInferredForegroundDuration() const { return max_inferred_foreground_; }
  Duration trackerInactiveGapThreshold() const { return tracker_inactive_gap_; }

  // Events in any order, repeats allowed; the last span, when open, ends at
  // `projectedThrough`.
  ImpliedUnlockProjectionResult projectWithImpliedUnlock(std::vector<RawActivityEvent> events,
                                                         Instant projectedThrough) const;

 private:
  Duration max_inferred_foreground_;
  Duration tracker_inactive_gap_;
};

}  // namespace qv::tracking
