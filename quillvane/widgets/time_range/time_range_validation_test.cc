// The range rules, the bound edits and the editor's message line, in two time
// zones with daylight-saving changes (one of them with a half-hour offset).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/time_range/date_time_range_manager.h"
#include "quillvane/widgets/time_range/date_time_validation_error.h"
#include "quillvane/widgets/time_range/range_bound_edits.h"
#include "quillvane/widgets/time_range/time_range_editor_model.h"

namespace qv {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::localAt;

class NoEpochs final : public EpochRangeQuery {
 public:
  Task<std::vector<schema::EpochEntity>> epochsBetween(DateTimeRange) override { co_return {}; }
};

// A zone and the night its clocks go back: the wall-clock hour `repeatedHour`
// happens twice on that day.
struct ZoneCase {
  std::string zone;
  int year, month, day;
  int repeatedHour;
};

class TimeRangeValidationTest : public ::testing::TestWithParam<ZoneCase> {
 protected:
  TimeRangeValidationTest() : zone_(GetParam().zone) {}

  std::unique_ptr<DateTimeRangeManager> manager(std::optional<DateTime> start, std::optional<DateTime> end) {
    return std::make_unique<DateTimeRangeManager>(start, end, std::make_shared<NoEpochs>(), clock_);
  }

  testing::LocalZoneScope zone_;
  FakeClock clock_{localAt(2025, 6, 10, 12, 0).instant()};
};

TEST_P(TimeRangeValidationTest, NegativeRangeBecomesFifteenMinutesWithAMessage) {
  auto range = manager(localAt(2025, 6, 10, 10, 0), localAt(2025, 6, 10, 9, 0));
  TimeRangeEditorModel editor(*range, {});
  EXPECT_FALSE(editor.validate());
  EXPECT_EQ(range->start(), localAt(2025, 6, 10, 10, 0));
  EXPECT_EQ(range->end(), localAt(2025, 6, 10, 10, 15));
  EXPECT_EQ(editor.messageLine(), (RangeMessageLine{"Time range was negative!", true}));

  // Checked by the manager alone the end only moves to the start.
  auto direct = manager(localAt(2025, 6, 10, 10, 0), localAt(2025, 6, 10, 9, 0));
  try {
    direct->validate();
    FAIL() << "a negative range passed";
  } catch (const NegativeDurationError& error) {
    EXPECT_STREQ(error.what(), "NegativeDurationError: Negative duration detected");
  }
  EXPECT_EQ(direct->end(), localAt(2025, 6, 10, 10, 0));
}

TEST_P(TimeRangeValidationTest, RunningRangeMayNotStartInTheFuture) {
  auto range = manager(localAt(2025, 6, 10, 12, 1), std::nullopt);
  TimeRangeEditorModel editor(*range, {});
  EXPECT_FALSE(editor.validate());
  EXPECT_EQ(range->start(), localAt(2025, 6, 10, 12, 1));
  EXPECT_EQ(range->end(), std::nullopt);
  EXPECT_EQ(editor.messageLine(), (RangeMessageLine{"Start time cannot be in the future.", true}));
  EXPECT_THROW(range->validate(), FutureRunningStartError);

  // A running one started now passes.
  auto now = manager(localAt(2025, 6, 10, 12, 0), std::nullopt);
  EXPECT_NO_THROW(now->validate());
}

// The clock reads 12:00 on 10 June.
TEST_P(TimeRangeValidationTest, ACompletedRangeNeverEndsAfterNow) {
  struct Case {
    DateTime start;
    DateTime end;
    std::optional<std::string> message;
    DateTime endAfter;
    const char* why;
  };
  const std::string negative = "Time range was negative!";
  const std::string future = "End time cannot be in the future.";
  for (const Case& c : std::vector<Case>{
           {localAt(2025, 6, 10, 11, 0), localAt(2025, 6, 10, 12, 0), std::nullopt, localAt(2025, 6, 10, 12, 0),
            "an end at now passes"},
           {localAt(2025, 6, 10, 11, 0), localAt(2025, 6, 10, 12, 0, 1), future, localAt(2025, 6, 10, 12, 0, 1),
            "a second after now is refused and kept for the user to change"},
           {localAt(2025, 6, 11, 9, 0), localAt(2025, 6, 11, 10, 0), future, localAt(2025, 6, 11, 10, 0),
            "a range wholly tomorrow"},
           {localAt(2025, 6, 10, 11, 50), localAt(2025, 6, 10, 11, 0), negative, localAt(2025, 6, 10, 12, 0),
            "the fix-up of a negative range stops at now, not at 12:05"},
           {localAt(2025, 6, 10, 12, 30), localAt(2025, 6, 10, 12, 0), negative, localAt(2025, 6, 10, 12, 30),
            "a start after now: the end stays on the start, before it"},
       }) {
    auto range = manager(c.start, c.end);
    TimeRangeEditorModel editor(*range, {});
    EXPECT_EQ(editor.validate(), !c.message.has_value()) << c.why;
    EXPECT_EQ(editor.message(), c.message) << c.why;
    EXPECT_EQ(range->start(), c.start) << c.why;
    EXPECT_EQ(range->end(), c.endAfter) << c.why;
  }

  // The fixed-up range of a start after now is refused next, as ending in the future.
  auto later = manager(localAt(2025, 6, 10, 12, 30), localAt(2025, 6, 10, 12, 0));
  TimeRangeEditorModel editor(*later, {});
  ASSERT_FALSE(editor.validate());
  EXPECT_FALSE(editor.validate());
  EXPECT_EQ(editor.message(), future);
  try {
    later->validate();
    FAIL() << "a range ending in the future passed";
  } catch (const FutureCompletedEndError& error) {
    EXPECT_STREQ(error.what(), "FutureCompletedEndError: End time cannot be in the future for a completed activity");
  }
}

TEST_P(TimeRangeValidationTest, EqualBoundsAreValidAndSecondsAreDroppedFromTheDuration) {
  struct Case {
    DateTime end;
    std::string line;
  };
  for (const Case& c : {Case{localAt(2025, 6, 10, 10, 0), "Duration — 0m"},
                        Case{localAt(2025, 6, 10, 10, 0, 40), "Duration — 0m"},
                        Case{localAt(2025, 6, 10, 11, 30, 59), "Duration — 1h 30m"}}) {
    auto range = manager(localAt(2025, 6, 10, 10, 0), c.end);
    TimeRangeEditorModel editor(*range, {});
    EXPECT_TRUE(editor.validate());
    EXPECT_EQ(editor.messageLine(), (RangeMessageLine{c.line, false}));
  }
}

TEST_P(TimeRangeValidationTest, AnEndWithoutAStartBecomesTheStart) {
  auto range = manager(std::nullopt, localAt(2025, 6, 10, 9, 0));
  EXPECT_NO_THROW(range->validate());
  EXPECT_EQ(range->start(), localAt(2025, 6, 10, 9, 0));
}

TEST_P(TimeRangeValidationTest, TheNightClocksGoBackKeepsTheOccurrenceOfTheEnd) {
  const ZoneCase& night = GetParam();
  // instantFromLocal resolves the repeated hour to its later (standard time)
  // occurrence; the earlier one is an hour before it.
  DateTime standard = localAt(night.year, night.month, night.day, night.repeatedHour, 30);
  DateTime daylight = DateTime::local(standard.instant() - std::chrono::hours(1));
  ASSERT_EQ(daylight.fields().hour, night.repeatedHour);
  ASSERT_NE(daylight.fields().utcOffset, standard.fields().utcOffset);

  for (DateTime end : {standard, daylight}) {
    DateTime start = DateTime::local(end.instant() - std::chrono::hours(3));
    auto range = manager(start, end);
    std::optional<DateTime> moved = applyPickedTime(*range, StartOrEnd::end, TimeOfDay{night.repeatedHour, 45});
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, DateTime::local(end.instant() + minutes(15)));
    EXPECT_EQ(moved->fields().utcOffset, end.fields().utcOffset);
    EXPECT_EQ(range->end(), moved);
  }
}

