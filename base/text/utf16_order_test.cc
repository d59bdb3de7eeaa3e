#include "base/text/utf16_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

int sign(int value) { return (value > 0) - (value < 0); }

struct OrderCase {
  const char* a;
  const char* b;
  int expected;
};

class Utf16Order : public testing::TestWithParam<OrderCase> {};

TEST_P(Utf16Order, ComparesByCodeUnits) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(sign(compareUtf16(c.a, c.b)), c.expected);
  EXPECT_EQ(sign(compareUtf16(c.b, c.a)), -c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf16Order,
    testing::Values(OrderCase{"", "", 0}, OrderCase{"", "a", -1}, OrderCase{"abc", "abc", 0},
                    OrderCase{"abc", "abd", -1}, OrderCase{"ab", "abc", -1},
                    OrderCase{"B", "a", -1},
                    // Differing only in a continuation byte.
                    OrderCase{"caf\xc3\xa9", "caf\xc3\xaa", -1},
                    // U+FF5E against U+1F600: bytes say FF5E first, UTF-16 says the emoji.
                    OrderCase{"\xf0\x9f\x98\x80", "\xef\xbd\x9e", -1},
                    // U+E000, the first character above the surrogates.
                    OrderCase{"x\xf0\x90\x80\x80", "x\xee\x80\x80", -1},
                    // U+D7FF is below the surrogates, as in byte order.
                    OrderCase{"\xed\x9f\xbf", "\xf0\x90\x80\x80", -1},
                    // The same high surrogate: the low one decides.
                    OrderCase{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81", -1},
                    OrderCase{"\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", -1},
                    OrderCase{"\xf0\x9f\x98\x80z", "\xf0\x9f\x98\x80", 1},
                    // Invalid sequences fall back to bytes from there on.
                    OrderCase{"a\xff", "a\xfe", 1}, OrderCase{"a\x80", "ab", 1}));

// UTF-8 and UTF-16 encodings of one code point, written out by hand.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void appendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

struct Sample {
  std::string utf8;
  std::u16string utf16;
};

// Code points drawn near the boundaries where byte and code unit order part.
Sample randomSample(std::mt19937& random) {
  static const char32_t kPool[] = {U'a', U'z', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000,
                                   0xFF5E, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x1F601, 0x10FFFF};
  std::uniform_int_distribution<int> length(0, 4);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPool) - 1);
  Sample sample;
  for (int n = length(random); n > 0; --n) {
    char32_t c = kPool[pick(random)];
    appendUtf8(sample.utf8, c);
    appendUtf16(sample.utf16, c);
  }
  return sample;
}

TEST(Utf16Order, AgreesWithComparingTheUtf16Encoding) {
  std::mt19937 random(20240501);
  for (int i = 0; i < 5000; ++i) {
    Sample a = randomSample(random);
    Sample b = randomSample(random);
    ASSERT_EQ(sign(compareUtf16(a.utf8, b.utf8)), sign(a.utf16.compare(b.utf16)))
        << testing::PrintToString(a.utf8) << " vs " << testing::PrintToString(b.utf8);
    ASSERT_EQ(utf16Length(a.utf8), a.utf16.size());
  }
}

TEST(Utf16Order, SortsWithLessFunctor) {
  std::vector<std::string> words = {"\xef\xbd\x9e", "b", "\xf0\x9f\x98\x80", "a", "\xc3\xa9"};
  std::sort(words.begin(), words.end(), Utf16Less{});
  EXPECT_EQ(words, (std::vector<std::string>{"a", "b", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                             "\xef\xbd\x9e"}));
}

TEST(Utf16Length, CountsSurrogatePairsAsTwo) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("caf\xc3\xa9"), 4u);
  EXPECT_EQ(utf16Length("\xe2\x82\xac"), 1u);
  EXPECT_EQ(utf16Length("a\xf0\x9f\x98\x80"), 3u);
}

}  // namespace
}  // namespace qv
