#include "base/ids/short_id.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <stdexcept>

#include "base/ids/uuid.h"

namespace qv {
namespace {

using Number = std::array<std::uint8_t, 16>;  // big-endian

Number parseHexNumber(std::string_view hex) {
  if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    throw std::invalid_argument("A short id needs 32 hexadecimal digits, got \"" +
                                std::string(hex) + "\"");
  }
  Number number{};
  for (std::size_t i = 0; i < number.size(); ++i) {
    number[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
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

}  // namespace

std::string shortIdFromUuidHex(std::string_view hex) {
  Number number = parseHexNumber(hex);
  // 58^22 exceeds 2^128, so 22 digits always suffice.
  std::string digits(kShortIdLength, kShortIdAlphabet[0]);
  for (std::size_t i = kShortIdLength; i-- > 0;) {
    digits[i] = kShortIdAlphabet[divideBy58(number)];
  }
  return digits;
}

std::string generateShortId() { return shortIdFromUuidHex(Uuid::generateV4().toHex()); }

}  // namespace qv
