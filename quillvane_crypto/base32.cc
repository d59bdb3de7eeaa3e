#include "quillvane_crypto/base32.h"

namespace qv::crypto {

namespace {

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return 26 + (c - '2');
  return -1;
}

}  // namespace

std::optional<Base32Decoded> decodeBase32Unpadded(std::string_view text) {
  Base32Decoded decoded;
  decoded.bytes.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = valueOf(c);
    if (value < 0) return std::nullopt;
    buffer = ((buffer << 5) | static_cast<std::uint32_t>(value)) & 0x1fffU;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      decoded.bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xffU));
    }
  }
  decoded.leftoverBitCount = bits;
  decoded.leftoverBits = buffer & ((1U << bits) - 1U);
  secureZero(&buffer, sizeof buffer);
  return decoded;
}

}  // namespace qv::crypto
