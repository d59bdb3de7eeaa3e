// RFC 4648 base32 (alphabet "A"-"Z", "2"-"7"), most significant bit first,
// without padding: the one bit reader behind every Access Code decoder. It
// reports the bits left over after the last whole byte, so a lenient reader
// may drop them and a strict one may insist that they are zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillvane_crypto/bytes.h"

namespace qv::crypto {

struct Base32Decoded {
  SecretBytes bytes;
  // Fewer than eight bits that did not fill a byte, and their value.
  int leftoverBitCount = 0;
  std::uint32_t leftoverBits = 0;
};

// None when any character is outside the upper-case alphabet ("=" too).
std::optional<Base32Decoded> decodeBase32Unpadded(std::string_view text);

}  // namespace qv::crypto
