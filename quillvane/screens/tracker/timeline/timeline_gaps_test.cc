// Finding and classifying the uncovered time of a day, on ordinary days and
// on both clock-change days of a zone with DST, and in a half-hour zone.
#include "quillvane/screens/tracker/timeline/timeline_gaps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane/utils/testing/local_zone_scope.h"

namespace qv {
namespace {

using TimelineGapsKind = ProductionTimelineGapKind;
using namespace std::chrono_literals;

// A wall-clock time on the day under test; nextDay marks the next midnight.
struct Wall {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int micro = 0;
  bool nextDay = false;
};
const Wall kMidnight{};
const Wall kNextMidnight{0, 0, 0, 0, true};

struct Zone {
  const char* name;
  int year, month, day;
  Duration dayLength;
  // 08:00 and 18:00 local, in UTC.
  const char* workingStartUtc;
  const char* workingEndUtc;
};

struct ExpectedGap {
  Wall start;
  Wall end;
  std::vector<TimelineGapsKind> segments;
};

struct TimelineGapsCase {
  const char* name;
  std::vector<std::pair<Wall, Wall>> spans;
  std::vector<std::pair<Wall, Wall>> unavailable;
  std::vector<std::pair<Wall, Wall>> idle;
  std::optional<Wall> projectedThrough;
  std::vector<ExpectedGap> gaps;
};

class Day {
 public:
  Day(const Zone& zone) : zone_(zone) {}
  Instant at(const Wall& wall) const {
    const TimeZone local = TimeZone::local();
    if (wall.nextDay) return startOfLocalDayAfter(at(kMidnight), 1, local);
    return instantFromLocal(zone_.year, zone_.month, zone_.day, wall.hour, wall.minute, wall.second, wall.micro, local);
  }
  Instant start() const { return at(kMidnight); }
  Instant end() const { return at(kNextMidnight); }

