#include "quillvane/services/autotracking/review/review_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/services/autotracking/review/suggestion_identity.h"

namespace qv::autotracking {
namespace {

using namespace review_test;

std::vector<std::string> idsOf(const std::vector<ShownSuggestion>& shown) {
  std::vector<std::string> ids;
  for (const auto& suggestion : shown) ids.push_back(suggestion.id);
  return ids;
}

std::string keyAt(Instant start, std::optional<std::string> session = std::nullopt,
                  std::optional<std::string> anchor = std::nullopt) {
  return autotrackingReviewOwnershipKey(kProfile, kInterpretation, start, std::nullopt, session, anchor);
}

class SuggestionIdentity : public ::testing::Test {
 protected:
  ReviewDay day;
};

TEST_F(SuggestionIdentity, TheSameCaptureKeepsItsIdsWhateverTheDraftIds) {
  const auto first = day.load({piece("draft-1", "s-a", clock(9, 0), clock(9, 30)),
                               piece("draft-2", "s-a", clock(10, 0), clock(11, 0), "ev-2")},
                              clock(12, 0));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, autotrackingReviewOwnerId(keyAt(clock(9, 0))));
  EXPECT_EQ(first[0].ownershipKey, keyAt(clock(9, 0)));
  const auto again = day.load({piece("other-1", "s-a", clock(9, 0), clock(9, 30)),
                               piece("other-2", "s-a", clock(10, 0), clock(11, 0), "ev-2")},
                              clock(12, 5));
  EXPECT_EQ(idsOf(again), idsOf(first));
  EXPECT_EQ(day.records.size(), 2u);
}

TEST_F(SuggestionIdentity, PiecesSharingAStartCarryTheirSessionsInTheirKeys) {
  const auto shown = day.load({piece("d-a", "s-a", clock(10, 0), clock(10, 30), "ev-a"),
                               piece("d-b", "s-b", clock(10, 0), clock(10, 45), "ev-b"),
                               piece("d-c", "s-c", clock(11, 0), clock(11, 15), "ev-c")},
                              clock(12, 0));
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].ownershipKey, keyAt(clock(10, 0), "s-a"));
  EXPECT_EQ(shown[1].ownershipKey, keyAt(clock(10, 0), "s-b"));
  EXPECT_NE(shown[0].id, shown[1].id);
  EXPECT_EQ(nlohmann::json::parse(shown[0].ownershipKey).size(), 5u);
  EXPECT_EQ(nlohmann::json::parse(shown[2].ownershipKey).size(), 4u);
}

TEST_F(SuggestionIdentity, ARunningPieceKeepsItsIdWhileItGrowsAndAfterCaptureStops) {
  const std::string id = autotrackingReviewOwnerId(keyAt(clock(10, 0)));
  struct Load {
    AutotrackingSanitizedSuggestion draft;
    Instant asOf;
  };
  const std::vector<Load> loads = {
      {running(piece("d-1", "s-a", clock(10, 0), clock(10, 20))), clock(10, 20)},
      {running(piece("d-2", "s-a", clock(10, 0), clock(10, 40))), clock(10, 40)},
      {piece("d-3", "s-a", clock(10, 0), clock(10, 50)), clock(11, 0)},
      {piece("d-4", "s-a", clock(10, 0), clock(10, 50)), clock(11, 30)},
  };
  for (std::size_t i = 0; i < loads.size(); ++i) {
    SCOPED_TRACE(i);
    const auto shown = day.load({loads[i].draft}, loads[i].asOf);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].id, id);
    EXPECT_EQ(shown[0].isRunning, loads[i].draft.isRunning);
    EXPECT_EQ(day.record(id).sourceEndAt(), loads[i].draft.isRunning ? loads[i].asOf : clock(10, 50));
  }
  EXPECT_TRUE(day.record(id).runningOwner());
  EXPECT_EQ(day.records.size(), 1u);
}

