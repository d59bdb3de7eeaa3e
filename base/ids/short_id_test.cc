#include "base/ids/short_id.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

struct ShortIdCase {
  const char* hex;
  const char* expected;
};

class ShortIdConversion : public testing::TestWithParam<ShortIdCase> {};

TEST_P(ShortIdConversion, EncodesTheNumberInBase58) {
  EXPECT_EQ(shortIdFromUuidHex(GetParam().hex), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortIdConversion,
    testing::Values(ShortIdCase{"00000000000000000000000000000000", "1111111111111111111111"},
                    ShortIdCase{"00000000000000000000000000000001", "1111111111111111111112"},
                    // 58 is the first number with two digits.
                    ShortIdCase{"0000000000000000000000000000003a", "1111111111111111111121"},
                    ShortIdCase{"ffffffffffffffffffffffffffffffff", "xBuEXKpA6iqZQK5Kf2TnkV"},
                    ShortIdCase{"0123456789abcdef0123456789abcdef", "199CM6S7AyNuPJZxBHunFn"},
                    ShortIdCase{"9ad3f4c2e0b14a6f8d7e5c3b2a1f0e9d", "k7TGo9rBquDhgCanHZAAgP"},
                    ShortIdCase{"9AD3F4C2E0B14A6F8D7E5C3B2A1F0E9D", "k7TGo9rBquDhgCanHZAAgP"}));

TEST(ShortId, RejectsAnythingButThirtyTwoHexDigits) {
  for (const char* hex : {"", "0123", "9ad3f4c2-e0b1-4a6f-8d7e-5c3b2a1f0e9d",
                          "9ad3f4c2e0b14a6f8d7e5c3b2a1f0e9", "9ad3f4c2e0b14a6f8d7e5c3b2a1f0e9dd",
                          "9ad3f4c2e0b14a6f8d7e5c3b2a1f0e9x", "+ad3f4c2e0b14a6f8d7e5c3b2a1f0e9d"}) {
    EXPECT_THROW(shortIdFromUuidHex(hex), std::invalid_argument) << hex;
  }
}

TEST(ShortId, GeneratedIdsAreTwentyTwoAlphabetCharactersAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = generateShortId();
    ASSERT_EQ(id.size(), kShortIdLength);
    EXPECT_EQ(id.find_first_not_of(kShortIdAlphabet), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The 16 bytes a short id stands for, read back from base 58.
std::array<std::uint8_t, 16> numberOf(const std::string& id) {
  std::array<std::uint8_t, 16> number{};
  for (char c : id) {
    unsigned carry = static_cast<unsigned>(kShortIdAlphabet.find(c));
    for (std::size_t i = number.size(); i-- > 0;) {
      const unsigned value = number[i] * 58u + carry;
      number[i] = static_cast<std::uint8_t>(value & 0xFF);
      carry = value >> 8;
    }
  }
  return number;
}

TEST(ShortId, SingleAndBulkIdsAreVersionFourUuidsInBase58) {
  std::vector<std::string> ids = generateShortIds(300);
  ASSERT_EQ(ids.size(), 300u);
  ids.push_back(generateShortId());
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    ASSERT_EQ(id.size(), kShortIdLength);
    ASSERT_EQ(id.find_first_not_of(kShortIdAlphabet), std::string::npos) << id;
    const std::array<std::uint8_t, 16> number = numberOf(id);
    EXPECT_EQ(number[6] >> 4, 4) << id;
    EXPECT_EQ(number[8] & 0xC0, 0x80) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), ids.size());
  EXPECT_TRUE(generateShortIds(0).empty());
}

}  // namespace
}  // namespace qv
