// X25519 (RFC 7748) through OpenSSL: public keys, shared secrets and key
// pairs. A shared secret of all zeros (a low-order peer key) is refused.
#pragma once

#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/random_source.h"

namespace qv::crypto {

inline constexpr std::size_t kX25519KeyLength = 32;

struct X25519KeyPair {
  SecretKey privateKey;
  Bytes publicKey;
};

// Both keys must be 32 bytes (ArgumentError); CryptoError when OpenSSL
// refuses the peer key.
SecretKey x25519SharedSecret(const SecretKey& privateKey, ByteView peerPublicKey);
Bytes x25519PublicKey(const SecretKey& privateKey);
X25519KeyPair generateX25519KeyPair(RandomSource& random);

}  // namespace qv::crypto
