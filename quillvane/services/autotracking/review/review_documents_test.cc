#include "quillvane/services/autotracking/review/review_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/review_test_support.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace review_test;

AutotrackingStoredSuggestion read(const std::string& text) {
  return AutotrackingStoredSuggestion::fromJson(parseReviewJson(text));
}

constexpr const char* kMinimal =
    R"({"sourceSessionId":"s1","sourceStartAt":"2025-03-04T10:00:00Z","sourceEndAt":"2025-03-04T10:30:00+01:00",)"
    R"("localProvenance":"{\"ruleset\":\"x\"}","title":"Writing"})";

TEST(AutotrackingStoredSuggestionDocument, MinimalDocumentReadsDefaultsAndWritesEveryAlwaysMember) {
  EXPECT_EQ(read(kMinimal).toJsonText(),
            R"({"sourceSessionId":"s1","sourceLineageSessionId":"s1","sourceStartAt":"2025-03-04T10:00:00.000Z",)"
            R"("sourceLineageStartAt":"2025-03-04T10:00:00.000Z","sourceEndAt":"2025-03-04T09:30:00.000Z",)"
            R"("localProvenance":"{\"ruleset\":\"x\"}","isRunning":false,"title":"Writing","body":"",)"
            R"("project":null,"workspaceId":null,"isBillable":null,"startNudgeMicros":0,"endNudgeMicros":0,)"
            R"("epochId":null,"accepted":false,"dismissed":false,"detachedEvidenceIds":[],)"
            R"("sourceDecisionCoverage":[],"boundaries":[],"constituents":[],"absorbedProvenance":[],)"
            R"("fragmentOfSuggestionId":null,"confidence":null})");
}

// Every member present, in the written order: reading and writing again
// gives the same bytes.
constexpr const char* kComplete =
    R"({"sourceSessionId":"s2","sourceLineageSessionId":"s0","sourceStartAt":"2025-03-04T10:00:00.000Z",)"
    R"("sourceLineageStartAt":"2025-03-04T09:00:00.000250Z","sourceEndAt":"2025-03-04T11:00:00.000Z",)"
    R"("localProvenance":"{}","isRunning":true,)"
    R"("sourceCoverage":[{"sourceEventStartId":"e1","startAt":"2025-03-04T10:00:00.000Z","endAt":"2025-03-04T10:20:00.000Z"}],)"
    R"("reviewInterpretation":"balanced","reviewOwnershipKey":"own-1","mappingSaved":true,"runningOwner":true,)"
    R"("title":"Report","body":"Draft","project":"QV","workspaceId":"w1","isBillable":true,)"
    R"("startNudgeMicros":-250,"endNudgeMicros":60000000,"epochId":"epoch-1","accepted":true,"dismissed":false,)"
    R"("detachedEvidenceIds":["d1","d2"],)"
    R"("sourceDecisionCoverage":[{"sourceSuggestionId":"a","sourceSessionId":"s2","startAt":"2025-03-04T10:00:00.000Z",)"
    R"("endAt":"2025-03-04T10:20:00.000Z","sourceEventStartId":"e1"},)"
    R"({"sourceSuggestionId":"a","sourceSessionId":"s2","startAt":"2025-03-04T10:20:00.000Z","endAt":"2025-03-04T10:30:00.000Z",)"
    R"("sourceSpanIds":["sp1","sp2"]}],)"
    R"("acceptanceUndo":{"z":1,"a":[true]},"resolvedBilling":{"isBillable":false},)"
    R"("boundaries":["2025-03-04T10:15:00.000Z"],)"
    R"("constituents":[{"id":"c1","startAt":"2025-03-04T10:00:00.000Z","endAt":"2025-03-04T10:10:00.000Z",)"
    R"("displayTitle":"Report","displayApp":"Editor","visualGroupId":"g","titleHidden":true,"privacyProtected":true,)"
    R"("representativeFrameEvidenceId":"f1","representativeFrameReferenceId":"r1"}],)"
    R"("absorbedProvenance":[{"sourceCoverage":[{"sourceEventStartId":"e2","startAt":"2025-03-04T10:30:00.000Z",)"
    R"("endAt":"2025-03-04T10:40:00.000Z"}],"suggestionId":"b","sourceSessionId":"s3",)"
    R"("sourceStartAt":"2025-03-04T10:30:00.000Z","sourceEndAt":"2025-03-04T10:40:00.000Z","localProvenance":"{}",)"
    R"("coveredStartAt":"2025-03-04T10:35:00.000Z","coveredEndAt":null,"boundaries":[],"constituents":[]}],)"
    R"("fragmentOfSuggestionId":"parent","fragmentStartAt":"2025-03-04T10:05:00.000Z",)"
    R"("fragmentEndAt":"2025-03-04T10:50:00.000Z","confidence":0.75})";

