// The UMK key pair: an X25519 key pair whose private key is kept sealed under
// the user master key, so a team key can be wrapped for a member through
// their published public key. UmkKeypair's text form never shows key bytes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillvane_crypto/bytes.h"

namespace qv::crypto {

struct AadFormats {
  // {"v":1,"type":"umk_keypair_priv","user_id","umk_key_id","alg":"x25519"}
  static nlohmann::ordered_json umkKeypairPrivateKey(std::string_view umkKeyId, std::string_view userId);
};

struct UmkKeypair {
  std::string userId;
  std::string umkKeyId;
  // base64url without "=" of {"v":1,"alg":"A256GCM","iv":...,"ct":...}.
  std::string privateKeyWrap;

  // "UmkKeypair(userId: <id>, umkKeyId: <id>)".
  std::string toString() const;
};

// The private-key wrap of a key pair: base64url without "=" of the UTF-8
// JSON text {"v":1,"alg":"A256GCM","iv","ct"}, the private key sealed under
// the UMK with the key pair's AAD. ArgumentError for a nonce not 12 bytes.
std::string wrapUmkKeypairPrivateKey(const SecretKey& privateKey, const SecretKey& umk, ByteView iv12,
                                     std::string_view umkKeyId, std::string_view userId);

// Checks the ids against the expected ones, then opens the private-key wrap
// with the UMK. ArgumentError for a mismatch or a malformed wrap,
// AuthenticationError for a wrong UMK, CryptoError for a result that is not
// 32 bytes.
SecretKey unwrapUmkKeypairPrivateKey(const UmkKeypair& keypair, const SecretKey& umk,
                                     std::string_view expectedUmkKeyId, std::string_view expectedUserId);

// X25519 of the recipient's private key and the sender's public key, then
// HKDF-SHA256 with the InfoStrings::tkUmkKeypairKek label and the salt.
// ArgumentErrors for lengths other than 32, 32 and 16 bytes.
SecretKey deriveUmkKeypairTkKek(const SecretKey& recipientPrivateKey, ByteView salt, ByteView senderPublicKey,
                                std::string_view tkKeyId, std::string_view recipientUmkKeyId,
                                std::string_view memberUserId, std::string_view workspaceId,
                                std::string_view wrapId);

}  // namespace qv::crypto
