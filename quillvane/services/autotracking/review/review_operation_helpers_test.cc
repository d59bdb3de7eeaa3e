#include "quillvane/services/autotracking/review/review_operation_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/ids/uuid.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"

namespace qv::autotracking {
namespace {

using namespace review_test;

class ReviewOperationHelpers : public ::testing::Test {
 protected:
  qv::test::TempDir temp;
  std::unique_ptr<SqliteAutotrackingReviewStore> openStore() {
    return std::make_unique<SqliteAutotrackingReviewStore>(SqliteAutotrackingReviewStore::databasePathFor(temp.path()));
  }
};

TEST_F(ReviewOperationHelpers, AStoredDecisionBeatsTheOneInMemory) {
  auto store = openStore();
  const auto stored = suggestion("s", clock(10, 0), clock(11, 0)).copyWith({.dismissed = true});
  store->writeTransaction([&](AutotrackingReviewWriteTransaction& tx) { tx.putDecision("both", stored); });
  const std::map<std::string, AutotrackingStoredSuggestion> memory = {
      {"both", suggestion("s", clock(10, 0), clock(11, 0))}, {"memory", suggestion("s", clock(12, 0), clock(13, 0))}};
  const auto current = autotrackingReadCurrentDecisions(memory, *store, {"both", "memory", "neither"});
  EXPECT_EQ(current.size(), 2u);
  EXPECT_TRUE(current.find("both")->dismissed());
  EXPECT_EQ(current.find("memory")->sourceStartAt(), clock(12, 0));
  EXPECT_FALSE(current.contains("neither"));
}

TEST_F(ReviewOperationHelpers, AGuardedWriteThatLostItsGuardKeepsNothing) {
  auto store = openStore();
  const auto record = suggestion("s", clock(10, 0), clock(11, 0));
  bool current = false;
  const AutotrackingContextGuard guard = [&] { return current; };
  const auto put = [&](AutotrackingReviewWriteTransaction& tx) {
    tx.putDecision("a", record);
    return 7;
  };
  EXPECT_THROW(autotrackingGuardedReviewWrite(*store, guard, put), EpochStaleWriteException);
  EXPECT_TRUE(store->readDecisions({"a"}).empty());
  current = true;
  EXPECT_EQ(autotrackingGuardedReviewWrite(*store, guard, put), 7);
  EXPECT_EQ(store->readDecisions({"a"}).size(), 1u);
}

TEST(ReviewOperationHelpersCurrent, OnlyAVisibleSuggestionOfAReadyDayUnderTheSameInterpretationIsCurrent) {
  const std::vector<AutotrackingReviewSpan> visible = {{.id = "a"}};
  using Status = AutotrackingReviewLoadStatus;
  EXPECT_TRUE(autotrackingIsCurrentSuggestion(kInterpretation, kInterpretation, Status::ready, visible, "a"));
  EXPECT_FALSE(autotrackingIsCurrentSuggestion("{\"version\":1}", kInterpretation, Status::ready, visible, "a"));
  EXPECT_FALSE(autotrackingIsCurrentSuggestion(std::nullopt, kInterpretation, Status::ready, visible, "a"));
  EXPECT_FALSE(autotrackingIsCurrentSuggestion(kInterpretation, kInterpretation, Status::loading, visible, "a"));
  EXPECT_FALSE(autotrackingIsCurrentSuggestion(kInterpretation, kInterpretation, Status::ready, visible, "b"));
}

struct MappingCase {
  const char* name;
  std::string title;
  Duration startNudge;
  Duration endNudge;
  std::string refusal;
};

class MappingCheck : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingCheck, RefusesWhatCannotBeAccepted) {
  // The suggestion 22:00-23:30 in a day ending at 24:00.
  const auto decision = suggestion("s", clock(22, 0), clock(23, 30));
  AutotrackingPendingMapping mapping;
  mapping.title = GetParam().title;
  mapping.startNudge = GetParam().startNudge;
  mapping.endNudge = GetParam().endNudge;
  const AutotrackingDayWindow window(clock(0, 0), clock(24, 0));
  EXPECT_EQ(errorOf([&] { autotrackingValidateMapping(decision, mapping, window); }), GetParam().refusal);
}

using std::chrono::minutes;
INSTANTIATE_TEST_SUITE_P(
    ReviewOperationHelpers, MappingCheck,
    ::testing::Values(MappingCase{"Fine", "Report", minutes(0), minutes(0), ""},
                    MappingCase{"EndsExactlyAtTheDayEnd", "Report", minutes(0), minutes(30), ""},
                    MappingCase{"OneMicrosecondLater", "Report", minutes(0), minutes(30) + Duration(1),
                                "Adjusted suggestion must remain in the selected day."},
                    MappingCase{"StartsBeforeTheDay", "Report", -std::chrono::hours(23), minutes(0),
                                "Adjusted suggestion must remain in the selected day."},
                    MappingCase{"BlankTitle", " \t", minutes(0), minutes(0), "An accepted suggestion requires a title."},
                    MappingCase{"StartMeetsEnd", "Report", minutes(90), minutes(0),
                                "Suggestion start must remain before its end."}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

TEST(ReviewOperationHelpersAbsorbed, AnAbsorbedDecisionCoversOnlyItsPartOfTheInterval) {
  const auto decision =
      suggestion("s", clock(10, 0), clock(11, 0)).copyWith({.sourceCoverage = CapturedCoverage{captured("ev", clock(10, 0), clock(11, 0))}});
  const auto absorbed = autotrackingAbsorbedDecision(decision, "x", clock(10, 30), clock(12, 0));
  EXPECT_TRUE(absorbed.dismissed());
  ASSERT_EQ(absorbed.sourceDecisionCoverage().size(), 1u);
  EXPECT_EQ(absorbed.sourceDecisionCoverage()[0].sourceSuggestionId, "x");
  EXPECT_EQ(absorbed.sourceDecisionCoverage()[0].startAt, clock(10, 30));
  EXPECT_EQ(absorbed.sourceDecisionCoverage()[0].endAt, clock(11, 0));
  EXPECT_EQ(errorOf([&] { autotrackingAbsorbedDecision(decision, "x", clock(11, 0), clock(12, 0)); }),
            "An absorbed suggestion must intersect the selected interval.");
}

AutotrackingAbsorbedSuggestionProvenance absorbedEntry() {
  AutotrackingAbsorbedSuggestionProvenance entry;
  entry.suggestionId = "absorbed-1";
  entry.sourceSessionId = "old-session";
  entry.sourceStartAt = clock(10, 0);
  entry.sourceEndAt = clock(11, 0);
  entry.localProvenance = "{}";
  entry.sourceCoverage = {captured("ev-1", clock(10, 0), clock(11, 0))};
  entry.boundaries = {clock(10, 15), clock(10, 45)};
  entry.constituents = {constituent("c", clock(10, 0), clock(11, 0))};
  return entry;
}

TEST(ReviewOperationHelpersAbsorbed, ClippingKeepsOnlyThePortionAndItsBoundaries) {
  const auto clipped = autotrackingClipAbsorbedProvenance(absorbedEntry(), clock(10, 30), clock(12, 0));
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->coveredStartAt, clock(10, 30));
  EXPECT_EQ(clipped->coveredEndAt, clock(11, 0));
  EXPECT_EQ(clipped->boundaries, std::vector<Instant>{clock(10, 45)});
  EXPECT_EQ(clipped->constituents[0].startAt, clock(10, 30));
  EXPECT_EQ(clipped->sourceStartAt, clock(10, 0));
  EXPECT_FALSE(autotrackingClipAbsorbedProvenance(absorbedEntry(), clock(11, 0), clock(12, 0)));
}

TEST(ReviewOperationHelpersAbsorbed, AnAbsorbedPortionBindsToTheOneSuggestionHoldingItsCapture) {
  const auto entry = *autotrackingClipAbsorbedProvenance(absorbedEntry(), clock(10, 30), clock(11, 0));
  const auto holder = piece("now", "new-session", clock(10, 0), clock(11, 30), "ev-1");
  const auto bound = autotrackingCurrentAbsorbedSource(entry, {piece("else", "s-x", clock(10, 0), clock(11, 30), "ev-2"), holder});
  EXPECT_EQ(bound.sourceSessionId, "new-session");
  EXPECT_EQ(bound.localProvenance, holder.localProvenance);
  EXPECT_EQ(bound.sourceCoverage, (CapturedCoverage{captured("ev-1", clock(10, 30), clock(11, 0))}));
  EXPECT_EQ(bound.suggestionId, "absorbed-1");

  const std::string changed = "Absorbed capture changed. Review the current suggestions before completing this action.";
  const auto twin = piece("twin", "other-session", clock(10, 30), clock(11, 0), "ev-1");
  EXPECT_EQ(errorOf([&] { autotrackingCurrentAbsorbedSource(entry, {holder, twin}); }), changed);
  EXPECT_EQ(errorOf([&] { autotrackingCurrentAbsorbedSource(entry, {}); }), changed);
  AutotrackingAbsorbedSuggestionProvenance uncaptured = entry;
  uncaptured.sourceCoverage.clear();
  EXPECT_EQ(autotrackingCurrentAbsorbedSource(uncaptured, {}), uncaptured);
}

TEST(ReviewOperationHelpersAbsorbed, TheProofBindsOnlyTheEntriesInsideTheRange) {
  AutotrackingAbsorbedSuggestionProvenance outside = absorbedEntry();
  outside.suggestionId = "outside";
  outside.coveredStartAt = clock(13, 0);
  outside.coveredEndAt = clock(14, 0);
  const auto record =
      suggestion("s", clock(10, 0), clock(11, 0)).copyWith({.absorbedProvenance = std::vector{absorbedEntry(), outside}});
  const auto proof = autotrackingCurrentAbsorbedProof(record, {piece("now", "new-session", clock(9, 0), clock(12, 0))});
  ASSERT_EQ(proof.size(), 2u);
  EXPECT_EQ(proof[0].sourceSessionId, "new-session");
  EXPECT_EQ(proof[1], outside);
}

TEST(ReviewOperationHelpersSpan, ShowsTheNudgedRangesBoundariesAndEvidence) {
  AutotrackingPendingMapping pending;
  pending.title = "Report";
  pending.startNudge = std::chrono::minutes(10);
  const auto record = suggestion("s", clock(10, 0), clock(11, 0))
                          .copyWith({.absorbedProvenance = std::vector{absorbedEntry()},
                                     .boundaries = std::vector<Instant>{clock(10, 5), clock(10, 45), clock(11, 0)},
                                     .constituents = std::vector{constituent("z", clock(10, 0), clock(10, 20))},
                                     .pending = pending});
  const AutotrackingReviewSpan span = autotrackingReviewSpan("id-1", record, 0.5);
  EXPECT_EQ(span.start, clock(10, 0)) << "source bounds, not nudged";
  EXPECT_EQ(span.boundaries, (std::vector<Instant>{clock(10, 15), clock(10, 45)}));
  ASSERT_EQ(span.constituents.size(), 2u);
  EXPECT_EQ(span.constituents[0].id, "c");
  EXPECT_EQ(span.constituents[0].startAt, clock(10, 10));
  EXPECT_EQ(span.confidence, 0.5);
}

TEST(ReviewOperationHelpersRelationships, AbsorbedEntriesThenTheFragment) {
  AutotrackingStoredSuggestion::Fields fields;
  fields.fragmentOfSuggestionId = "whole";
  fields.absorbedProvenance = {absorbedEntry()};
  const auto relationships = autotrackingRelationshipsForDecision("me", AutotrackingStoredSuggestion(fields));
  EXPECT_EQ(relationships, (std::vector<AutotrackingReviewRelationship>{
                               {"me", "absorbed-1", AutotrackingReviewRelationshipKind::absorbed},
                               {"me", "whole", AutotrackingReviewRelationshipKind::fragment}}));
}

TEST(ReviewOperationHelpersReceipt, EachReceiptHasItsOwnRandomId) {
  const auto make = [] {
    return AutotrackingCompositeEpochReceipt({.draft = {}, .window = AutotrackingDayWindow(clock(0, 0), clock(24, 0))});
  };
  const auto a = make();
  const auto b = make();
  EXPECT_TRUE(isUuidV4(a.receiptId()));
  EXPECT_NE(a.receiptId(), b.receiptId());
}

}  // namespace
}  // namespace qv::autotracking
