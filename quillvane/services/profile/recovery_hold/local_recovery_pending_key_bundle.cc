#include "quillvane/services/profile/recovery_hold/local_recovery_pending_key_bundle.h"

#include "base/ids/uuid.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery_hold {

namespace {

using crypto::FormatError;

constexpr char kKeyMaterial[] = "Invalid pending key material.";
constexpr char kBinding[] = "Invalid recovery protocol binding.";

crypto::SecretKey readKey(const Json& value) {
  if (!value.is_string()) throw FormatError(kKeyMaterial);
  crypto::SecretBytes bytes;
  try {
    bytes = crypto::decodeB64Secret(value.get_ref<const std::string&>());
  } catch (const FormatError&) {
    throw FormatError(kKeyMaterial);
  }
  if (bytes.size() != 32) throw FormatError(kKeyMaterial);
  return crypto::SecretKey(std::move(bytes));
}

crypto::SecretKey requiredKey(const Json& document, const char* member) {
  const auto found = document.find(member);
  return readKey(found == document.end() ? Json() : *found);
}

bool isPresent(const Json& document, const char* member) {
  const auto found = document.find(member);
  return found != document.end() && !found->is_null();
}

std::vector<std::pair<std::string, crypto::SecretKey>> readSourceRecordDeks(const Json& document) {
  const Json deks = document.value("source_record_deks", Json());
  if (!deks.is_object()) throw FormatError("Invalid pending source DEK bundle.");
  std::vector<std::pair<std::string, crypto::SecretKey>> out;
  for (auto it = deks.begin(); it != deks.end(); ++it) {
    if (hold_fields::isBlank(it.key()) || !it.value().is_string()) throw FormatError("Invalid pending source DEK bundle.");
    out.emplace_back(it.key(), readKey(it.value()));
  }
  return out;
}

void readCandidateDek(const Json& document, LocalRecoveryPendingKeyBundle& bundle) {
  bundle.candidatePersonalDekId = hold_fields::optionalString(document, "candidate_personal_dek_id");
  const bool keyPresent = isPresent(document, "candidate_personal_dek");
  if (keyPresent != bundle.candidatePersonalDekId.has_value() ||
      (keyPresent && !document["candidate_personal_dek"].is_string())) {
    throw FormatError("Invalid pending candidate DEK bundle.");
  }
}

void readStagedArtifacts(const Json& document, LocalRecoveryPendingKeyBundle& bundle) {
  if (isPresent(document, "candidate_umk_keypair")) {
    if (!document["candidate_umk_keypair"].is_object()) throw FormatError("Invalid pending candidate UMK keypair.");
    bundle.candidateUmkKeypair = document["candidate_umk_keypair"];
  }
  bundle.candidatePersonalDekWraps = Json::object();
  if (isPresent(document, "candidate_personal_dek_wraps")) {
    const Json& wraps = document["candidate_personal_dek_wraps"];
    if (!wraps.is_object()) throw FormatError("Invalid pending candidate DEK wraps.");
    for (const auto& wrap : wraps) {
      if (!wrap.is_object()) throw FormatError("Invalid pending candidate DEK wraps.");
    }
    bundle.candidatePersonalDekWraps = wraps;
  }
}

bool allowedBinding(const Json& capability, std::int64_t generation) {
  if (capability == kLegacyRecoveryCapability) return generation == 0;
  if (capability == kLineageRecoveryCapability) return generation == 0 || generation == 2;
  return false;
}

void readProtocolBinding(const Json& document, LocalRecoveryPendingKeyBundle& bundle) {
  const bool named = document.contains("recovery_capability") || document.contains("cutover_generation") ||
                     document.contains("dek_activation_request_id");
  if (named) {
    const Json capability = document.value("recovery_capability", Json());
    const Json generation = document.value("cutover_generation", Json());
    const Json requestId = document.value("dek_activation_request_id", Json());
    if (!generation.is_number_integer() || !allowedBinding(capability, generation.get<std::int64_t>()) ||
        !requestId.is_string() || !isUuid(requestId.get_ref<const std::string&>())) {
      throw FormatError(kBinding);
    }
    const std::string operationId = hold_fields::requiredString(document, "operation_id");
    std::string derived;
    try {
      derived = personalDekActivationRequestIdFor(operationId);
    } catch (const InvalidUuidError&) {
      throw FormatError(kBinding);
    }
    if (requestId != derived) throw FormatError(kBinding);
    bundle.recoveryCapability = capability.get<std::string>();
    bundle.cutoverGeneration = generation.get<std::int64_t>();
    bundle.dekActivationRequestId = requestId.get<std::string>();
  }
  if (isPresent(document, "recovery_hold_generation")) {
    const Json& holdGeneration = document["recovery_hold_generation"];
    if (!named || !holdGeneration.is_string() || !isUuid(holdGeneration.get_ref<const std::string&>())) {
      throw FormatError(kBinding);
    }
    bundle.recoveryHoldGeneration = holdGeneration.get<std::string>();
  }
  if (isPresent(document, "dek_activation_response")) {
    if (!document["dek_activation_response"].is_object() || !bundle.recoveryHoldGeneration) {
      throw FormatError(kBinding);
    }
    bundle.dekActivationResponse = document["dek_activation_response"];
  }
}

}  // namespace

