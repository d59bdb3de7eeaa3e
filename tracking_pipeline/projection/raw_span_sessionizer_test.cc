#include "tracking_pipeline/projection/raw_span_sessionizer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tracking_pipeline/projection/day_projection.h"
#include "tracking_pipeline/projection/projection_test_support.h"

namespace qv::tracking {
namespace {

using namespace test;

std::vector<DerivedActivitySession> sessionize(const std::vector<RawActivitySpan>& spans,
                                               const std::string& preset = "balanced",
                                               const SessionBoundaryOverrides& overrides = {}) {
  return RawSpanSessionizer(reviewPresetNamed(preset).sessionizer).project(spans, overrides);
}

// "type start>end strategy" per session, for compact expectations.
std::vector<std::string> shapes(const std::vector<DerivedActivitySession>& sessions) {
  std::vector<std::string> out;
  for (const DerivedActivitySession& s : sessions) {
    out.push_back(s.sessionType + " " + s.boundaryReasonStart + ">" + s.boundaryReasonEnd + " " + s.mergeStrategy);
  }
  return out;
}

Json provenanceOf(const DerivedActivitySession& s) { return Json::parse(s.provenanceJson); }

RawActivitySpan idleSpan(std::string id, std::int64_t from, std::int64_t to) {
  return spanOf(std::move(id), from, to, RawActivityKind::idle, std::nullopt);
}

TEST(RawSpanSessionizer, NoSpansGiveNoSessions) { EXPECT_TRUE(sessionize({}).empty()); }

TEST(RawSpanSessionizer, LoneWorkSpanIsOneWorkSession) {
  std::vector<DerivedActivitySession> sessions = sessionize({workSpan("a", 0, 900, "editor")});
  ASSERT_EQ(sessions.size(), 1u);
  const DerivedActivitySession& s = sessions[0];
  EXPECT_EQ(s.sessionId, "raw_sessionization.v6:work:raw_span_projection.v26:a:a-end:raw_span_projection.v26:a:a-end");
  EXPECT_EQ(shapes(sessions), std::vector<std::string>{"work start_of_timeline>end_of_timeline none"});
  EXPECT_EQ(s.projectHint, "app:editor");
  EXPECT_EQ(s.primaryAppId, "editor");
  EXPECT_EQ(s.supportingEvidenceSummary, "app");
  EXPECT_EQ(s.reviewState, "suggested");
  EXPECT_EQ(s.durationSeconds, 900);
  EXPECT_EQ(provenanceOf(s).dump(),
            R"({"ruleset":"raw_sessionization.v6","sessionType":"work","sourceSpanIds":["raw_span_projection.v26:a:a-end"],)"
            R"("openSourceSpanIds":[],"spanKinds":["foreground"],"primaryAppId":"editor",)"
            R"("boundaryReasonStart":"start_of_timeline","boundaryReasonEnd":"end_of_timeline","mergeStrategy":"none",)"
            R"("absorbedShortInterruption":false,"supportingEvidenceTypes":["app"],"confidenceScore":0.8,)"
            R"("workCluster":{"mode":"relatedObjects","contextCount":1,"switchCount":0,"dominantContext":"app:editor",)"
            R"("dominantContextShare":1.0,"strategy":"work_activity_cluster"}})");
}

TEST(RawSpanSessionizer, ShortFlipIsAFocusClusterWhenPreciseAndAWorkClusterWhenBalanced) {
  std::vector<RawActivitySpan> spans = {workSpan("a", 0, 300, "editor"), workSpan("b", 300, 320, "chat"),
                                        workSpan("c", 320, 600, "editor")};
  std::vector<DerivedActivitySession> precise = sessionize(spans, "precise");
  EXPECT_EQ(shapes(precise), std::vector<std::string>{"work start_of_timeline>end_of_timeline absorbed_short_focus_cluster"});
  Json focus = provenanceOf(precise[0]).at("focusMerge");
  EXPECT_EQ(focus.at("absorbedSpanIds"), Json::array({spans[1].spanId}));
  EXPECT_EQ(focus.at("returnSpanId"), spans[2].spanId);
  EXPECT_EQ(focus.at("mergeCount"), 1);
  EXPECT_EQ(focus.at("absorbedDurationSeconds"), 20);
  EXPECT_FALSE(provenanceOf(precise[0]).contains("workCluster"));

  std::vector<DerivedActivitySession> balanced = sessionize(spans, "balanced");
  EXPECT_EQ(shapes(balanced), std::vector<std::string>{"work start_of_timeline>end_of_timeline work_activity_cluster"});
  EXPECT_EQ(provenanceOf(balanced[0]).at("workCluster").at("switchCount"), 1);
  EXPECT_EQ(provenanceOf(balanced[0]).at("workCluster").at("contextCount"), 2);
}

TEST(RawSpanSessionizer, ShortIdleIsAbsorbedAndLongIdleSplits) {
  std::vector<DerivedActivitySession> shortIdle =
      sessionize({workSpan("a", 0, 300, "editor"), idleSpan("i", 300, 420), workSpan("c", 420, 900, "editor")});
  EXPECT_EQ(shapes(shortIdle), std::vector<std::string>{"work start_of_timeline>end_of_timeline absorbed_short_interruption"});
  EXPECT_EQ(provenanceOf(shortIdle[0]).at("absorbedShortInterruption"), true);
  EXPECT_EQ(shortIdle[0].sourceSpanIds.size(), 3u);

  std::vector<DerivedActivitySession> longIdle =
      sessionize({workSpan("a", 0, 300, "editor"), idleSpan("i", 300, 1020), workSpan("c", 1020, 1500, "editor")});
  EXPECT_EQ(shapes(longIdle), (std::vector<std::string>{"work start_of_timeline>hard_idle_split none",
                                                        "break hard_idle_split>incompatible_activity isolated_boundary",
                                                        "work incompatible_activity>end_of_timeline none"}));
}

TEST(RawSpanSessionizer, IdleOfSixHundredSecondsIsAHardBoundaryButNotOneSecondLess) {
  std::vector<DerivedActivitySession> hard =
      sessionize({workSpan("a", 0, 300, "editor"), idleSpan("i", 300, 900), workSpan("c", 900, 1200, "editor")});
  EXPECT_EQ(hard[1].sessionType, "break");
  EXPECT_EQ(hard[1].boundaryReasonStart, "hard_idle_split");
  std::vector<DerivedActivitySession> soft =
      sessionize({workSpan("a", 0, 300, "editor"), idleSpan("i", 300, 899), workSpan("c", 899, 1200, "editor")});
  EXPECT_EQ(shapes(soft), (std::vector<std::string>{"work start_of_timeline>unknown_boundary none",
                                                    "uncertain unknown_boundary>incompatible_activity isolated_boundary",
                                                    "work incompatible_activity>end_of_timeline none"}));
}

TEST(RawSpanSessionizer, TrailingInterruptionIsItsOwnSession) {
  std::vector<DerivedActivitySession> sessions =
      sessionize({workSpan("a", 0, 300, "editor"), idleSpan("i", 300, 360)});
  EXPECT_EQ(shapes(sessions), (std::vector<std::string>{"work start_of_timeline>short_interruption none",
                                                        "break short_interruption>end_of_timeline isolated_boundary"}));
}

TEST(RawSpanSessionizer, SplitStartsANewSessionExceptAtTheFirstSpan) {
  std::vector<RawActivitySpan> spans = {workSpan("a", 0, 300, "editor"), workSpan("b", 300, 600, "editor")};
  // At the first span nothing is cut; only the start reason names the split.
  SessionBoundaryOverrides atFirst{.splitStartEventIds = {"a"}};
  EXPECT_EQ(shapes(sessionize(spans, "balanced", atFirst)),
            std::vector<std::string>{"work manual_split>end_of_timeline merged_compatible_spans"});
  SessionBoundaryOverrides atSecond{.splitStartEventIds = {"b"}};
  EXPECT_EQ(shapes(sessionize(spans, "balanced", atSecond)),
            (std::vector<std::string>{"work start_of_timeline>manual_split none", "work manual_split>end_of_timeline none"}));
}

TEST(RawSpanSessionizer, TrackerGapSplitsUnlessTheSpanAfterItIsAMergeStart) {
  std::vector<RawActivitySpan> spans = {workSpan("a", 0, 300, "editor"),
                                        spanOf("gap", 300, 2000, RawActivityKind::unknown, std::nullopt),
                                        workSpan("c", 2000, 2300, "editor")};
  EXPECT_EQ(shapes(sessionize(spans)), (std::vector<std::string>{"work start_of_timeline>tracker_gap none",
                                                                  "work tracker_gap>end_of_timeline none"}));
  std::vector<DerivedActivitySession> bridged =
      sessionize(spans, "balanced", SessionBoundaryOverrides{.mergeStartEventIds = {"c"}});
  EXPECT_EQ(shapes(bridged), std::vector<std::string>{"work start_of_timeline>end_of_timeline merged_compatible_spans"});
  EXPECT_EQ(bridged[0].durationSeconds, 2300);
  EXPECT_EQ(bridged[0].sourceSpanIds, (std::vector<std::string>{spans[0].spanId, spans[2].spanId}));
}

TEST(RawSpanSessionizer, PrivateSpanIsItsOwnSessionBetweenWork) {
  RawActivitySpan hidden = spanOf("p", 300, 600, RawActivityKind::private_, std::nullopt);
  EXPECT_EQ(shapes(sessionize({workSpan("a", 0, 300, "editor"), hidden, workSpan("c", 600, 900, "editor")})),
            (std::vector<std::string>{"work start_of_timeline>private_boundary none",
                                      "private private_boundary>private_boundary isolated_boundary",
                                      "work private_boundary>end_of_timeline none"}));
}

TEST(RawSpanSessionizer, ExcludedTimeJoinsNoSessionAndStartsTheNext) {
  RawActivitySpan excluded = spanOf("x", 300, 600, RawActivityKind::unknown, std::nullopt);
  excluded.supportingEvidenceTypes.insert(std::string(kExplicitTimeExclusionMarker));
  std::vector<DerivedActivitySession> sessions =
      sessionize({workSpan("a", 0, 300, "editor"), excluded, idleSpan("i", 600, 650), workSpan("c", 650, 900, "editor")});
  EXPECT_EQ(shapes(sessions), (std::vector<std::string>{"work start_of_timeline>explicit_time_exclusion none",
                                                        "break explicit_time_exclusion>incompatible_activity isolated_boundary",
                                                        "work incompatible_activity>end_of_timeline none"}));
}

TEST(RawSpanSessionizer, AnotherSubjectStartsANewSessionOnlyInSingleObjectMode) {
  std::vector<RawActivitySpan> spans = {workSpan("a", 0, 300, "editor"), workSpan("b", 300, 600, "browser")};
  EXPECT_EQ(shapes(sessionize(spans, "precise")),
            (std::vector<std::string>{"work start_of_timeline>incompatible_activity none",
                                      "work incompatible_activity>end_of_timeline none"}));
  EXPECT_EQ(shapes(sessionize(spans, "balanced")),
            std::vector<std::string>{"work start_of_timeline>end_of_timeline work_activity_cluster"});
}

TEST(RawSpanSessionizer, WorkClusterStopsAtTheContextLimit) {
  std::vector<RawActivitySpan> spans;
  for (int i = 0; i < 18; ++i) spans.push_back(workSpan("s" + std::to_string(i), i * 100, i * 100 + 100, "app" + std::to_string(i)));
  std::vector<DerivedActivitySession> sessions = sessionize(spans, "balanced");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].sourceSpanIds.size(), 16u);
  EXPECT_EQ(provenanceOf(sessions[0]).at("workCluster").at("switchCount"), 15);
}

TEST(RawSpanSessionizer, DominantContextPrefersWorkObjectKeys) {
  RawActivitySpan ticket = workSpan("t", 300, 400, "browser");
  ticket.normalizedSubjectFingerprint = "ticket:QV-7";
  std::vector<DerivedActivitySession> sessions = sessionize({workSpan("a", 0, 300, "editor"), ticket});
  EXPECT_EQ(sessions[0].projectHint, "ticket:QV-7");
  EXPECT_EQ(provenanceOf(sessions[0]).at("workCluster").at("dominantContextShare"), 0.25);
}

TEST(RawSpanSessionizer, InputOrderDoesNotMatter) {
  std::vector<RawActivitySpan> spans = {workSpan("a", 0, 300, "editor"), idleSpan("i", 300, 420),
                                        workSpan("b", 420, 440, "chat"), workSpan("c", 440, 900, "editor")};
  std::vector<RawActivitySpan> reversed(spans.rbegin(), spans.rend());
  EXPECT_EQ(sessionize(spans, "precise"), sessionize(reversed, "precise"));
}

}  // namespace
}  // namespace qv::tracking
