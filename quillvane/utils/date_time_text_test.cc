#include "quillvane/utils/date_time_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillvane/utils/testing/local_zone_scope.h"

namespace qv {
namespace {

TEST(DateTimeTextTest, DatesFollowTheLocaleAndReadBack) {
  testing::LocalZoneScope english("Pacific/Auckland");
  EXPECT_EQ(formatDateYMd(CalendarDate{2025, 12, 14}), "12/14/2025");
  EXPECT_EQ(parseDateYMd("12/14/2025"), (CalendarDate{2025, 12, 14}));
  EXPECT_EQ(parseDateYMd(" 2/29/2024 "), (CalendarDate{2024, 2, 29}));
  for (const char* wrong : {"", "2/29/2025", "13/1/2025", "12/14", "tomorrow", "12/14/2025x"}) {
    EXPECT_EQ(parseDateYMd(wrong), std::nullopt) << wrong;
  }
  testing::LocalZoneScope german("Europe/Berlin", "de", "DE");
  EXPECT_EQ(formatDateYMd(CalendarDate{2025, 12, 14}), "14.12.2025");
  EXPECT_EQ(parseDateYMd("14.12.2025"), (CalendarDate{2025, 12, 14}));
}

TEST(DateTimeTextTest, ClockTimesOnTwelveAndTwentyFourHourClocks) {
  testing::LocalZoneScope english("UTC");
  EXPECT_FALSE(localeUses24HourClock());
  EXPECT_EQ(formatShortTime(TimeOfDay{0, 0}, false), "12:00\u202fAM");
  EXPECT_EQ(formatShortTime(TimeOfDay{21, 5}, false), "9:05\u202fPM");
  EXPECT_EQ(formatShortTime(TimeOfDay{0, 0}, true), "00:00");
  struct Case {
    std::string text;
    std::optional<TimeOfDay> time;
  };
  for (const Case& c : std::vector<Case>{{"9:05 PM", TimeOfDay{21, 5}},
                                         {"12:00\u202fAM", TimeOfDay{0, 0}},
                                         {"12:30 PM", TimeOfDay{12, 30}},
                                         {"21:05", TimeOfDay{21, 5}},
                                         {"00:00", TimeOfDay{0, 0}},
                                         {"24:00", std::nullopt},
                                         {"9:75 AM", std::nullopt},
                                         {"", std::nullopt},
                                         {"noon", std::nullopt}}) {
    EXPECT_EQ(parseShortTime(c.text), c.time) << c.text;
  }
  testing::LocalZoneScope german("UTC", "de", "DE");
  EXPECT_TRUE(localeUses24HourClock());
}

TEST(DateTimeTextTest, CalendarDaysCountAcrossMonthsYearsAndLeapDays) {
  EXPECT_EQ((CalendarDate{2025, 3, 1}.plusDays(-1)), (CalendarDate{2025, 2, 28}));
  EXPECT_EQ((CalendarDate{2024, 3, 1}.plusDays(-365)), (CalendarDate{2023, 3, 2}));
  EXPECT_EQ((CalendarDate{2025, 12, 31}.plusDays(1)), (CalendarDate{2026, 1, 1}));
  testing::LocalZoneScope zone("America/New_York");
  DateTime lateEvening = testing::localAt(2025, 6, 10, 23, 30);
  EXPECT_EQ(CalendarDate::of(lateEvening), (CalendarDate{2025, 6, 10}));
  EXPECT_EQ(CalendarDate::of(lateEvening.toUtc()), (CalendarDate{2025, 6, 11}));
}

}  // namespace
}  // namespace qv