TEST(AutotrackingStoredSuggestionDocument, CompleteDocumentRoundTripsByteForByte) {
  AutotrackingStoredSuggestion decision = read(kComplete);
  EXPECT_EQ(decision.toJsonText(), kComplete);
  EXPECT_EQ(decision.sourceLineageSessionId(), "s0");
  EXPECT_EQ(decision.pending().startNudge, Duration(-250));
  ASSERT_EQ(decision.absorbedProvenance().size(), 1u);
  EXPECT_EQ(decision.absorbedProvenance()[0].coveredStartAt, at("2025-03-04T10:35:00Z"));
  EXPECT_FALSE(decision.absorbedProvenance()[0].coveredEndAt.has_value());
  EXPECT_EQ(decision.state(), AutotrackingReviewDecisionState::accepted);
}

TEST(AutotrackingStoredSuggestionDocument, OlderCoverageItemNamingItsEventDropsItsCopiedSpanIds) {
  std::string text = kMinimal;
  text.insert(text.size() - 1, R"(,"sourceDecisionCoverage":[{"sourceSuggestionId":"a","sourceSessionId":"s2",)"
                               R"("startAt":"2025-03-04T10:00:00.000Z","endAt":"2025-03-04T10:20:00.000Z",)"
                               R"("sourceSpanIds":["sp1","sp2"],"sourceEventStartId":"e1"}])");
  AutotrackingStoredSuggestion decision = read(text);
  ASSERT_EQ(decision.sourceDecisionCoverage().size(), 1u);
  EXPECT_TRUE(decision.sourceDecisionCoverage()[0].sourceSpanIds.empty());
  EXPECT_EQ(decision.sourceDecisionCoverage()[0].sourceEventStartId, "e1");
  EXPECT_EQ(decision.toJsonText().find("sourceSpanIds"), std::string::npos);
}

TEST(AutotrackingStoredSuggestionDocument, DetachedEvidenceIdsReadAsSortedSetOfTheirStrings) {
  std::string text = kMinimal;
  text.insert(text.size() - 1, R"(,"detachedEvidenceIds":["b","a","b",7])");
  AutotrackingStoredSuggestion decision = read(text);
  EXPECT_EQ(decision.detachedEvidenceIds(), (DetachedEvidenceIds{"a", "b"}));
  EXPECT_NE(decision.toJsonText().find(R"("detachedEvidenceIds":["a","b"])"), std::string::npos);
}

TEST(AutotrackingStoredSuggestionDocument, MembersReadOnlyWhenOfTheirTypeCountAsAbsent) {
  for (const char* extra : {R"("resolvedBilling":"yes")", R"("resolvedBilling":7)", R"("fragmentStartAt":12)",
                            R"("sourceLineageSessionId":5)", R"("sourceLineageStartAt":false)"}) {
    std::string text = kMinimal;
    text.insert(text.size() - 1, std::string(",") + extra);
    EXPECT_EQ(read(text).toJsonText(), read(kMinimal).toJsonText()) << extra;
  }
}

