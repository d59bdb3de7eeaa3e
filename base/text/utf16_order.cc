#include "base/text/utf16_order.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qv {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point that starts at `pos`, or none for an invalid sequence.
std::optional<char32_t> decodeAt(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) return lead;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(byte(pos + i))) return std::nullopt;
    value = value << 6 | (byte(pos + i) & 0x3F);
  }
  bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (value < minimum || value > 0x10FFFF || surrogate) return std::nullopt;
  return value;
}

// The first UTF-16 code unit decides unless both are the same high surrogate,
// and then the code points themselves are in code unit order.
int compareCodePoints(char32_t a, char32_t b) {
  auto first_unit = [](char32_t c) -> std::uint32_t {
    return c < 0x10000 ? c : 0xD800 + ((c - 0x10000) >> 10);
  };
  std::uint32_t unit_a = first_unit(a);
  std::uint32_t unit_b = first_unit(b);
  if (unit_a != unit_b) return unit_a < unit_b ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

int compareBytes(std::string_view a, std::string_view b) {
  int result = a.compare(b);
  return result < 0 ? -1 : result > 0 ? 1 : 0;
}

}  // namespace

int compareUtf16(std::string_view a, std::string_view b) {
  auto [it_a, it_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  std::size_t first_difference = static_cast<std::size_t>(it_a - a.begin());
  if (first_difference == a.size() || first_difference == b.size()) return compareBytes(a, b);
  // Back up to the start of the character that holds the first difference.
  std::size_t start = first_difference;
  while (start > 0 && isContinuation(static_cast<unsigned char>(a[start]))) --start;
  std::optional<char32_t> char_a = decodeAt(a, start);
  std::optional<char32_t> char_b = decodeAt(b, start);
  // Equal characters here mean the difference lies in an invalid sequence.
  if (!char_a || !char_b || *char_a == *char_b) return compareBytes(a, b);
  return compareCodePoints(*char_a, *char_b);
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (!isContinuation(byte)) ++units;
    if (byte >= 0xF0) ++units;  // a four-byte sequence needs a surrogate pair
  }
  return units;
}

}  // namespace qv
