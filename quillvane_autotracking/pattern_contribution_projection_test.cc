#include "quillvane_autotracking/pattern_contribution_projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane_autotracking/pattern_contribution_public_suffix.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using Kind = PatternContributionActivityKind;
using Boundary = PatternContributionBoundary;

constexpr Instant kFrom = Instant::fromSeconds(1'800'000'000);
constexpr Instant kTo = kFrom + std::chrono::hours(24);

Instant at(Duration offset) { return kFrom + offset; }

PatternContributionSourceActivity activity(std::string spanId, Duration start, Duration end,
                                           std::string groupKey = "entry-1") {
  PatternContributionSourceActivity source;
  source.spanId = std::move(spanId);
  source.groupKey = std::move(groupKey);
  source.startAt = at(start);
  source.endAt = at(end);
  source.application = "Editor";
  return source;
}

class ProjectionBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { initializePatternContributionPublicSuffixRules("com\nco.uk\n"); }

  PatternContributionProjection build(std::vector<PatternContributionSourceActivity> sources, Instant from = kFrom,
                                      Instant to = kTo) {
    return PatternContributionProjectionBuilder().build(from, std::move(sources), to);
  }
  std::string failureOf(std::vector<PatternContributionSourceActivity> sources, Instant from = kFrom,
                        Instant to = kTo) {
    try {
      build(std::move(sources), from, to);
    } catch (const PatternContributionProjectionException& e) {
      return e.what();
    }
    return "no failure";
  }
};

TEST_F(ProjectionBuilderTest, PeriodMustBePositiveAndAtMostThirtyOneDays) {
  struct Case {
    const char* name;
    Duration length;
    bool accepted;
  };
  const Duration days31 = std::chrono::hours(24 * 31);
  for (const Case& row : {Case{"31 days", days31, true}, Case{"31 days and 0.9 s", days31 + 900ms, true},
                          Case{"31 days and 1 s", days31 + 1s, false}, Case{"empty", 0s, false},
                          Case{"reversed", -1h, false}}) {
    SCOPED_TRACE(row.name);
    std::vector<PatternContributionSourceActivity> sources = {activity("x", 0s, 60s)};
    if (row.accepted) {
      EXPECT_EQ(build(sources, kFrom, kFrom + row.length).activities.size(), 1u);
    } else {
      EXPECT_EQ(failureOf(sources, kFrom, kFrom + row.length), kContributionPeriodMessage);
    }
  }
}

TEST_F(ProjectionBuilderTest, ActivityCrossingThePeriodStartIsClippedToOffsetZero) {
  const PatternContributionProjection projection = build({activity("x", -30min, 90s), activity("y", 100s, 160s)});
  ASSERT_EQ(projection.activities.size(), 2u);
  EXPECT_EQ(projection.activities[0].startOffsetSeconds, 0);
  EXPECT_EQ(projection.activities[0].durationSeconds, 90);
  EXPECT_EQ(projection.activities[0].boundaryBefore, Boundary::start);
  EXPECT_EQ(projection.activities[1].startOffsetSeconds, 100);
  EXPECT_EQ(projection.activities[1].boundaryBefore, Boundary::gap);
}

TEST_F(ProjectionBuilderTest, WithheldSpanBetweenWorkSpansMakesTheNextBoundaryHard) {
  PatternContributionSourceActivity hidden = activity("b", 60s, 120s, "counted:b");
  hidden.withheld = true;
  hidden.application = "Private Browser";
  const PatternContributionProjection projection =
      build({activity("a", 0s, 60s), hidden, activity("c", 120s, 180s), activity("d", 180s, 200s)});
  ASSERT_EQ(projection.activities.size(), 3u);
  EXPECT_EQ(projection.activities[1].boundaryBefore, Boundary::hard);
  EXPECT_EQ(projection.activities[2].boundaryBefore, Boundary::continuous);
  for (const auto& projected : projection.activities) EXPECT_NE(projected.application, "Private Browser");
}

TEST_F(ProjectionBuilderTest, UndraftedSpanAfterALockOnlyMarksTheBoundary) {
  // The materialization hands such a span over withheld, with a hard start.
  PatternContributionSourceActivity marker = activity("m", 300s, 360s, "counted:m");
  marker.boundary = Boundary::hard;
  marker.withheld = true;
  const PatternContributionProjection projection =
      build({activity("a", 0s, 60s), marker, activity("c", 400s, 460s, "entry-2")});
  ASSERT_EQ(projection.activities.size(), 2u);
  EXPECT_EQ(projection.activities[1].id, "a2");
  EXPECT_EQ(projection.activities[1].boundaryBefore, Boundary::hard);
  EXPECT_EQ(projection.activities[1].startOffsetSeconds, 400);
}

