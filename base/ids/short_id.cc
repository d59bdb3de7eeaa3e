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

// Divides in place and gives the remainder.
unsigned divideBy58(Number& number) {
  unsigned remainder = 0;
  for (std::uint8_t& byte : number) {
    unsigned value = remainder << 8 | byte;
    byte = static_cast<std::uint8_t>(value / 58);
    remainder = value % 58;
  }
  return remainder;
}

std::string shortIdOf(Number number) {
  // 58^22 exceeds 2^128, so 22 digits always suffice.
  std::string digits(kShortIdLength, kShortIdAlphabet[0]);
  for (std::size_t i = kShortIdLength; i-- > 0;) {
    digits[i] = kShortIdAlphabet[divideBy58(number)];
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
