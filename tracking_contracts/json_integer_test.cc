#include "tracking_contracts/json_integer.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qv::tracking {
namespace {

struct IntegerCase {
  const char* json;
  std::optional<std::int64_t> expected;
};

TEST(DecodeOptionalJsonInteger, AcceptsIntegersAndIntegralNumbersOnly) {
  const IntegerCase accepted[] = {
      {"null", std::nullopt},
      {"3", 3},
      {"3.0", 3},
      {"-7", -7},
      {"-0.0", 0},
      {"1e3", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9.223372036854775808e18", INT64_MIN},
  };
  for (const IntegerCase& c : accepted) {
    EXPECT_EQ(decodeOptionalJsonInteger(Json::parse(c.json)), c.expected) << c.json;
  }
}

TEST(DecodeOptionalJsonInteger, RefusesEverythingElseWithTheFormatError) {
  const char* refused[] = {"3.5", "9.3e18", "9.223372036854775808e18", "9223372036854775808",
                           "18446744073709551615", "\"3\"", "true", "[3]", "{}"};
  std::vector<Json> values;
  for (const char* json : refused) values.push_back(Json::parse(json));
  // Not JSON texts, but values a caller may hold.
  values.push_back(Json(std::numeric_limits<double>::infinity()));
  values.push_back(Json(std::numeric_limits<double>::quiet_NaN()));
  for (const Json& value : values) {
    try {
      decodeOptionalJsonInteger(value);
      ADD_FAILURE() << value.dump() << " was accepted";
    } catch (const FormatError& error) {
      EXPECT_STREQ(error.what(), "lifecycleOrder must be an integer JSON number.") << value.dump();
    }
  }
}

TEST(DecodeOptionalJsonInteger, NamesTheMemberItReads) {
  Json object = Json::parse(R"({"collectorSequence": 2.5})");
  EXPECT_THROW(
      {
        try {
          requireJsonIntegerMember(object, "collectorSequence");
        } catch (const FormatError& error) {
          EXPECT_STREQ(error.what(), "collectorSequence must be an integer JSON number.");
          throw;
        }
      },
      FormatError);
  EXPECT_THROW(requireJsonIntegerMember(Json::object(), "collectorSequence"), TypeError);
}

}  // namespace
}  // namespace qv::tracking