TEST_P(TimeRangeValidationTest, PickedDatesKeepTheClockTimeAcrossOffsetChanges) {
  auto range = manager(localAt(2025, 1, 15, 10, 0), localAt(2025, 1, 15, 11, 0));
  applyPickedDate(*range, StartOrEnd::start, CalendarDate{2025, 7, 15});
  EXPECT_EQ(range->start(), localAt(2025, 7, 15, 10, 0));
  applyPickedDate(*range, StartOrEnd::end, CalendarDate{2025, 7, 16});
  EXPECT_EQ(range->end(), localAt(2025, 7, 16, 11, 0));
}

TEST_P(TimeRangeValidationTest, APickedEndDateOfARunningRangeIsTheStartOfThatDay) {
  auto range = manager(localAt(2025, 6, 10, 10, 0), std::nullopt);
  TimeRangeEditorModel editor(*range, {});
  applyPickedDate(*range, StartOrEnd::end, CalendarDate{2025, 6, 10});
  EXPECT_EQ(range->end(), localAt(2025, 6, 10, 0, 0));
  EXPECT_EQ(editor.messageLine(), std::nullopt);
  EXPECT_FALSE(editor.validate());
  EXPECT_EQ(range->end(), localAt(2025, 6, 10, 10, 15));
}

TEST_P(TimeRangeValidationTest, PickingTheCurrentTimeAgainKeepsTheSecondsButClearsTheMessage) {
  std::vector<std::pair<StartOrEnd, std::optional<DateTime>>> reported;
  auto range = manager(localAt(2025, 6, 10, 10, 0, 30), localAt(2025, 6, 10, 9, 0, 10));
  TimeRangeEditorModel editor(*range, [&](StartOrEnd which, std::optional<DateTime> value) {
    reported.emplace_back(which, value);
  });
  ASSERT_FALSE(editor.validate());
  DateTime end = *range->end();
  editor.changeHandler(StartOrEnd::end, applyPickedTime(*range, StartOrEnd::end, TimeOfDay{10, 15}));
  EXPECT_EQ(range->end(), end);
  EXPECT_EQ(editor.message(), std::nullopt);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, StartOrEnd::end);
  EXPECT_EQ(reported[0].second, end);

  // A new time sets second 0.
  applyPickedTime(*range, StartOrEnd::start, TimeOfDay{8, 5});
  EXPECT_EQ(range->start(), localAt(2025, 6, 10, 8, 5, 0));
}

