#include "quillvane/services/autotracking/review/source_pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/services/autotracking/review/suggestion_identity.h"

namespace qv::autotracking {
namespace {

using namespace review_test;
using Kind = AutotrackingContributionOperationKind;

std::string hhmm(Instant at) { return reviewInstantText(at).substr(11, 5); }

// id@start-end, * when running.
std::string describe(const std::vector<AutotrackingSanitizedSuggestion>& pieces) {
  std::string text;
  for (const auto& p : pieces) {
    text += (text.empty() ? "" : " ") + p.id + "@" + hhmm(p.startAt) + "-" + hhmm(p.endAt) + (p.isRunning ? "*" : "");
  }
  return text;
}

AutotrackingContributionOperation split(const std::string& id, std::vector<std::pair<Instant, Instant>> windows,
                                        CapturedCoverage coverage = {}) {
  AutotrackingContributionOperation operation;
  operation.operationId = id;
  operation.kind = Kind::split;
  operation.reviewInterpretation = kInterpretation;
  for (auto [start, end] : windows) operation.resultWindows.push_back({start, end});
  operation.sourceStartAt = windows.front().first;
  operation.sourceEndAt = windows.back().second;
  operation.sourceCoverage = std::move(coverage);
  return operation;
}

CapturedCoverage event1(Instant start, Instant end) { return {captured("ev-1", start, end)}; }

class SourcePieces : public ::testing::Test {
 protected:
  AutotrackingSanitizedSuggestion draft = piece("D", "s-a", clock(10, 0), clock(11, 0));
  AutotrackingContributionOperation splitAt1020 =
      split("split-1", {{clock(10, 0), clock(10, 20)}, {clock(10, 20), clock(10, 45)}}, event1(clock(10, 0), clock(10, 45)));

  std::string cut(const AutotrackingContributionOperations& operations) const {
    return describe(autotrackingStructuralSourcePieces(draft, operations, kInterpretation));
  }
};

TEST_F(SourcePieces, ASplitWithMatchingEvidenceCutsTheDraftIntoPiecesOfOneId) {
  EXPECT_EQ(cut({splitAt1020}), "D@10:00-10:20 D@10:20-10:45 D@10:45-11:00");
  const auto pieces = autotrackingStructuralSourcePieces(draft, {splitAt1020}, kInterpretation);
  EXPECT_EQ(pieces[1].capturedCoverage, event1(clock(10, 20), clock(10, 45)));
}

TEST_F(SourcePieces, NothingCutsWithoutEvidenceOrUnderAnotherInterpretation) {
  AutotrackingContributionOperation bare = splitAt1020;
  bare.sourceCoverage.clear();
  AutotrackingContributionOperation otherEvent = splitAt1020;
  otherEvent.sourceCoverage = {captured("ev-9", clock(10, 0), clock(10, 45))};
  AutotrackingContributionOperation otherPreset = splitAt1020;
  otherPreset.reviewInterpretation = "{\"version\":1}";
  for (const auto& operation : {bare, otherEvent, otherPreset}) EXPECT_EQ(cut({operation}), "D@10:00-11:00");
}

TEST_F(SourcePieces, TheOpenWindowOfARunningSplitSourceCutsAtItsStartOnly) {
  AutotrackingContributionOperation open =
      split("split-1", {{clock(10, 0), clock(10, 20)}, {clock(10, 20), clock(10, 30)}}, event1(clock(10, 0), clock(10, 30)));
  open.splitSource = suggestion("s-a", clock(10, 0), clock(10, 30)).copyWith({.isRunning = true});
  EXPECT_EQ(cut({open}), "D@10:00-10:20 D@10:20-11:00");
}

TEST_F(SourcePieces, AReplacingOperationSuppressesTheCutsItSpans) {
  AutotrackingContributionOperation merge;
  merge.operationId = "merge-1";
  merge.kind = Kind::merge;
  merge.reviewInterpretation = kInterpretation;
  merge.sourceOperationIds = {"split-1"};
  merge.sourceStartAt = clock(10, 10);
  merge.sourceEndAt = clock(10, 30);
  EXPECT_EQ(cut({splitAt1020, merge}), "D@10:00-10:45 D@10:45-11:00");
  merge.sourceStartAt = clock(10, 20);
  EXPECT_EQ(cut({splitAt1020, merge}), "D@10:00-10:20 D@10:20-10:45 D@10:45-11:00") << "strictly before the cut";
}

TEST_F(SourcePieces, TheBranchIsTheOperationThatReachesLeast) {
  const auto far = split("far", {{clock(10, 0), clock(11, 30)}});
  const auto near = split("near", {{clock(10, 0), clock(11, 10)}});
  const auto near2 = split("near-2", {{clock(10, 0), clock(11, 10)}});
  const auto shortOne = split("short", {{clock(10, 0), clock(10, 50)}});
  const auto branchOf = [&](const AutotrackingContributionOperations& operations) {
    const auto* branch = autotrackingReviewBranch(draft, operations, kInterpretation);
    return branch ? branch->operationId : std::string("none");
  };
  EXPECT_EQ(branchOf({far, near, shortOne}), "near");
  EXPECT_EQ(branchOf({near2, near}), "near-2");
  EXPECT_EQ(branchOf({shortOne}), "none") << "a window ending inside a finished piece";
  EXPECT_EQ(autotrackingReviewBranch(running(draft), {shortOne}, kInterpretation)->operationId, "short");
}

// The piece 10:00-11:00 projected under "P" with the key "K".
class Subtraction : public ::testing::Test {
 protected:
  AutotrackingReviewSuggestionProjection projection(AutotrackingSanitizedSuggestion source) const {
    AutotrackingReviewSuggestionProjection p;
    p.ownershipKey = "K";
    p.id = "P";
    p.lineageSessionId = source.sourceSessionId;
    p.startAt = source.startAt;
    p.suggestion = std::move(source);
    return p;
  }
  std::vector<AutotrackingSanitizedSuggestion> actionable(const AutotrackingSanitizedSuggestion& source,
                                                          const AutotrackingStoredDecisions& decisions,
                                                          const AutotrackingStoredSuggestion* record = nullptr,
                                                          Instant asOf = clock(11, 0)) const {
    return autotrackingActionableSourcePieces(projection(source), record, decisions, asOf, spans);
  }
  static AutotrackingStoredSuggestion dismissed(Instant start, Instant end) {
    return suggestion("s-a", start, end).copyWith({.dismissed = true, .sourceCoverage = event1(start, end)});
  }
  static std::string residual(Instant start, std::optional<Instant> end) {
    return autotrackingReviewResidualId("K", start, end);
  }

