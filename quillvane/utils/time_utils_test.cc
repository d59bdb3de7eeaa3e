#include "quillvane/utils/time_utils.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/utils/date_time_text.h"
#include "quillvane/utils/testing/local_zone_scope.h"

namespace qv {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

Instant utcAt(int year, int month, int day, int hour, int minute, int second = 0, int micro = 0) {
  return instantFromLocal(year, month, day, hour, minute, second, micro, TimeZone::utc());
}

// Runs each test in a chosen TZ and the en-US locale, and puts both back.
class TimeUtilsTest : public ::testing::Test {
 protected:
  static void useZone(const std::string& zone) { testing::LocalZoneScope::use(zone); }

 private:
  testing::LocalZoneScope scope_{"UTC"};
};

struct DurationTextCase {
  Duration value;
  std::string display;
  std::string withSeconds;
  std::string colon;
};

TEST_F(TimeUtilsTest, FormatDurationWritesDaysHoursMinutesAndSeconds) {
  std::vector<DurationTextCase> cases = {
      {seconds(0), "0m", "0s", "0m"},
      {seconds(45), "0m", "45s", "0m"},
      {seconds(59), "0m", "59s", "0m"},
      {minutes(90), "1h 30m", "1h 30m 0s", "1h:30m"},
      {hours(1), "1h 0m", "1h 0m 0s", "1h:0m"},
      {hours(2), "2h 0m", "2h 0m 0s", "2h:0m"},
      {hours(24), "1d 0h 0m", "1d 0h 0m 0s", "1d:0h:0m"},
      {hours(24) + minutes(5), "1d 0h 5m", "1d 0h 5m 0s", "1d:0h:5m"},
      {seconds(3725), "1h 2m", "1h 2m 5s", "1h:2m"},
      {seconds(3725) + milliseconds(999), "1h 2m", "1h 2m 5s", "1h:2m"},
      {-minutes(90), "-1h 30m", "-1h 30m 0s", "-1h:30m"},
      {-(hours(26) + seconds(7)), "-1d 2h 0m", "-1d 2h 0m 7s", "-1d:2h:0m"},
      {-seconds(45), "-0m", "-45s", "-0m"},
  };
  for (const DurationTextCase& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(TimeUtils::formatDuration(c.value), c.display);
    EXPECT_EQ(TimeUtils::formatDuration(c.value, true), c.withSeconds);
    EXPECT_EQ(TimeUtils::formatDurationColon(c.value), c.colon);
  }
}

TEST_F(TimeUtilsTest, RoundedDurationCutsToSecondsAndRoundsMinutesUp) {
  struct Case {
    Duration value;
    Duration expected;
  };
  std::vector<Case> cases = {
      {seconds(0), minutes(0)},
      {milliseconds(999), minutes(0)},
      {seconds(30), minutes(1)},
      {seconds(59) + milliseconds(900), minutes(1)},
      {seconds(60) + milliseconds(500), minutes(1)},
      {seconds(61), minutes(2)},
      {-seconds(30), minutes(0)},
      {-seconds(90), -minutes(1)},
      {-seconds(120), -minutes(2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeUtils::roundedDuration(c.value), c.expected) << c.value.count() << " us";
  }
}

TEST_F(TimeUtilsTest, DurationOfARunningEpochRunsToTheClockAtEachCall) {
  FakeClock clock(utcAt(2025, 6, 1, 9, 0, 30));
  DateTime start = DateTime::local(utcAt(2025, 6, 1, 9, 0));

  EXPECT_EQ(TimeUtils::duration(start, std::nullopt, false, clock), minutes(1));
  EXPECT_EQ(TimeUtils::duration(start, std::nullopt, true, clock), seconds(30));
  clock.advance(minutes(89) + seconds(31));
  EXPECT_EQ(TimeUtils::duration(start, std::nullopt, false, clock), minutes(91));
  EXPECT_EQ(TimeUtils::durationFormatted(start, std::nullopt, true, clock), "1h 30m 1s");
  EXPECT_EQ(TimeUtils::durationFormatted(start, std::nullopt, false, clock), "1h 31m");
}

TEST_F(TimeUtilsTest, DurationOfAFinishedEpochIgnoresTheClock) {
  FakeClock clock(utcAt(2030, 1, 1, 0, 0));
  DateTime start = DateTime::utc(utcAt(2025, 6, 1, 9, 0));

  EXPECT_EQ(TimeUtils::duration(start, DateTime::utc(utcAt(2025, 6, 1, 9, 0)), false, clock), minutes(0));
  EXPECT_EQ(TimeUtils::duration(start, DateTime::local(utcAt(2025, 6, 1, 10, 30, 1)), false, clock), minutes(91));
  EXPECT_EQ(TimeUtils::duration(start, DateTime::utc(utcAt(2025, 6, 1, 8, 58, 30)), false, clock), -minutes(1));
}

TEST_F(TimeUtilsTest, RoundDateTimeDropsTheFractionAndKeepsTheZoneFlag) {
  DateTime noon = DateTime::local(utcAt(2025, 6, 1, 12, 0, 0, 999999));
  EXPECT_EQ(TimeUtils::roundDateTime(noon), DateTime::local(utcAt(2025, 6, 1, 12, 0, 0)));

  DateTime beforeEpoch = DateTime::utc(Instant::fromMicros(-1));
  EXPECT_EQ(TimeUtils::roundDateTime(beforeEpoch), DateTime::utc(Instant::fromSeconds(-1)));

  DateTime whole = DateTime::utc(utcAt(2025, 6, 1, 12, 0, 7));
  EXPECT_EQ(TimeUtils::roundDateTime(whole), whole);
}

TEST_F(TimeUtilsTest, EpochLabelShowsEachTimeInItsOwnZone) {
  useZone("Europe/Berlin");
  DateTime start = DateTime::local(utcAt(2025, 6, 1, 7, 0));  // 09:00 CEST
  DateTime end = DateTime::local(utcAt(2025, 6, 1, 8, 30));

  EXPECT_EQ(TimeUtils::epochEntityLabel(start, end), "09:00 - 10:30");
  EXPECT_EQ(TimeUtils::epochEntityLabel(start, std::nullopt), "09:00 - currently tracking");
  EXPECT_EQ(TimeUtils::epochEntityLabel(start.toUtc(), end.toUtc()), "07:00 - 08:30");
  EXPECT_EQ(TimeUtils::epochEntityLabel(DateTime::local(utcAt(2025, 6, 1, 21, 30)),
                                        DateTime::local(utcAt(2025, 6, 1, 22, 15))),
            "23:30 - 00:15");
}

TEST_F(TimeUtilsTest, EpochLabelWithoutStartThrows) {
  try {
    TimeUtils::epochEntityLabel(std::nullopt, DateTime::utc(utcAt(2025, 6, 1, 7, 0)));
    FAIL() << "expected an exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "start is mandatory");
  }
}

TEST_F(TimeUtilsTest, IsNullTimeLooksOnlyAtHourAndMinute) {
  useZone("Asia/Kolkata");
  EXPECT_TRUE(TimeUtils::isNullTime(std::nullopt));
  EXPECT_TRUE(TimeUtils::isNullTime(std::optional<DateTime>()));
  EXPECT_TRUE(TimeUtils::isNullTime(std::optional<TimeOfDay>()));
  // 00:00:59 and 00:01 local, 18:30 UTC the day before.
  EXPECT_TRUE(TimeUtils::isNullTime(DateTime::local(utcAt(2025, 6, 1, 18, 30, 59))));
  EXPECT_FALSE(TimeUtils::isNullTime(DateTime::local(utcAt(2025, 6, 1, 18, 31))));
  EXPECT_FALSE(TimeUtils::isNullTime(DateTime::utc(utcAt(2025, 6, 1, 18, 30))));
  EXPECT_TRUE(TimeUtils::isNullTime(DateTime::utc(utcAt(2025, 6, 1, 0, 0, 30))));
  EXPECT_TRUE(TimeUtils::isNullTime(TimeOfDay{0, 0}));
  EXPECT_FALSE(TimeUtils::isNullTime(TimeOfDay{0, 1}));
  EXPECT_FALSE(TimeUtils::isNullTime(TimeOfDay{12, 0}));
}

TEST_F(TimeUtilsTest, LocalOffsetAndClockFollowTheZoneAtThatInstant) {
  struct Case {
    std::string zone;
    Instant at;
    std::string offset;
    std::string clock;
  };
  std::vector<Case> cases = {
      {"UTC", utcAt(2025, 6, 1, 14, 5), "UTC+00:00", "14:05 (UTC+00:00)"},
      {"Europe/Berlin", utcAt(2025, 6, 1, 12, 5), "UTC+02:00", "14:05 (UTC+02:00)"},
      {"Europe/Berlin", utcAt(2025, 1, 15, 12, 5), "UTC+01:00", "13:05 (UTC+01:00)"},
      {"Asia/Kolkata", utcAt(2025, 6, 1, 8, 35), "UTC+05:30", "14:05 (UTC+05:30)"},
      {"Asia/Kathmandu", utcAt(2025, 6, 1, 8, 20), "UTC+05:45", "14:05 (UTC+05:45)"},
      {"America/Sao_Paulo", utcAt(2025, 6, 1, 17, 5), "UTC-03:00", "14:05 (UTC-03:00)"},
      {"America/St_Johns", utcAt(2025, 1, 15, 17, 35), "UTC-03:30", "14:05 (UTC-03:30)"},
      {"America/St_Johns", utcAt(2025, 7, 15, 16, 35), "UTC-02:30", "14:05 (UTC-02:30)"},
      // POSIX form: half an hour behind UTC.
      {"XXX0:30", utcAt(2025, 6, 1, 14, 35), "UTC-00:30", "14:05 (UTC-00:30)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    useZone(c.zone);
    EXPECT_EQ(formatLocalOffset(c.at), c.offset);
    EXPECT_EQ(formatLocalClock(c.at), c.clock);
  }
}

// The kept formats are shared by the local-time texts, which set a zone
// before each use, and the zoneless day texts, which read fields as UTC:
// neither may see the other's zone.
TEST_F(TimeUtilsTest, TheLocalClockAndTheZonelessDayTextsKeepTheirOwnZones) {
  useZone("Europe/Berlin");
  const CalendarDate day{2025, 6, 1};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(formatLocalClock(utcAt(2025, 6, 1, 12, 5)), "14:05 (UTC+02:00)");
    EXPECT_EQ(formatDatePattern(day, "HH:mm"), "00:00");
    EXPECT_EQ(TimeUtils::epochEntityLabel(DateTime::local(utcAt(2025, 6, 1, 7, 0)), std::nullopt),
              "09:00 - currently tracking");
    EXPECT_EQ(formatWallClockSkeleton(day, 9 * 3600 + 30 * 60, "Hm"), "09:30");
  }
}

TEST_F(TimeUtilsTest, DayLabelCountsLocalCalendarDays) {
  struct Case {
    std::string zone;
    Instant now;
    Instant at;
    std::string label;
  };
  // Saturday 2025-12-20 10:00 in Berlin.
  Instant berlinNow = utcAt(2025, 12, 20, 9, 0);
  std::vector<Case> cases = {
      {"Europe/Berlin", berlinNow, utcAt(2025, 12, 19, 23, 5), "Today"},
      {"Europe/Berlin", berlinNow, utcAt(2025, 12, 20, 20, 0), "Today"},
      {"Europe/Berlin", berlinNow, utcAt(2025, 12, 19, 22, 30), "Yesterday"},
      {"Europe/Berlin", berlinNow, utcAt(2025, 12, 17, 12, 0), "Wednesday"},
      {"Europe/Berlin", berlinNow, utcAt(2025, 12, 14, 12, 0), "Sunday"},
      {"Europe/Berlin", berlinNow, utcAt(2025, 12, 13, 12, 0), "December 13"},
      {"Europe/Berlin", berlinNow, utcAt(2025, 12, 21, 12, 0), "December 21"},
      {"Europe/Berlin", berlinNow, utcAt(2024, 12, 14, 12, 0), "December 14, 2024"},
      {"Europe/Berlin", berlinNow, utcAt(2026, 1, 2, 12, 0), "January 2, 2026"},
      // Across the spring change: Monday 00:30 CEST, Saturday 23:50 CET.
      {"Europe/Berlin", utcAt(2025, 3, 30, 22, 30), utcAt(2025, 3, 29, 22, 50), "Saturday"},
      {"Europe/Berlin", utcAt(2025, 3, 30, 22, 30), utcAt(2025, 3, 29, 23, 10), "Yesterday"},
      // Kathmandu: the same UTC date, but local midnight lies between them.
      {"Asia/Kathmandu", utcAt(2025, 6, 9, 18, 25), utcAt(2025, 6, 9, 18, 10), "Yesterday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    useZone(c.zone);
    FakeClock clock(c.now);
    EXPECT_EQ(formatLocalDayLabel(c.at, clock), c.label);
  }
}

TEST_F(TimeUtilsTest, DayLabelUsesTheDefaultLocale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("de", "DE"), status);
  FakeClock clock(utcAt(2025, 12, 20, 9, 0));
  EXPECT_EQ(formatLocalDayLabel(utcAt(2025, 12, 17, 12, 0), clock), "Mittwoch");
  EXPECT_EQ(formatLocalDayLabel(utcAt(2025, 12, 13, 12, 0), clock), "13. Dezember");
}

struct HourCase {
  std::string name;
  std::string zone;
  Instant at;
  Instant floor;
  Instant ceil;
};

TEST_F(TimeUtilsTest, LocalHourBoundsLandOnRealHourStartsOrOffsetChanges) {
  std::vector<HourCase> cases = {
      {"plain hour", "Europe/Berlin", utcAt(2025, 6, 1, 8, 20, 5, 7), utcAt(2025, 6, 1, 8, 0), utcAt(2025, 6, 1, 9, 0)},
      {"on the hour", "Europe/Berlin", utcAt(2025, 6, 1, 8, 0), utcAt(2025, 6, 1, 8, 0), utcAt(2025, 6, 1, 8, 0)},
      {"quarter-hour zone", "Asia/Kathmandu", utcAt(2025, 6, 1, 4, 35), utcAt(2025, 6, 1, 4, 15), utcAt(2025, 6, 1, 5, 15)},
      {"half-hour zone", "Asia/Kolkata", utcAt(2025, 6, 1, 4, 35), utcAt(2025, 6, 1, 4, 30), utcAt(2025, 6, 1, 5, 30)},
      // 03:30 CEST after the jump from 02:00 to 03:00.
      {"after spring jump", "Europe/Berlin", utcAt(2025, 3, 30, 1, 30), utcAt(2025, 3, 30, 1, 0), utcAt(2025, 3, 30, 2, 0)},
      // 01:50 CET, the night the clocks jump at 02:00.
      {"before spring jump", "Europe/Berlin", utcAt(2025, 3, 30, 0, 50), utcAt(2025, 3, 30, 0, 0), utcAt(2025, 3, 30, 1, 0)},
      // 02:30 CET, the second pass through that hour.
      {"repeated hour", "Europe/Berlin", utcAt(2025, 10, 26, 1, 30), utcAt(2025, 10, 26, 1, 0), utcAt(2025, 10, 26, 2, 0)},
      // 02:45 after Lord Howe moved from 02:00 to 02:30: the hour began at the change.
      {"half-hour spring change", "Australia/Lord_Howe", utcAt(2025, 10, 4, 15, 45), utcAt(2025, 10, 4, 15, 30),
       utcAt(2025, 10, 4, 16, 0)},
      // 01:50 the same night: the next full hour would be 02:00, which does not exist.
      {"before half-hour change", "Australia/Lord_Howe", utcAt(2025, 10, 4, 15, 20), utcAt(2025, 10, 4, 14, 30),
       utcAt(2025, 10, 4, 15, 30)},
      // 01:45 after Lord Howe moved back from 02:00 to 01:30.
      {"half-hour autumn change", "Australia/Lord_Howe", utcAt(2025, 4, 5, 15, 15), utcAt(2025, 4, 5, 15, 0),
       utcAt(2025, 4, 5, 15, 30)},
  };
  for (const HourCase& c : cases) {
    SCOPED_TRACE(c.name);
    useZone(c.zone);
    EXPECT_EQ(floorLocalHour(c.at), c.floor);
    EXPECT_EQ(ceilLocalHour(c.at), c.ceil);
  }
}

}  // namespace
}  // namespace qv