TEST(AutotrackingStoredSuggestionDocument, BadDocumentsFailTheRead) {
  struct Case {
    const char* text;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {R"({"sourceSessionId":"s","sourceStartAt":"2025-03-04T10:00:00Z","sourceEndAt":"2025-03-04T10:30:00Z","localProvenance":"{}"})",
       "type"},
      {R"({"sourceSessionId":"s","sourceStartAt":1,"sourceEndAt":"2025-03-04T10:30:00Z","localProvenance":"{}","title":"t"})",
       "type"},
      {R"({"sourceSessionId":"s","sourceStartAt":"yesterday","sourceEndAt":"2025-03-04T10:30:00Z","localProvenance":"{}","title":"t"})",
       "format"},
      {R"({"sourceSessionId":"s","sourceStartAt":"2025-03-04T10:00:00Z","sourceEndAt":"2025-03-04T10:30:00Z","localProvenance":"{}","title":"t","acceptanceUndo":[1]})",
       "type"},
      {R"({"sourceSessionId":"s","sourceStartAt":"2025-03-04T10:00:00Z","sourceEndAt":"2025-03-04T10:30:00Z","localProvenance":"{}","title":"t","isRunning":"yes"})",
       "type"},
      {R"({"sourceSessionId":"s","sourceStartAt":"2025-03-04T10:00:00Z","sourceEndAt":"2025-03-04T10:30:00Z","localProvenance":"{}","title":"t","sourceCoverage":[{"sourceEventStartId":" e","startAt":"2025-03-04T10:00:00Z","endAt":"2025-03-04T10:10:00Z"}]})",
       "argument"},
      {R"({"sourceSessionId":"s","sourceStartAt":"2025-03-04T10:00:00Z","sourceEndAt":"2025-03-04T10:30:00Z","localProvenance":"{}","title":"t","sourceDecisionCoverage":[{"sourceSuggestionId":"a","sourceSessionId":"s","startAt":"2025-03-04T10:00:00Z","endAt":"2025-03-04T10:10:00Z","sourceSpanIds":[1]}]})",
       "type"},
  };
  for (const Case& c : cases) {
    std::string kind;
    try {
      read(c.text);
    } catch (const tracking::TypeError&) {
      kind = "type";
    } catch (const tracking::FormatError&) {
      kind = "format";
    } catch (const tracking::ArgumentError&) {
      kind = "argument";
    }
    EXPECT_EQ(kind, c.kind) << c.text;
  }
}