TEST_P(TimeRangeValidationTest, EverythingStoredIsAtWholeSeconds) {
  auto range = manager(localAt(2025, 6, 10, 10, 0, 5, 999999), localAt(2025, 6, 10, 11, 0, 0, 1));
  EXPECT_EQ(range->start(), localAt(2025, 6, 10, 10, 0, 5));
  EXPECT_EQ(range->end(), localAt(2025, 6, 10, 11, 0, 0));
  range->setStart(localAt(2025, 6, 10, 9, 59, 59, 500000));
  EXPECT_EQ(range->start(), localAt(2025, 6, 10, 9, 59, 59));
  range->setEnd(DateTime::utc(localAt(2025, 6, 10, 12, 0, 0, 7).instant()));
  EXPECT_EQ(range->end(), DateTime::utc(localAt(2025, 6, 10, 12, 0).instant()));
  EXPECT_TRUE(range->hasEndChanged(localAt(2025, 6, 10, 12, 0)));  // same instant, other flag
  EXPECT_FALSE(range->hasStartChanged(localAt(2025, 6, 10, 9, 59, 59)));
}

TEST_P(TimeRangeValidationTest, TextFormNamesBothBounds) {
  auto range = manager(localAt(2025, 6, 10, 10, 0), std::nullopt);
  EXPECT_EQ(range->toString(), "DateTimeRangeManager(start: 2025-06-10 10:00:00.000, end: null)");
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeRangeValidationTest,
                         ::testing::Values(ZoneCase{"America/New_York", 2025, 11, 2, 1},
                                           ZoneCase{"Australia/Adelaide", 2025, 4, 6, 2}),
                         [](const ::testing::TestParamInfo<ZoneCase>& info) {
                           return info.param.zone == "America/New_York" ? std::string("NewYork")
                                                                        : std::string("Adelaide");
                         });

}  // namespace
}  // namespace qv