  AutotrackingSanitizedSuggestion source = piece("D", "s-a", clock(10, 0), clock(11, 0));
  AutotrackingCommittedSpans spans;
};

TEST_F(Subtraction, APieceWithNothingDecidedComesBackUnderTheProjectionId) {
  EXPECT_EQ(describe(actionable(source, {})), "P@10:00-11:00");
}

TEST_F(Subtraction, AMiddleDismissalLeavesResidualsNamedByTheirEnd) {
  const auto decisions = decisionsOf({{"x", dismissed(clock(10, 20), clock(10, 40))}});
  const auto pieces = actionable(source, decisions);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(describe(pieces), residual(clock(10, 0), clock(10, 20)) + "@10:00-10:20 " +
                                  residual(clock(10, 40), std::nullopt) + "@10:40-11:00");
  EXPECT_EQ(pieces[1].capturedCoverage, source.capturedCoverage) << "a residual keeps the whole coverage";
  spans.push_back({"epoch-9", clock(11, 0), clock(11, 30)});
  EXPECT_EQ(actionable(source, decisions)[1].id, residual(clock(10, 40), clock(11, 0)));
}

TEST_F(Subtraction, TouchingCoverageIsOneHoleAndAHoleAtTheEndLeavesNoGap) {
  const auto decisions = decisionsOf({{"x", dismissed(clock(10, 20), clock(10, 40))},
                                      {"y", dismissed(clock(10, 40), clock(11, 0))}});
  EXPECT_EQ(describe(actionable(source, decisions)), residual(clock(10, 0), clock(10, 20)) + "@10:00-10:20");
}

TEST_F(Subtraction, OnlyTheLastResidualOfARunningPieceRuns) {
  const auto decisions = decisionsOf({{"x", dismissed(clock(10, 20), clock(10, 40))}});
  const auto pieces = actionable(running(source), decisions);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_FALSE(pieces[0].isRunning);
  EXPECT_TRUE(pieces[1].isRunning);
  const auto toTheEnd = decisionsOf({{"x", dismissed(clock(10, 40), clock(11, 0))}});
  const auto cut = actionable(running(source), toTheEnd);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_FALSE(cut[0].isRunning);
}

TEST_F(Subtraction, AnAcceptedRecordUnderTheProjectionIdForcesResidualIds) {
  const AutotrackingStoredSuggestion accepted =
      suggestion("s-a", clock(10, 0), clock(11, 0)).copyWith({.accepted = true, .epochId = std::string("e")});
  EXPECT_EQ(describe(actionable(source, {}, &accepted)), residual(clock(10, 0), std::nullopt) + "@10:00-11:00");
}

TEST_F(Subtraction, AnEpochClippingTheStoredRangeForcesResidualIds) {
  const AutotrackingStoredSuggestion stored = suggestion("s-a", clock(9, 30), clock(11, 0));
  spans.push_back({"epoch-1", clock(9, 30), clock(10, 0)});
  EXPECT_TRUE(autotrackingHasAuthoritativeClip(&stored, source, spans, clock(11, 0)));
  EXPECT_EQ(describe(actionable(source, {}, &stored)), residual(clock(10, 0), std::nullopt) + "@10:00-11:00");
  spans = {{"epoch-2", clock(8, 0), clock(9, 0)}};
  EXPECT_FALSE(autotrackingHasAuthoritativeClip(&stored, source, spans, clock(11, 0)));
}

TEST_F(Subtraction, ARunningAcceptedEpochReservesTheRestOfItsOpenEvent) {
  AutotrackingSanitizedSuggestion longer = piece("D", "s-a", clock(9, 0), clock(11, 0));
  longer.capturedCoverage = {captured("ev-0", clock(9, 0), clock(9, 30)), captured("ev-1", clock(9, 30), clock(11, 0))};
  const AutotrackingStoredSuggestion epoch =
      suggestion("s-a", clock(9, 30), clock(10, 15))
          .copyWith({.accepted = true, .epochId = std::string("epoch-1"), .isRunning = true,
                     .sourceCoverage = event1(clock(9, 30), clock(10, 15))});
  EXPECT_EQ(describe(actionable(longer, decisionsOf({{"E", epoch}}))),
            residual(clock(9, 0), clock(9, 30)) + "@09:00-09:30");
  const auto stopped = epoch.copyWith({.isRunning = false});
  EXPECT_EQ(describe(actionable(longer, decisionsOf({{"E", stopped}}))),
            residual(clock(9, 0), clock(9, 30)) + "@09:00-09:30 " + residual(clock(10, 15), std::nullopt) +
                "@10:15-11:00");
}

TEST_F(Subtraction, TheProjectedPieceStartsAtTheEffectiveStartAndARunningOneEndsAtAsOf) {
  AutotrackingSanitizedSuggestion open = running(source);
  open.boundaries = {clock(10, 10), clock(10, 30)};
  open.constituents = {constituent("c1", clock(10, 0), clock(10, 30)), constituent("c0", clock(10, 0), clock(10, 30))};
  auto p = projection(open);
  p.startAt = clock(10, 20);
  const auto projected = autotrackingProjectedSuggestion(p, clock(11, 5));
  EXPECT_EQ(describe({projected}), "P@10:20-11:05*");
  EXPECT_EQ(projected.boundaries, std::vector<Instant>{clock(10, 30)});
  ASSERT_EQ(projected.constituents.size(), 2u);
  EXPECT_EQ(projected.constituents[0].id, "c0");
  EXPECT_EQ(projected.constituents[0].startAt, clock(10, 20));
}

TEST(SourceFragment, TheChainEndsAtAMissingRecordOrACycle) {
  const auto records = decisionsOf({{"a", suggestion("s", clock(1, 0), clock(2, 0))},
                                    {"b", suggestion("s", clock(1, 0), clock(2, 0))}});
  AutotrackingStoredSuggestion::Fields of;
  of.fragmentOfSuggestionId = "b";
  AutotrackingStoredSuggestion::Fields loop;
  loop.fragmentOfSuggestionId = "c";
  AutotrackingStoredSuggestion::Fields back;
  back.fragmentOfSuggestionId = "a";
  const auto chain = decisionsOf({{"a", AutotrackingStoredSuggestion(of)},
                                  {"b", AutotrackingStoredSuggestion(loop)},
                                  {"c", AutotrackingStoredSuggestion(back)}});
  EXPECT_TRUE(autotrackingIsSourceFragmentOf("a", "c", chain));
  EXPECT_FALSE(autotrackingIsSourceFragmentOf("a", "z", chain));
  EXPECT_FALSE(autotrackingIsSourceFragmentOf("a", "c", records));
}

}  // namespace
}  // namespace qv::autotracking
