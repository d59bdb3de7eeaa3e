// Wraps of a UMK made the way a writer (this version or an older one) makes
// them, for tests that open them again.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/hkdf.h"
#include "quillvane_crypto/info_strings.h"
#include "quillvane_crypto/key_wrap_v1.h"
#include "quillvane_crypto/records/key_wrap_record.h"

namespace qv::keys::test {

inline nlohmann::ordered_json umkAad(const std::string& wrapId, const std::string& wrapType, const std::string& keyId) {
  return {{"v", 1}, {"scope", "umk"}, {"wrap_id", wrapId}, {"wrap_type", wrapType}, {"key_id", keyId}};
}

// A wrap made the way a writer (this version or an older one) makes it.
inline crypto::KeyWrapRecord sealedWrap(const nlohmann::ordered_json& aad, const crypto::SecretKey& kek,
                                        const nlohmann::ordered_json& kekBlock, const crypto::SecretKey& key,
                                        crypto::KeyWrapRecord record) {
  const crypto::Bytes iv(12, 7);
  record.ciphertext = crypto::KeyWrapV1().wrap(aad, iv, kek, kekBlock, key).toJsonString();
  return record;
}

inline crypto::KeyWrapRecord umkRecord(const std::string& wrapId, const std::string& wrapType,
                                       const std::string& keyId) {
  crypto::KeyWrapRecord record;
  record.wrapId = wrapId;
  record.keyId = keyId;
  record.scope = "umk";
  record.wrapType = wrapType;
  return record;
}

inline const crypto::Bytes kSalt16(16, 3);
inline const crypto::SecretKey kAccessCode(crypto::asBytes("correct horse battery"));

// An Access Code wrap of `umk` as the recovery set-up writes it.
inline crypto::KeyWrapRecord accessCodeWrap(const std::string& wrapId, const std::string& keyId,
                                            const crypto::SecretKey& umk) {
  const crypto::SecretKey kek =
      crypto::deriveRecoveryKekV1(crypto::InfoStrings::umkRecoveryKek(), kAccessCode.bytes(), kSalt16);
  const nlohmann::ordered_json kekBlock = {
      {"type", "recovery"}, {"params", {{"salt", crypto::b64UrlNoPad(kSalt16)}}}, {"wrap_id", wrapId}};
  return sealedWrap(umkAad(wrapId, "recovery", keyId), kek, kekBlock, umk, umkRecord(wrapId, "recovery", keyId));
}

}  // namespace qv::keys::test
