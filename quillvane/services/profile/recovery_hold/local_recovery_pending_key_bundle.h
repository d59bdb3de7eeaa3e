// The key bundle of the local recovery hold: the raw source keys (UMK and
// the record DEKs), the candidate UMK and DEK, the backup unlock secret, and
// what the recovery flows stage on top (key pair, DEK wraps, the protocol
// binding). Every key member is a secret: the bundle lives only in the
// profile's secure storage, is never logged, and this type prints nowhere.
// An immutable value; the copy operations return new values and validate
// nothing. Reading refuses with crypto::FormatError and the rule's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane_crypto/bytes.h"

namespace qv::recovery_hold {

using Json = nlohmann::ordered_json;

inline constexpr char kLegacyRecoveryCapability[] = "legacy";
inline constexpr char kLineageRecoveryCapability[] = "personal_dek_activation_lineage.v1";

// The request id of the recovery's Personal DEK activation: the UUID v5 of
// "personal-dek-activation" in the name space of the operation id. Throws
// InvalidUuidError when the operation id is no UUID.
std::string personalDekActivationRequestIdFor(const std::string& operationId);

struct LocalRecoveryPendingKeyBundle {
  std::string profileId;
  std::string operationId;
  std::string sourceUmkKeyId;
  crypto::SecretKey sourceUmk;
  // DEK id to key, in the order they were given.
  std::vector<std::pair<std::string, crypto::SecretKey>> sourceRecordDeks;
  std::string candidateUmkKeyId;
  crypto::SecretKey candidateUmk;
  std::optional<std::string> candidatePersonalDekId;
  std::optional<crypto::SecretKey> candidatePersonalDek;
  std::optional<crypto::SecretKey> backupUnlockSecret;
  std::optional<Json> candidateUmkKeypair;
  Json candidatePersonalDekWraps = Json::object();
  // The protocol binding, all three or none.
  std::optional<std::string> recoveryCapability;
  std::optional<std::int64_t> cutoverGeneration;
  std::optional<std::string> dekActivationRequestId;
  std::optional<std::string> recoveryHoldGeneration;
  std::optional<Json> dekActivationResponse;

  // 1 without a backup unlock secret, 3 with one.
  int version() const;

  Json toJson() const;
  static LocalRecoveryPendingKeyBundle fromJson(const Json& document);

  LocalRecoveryPendingKeyBundle withCandidateDek(crypto::SecretKey dek, std::string dekId) const;
  LocalRecoveryPendingKeyBundle withCandidatePersonalDekWrap(const std::string& dekId, Json wrap) const;
  LocalRecoveryPendingKeyBundle withCandidateUmkKeypair(Json record) const;

  std::vector<std::string> sourceRecordDekIds() const;
};

// Base64url with "=" padding: 44 characters for 32 bytes.
std::string paddedBase64Url(crypto::ByteView bytes);

}  // namespace qv::recovery_hold