TEST_F(ProjectionBuilderTest, OneDraftAcrossAHardBoundaryGivesTwoSuggestedGroups) {
  PatternContributionSourceActivity afterLock = activity("b", 120s, 180s);
  afterLock.boundary = Boundary::hard;
  const PatternContributionProjection projection =
      build({activity("a", 0s, 60s), afterLock, activity("c", 180s, 240s), activity("z", 240s, 300s, "entry-2")});
  ASSERT_EQ(projection.suggestedGroups.size(), 3u);
  EXPECT_EQ(projection.suggestedGroups[0].activityIds, (std::vector<std::string>{"a1"}));
  EXPECT_EQ(projection.suggestedGroups[1].activityIds, (std::vector<std::string>{"a2", "a3"}));
  EXPECT_EQ(projection.suggestedGroups[1].sourceKey, "entry-1");
  EXPECT_EQ(projection.suggestedGroups[2].id, "s3");
  EXPECT_EQ(projection.suggestedGroups[2].sourceKey, "entry-2");
}

TEST_F(ProjectionBuilderTest, WholeSecondsAreTruncatedFromTheOrigin) {
  const PatternContributionProjection projection =
      build({activity("a", 0s, 1s), activity("short", 10s, 10800ms), activity("b", 1600ms + 10s, 2700ms + 10s)});
  ASSERT_EQ(projection.activities.size(), 2u);
  EXPECT_EQ(projection.activities[1].startOffsetSeconds, 11);
  EXPECT_EQ(projection.activities[1].durationSeconds, 1);
  // The skipped 0.8 s span leaves no trace in the boundary.
  EXPECT_EQ(projection.activities[1].boundaryBefore, Boundary::gap);
}

TEST_F(ProjectionBuilderTest, OffsetsCountFromTheFirstProjectedActivity) {
  const PatternContributionProjection projection = build({activity("a", 1600ms, 2700ms), activity("b", 5s, 7s)});
  EXPECT_EQ(projection.activities[0].startOffsetSeconds, 0);
  EXPECT_EQ(projection.activities[1].startOffsetSeconds, 3);  // 5 - 1.6 = 3.4 s
  EXPECT_EQ(projection.activities[1].durationSeconds, 2);     // 5.4 - 3
}

TEST_F(ProjectionBuilderTest, ApplicationNamesThatCannotBeSharedAreLeftOut) {
  struct Case {
    const char* name;
    std::optional<std::string> application;
    std::optional<std::string> shared;
  };
  for (const Case& row : {Case{"trimmed", "  Editor \n", "Editor"}, Case{"128 characters", std::string(128, 'x'),
                                                                      std::string(128, 'x')},
                          Case{"129 characters", std::string(129, 'x'), std::nullopt},
                          Case{"a tab", "Ed\titor", std::nullopt}, Case{"DEL", "Ed\x7fitor", std::nullopt},
                          Case{"blank", "   ", std::nullopt}, Case{"none", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(row.name);
    PatternContributionSourceActivity source = activity("a", 0s, 60s);
    source.application = row.application;
    const PatternContributionProjection projection = build({source});
    ASSERT_EQ(projection.activities.size(), 1u);
    EXPECT_EQ(projection.activities[0].application, row.shared);
  }
}

TEST_F(ProjectionBuilderTest, CountedKindsCarryNoApplicationOrDomain) {
  PatternContributionSourceActivity hidden = activity("a", 0s, 60s);
  hidden.kind = Kind::hiddenCounted;
  hidden.url = "https://www.example.com/";
  const PatternContributionProjection projection = build({hidden});
  EXPECT_EQ(projection.activities[0].application, std::nullopt);
  EXPECT_EQ(projection.activities[0].registrableDomain, std::nullopt);
  EXPECT_EQ(projection.activities[0].toJson().dump(),
            R"({"id":"a1","start_offset_seconds":0,"duration_seconds":60,"kind":"hidden_counted","boundary_before":"start"})");
}

TEST_F(ProjectionBuilderTest, JsonFormKeepsTheKeyOrder) {
  PatternContributionSourceActivity work = activity("a", 0s, 60s);
  work.url = "https://docs.example.co.uk/page";
  EXPECT_EQ(build({work}).activities[0].toJson().dump(),
            R"({"id":"a1","start_offset_seconds":0,"duration_seconds":60,"kind":"work","application":"Editor",)"
            R"("registrable_domain":"example.co.uk","boundary_before":"start"})");
}

TEST_F(ProjectionBuilderTest, FailuresOfTheWalk) {
  std::vector<PatternContributionSourceActivity> many;
  for (int i = 0; i < 4097; ++i) {
    many.push_back(activity("s" + std::to_string(100000 + i), std::chrono::seconds(2 * i),
                            std::chrono::seconds(2 * i + 1)));
  }
  std::vector<PatternContributionSourceActivity> exactly(many.begin(), many.end() - 1);
  EXPECT_EQ(build(exactly).activities.size(), 4096u);
  EXPECT_EQ(failureOf(many), kContributionTooManyMessage);
  EXPECT_EQ(failureOf({activity("a", 0s, 60s), activity("b", 30s, 90s)}), kContributionOverlapMessage);
  EXPECT_EQ(failureOf({activity("a", -2h, -1h)}), kContributionNoActivityMessage);
  EXPECT_EQ(failureOf({activity("a", 0s, 900ms)}), kContributionNoWholeSecondMessage);
}

}  // namespace
}  // namespace qv::autotracking
