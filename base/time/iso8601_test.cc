#include "base/time/iso8601.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

constexpr std::int64_t k20240501T083000 = 1714552200000000;

struct FormatCase {
  std::int64_t micros;
  int digits;  // -1: the usual form
  const char* expected;
};

class Iso8601Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Iso8601Format, WritesUtcText) {
  const FormatCase& c = GetParam();
  Instant at = Instant::fromMicros(c.micros);
  EXPECT_EQ(c.digits < 0 ? formatIso8601Utc(at) : formatIso8601Utc(at, c.digits), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Iso8601Format,
    testing::Values(FormatCase{k20240501T083000, 3, "2024-05-01T08:30:00.000Z"},
                    FormatCase{k20240501T083000, 6, "2024-05-01T08:30:00.000000Z"},
                    FormatCase{k20240501T083000, 0, "2024-05-01T08:30:00Z"},
                    FormatCase{k20240501T083000 + 123456, 3, "2024-05-01T08:30:00.123Z"},
                    FormatCase{k20240501T083000 + 999999, 3, "2024-05-01T08:30:00.999Z"},
                    FormatCase{k20240501T083000 + 123456, 6, "2024-05-01T08:30:00.123456Z"},
                    FormatCase{k20240501T083000 + 123456, 1, "2024-05-01T08:30:00.1Z"},
                    FormatCase{k20240501T083000 + 7890, 5, "2024-05-01T08:30:00.00789Z"},
                    FormatCase{k20240501T083000 + 3'600'000'000 * 13 + 60'000'000 * 7 + 9'000'000, 0,
                               "2024-05-01T21:37:09Z"},
                    FormatCase{k20240501T083000, -1, "2024-05-01T08:30:00.000Z"},
                    FormatCase{k20240501T083000 + 123000, -1, "2024-05-01T08:30:00.123Z"},
                    FormatCase{k20240501T083000 + 123001, -1, "2024-05-01T08:30:00.123001Z"},
                    FormatCase{0, 6, "1970-01-01T00:00:00.000000Z"},
                    // Before 1970 the fraction still counts forwards from the second.
                    FormatCase{-1, 6, "1969-12-31T23:59:59.999999Z"},
                    FormatCase{-1, 3, "1969-12-31T23:59:59.999Z"},
                    FormatCase{1709251199123456, 6, "2024-02-29T23:59:59.123456Z"},
                    FormatCase{253402300799999999, 6, "9999-12-31T23:59:59.999999Z"},
                    FormatCase{-62167219200000000, 3, "0000-01-01T00:00:00.000Z"}));

TEST(Iso8601Format, RefusesYearsBeyondFourDigitsAndBadDigitCounts) {
  EXPECT_THROW(formatIso8601Utc(Instant::fromMicros(253402300800000000)), std::out_of_range);
  EXPECT_THROW(formatIso8601Utc(Instant::fromMicros(-62167219200000001)), std::out_of_range);
  // Far outside the range the calendar conversion itself would overflow.
  EXPECT_THROW(formatIso8601Utc(Instant::fromMicros(std::numeric_limits<std::int64_t>::max())), std::out_of_range);
  EXPECT_THROW(formatIso8601Utc(Instant::fromMicros(std::numeric_limits<std::int64_t>::min())), std::out_of_range);
  EXPECT_THROW(formatIso8601Utc(Instant::epoch(), 7), std::invalid_argument);
  EXPECT_THROW(formatIso8601Utc(Instant::epoch(), -1), std::invalid_argument);
}

TEST(Iso8601Format, TellsWhichInstantsFitFourDigitYears) {
  struct Case {
    std::int64_t micros;
    bool fits;
  };
  const Case cases[] = {
      {-62167219200000000, true},  {-62167219200000001, false}, {253402300799999999, true},
      {253402300800000000, false}, {0, true},                   {std::numeric_limits<std::int64_t>::min(), false},
      {std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitsIso8601Years(Instant::fromMicros(c.micros)), c.fits) << c.micros;
    if (c.fits) {
      EXPECT_NO_THROW(formatIso8601Utc(Instant::fromMicros(c.micros))) << c.micros;
    }
  }
}

struct ParseCase {
  const char* text;
  std::int64_t micros;
};

class Iso8601Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Iso8601Parse, ReadsInstant) {
  EXPECT_EQ(parseIso8601(GetParam().text, TimeZone::utc()).micros(), GetParam().micros);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Iso8601Parse,
    testing::Values(ParseCase{"2024-05-01T08:30:00.000Z", k20240501T083000},
                    ParseCase{"2024-05-01T08:30:00Z", k20240501T083000},
                    ParseCase{"2024-05-01T08:30:00.123456Z", k20240501T083000 + 123456},
                    ParseCase{"2024-05-01T08:30:00.1Z", k20240501T083000 + 100000},
                    // Nanoseconds are truncated to the microsecond.
                    ParseCase{"2024-05-01T08:30:00.123456789Z", k20240501T083000 + 123456},
                    ParseCase{"2024-05-01T14:00:00+05:30", k20240501T083000},
                    ParseCase{"2024-05-01T14:00:00.000+0530", k20240501T083000},
                    ParseCase{"2024-05-01T00:30:00-08:00", k20240501T083000},
                    ParseCase{"2024-05-01T08:30:00+00:00", k20240501T083000},
                    ParseCase{"1969-12-31T23:59:59.999999Z", -1},
                    ParseCase{"2024-02-29T23:59:59.123456Z", 1709251199123456},
                    // Without a designator it is wall-clock time of the given zone.
                    ParseCase{"2024-05-01T08:30:00.000", k20240501T083000}));

TEST(Iso8601Parse, RoundTripsTheWrittenForms) {
  for (std::int64_t micros : {std::int64_t{0}, std::int64_t{-1}, k20240501T083000 + 7,
                              k20240501T083000 + 250000, std::int64_t{253402300799999999}}) {
    Instant at = Instant::fromMicros(micros);
    EXPECT_EQ(parseIso8601(formatIso8601Utc(at, 6), TimeZone::utc()).micros(), micros);
    EXPECT_EQ(parseIso8601(formatIso8601Utc(at), TimeZone::utc()).micros(), micros);
  }
}

TEST(Iso8601Parse, RejectsTextOutsideTheStrictForm) {
  for (const char* text :
       {"", "2024-05-01", "2024-05-01T08:30Z", "2024-05-01 08:30:00Z", "2024-5-01T08:30:00Z",
        "24-05-01T08:30:00Z", "2024-05-01T08:30:00.Z", "2024-05-01T08:30:00.1234567890Z",
        "2024-05-01T08:30:00ZZ", "2024-05-01T08:30:00z", "2024-05-01T08:30:00+5:30",
        "2024-05-01T08:30:00+05:3", "2024-05-01T08:30:00+24:00", "2024-05-01T08:30:00+05:60",
        " 2024-05-01T08:30:00Z", "2024-05-01T08:30:00Z ", "2024-13-01T08:30:00Z",
        "2024-00-01T08:30:00Z", "2023-02-29T08:30:00Z", "2024-04-31T08:30:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T08:60:00Z", "2024-05-01T08:30:60Z",
        "+2024-05-01T08:30:00Z", "2024-05-01T08:30:00,5Z", "2024-05-01t08:30:00Z"}) {
    EXPECT_THROW(parseIso8601(text, TimeZone::utc()), InvalidTimestampError) << text;
  }
}

}  // namespace
}  // namespace qv
