// The time already committed to Epochs, taken out of a review: intervals
// normalised over a window (running ones end at asOf, clipped, merged when
// they touch) and subtracted from sessions, whose remaining pieces become
// sessions of their own with the committed-time provenance.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/projection_records.h"

namespace qv::autotracking {

struct QuillvaneAutotrackingCommittedTimeInterval {
  std::string id;  // the Epoch's id
  Instant startAt{};
  std::optional<Instant> endAt{};  // absent while the Epoch runs

  bool operator==(const QuillvaneAutotrackingCommittedTimeInterval&) const = default;
};

// A half-open [startAt, endAt).
struct QuillvaneAutotrackingSummaryInterval {
  Instant startAt{};
  Instant endAt{};

  bool operator==(const QuillvaneAutotrackingSummaryInterval&) const = default;
};

using IntervalList = std::vector<QuillvaneAutotrackingSummaryInterval>;

// Sorted, disjoint intervals within [lower, upper]. ArgumentError named
// "committedTime" for a blank or repeated id, a completed interval that does
// not start before its end, or a running one that does not start before
// asOf.
IntervalList normalizeCommittedTime(const std::vector<QuillvaneAutotrackingCommittedTimeInterval>& intervals,
                                    Instant lower, Instant upper, Instant asOf);

// [start, end) less the committed intervals, in order.
IntervalList subtractCommittedTime(QuillvaneAutotrackingSummaryInterval interval, const IntervalList& committed);

// Each session less the committed intervals, as session pieces; sorted by
// start, then session id.
std::vector<tracking::DerivedActivitySession> subtractCommittedTimeFromSessions(
    const std::vector<tracking::DerivedActivitySession>& sessions, const IntervalList& committed);

// Sorted by start, then end, merged where one starts at or before the end of
// the one before.
IntervalList mergeIntervals(IntervalList intervals);

}  // namespace qv::autotracking
