#include "base/ids/short_id.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/ids/uuid.h"

namespace qv {
namespace {

using Number = std::array<std::uint8_t, 16>;  // big-endian

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Number parseHexNumber(std::string_view hex) {
  Number number{};
  bool valid = hex.size() == 32;
  for (std::size_t i = 0; valid && i < number.size(); ++i) {
    const int high = hexDigit(hex[2 * i]);
    const int low = hexDigit(hex[2 * i + 1]);
    valid = high >= 0 && low >= 0;
    number[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!valid) {
    throw std::invalid_argument("A short id needs 32 hexadecimal digits, got \"" + std::string(hex) + "\"");
  }
  return number;
}

// 58^5 fits in 32 bits, so the number is divided by it over 32-bit limbs,
// five digits a pass, rather than by 58 byte by byte: new ids are drawn in
// bulk (a whole table's at a time).
constexpr std::uint64_t kFiveDigits = 58ULL * 58 * 58 * 58 * 58;

std::string shortIdOf(const Number& number) {
  std::array<std::uint32_t, 4> limbs{};
  for (std::size_t i = 0; i < limbs.size(); ++i) {
    for (std::size_t j = 0; j < 4; ++j) limbs[i] = limbs[i] << 8 | number[4 * i + j];
  }
  // 58^22 exceeds 2^128, so 22 digits always suffice.
  std::string digits(kShortIdLength, kShortIdAlphabet[0]);
  std::size_t position = kShortIdLength;
  while (position > 0) {
    std::uint64_t remainder = 0;
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t value = remainder << 32 | limb;
      limb = static_cast<std::uint32_t>(value / kFiveDigits);
      remainder = value % kFiveDigits;
    }
    for (int digit = 0; digit < 5 && position > 0; ++digit) {
      digits[--position] = kShortIdAlphabet[remainder % 58];
      remainder /= 58;
    }
  }
  return digits;
}

}  // namespace

std::string shortIdFromUuidHex(std::string_view hex) { return shortIdOf(parseHexNumber(hex)); }

std::string generateShortId() { return shortIdOf(Uuid::generateV4().bytes()); }

std::vector<std::string> generateShortIds(std::size_t count) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (const Uuid& uuid : Uuid::generateV4s(count)) ids.push_back(shortIdOf(uuid.bytes()));
  return ids;
}

}  // namespace qv
