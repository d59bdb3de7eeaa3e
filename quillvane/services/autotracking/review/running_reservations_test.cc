// The pure rules of running reservations: which activity continues a
// running Epoch, where it materially ends, and how a stopped Epoch clips
// its accepted record.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/services/autotracking/review/running_reservations.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using review_test::captured;
using review_test::clock;
using review_test::errorOf;
using review_test::piece;

AutotrackingSanitizedSuggestion openSession(AutotrackingSanitizedSuggestion draft) {
  draft.localProvenance = R"({"anomalyFlags":["open_session"]})";
  return draft;
}

std::vector<std::string> idsOf(const std::vector<AutotrackingSanitizedSuggestion>& suggestions) {
  std::vector<std::string> ids;
  for (const auto& suggestion : suggestions) ids.push_back(suggestion.id);
  return ids;
}

TEST(RunningReservationsTest, ContinuationKeepsWhatOverlapsOwnershipSortedByStartThenId) {
  const std::vector<AutotrackingSanitizedSuggestion> drafts = {
      piece("late", "s3", clock(10, 0), clock(10, 30)), piece("b", "s2", clock(9, 0), clock(9, 30)),
      piece("a", "s1", clock(9, 0), clock(9, 20)), piece("before", "s0", clock(8, 0), clock(8, 30)),
      piece("future", "s4", clock(11, 0), clock(11, 30))};
  EXPECT_EQ(idsOf(autotrackingAutomatedContinuation(drafts, clock(11, 0), clock(8, 30), nullptr)),
            (std::vector<std::string>{"a", "b", "late"}))
      << "a draft ending at since or starting at as-of is no continuation";
}

TEST(RunningReservationsTest, WithACapturedRecordOnlyTheSameSourceEventAtItsEndContinues) {
  AutotrackingStoredSuggestion record = review_test::suggestion("s1", clock(9, 0), clock(10, 0))
                                            .copyWith({.sourceCoverage = CapturedCoverage{
                                                           captured("early", clock(9, 0), clock(9, 30)),
                                                           captured("open", clock(9, 30), clock(10, 0))}});
  const std::vector<AutotrackingSanitizedSuggestion> drafts = {
      piece("same-event", "s1", clock(9, 30), clock(10, 30), "open"),
      piece("ended-event", "s1", clock(9, 0), clock(10, 30), "early"),
      piece("other", "s2", clock(10, 0), clock(10, 30), "elsewhere")};
  EXPECT_EQ(idsOf(autotrackingAutomatedContinuation(drafts, clock(11, 0), clock(9, 0), &record)),
            std::vector<std::string>{"same-event"});
}

TEST(RunningReservationsTest, MaterialBoundaries) {
  const Instant windowEnd = clock(23, 0);
  struct Case {
    const char* name;
    std::vector<AutotrackingSanitizedSuggestion> continuation;
    std::optional<Instant> boundary;
  };
  const std::vector<Case> cases = {
      {"an ended first suggestion closes at its end", {piece("a", "s", clock(9, 0), clock(10, 0))}, clock(10, 0)},
      {"a running first suggestion followed by a contiguous one closes at the joint",
       {review_test::running(piece("a", "s", clock(9, 0), clock(10, 0))), piece("b", "s", clock(10, 0), clock(10, 30))},
       clock(10, 0)},
      {"overlapping followers give nothing",
       {review_test::running(piece("a", "s", clock(9, 0), clock(10, 0))), piece("b", "s", clock(9, 30), clock(10, 30))},
       std::nullopt},
      {"an open-session cap at the window end is no boundary",
       {openSession(piece("a", "s", clock(22, 0), windowEnd))}, std::nullopt},
      {"the flag alone, before the window end, still ends the activity",
       {openSession(piece("a", "s", clock(21, 0), clock(22, 0)))}, clock(22, 0)},
      {"no continuation", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autotrackingMaterialActivityBoundary(c.continuation, windowEnd), c.boundary) << c.name;
  }
}

TEST(RunningReservationsTest, OpenWindowCapNeedsTheFlagInValidJson) {
  const Instant windowEnd = clock(23, 0);
  AutotrackingSanitizedSuggestion draft = piece("a", "s", clock(22, 0), windowEnd);
  draft.localProvenance = "not json";
  EXPECT_FALSE(autotrackingIsOpenWindowCap(draft, windowEnd));
  draft.localProvenance = R"({"anomalyFlags":"open_session"})";
  EXPECT_FALSE(autotrackingIsOpenWindowCap(draft, windowEnd));
  draft.localProvenance = R"({"anomalyFlags":["short","open_session"]})";
  EXPECT_TRUE(autotrackingIsOpenWindowCap(draft, windowEnd));
}

TEST(RunningReservationsTest, AClosureBeforeTheSavedSourceEndIsRefused) {
  EXPECT_EQ(errorOf([] { autotrackingRequireFrozenSourcePrefix(clock(10, 0), clock(9, 59)); }), kFrozenPrefixMessage);
  EXPECT_EQ(errorOf([] { autotrackingRequireFrozenSourcePrefix(clock(10, 0), clock(10, 0)); }), "");
  EXPECT_EQ(errorOf([] { autotrackingRequireFrozenSourcePrefix(std::nullopt, clock(9, 0)); }), "");
  EXPECT_EQ(errorOf([] { autotrackingRequireFrozenSourcePrefix(clock(10, 0), std::nullopt); }), "");
}

TEST(RunningReservationsTest, AnEpochStoppedAtHalfPastTenClipsItsRunningRecord) {
  AutotrackingSourceDecisionCoverage early{"sug", "s1", clock(10, 0), clock(10, 45), {}, std::string("ev")};
  AutotrackingSourceDecisionCoverage late{"sug", "s1", clock(10, 30), clock(11, 0), {}, std::string("ev2")};
  const AutotrackingStoredSuggestion record =
      review_test::suggestion("s1", clock(10, 0), clock(11, 0))
          .copyWith({.accepted = true,
                     .epochId = std::string("epoch-1"),
                     .isRunning = true,
                     .sourceCoverage = CapturedCoverage{captured("ev", clock(10, 0), clock(11, 0))},
                     .sourceDecisionCoverage = std::vector{early, late}});

  const AutotrackingStoredSuggestion stopped = autotrackingRecordFollowingEpoch(record, clock(10, 30));
  EXPECT_FALSE(stopped.isRunning());
  EXPECT_EQ(stopped.sourceEndAt(), clock(10, 30));
  EXPECT_EQ(stopped.sourceCoverage(), CapturedCoverage{captured("ev", clock(10, 0), clock(10, 30))});
  ASSERT_EQ(stopped.sourceDecisionCoverage().size(), 1u) << "a piece starting at the Epoch's end goes";
  EXPECT_EQ(stopped.sourceDecisionCoverage()[0].endAt, clock(10, 30));

  const AutotrackingStoredSuggestion resumed = autotrackingRecordFollowingEpoch(stopped, std::nullopt);
  EXPECT_TRUE(resumed.isRunning());
  EXPECT_EQ(resumed.sourceEndAt(), clock(10, 30)) << "running again changes nothing but the flag";
}

}  // namespace
}  // namespace qv::autotracking
