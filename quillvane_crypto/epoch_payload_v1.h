// The Epoch payload envelope v1: the canonical JSON of a payload map sealed
// with AES-256-GCM under a 32-byte data key, no associated data, written as
// {"v":1,"alg":"A256GCM","iv":...,"ct":...}. Beside it rows carry the payload
// digest, taken over the plaintext map so it does not depend on key or nonce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillvane_crypto/bytes.h"

namespace qv::crypto {

struct EpochPayloadV1Envelope {
  std::int64_t v = 1;
  std::string alg = "A256GCM";
  std::string iv;  // base64url without "=" of the 12-byte nonce
  std::string ct;  // base64url without "=" of ciphertext then tag

  nlohmann::ordered_json toJson() const;
  std::string toJsonString() const;

  // The shape checks only: a JSON object ("Invalid epoch payload envelope
  // JSON") whose "v" is an integer and "alg", "iv", "ct" texts ("Invalid
  // epoch payload v1 envelope"); other members are ignored.
  static EpochPayloadV1Envelope fromJsonString(std::string_view text);
  static EpochPayloadV1Envelope fromJson(const nlohmann::ordered_json& value);
};

// An envelope with the digest of the same canonical bytes.
struct SealedEpochPayloadV1 {
  EpochPayloadV1Envelope envelope;
  std::string payloadHash;
};

class EpochPayloadV1Cipher {
 public:
  // `iv12` must be 12 bytes (ArgumentError "iv12"); callers draw it from the
  // secure random source for every encryption.
  EpochPayloadV1Envelope encrypt(ByteView iv12, const SecretKey& key, const nlohmann::json& payload) const;
  EpochPayloadV1Envelope encrypt(ByteView iv12, const SecretKey& key, const nlohmann::ordered_json& payload) const;

  // 43 characters: base64url of SHA-256 over the payload's canonical bytes.
  std::string computePayloadHashB64UrlNoPad(const nlohmann::json& payload) const;
  std::string computePayloadHashB64UrlNoPad(const nlohmann::ordered_json& payload) const;

  // `encrypt` and `computePayloadHashB64UrlNoPad` in one: the canonical bytes
  // are written once, which is most of a write's cost.
  SealedEpochPayloadV1 encryptWithHash(ByteView iv12, const SecretKey& key,
                                       const nlohmann::ordered_json& payload) const;

  // FormatError for a malformed envelope or plaintext, in the order of the
  // checks; AuthenticationError for a wrong key or altered bytes.
  nlohmann::json decryptToPayload(std::string_view envelopeJson, const SecretKey& key) const;

 private:
  EpochPayloadV1Envelope seal(ByteView iv12, const SecretKey& key, ByteView plaintext) const;
};

// What the Epoch privacy service opens payloads through when it holds raw
// key bytes.
class QuillvaneCryptoV1 {
 public:
  nlohmann::json decryptEpochEncryptedPayloadJson(std::string_view envelopeJson, ByteView dataKey) const;

 private:
  EpochPayloadV1Cipher cipher_;
};

}  // namespace qv::crypto