TEST_F(SuggestionIdentity, ARecordStoredUnderTheRunningIdOwnsTheRunningPiece) {
  const std::string runningId = autotrackingRunningSuggestionId(kProfile, "s-a", clock(10, 0));
  day.records.put(runningId, suggestion("s-a", clock(10, 0), clock(10, 10), provenanceOf("Writing"))
                                 .copyWith({.isRunning = true, .reviewOwnershipKey = keyAt(clock(10, 0))}));
  const auto shown = day.load({running(piece("d-9", "s-a", clock(10, 0), clock(10, 30)))}, clock(10, 30));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, runningId);
  EXPECT_EQ(day.record(runningId).sourceEndAt(), clock(10, 30));
}

// The piece ran to 10:20 and was dismissed there; the capture went on.
class SuggestionIdentityAfterADismissedPrefix : public SuggestionIdentity {
 protected:
  void SetUp() override {
    day.load({running(piece("d-1", "s-a", clock(10, 0), clock(10, 20)))}, clock(10, 20));
    day.change(prefixId, {.dismissed = true});
  }
  const std::string prefixId = autotrackingReviewOwnerId(keyAt(clock(10, 0)));
  const std::string remainderId =
      autotrackingPostDismissalSuggestionId(kProfile, "s-a", clock(10, 0), clock(10, 20), keyAt(clock(10, 0)));
};

TEST_F(SuggestionIdentityAfterADismissedPrefix, TheStartMovesAndTheRemainderGetsTheScopedId) {
  const auto shown = day.load({piece("d-2", "s-a", clock(10, 0), clock(11, 0))}, clock(11, 0));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, remainderId);
  EXPECT_EQ(shown[0].start, clock(10, 20));
  EXPECT_EQ(day.record(remainderId).sourceLineageStartAt(), clock(10, 0));
  EXPECT_EQ(idsOf(day.load({piece("d-3", "s-a", clock(10, 0), clock(11, 0))}, clock(11, 5))),
            std::vector<std::string>{remainderId});
}

TEST_F(SuggestionIdentityAfterADismissedPrefix, CoveringTheWholePieceHidesIt) {
  EXPECT_TRUE(day.load({piece("d-2", "s-a", clock(10, 0), clock(10, 20))}, clock(11, 0)).empty());
  EXPECT_TRUE(day.load({running(piece("d-3", "s-a", clock(10, 0), clock(10, 20)))}, clock(10, 20)).empty());
}

TEST_F(SuggestionIdentityAfterADismissedPrefix, OnceUndoneItsRemainderRecordIsIgnored) {
  day.change(prefixId, {.mappingSaved = true});
  day.load({piece("d-2", "s-a", clock(10, 0), clock(11, 0))}, clock(11, 0));
  day.change(remainderId, {.mappingSaved = true});
  day.change(prefixId, {.dismissed = false});
  const auto shown = day.load({piece("d-3", "s-a", clock(10, 0), clock(11, 0))}, clock(11, 5));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, prefixId);
  EXPECT_EQ(shown[0].start, clock(10, 0));
}

TEST_F(SuggestionIdentityAfterADismissedPrefix, TwoPrefixesAdvanceThroughBothInEitherOrder) {
  day.load({running(piece("d-2", "s-a", clock(10, 0), clock(10, 40)))}, clock(10, 40));
  day.change(remainderId, {.dismissed = true});
  const AutotrackingSanitizedSuggestion finished = piece("d-3", "s-a", clock(10, 0), clock(11, 0));
  const auto forward = decisionsOf({{prefixId, day.record(prefixId)}, {remainderId, day.record(remainderId)}});
  const auto backward = decisionsOf({{remainderId, day.record(remainderId)}, {prefixId, day.record(prefixId)}});
  for (const auto* lineage : {&forward, &backward}) {
    const auto projection = day.mapping.reviewProjection(finished, *lineage, false, clock(11, 0), {}, *lineage);
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->startAt, clock(10, 40));
    EXPECT_EQ(projection->id, autotrackingPostDismissalSuggestionId(kProfile, "s-a", clock(10, 0), clock(10, 40),
                                                                    keyAt(clock(10, 0))));
  }
}