 private:
  Zone zone_;
};

ProductionTimelineSpan spanOver(Instant start, Instant end) {
  ProductionTimelineSpan span;
  span.id = "span-" + std::to_string(start.micros());
  span.start = start;
  span.end = end;
  return span;
}

const Zone kZones[] = {
    {"Europe/Berlin", 2026, 3, 29, 23h, "2026-03-29T06:00:00Z", "2026-03-29T16:00:00Z"},
    {"Europe/Berlin", 2026, 10, 25, 25h, "2026-10-25T07:00:00Z", "2026-10-25T17:00:00Z"},
    {"Asia/Kolkata", 2026, 3, 10, 24h, "2026-03-10T02:30:00Z", "2026-03-10T12:30:00Z"},
};

const std::vector<TimelineGapsCase>& cases() {
  static const std::vector<TimelineGapsCase> table = {
      {"a day without spans is one gap, outside hours around the working day",
       {}, {}, {}, kNextMidnight,
       {{kMidnight, kNextMidnight, {TimelineGapsKind::outsideWorkingHours, TimelineGapsKind::noRecordedActivity, TimelineGapsKind::outsideWorkingHours}}}},
      {"299.999999 s between two spans leave no gap",
       {{kMidnight, {9}}, {{9, 4, 59, 999999}, kNextMidnight}}, {}, {}, kNextMidnight, {}},
      {"300 s between two spans leave one",
       {{kMidnight, {9}}, {{9, 5}, kNextMidnight}}, {}, {}, kNextMidnight,
       {{{9}, {9, 5}, {TimelineGapsKind::noRecordedActivity}}}},
      {"nested spans never pull the cursor back",
       {{{8}, {12}}, {{9}, {10}}, {{12, 30}, kNextMidnight}}, {}, {}, kNextMidnight,
       {{kMidnight, {8}, {TimelineGapsKind::outsideWorkingHours}}, {{12}, {12, 30}, {TimelineGapsKind::noRecordedActivity}}}},
      {"07:00 to 09:00 with the projection complete is mixed, outside hours first",
       {{kMidnight, {7}}, {{9}, kNextMidnight}}, {}, {}, kNextMidnight,
       {{{7}, {9}, {TimelineGapsKind::outsideWorkingHours, TimelineGapsKind::noRecordedActivity}}}},
      {"time after the projection is uncertain inside working hours",
       {{kMidnight, {10}}, {{11}, kNextMidnight}}, {}, {}, Wall{10, 30},
       {{{10}, {11}, {TimelineGapsKind::noRecordedActivity, TimelineGapsKind::captureUnavailable}}}},
      {"without freshness working hours are uncertain",
       {{kMidnight, {10}}, {{11}, kNextMidnight}}, {}, {}, std::nullopt,
       {{{10}, {11}, {TimelineGapsKind::captureUnavailable}}}},
      {"confirmed idle inside a gap is a segment of its own",
       {{kMidnight, {10}}, {{10, 20}, kNextMidnight}}, {}, {{{10, 10}, {10, 15}}}, kNextMidnight,
       {{{10}, {10, 20}, {TimelineGapsKind::noRecordedActivity, TimelineGapsKind::confirmedIdle, TimelineGapsKind::noRecordedActivity}}}},
      {"an open capture gap wins over idle and working hours to the day's end",
       {{kMidnight, {16}}}, {{{17}, kNextMidnight}}, {{{17, 30}, {18, 30}}}, kNextMidnight,
       {{{16}, kNextMidnight, {TimelineGapsKind::noRecordedActivity, TimelineGapsKind::captureUnavailable, TimelineGapsKind::captureUnavailable,
                                TimelineGapsKind::captureUnavailable, TimelineGapsKind::captureUnavailable}}}},
  };
  return table;
}

class TimelineGaps : public ::testing::TestWithParam<Zone> {};

TEST_P(TimelineGaps, ThePartsCasesHoldInThisZone) {
  const Zone& zone = GetParam();
  testing::LocalZoneScope scope(zone.name);
  const Day day(zone);
  ASSERT_EQ(day.end() - day.start(), zone.dayLength);
  const Instant workingStart = day.at({8});
  const Instant workingEnd = day.at({18});
  ASSERT_EQ(workingStart, parseIso8601(zone.workingStartUtc));
  ASSERT_EQ(workingEnd, parseIso8601(zone.workingEndUtc));

  for (const TimelineGapsCase& c : cases()) {
    std::vector<ProductionTimelineSpan> spans;
    for (const auto& [start, end] : c.spans) spans.push_back(spanOver(day.at(start), day.at(end)));
    auto intervals = [&day](const std::vector<std::pair<Wall, Wall>>& walls) {
      std::vector<ProductionTimelineEvidenceInterval> out;
      for (const auto& [start, end] : walls) out.push_back({day.at(start), day.at(end)});
      return out;
    };
    const std::optional<Instant> projected =
        c.projectedThrough ? std::optional(day.at(*c.projectedThrough)) : std::nullopt;
    const auto gaps = classifyTimelineGaps(day.end(), day.start(), intervals(c.unavailable), intervals(c.idle),
                                           projected, spans, workingEnd, workingStart);
    const auto plain = calculateTimelineGaps(day.end(), day.start(), spans);
    ASSERT_EQ(gaps.size(), c.gaps.size()) << c.name;
    ASSERT_EQ(plain.size(), c.gaps.size()) << c.name;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      EXPECT_EQ(gaps[i].start, day.at(c.gaps[i].start)) << c.name;
      EXPECT_EQ(gaps[i].end, day.at(c.gaps[i].end)) << c.name;
      EXPECT_EQ(plain[i].kind, TimelineGapsKind::noRecordedActivity) << c.name;
      EXPECT_TRUE(plain[i].segments.empty()) << c.name;
      std::vector<TimelineGapsKind> kinds;
      for (const auto& segment : gaps[i].segments) kinds.push_back(segment.kind);
      EXPECT_EQ(kinds, c.gaps[i].segments) << c.name;
      EXPECT_EQ(gaps[i].kind, c.gaps[i].segments.front()) << c.name;
      EXPECT_EQ(gaps[i].isMixed(), std::set<TimelineGapsKind>(kinds.begin(), kinds.end()).size() > 1) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, TimelineGaps, ::testing::ValuesIn(kZones),
                         [](const ::testing::TestParamInfo<Zone>& info) {
                           std::string name = std::string(info.param.name) + "_" + std::to_string(info.param.month);
                           for (char& ch : name) {
                             if (ch == '/') ch = '_';
                           }
                           return name;
                         });

TEST(TimelineGapEdges, SpansReachingIntoTheWindowFromBeforeMoveTheCursor) {
  const Instant start = Instant::fromSeconds(1'000'000);
  const Instant end = start + 24h;
  const auto gaps = calculateTimelineGaps(end, start, {spanOver(start - 2h, start), spanOver(start - 1h, start + 1h)});
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].start, start + 1h);
  EXPECT_EQ(gaps[0].end, end);
  const auto ignored = calculateTimelineGaps(end, start, {spanOver(start - 1h, start)});
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].start, start) << "a span ending at the window start covers nothing";

  const ProductionTimelineEvidenceInterval idle{start, start + 1h};
  EXPECT_TRUE(idle.contains(start));
  EXPECT_FALSE(idle.contains(start + 1h)) << "half-open: its end lies outside";
}

