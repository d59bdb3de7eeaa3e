#include <gtest/gtest.h>

#include "base/time/iso8601.h"
#include "tracking_contracts/correction_record.h"
#include "tracking_contracts/implied_unlock_record.h"
#include "tracking_contracts/raw_activity_span.h"
#include "tracking_contracts/review_source_coverage.h"

namespace qv::tracking {
namespace {

Instant at(const char* text) { return parseIso8601(text); }

TEST(CorrectionTarget, WritesOnlyPresentMembersWithIdsSorted) {
  CorrectionTarget target{.sourceEventStartIds = {"b", "a"}, .from = at("2026-03-01T08:00:00Z")};
  EXPECT_EQ(target.toJson().dump(), R"({"sourceEventStartIds":["a","b"],"from":"2026-03-01T08:00:00.000Z"})");
  EXPECT_FALSE(target.isEmpty());

  CorrectionTarget empty;
  EXPECT_EQ(empty.toJson().dump(), "{}");
  EXPECT_TRUE(empty.isEmpty());
}

TEST(CorrectionTarget, SortsIdsInCodeUnitOrder) {
  // U+FF61 sorts after U+1F600 by bytes but before it by UTF-16 code units.
  CorrectionTarget target{.sourceEventStartIds = {"\xF0\x9F\x98\x80", "\xEF\xBD\xA1", "z"}};
  EXPECT_EQ(target.toJson()["sourceEventStartIds"],
            Json::parse(R"(["z","\ud83d\ude00","\uff61"])"));
}

TEST(CorrectionTarget, RoundTripsEveryMember) {
  const std::string text =
      R"({"sourceEventStartIds":["e1","e2"],"contextKeyEquals":"repo:quillvane","appIdEquals":"code",)"
      R"("from":"2026-03-01T08:00:00.000Z","to":"2026-03-01T09:30:00.000250Z"})";
  EXPECT_EQ(CorrectionTarget::fromJson(Json::parse(text)).toJson().dump(), text);
}

TEST(CorrectionTarget, ReadsNullsAsAbsentAndRefusesOtherTypes) {
  CorrectionTarget target = CorrectionTarget::fromJson(
      Json::parse(R"({"sourceEventStartIds":null,"contextKeyEquals":null,"appIdEquals":null,"from":null})"));
  EXPECT_TRUE(target.isEmpty());
  EXPECT_THROW(CorrectionTarget::fromJson(Json::parse(R"({"sourceEventStartIds":["a",1]})")), TypeError);
  EXPECT_THROW(CorrectionTarget::fromJson(Json::parse(R"({"sourceEventStartIds":"a"})")), TypeError);
  EXPECT_THROW(CorrectionTarget::fromJson(Json::parse(R"({"appIdEquals":5})")), TypeError);
  EXPECT_THROW(CorrectionTarget::fromJson(Json::parse(R"({"from":"yesterday"})")), FormatError);
  EXPECT_THROW(CorrectionTarget::fromJson(Json::parse(R"({"to":12})")), TypeError);
}

TEST(ImpliedUnlockRecord, WritesMembersInOrderWithNulls) {
  ImpliedUnlockRecord record{
      .recordId = "implied_unlock.v1:abc",
      .effectiveAt = at("2026-03-01T09:00:00.5Z"),
      .triggeringRawEventIds = {"e7", "e3"},
      .rulesetVersion = "implied_unlock.v1",
      .projectionIdentity = "digest",
      .providerCategory = UserPresenceProviderCategory::syntheticContractFixture,
      .lifecycleContext = {.bootSessionId = "boot", .precedingLockEventId = "lock-1", .latestIdleEventId = "idle-2"},
      .comparisonState = ImpliedUnlockComparisonState::supporting,
  };
  EXPECT_EQ(record.toJson().dump(),
            R"({"recordId":"implied_unlock.v1:abc","effectiveAt":"2026-03-01T09:00:00.500Z",)"
            R"("triggeringRawEventIds":["e7","e3"],"rulesetVersion":"implied_unlock.v1","projectionIdentity":"digest",)"
            R"("reason":"trustedUserPresence","providerCategory":"syntheticContractFixture","lifecycleContext":)"
            R"({"bootSessionId":"boot","precedingLockEventId":"lock-1","latestIdleEventId":"idle-2",)"
            R"("latestSuspendResumeEventId":null,"latestCollectorBoundaryEventId":null,)"
            R"("subsequentAuthoritativeEventId":null},"comparisonState":"supporting",)"
            R"("authoritativeObservationEventId":null})");
}

TEST(ImpliedUnlockLifecycleContext, RoundTripsAndDemandsTheRequiredTexts) {
  const std::string text =
      R"({"bootSessionId":"b","precedingLockEventId":"l","latestIdleEventId":null,)"
      R"("latestSuspendResumeEventId":"s","latestCollectorBoundaryEventId":null,"subsequentAuthoritativeEventId":"u"})";
  EXPECT_EQ(ImpliedUnlockLifecycleContext::fromJson(Json::parse(text)).toJson().dump(), text);
  EXPECT_THROW(ImpliedUnlockLifecycleContext::fromJson(Json::parse(R"({"bootSessionId":"b"})")), TypeError);
  EXPECT_THROW(ImpliedUnlockLifecycleContext::fromJson(
                   Json::parse(R"({"bootSessionId":"b","precedingLockEventId":"l","latestIdleEventId":4})")),
               TypeError);
}

TEST(ReviewSourceCoverage, RefusesBadIdsBeforeBadIntervals) {
  const Instant start = at("2026-03-01T09:00:00Z");
  const Instant end = at("2026-03-01T09:05:00Z");
  for (const char* id : {"", " e1", "e1\t", "\xC2\xA0" "e1", "e1\xE3\x80\x80"}) {
    try {
      ReviewSourceCoverage(id, end, start);
      ADD_FAILURE() << "accepted '" << id << "'";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.name(), "sourceEventStartId");
      EXPECT_EQ(error.invalidValue(), id);
    }
  }
  try {
    ReviewSourceCoverage("e1", start, start);
    FAIL();
  } catch (const ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Expected a nonempty half-open interval.");
  }
  ReviewSourceCoverage coverage("e 1", start, end);
  EXPECT_EQ(coverage.sourceEventStartId(), "e 1");
}

RawActivitySpan sampleSpan() {
  return RawActivitySpan{
      .spanId = "raw_span_projection.v26:e1",
      .sourceEventStartId = "e1",
      .sourceEventEndId = "e2",
      .startAt = at("2026-03-01T09:00:00Z"),
      .endAt = at("2026-03-01T09:10:00Z"),
      .projectionRulesetVersion = "raw_span_projection.v26",
      .durationSeconds = 600,
      .appId = "code",
      .activityKind = RawActivityKind::foreground,
      .matchedPrivacyActions = {PrivacyRuleAction::localOnly},
      .normalizedSubjectFingerprint = "repo:quillvane",
      .supportingEvidenceTypes = {"focus"},
      .confidenceScore = 0.75,
  };
}

TEST(RawActivitySpan, CopyWithReplacesOnlyWhatIsGiven) {
  RawActivitySpan span = sampleSpan();
  EXPECT_EQ(span.copyWith(), span);

  RawActivitySpan moved = span.copyWith({.spanId = "s2", .endAt = at("2026-03-01T09:05:00Z"), .durationSeconds = 300});
  EXPECT_EQ(moved.spanId, "s2");
  EXPECT_EQ(moved.durationSeconds, 300);
  EXPECT_EQ(moved.startAt, span.startAt);
  EXPECT_EQ(moved.normalizedSubjectFingerprint, "repo:quillvane");
  EXPECT_EQ(moved.matchedPrivacyActions, span.matchedPrivacyActions);
}

TEST(RawActivitySpan, ExplicitTimeExclusionIsTheMarker) {
  RawActivitySpan span = sampleSpan();
  EXPECT_FALSE(isExplicitTimeExclusionSpan(span));
  span.supportingEvidenceTypes.insert("quillvane.activity_curation.explicit_time_exclusion");
  EXPECT_TRUE(isExplicitTimeExclusionSpan(span));
}

}  // namespace
}  // namespace qv::tracking
