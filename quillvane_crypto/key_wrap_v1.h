// The key-wrap envelope v1: a 32-byte key sealed with AES-256-GCM under a
// key-encryption key, bound by associated data (canonical JSON of the wrap's
// identity) and carrying an unauthenticated kek block that only says how to
// obtain the KEK. Written {"v":1,"alg":"A256GCM","iv":...,"ct":...,"kek":{...}}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillvane_crypto/bytes.h"

namespace qv::crypto {

struct KeyWrapV1Envelope {
  std::int64_t v = 1;
  std::string alg = "A256GCM";
  std::string iv;  // base64url without "=" of the 12-byte nonce
  std::string ct;  // base64url without "=" of the sealed key and the tag
  nlohmann::ordered_json kek = nlohmann::ordered_json::object();

  nlohmann::ordered_json toJson() const;
  std::string toJsonString() const;

  // Shape checks only: "Invalid keywrap envelope JSON" for anything but an
  // object, "Invalid keywrap v1 envelope" for a mistyped or missing member.
  static KeyWrapV1Envelope fromJsonString(std::string_view text);
};

class KeyWrapV1 {
 public:
  // ArgumentErrors in this order: "kek32", "wrappedKey32", "iv12", then
  // "kekBlock" when it is not a JSON object. The kek block is written
  // unchanged.
  KeyWrapV1Envelope wrap(const nlohmann::ordered_json& aad, ByteView iv12, const SecretKey& kek32,
                         const nlohmann::ordered_json& kekBlock, const SecretKey& wrappedKey32) const;

  // The plaintext as it was sealed, of whatever length; callers check that
  // it is a 32-byte key. FormatError for a malformed envelope,
  // AuthenticationError for a wrong KEK or different AAD.
  SecretKey unwrap(const nlohmann::ordered_json& aad, std::string_view envelopeJson, const SecretKey& kek32) const;
};

}  // namespace qv::crypto