std::string personalDekActivationRequestIdFor(const std::string& operationId) {
  return uuidV5(operationId, "personal-dek-activation");
}

std::string paddedBase64Url(crypto::ByteView bytes) {
  std::string text = crypto::b64UrlNoPad(bytes);
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

int LocalRecoveryPendingKeyBundle::version() const { return backupUnlockSecret ? 3 : 1; }

std::vector<std::string> LocalRecoveryPendingKeyBundle::sourceRecordDekIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, key] : sourceRecordDeks) ids.push_back(id);
  return ids;
}

Json LocalRecoveryPendingKeyBundle::toJson() const {
  Json document = Json::object();
  document["version"] = version();
  document["profile_id"] = profileId;
  document["operation_id"] = operationId;
  document["source_umk_key_id"] = sourceUmkKeyId;
  document["source_umk"] = paddedBase64Url(sourceUmk.bytes());
  Json deks = Json::object();
  for (const auto& [id, key] : sourceRecordDeks) deks[id] = paddedBase64Url(key.bytes());
  document["source_record_deks"] = std::move(deks);
  document["candidate_umk_key_id"] = candidateUmkKeyId;
  document["candidate_umk"] = paddedBase64Url(candidateUmk.bytes());
  document["candidate_personal_dek_id"] = candidatePersonalDekId ? Json(*candidatePersonalDekId) : Json(nullptr);
  document["candidate_personal_dek"] =
      candidatePersonalDek ? Json(paddedBase64Url(candidatePersonalDek->bytes())) : Json(nullptr);
  if (backupUnlockSecret) document["backup_unlock_secret"] = paddedBase64Url(backupUnlockSecret->bytes());
  if (candidateUmkKeypair) document["candidate_umk_keypair"] = *candidateUmkKeypair;
  document["candidate_personal_dek_wraps"] = candidatePersonalDekWraps;
  if (recoveryCapability) {
    document["recovery_capability"] = *recoveryCapability;
    document["cutover_generation"] = cutoverGeneration.value_or(0);
    document["dek_activation_request_id"] = dekActivationRequestId.value_or("");
  }
  if (recoveryHoldGeneration) document["recovery_hold_generation"] = *recoveryHoldGeneration;
  if (dekActivationResponse) document["dek_activation_response"] = *dekActivationResponse;
  return document;
}

LocalRecoveryPendingKeyBundle LocalRecoveryPendingKeyBundle::fromJson(const Json& document) {
  const std::optional<int> documentVersion = hold_fields::versionIn(document, 1, 3);
  if (!documentVersion) throw FormatError("Unsupported pending key bundle version.");
  LocalRecoveryPendingKeyBundle bundle;
  bundle.sourceRecordDeks = readSourceRecordDeks(document);
  readCandidateDek(document, bundle);
  readStagedArtifacts(document, bundle);
  readProtocolBinding(document, bundle);
  bundle.profileId = hold_fields::requiredString(document, "profile_id");
  bundle.operationId = hold_fields::requiredString(document, "operation_id");
  bundle.sourceUmkKeyId = hold_fields::requiredString(document, "source_umk_key_id");
  bundle.sourceUmk = requiredKey(document, "source_umk");
  bundle.candidateUmkKeyId = hold_fields::requiredString(document, "candidate_umk_key_id");
  bundle.candidateUmk = requiredKey(document, "candidate_umk");
  if (bundle.candidatePersonalDekId) bundle.candidatePersonalDek = readKey(document["candidate_personal_dek"]);
  if (*documentVersion >= 2) {
    hold_fields::requiredString(document, "backup_unlock_secret");
    bundle.backupUnlockSecret = requiredKey(document, "backup_unlock_secret");
  }
  return bundle;
}

LocalRecoveryPendingKeyBundle LocalRecoveryPendingKeyBundle::withCandidateDek(crypto::SecretKey dek,
                                                                             std::string dekId) const {
  LocalRecoveryPendingKeyBundle next = *this;
  next.candidatePersonalDek = std::move(dek);
  next.candidatePersonalDekId = std::move(dekId);
  return next;
}

LocalRecoveryPendingKeyBundle LocalRecoveryPendingKeyBundle::withCandidatePersonalDekWrap(const std::string& dekId,
                                                                                         Json wrap) const {
  LocalRecoveryPendingKeyBundle next = *this;
  next.candidatePersonalDekWraps[dekId] = std::move(wrap);
  return next;
}

LocalRecoveryPendingKeyBundle LocalRecoveryPendingKeyBundle::withCandidateUmkKeypair(Json record) const {
  LocalRecoveryPendingKeyBundle next = *this;
  next.candidateUmkKeypair = std::move(record);
  return next;
}

}  // namespace qv::recovery_hold