TEST_F(SuggestionIdentity, TwoSavedOwnersUnderOneKeyHideThePiece) {
  const auto shown = day.load({piece("d-1", "s-a", clock(10, 0), clock(11, 0))}, clock(11, 0));
  day.change(shown[0].id, {.mappingSaved = true});
  day.records.put("twin", day.record(shown[0].id));
  EXPECT_TRUE(day.load({piece("d-2", "s-a", clock(10, 0), clock(11, 0))}, clock(11, 5)).empty());
}

TEST_F(SuggestionIdentity, AMappedRecordWithoutAKeyThatOwnsNothingHidesThePiece) {
  const AutotrackingStoredSuggestion legacy = suggestion("s-a", clock(10, 0), clock(10, 30), provenanceOf("Writing"));
  ReviewDay untouched;
  untouched.records.put("legacy", legacy);
  EXPECT_EQ(untouched.load({piece("d-1", "s-a", clock(10, 0), clock(11, 0))}, clock(11, 0)).size(), 1u)
      << "an untouched generated title is no mapping";
  day.records.put("legacy", legacy.copyWith({.pending = legacy.pending().copyWith("Quarterly report")}));
  EXPECT_TRUE(day.load({piece("d-2", "s-a", clock(10, 0), clock(11, 0))}, clock(11, 5)).empty());
}

TEST_F(SuggestionIdentity, AnotherSourceHoldingThePlainKeyGivesTheAnchoredKeyAndItStays) {
  AutotrackingStoredSuggestion other = suggestion("s-z", clock(10, 0), clock(10, 30));
  other = other.copyWith({.reviewOwnershipKey = keyAt(clock(10, 0)),
                          .sourceCoverage = CapturedCoverage{captured("ev-other", clock(10, 0), clock(10, 30))}});
  day.records.put("other", other);
  AutotrackingSanitizedSuggestion mine = piece("d-1", "s-a", clock(10, 0), clock(11, 0), "ev-late");
  mine.capturedCoverage = {captured("ev-late", clock(10, 30), clock(11, 0)), captured("ev-early", clock(10, 0), clock(10, 30))};
  const std::string anchored = keyAt(clock(10, 0), std::nullopt, "ev-early");
  const auto shown = day.load({mine}, clock(11, 0));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].ownershipKey, anchored);
  EXPECT_EQ(shown[0].id, autotrackingReviewOwnerId(anchored));
  day.records = decisionsOf({{shown[0].id, day.record(shown[0].id)}});
  EXPECT_EQ(day.load({mine}, clock(11, 5))[0].ownershipKey, anchored);
}

struct LegacyCase {
  const char* name;
  AutotrackingStoredSuggestion::Changes changes;
  bool legacy;
};

class LegacyMapping : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyMapping, IsAnythingTheUserSet) {
  const AutotrackingStoredSuggestion record =
      suggestion("s", clock(10, 0), clock(11, 0), provenanceOf("Writing")).copyWith(GetParam().changes);
  EXPECT_EQ(autotrackingHasLegacyMapping(record), GetParam().legacy);
}

AutotrackingPendingMapping withBody(std::string body) {
  AutotrackingPendingMapping mapping;
  mapping.title = "Writing";
  mapping.body = std::move(body);
  return mapping;
}

INSTANTIATE_TEST_SUITE_P(
    SuggestionIdentity, LegacyMapping,
    ::testing::Values(LegacyCase{"GeneratedTitle", {}, false},
                    LegacyCase{"Saved", {.mappingSaved = true}, true},
                    LegacyCase{"BlankBodyCounts", {.pending = withBody(" ")}, true},
                    LegacyCase{"EditedTitle", {.pending = withBody("").copyWith("Other")}, true},
                    LegacyCase{"Nudged", {.pending = withBody("").copyWith(std::nullopt, Duration(1))}, true},
                    LegacyCase{"NoGeneratedTitles", {.localProvenance = std::string("{}")}, false}),
    [](const ::testing::TestParamInfo<LegacyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::autotracking
