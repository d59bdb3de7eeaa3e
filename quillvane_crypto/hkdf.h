// HKDF-SHA256 (RFC 5869) with a fixed 32-byte output, and the Access Code
// KEK built on it.
#pragma once

#include <string_view>

#include "quillvane_crypto/bytes.h"

namespace qv::crypto {

// An empty salt stands for 32 zero bytes, as in the RFC.
SecretKey hkdfSha256(ByteView inputKeyMaterial, ByteView info, ByteView salt);

// HKDF over the recovery secret with the label's UTF-8 bytes as info.
// `salt16` must be 16 bytes (ArgumentError "salt16").
SecretKey deriveRecoveryKekV1(std::string_view label, ByteView recoverySecret, ByteView salt16);

}  // namespace qv::crypto
