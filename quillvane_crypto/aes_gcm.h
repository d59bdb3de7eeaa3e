// AES-256-GCM as every envelope uses it: a 32-byte key, a 12-byte nonce and
// the 16-byte tag appended to the ciphertext ("sealed" bytes).
#pragma once

#include <cstddef>

#include "quillvane_crypto/bytes.h"

namespace qv::crypto {

inline constexpr std::size_t kAesKeyLength = 32;
inline constexpr std::size_t kGcmNonceLength = 12;
inline constexpr std::size_t kGcmTagLength = 16;

// Ciphertext (as long as the plaintext) followed by the tag. A key or nonce of
// another length is an ArgumentError.
Bytes aes256GcmSeal(const SecretKey& key, ByteView nonce, ByteView plaintext, ByteView aad);

// `sealed` is ciphertext then tag; fewer than 16 bytes is an ArgumentError.
// A tag that does not match throws AuthenticationError.
SecretBytes aes256GcmOpen(const SecretKey& key, ByteView nonce, ByteView sealed, ByteView aad);

}  // namespace qv::crypto
