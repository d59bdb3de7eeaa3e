// What a range summary counts as suggested, committed and break time once
// the stored decisions are laid over the summary suggestions.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "quillvane/services/autotracking/review/range_summaries.h"
#include "quillvane/services/autotracking/review/review_test_support.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using review_test::clock;

using Interval = std::optional<AutotrackingEvidenceInterval>;

Interval span(Instant from, Instant to) { return AutotrackingEvidenceInterval{from, to}; }

TEST(RangeSummariesTest, LegacySuggestedWork) {
  const Instant windowStart = clock(0, 0);
  const Instant windowEnd = clock(23, 0);
  const AutotrackingSummarySuggestion ten{"sug", clock(10, 0), clock(11, 0), {}};
  const AutotrackingStoredSuggestion pending = review_test::suggestion("s", clock(10, 0), clock(11, 0));
  const AutotrackingStoredSuggestion dismissedAtQuarter =
      review_test::suggestion("s", clock(10, 0), clock(10, 15)).copyWith({.dismissed = true});
  const AutotrackingStoredSuggestion dismissedWhole =
      review_test::suggestion("s", clock(10, 0), clock(11, 0)).copyWith({.dismissed = true});
  const AutotrackingStoredSuggestion accepted =
      pending.copyWith({.accepted = true, .epochId = std::string("e")});
  AutotrackingPendingMapping widened = pending.pending();
  widened.startNudge = -5min;
  widened.endNudge = 5min;
  const AutotrackingStoredSuggestion nudged = pending.copyWith({.pending = widened});

  struct Case {
    const char* name;
    AutotrackingSummarySuggestion suggestion;
    const AutotrackingStoredSuggestion* record;
    Instant windowStart;
    Interval expected;
  };
  const std::vector<Case> cases = {
      {"no record: the suggestion itself", ten, nullptr, windowStart, span(clock(10, 0), clock(11, 0))},
      {"a dismissal ending at 10:15 leaves 10:15 to 11:00", ten, &dismissedAtQuarter, windowStart,
       span(clock(10, 15), clock(11, 0))},
      {"a dismissal of it all leaves nothing", ten, &dismissedWhole, windowStart, std::nullopt},
      {"an acceptance removes it", ten, &accepted, windowStart, std::nullopt},
      {"nudges of five minutes widen it", ten, &nudged, windowStart, span(clock(9, 55), clock(11, 5))},
      {"widened, it is still clipped to the window", ten, &nudged, clock(10, 0), span(clock(10, 0), clock(11, 5))},
      {"touching the window only at its start gives nothing", ten, nullptr, clock(11, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autotrackingLegacySummarySourceInterval(c.suggestion, c.record, c.windowStart, windowEnd), c.expected)
        << c.name;
  }
}

TEST(RangeSummariesTest, SummaryIntervalsAreStrictlyInsideTheWindow) {
  EXPECT_EQ(autotrackingSummaryInterval(clock(9, 0), clock(10, 0), clock(10, 0), clock(12, 0)), std::nullopt)
      << "an interval touching the window start";
  EXPECT_EQ(autotrackingSummaryInterval(clock(12, 0), clock(13, 0), clock(10, 0), clock(12, 0)), std::nullopt)
      << "an interval touching the window end";
  EXPECT_EQ(autotrackingSummaryInterval(clock(9, 0), clock(13, 0), clock(10, 0), clock(12, 0)),
            span(clock(10, 0), clock(12, 0)));
}

TEST(RangeSummariesTest, RunningWorkCountsToAsOfAndBreaksAreClipped) {
  AutotrackingSummarySnapshot snapshot;
  snapshot.breakIntervals = {{clock(7, 0), clock(8, 30)}, {clock(22, 0), clock(23, 30)}};
  const AutotrackingCommittedSpans committed = {{"done", clock(9, 0), clock(10, 0)},
                                                {"running", clock(14, 0), std::nullopt}};
  const AutotrackingSummaryValues values =
      autotrackingSummaryValues(clock(15, 30), committed, {}, snapshot, std::nullopt, clock(8, 0), clock(23, 0));
  EXPECT_EQ(values.committed, (std::vector<AutotrackingEvidenceInterval>{{clock(9, 0), clock(10, 0)},
                                                                         {clock(14, 0), clock(15, 30)}}));
  EXPECT_EQ(values.breaks, (std::vector<AutotrackingEvidenceInterval>{{clock(8, 0), clock(8, 30)},
                                                                      {clock(22, 0), clock(23, 0)}}));
}

TEST(RangeSummariesTest, OpenFragmentsOfALegacySuggestionCountAsSuggestedWork) {
  AutotrackingSummarySnapshot snapshot;
  snapshot.suggestions = {{"sug", clock(10, 0), clock(11, 0), {}}};
  AutotrackingStoredSuggestion::Fields fields;
  fields.sourceSessionId = "s";
  fields.sourceStartAt = clock(11, 0);
  fields.sourceEndAt = clock(11, 30);
  fields.localProvenance = "{}";
  fields.pending.title = "Writing";
  fields.fragmentOfSuggestionId = "sug";
  AutotrackingStoredDecisions decisions;
  decisions.put("frag", AutotrackingStoredSuggestion(fields));
  fields.fragmentOfSuggestionId = "elsewhere";
  decisions.put("unrelated", AutotrackingStoredSuggestion(fields));
  const AutotrackingSummaryValues values =
      autotrackingSummaryValues(clock(12, 0), {}, decisions, snapshot, std::nullopt, clock(0, 0), clock(23, 0));
  EXPECT_EQ(values.suggested, (std::vector<AutotrackingEvidenceInterval>{{clock(10, 0), clock(11, 0)},
                                                                         {clock(11, 0), clock(11, 30)}}));
}

}  // namespace
}  // namespace qv::autotracking