TEST(ReviewInstantText, ThreeDigitsUnlessMicrosecondsAreSet) {
  struct Case {
    Instant at;
    const char* text;
  };
  const std::vector<Case> cases = {
      {at("2025-03-04T08:15:00Z"), "2025-03-04T08:15:00.000Z"},
      {at("2025-03-04T08:15:00.123Z"), "2025-03-04T08:15:00.123Z"},
      {at("2025-03-04T08:15:00.000250Z"), "2025-03-04T08:15:00.000250Z"},
      {Instant::fromMicros(-1), "1969-12-31T23:59:59.999999Z"},
      {Instant::fromMillis(-1500), "1969-12-31T23:59:58.500Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(reviewInstantText(c.at), c.text);
}

TEST(AutotrackingStoredSuggestionDocument, SameDecisionComparesEncodedText) {
  AutotrackingStoredSuggestion base = suggestion("s1", clock(10, 0), clock(10, 30));
  auto a = constituent("a", clock(10, 0), clock(10, 10));
  auto b = constituent("b", clock(10, 10), clock(10, 20));
  AutotrackingStoredSuggestion ab = base.copyWith({.constituents = std::vector{a, b}});
  AutotrackingStoredSuggestion ba = base.copyWith({.constituents = std::vector{b, a}});
  EXPECT_TRUE(sameAutotrackingDecision(ab, base.copyWith({.constituents = std::vector{a, b}})));
  EXPECT_FALSE(sameAutotrackingDecision(ab, ba));
  EXPECT_FALSE(sameAutotrackingDecision(base, base.copyWith({.acceptanceUndo = Json::object()})));
}

TEST(AutotrackingStoredSuggestion, CopyReplacesWhatIsGivenAndCannotClear) {
  AutotrackingStoredSuggestion original = read(kComplete);
  AutotrackingStoredSuggestion same = original.copyWith({});
  EXPECT_EQ(same.toJsonText(), original.toJsonText());

  AutotrackingStoredSuggestion copy =
      original.copyWith({.accepted = false, .epochId = std::string("epoch-2"),
                         .pending = original.pending().copyWith("Renamed", Duration(5))});
  EXPECT_EQ(copy.epochId(), "epoch-2");
  EXPECT_FALSE(copy.accepted());
  EXPECT_EQ(copy.pending().title, "Renamed");
  EXPECT_EQ(copy.pending().startNudge, Duration(5));
  EXPECT_EQ(copy.pending().endNudge, original.pending().endNudge);
  EXPECT_EQ(copy.pending().project, original.pending().project);
  EXPECT_EQ(copy.resolvedBilling(), original.resolvedBilling());
  EXPECT_EQ(copy.fragmentStartAt(), original.fragmentStartAt());
  EXPECT_EQ(copy.state(), AutotrackingReviewDecisionState::prepared);
}

TEST(AutotrackingStoredSuggestion, StateFollowsAcceptedThenEpochThenDismissed) {
  AutotrackingStoredSuggestion pending = suggestion("s", clock(9, 0), clock(9, 30));
  EXPECT_EQ(pending.state(), AutotrackingReviewDecisionState::pending);
  EXPECT_EQ(pending.copyWith({.dismissed = true}).state(), AutotrackingReviewDecisionState::dismissed);
  EXPECT_EQ(pending.copyWith({.dismissed = true, .epochId = std::string("e")}).state(),
            AutotrackingReviewDecisionState::prepared);
  EXPECT_EQ(pending.copyWith({.accepted = true, .dismissed = true}).state(),
            AutotrackingReviewDecisionState::accepted);
}

// --- Captured coverage

TEST(AutotrackingCapturedCoverage, EmptyCoverageIsNotWrittenAndOtherListsAre) {
  AutotrackingStoredSuggestion empty = suggestion("s", clock(9, 0), clock(9, 30));
  EXPECT_EQ(empty.toJsonText().find("sourceCoverage\""), std::string::npos);
  EXPECT_NE(empty.toJsonText().find(R"("sourceDecisionCoverage":[])"), std::string::npos);
  AutotrackingStoredSuggestion covered =
      empty.copyWith({.sourceCoverage = CapturedCoverage{captured("e1", clock(9, 0), clock(9, 10))}});
  EXPECT_NE(covered.toJsonText().find(
                R"("isRunning":false,"sourceCoverage":[{"sourceEventStartId":"e1","startAt":"2025-03-04T09:00:00.000Z",)"
                R"("endAt":"2025-03-04T09:10:00.000Z"}],"title")"),
            std::string::npos);
}

TEST(AutotrackingCapturedCoverage, ValidationKeepsItemsInsideTheDraft) {
  CapturedCoverage endsAtEnd{captured("e1", clock(10, 0), clock(11, 0))};
  EXPECT_EQ(validateAutotrackingCapturedCoverage(endsAtEnd, clock(10, 0), clock(11, 0)), endsAtEnd);
  CapturedCoverage early{captured("e1", clock(10, 0) - Duration(1), clock(10, 30))};
  try {
    validateAutotrackingCapturedCoverage(early, clock(10, 0), clock(11, 0));
    FAIL() << "accepted coverage before the draft";
  } catch (const tracking::FormatError& error) {
    EXPECT_STREQ(error.what(), "Captured coverage must belong to its source draft.");
  }
}

TEST(AutotrackingCapturedCoverage, ClipCutsToTheWindowAndDropsTouchingItems) {
  struct Case {
    Instant start, end;
    CapturedCoverage expected;
  };
  CapturedCoverage items{captured("e1", clock(10, 0), clock(11, 0)), captured("e2", clock(11, 0), clock(11, 30))};
  const std::vector<Case> cases = {
      {clock(10, 30), clock(12, 0),
       {captured("e1", clock(10, 30), clock(11, 0)), captured("e2", clock(11, 0), clock(11, 30))}},
      {clock(11, 0), clock(11, 15), {captured("e2", clock(11, 0), clock(11, 15))}},
      {clock(9, 0), clock(10, 0), {}},
      {clock(10, 15), clock(10, 45), {captured("e1", clock(10, 15), clock(10, 45))}},
  };
  for (const Case& c : cases) EXPECT_EQ(clipAutotrackingCapturedCoverage(items, c.start, c.end), c.expected);
}

TEST(AutotrackingCapturedCoverage, DecodeRefusesMalformedItems) {
  EXPECT_TRUE(decodeAutotrackingCapturedCoverage(nullptr).empty());
  Json null = nullptr;
  EXPECT_TRUE(decodeAutotrackingCapturedCoverage(&null).empty());
  Json notArray = Json::object();
  EXPECT_THROW(decodeAutotrackingCapturedCoverage(&notArray), tracking::TypeError);
  Json emptyInterval = Json::parse(
      R"([{"sourceEventStartId":"e","startAt":"2025-03-04T10:00:00Z","endAt":"2025-03-04T10:00:00Z"}])");
  try {
    decodeAutotrackingCapturedCoverage(&emptyInterval);
    FAIL() << "accepted an empty interval";
  } catch (const tracking::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Expected a nonempty half-open interval.");
  }
  Json numberId = Json::parse(R"([{"sourceEventStartId":1,"startAt":"2025-03-04T10:00:00Z","endAt":"x"}])");
  EXPECT_THROW(decodeAutotrackingCapturedCoverage(&numberId), tracking::TypeError);
}

}  // namespace
}  // namespace qv::autotracking