TEST(TimelineGapLabels, TextsDurationsAndHoverReach) {
  const Instant t0 = Instant::fromSeconds(1'000'000);
  const ProductionTimelineGap mixed{t0, t0 + 2h,
                                    TimelineGapsKind::outsideWorkingHours,
                                    {{t0, t0 + 1h, TimelineGapsKind::outsideWorkingHours},
                                     {t0 + 1h, t0 + 2h - 25s, TimelineGapsKind::noRecordedActivity},
                                     {t0 + 2h - 25s, t0 + 2h, TimelineGapsKind::captureUnavailable}}};
  EXPECT_EQ(mixed.label(), "Mixed uncovered time");
  EXPECT_EQ(mixed.accessibilityLabel(),
            "Mixed uncovered time: Outside working hours, 1h; No recorded activity, 59m 35s; "
            "Capture unavailable or uncertain, 25s");
  const ProductionTimelineGap plain{t0, t0 + 10min, TimelineGapsKind::confirmedIdle, {}};
  EXPECT_EQ(plain.label(), "Confirmed idle");
  EXPECT_EQ(plain.accessibilityLabel(), "Confirmed idle");
  EXPECT_FALSE(plain.isMixed());

  struct DurationCase {
    Duration duration;
    const char* text;
  };
  for (const DurationCase& c : {DurationCase{2h + 5min + 9s, "2h 5m"}, DurationCase{1h, "1h"},
                                DurationCase{7min + 3s, "7m 3s"}, DurationCase{59s + 999999us, "59s"}}) {
    EXPECT_EQ(timelineGapDuration(c.duration), c.text);
  }

  EXPECT_FALSE(timelineGapCanShowButton(5min - 1us));
  EXPECT_TRUE(timelineGapCanShowButton(5min));
  // At 2 px per minute a 6-minute gap is widened to 10 minutes: 2 either side.
  EXPECT_TRUE(timelineGapContainsHover(t0 + 6min, t0, t0 - 2min, 2.0));
  EXPECT_FALSE(timelineGapContainsHover(t0 + 6min, t0, t0 - 2min - 1us, 2.0));
  EXPECT_FALSE(timelineGapContainsHover(t0 + 4min, t0, t0 + 1min, 2.0)) << "too short for a button";
}

}  // namespace
}  // namespace qv
