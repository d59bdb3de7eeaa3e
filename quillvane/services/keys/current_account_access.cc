// Proof that a UMK is the account's current one, and the confirmations that
// then make it durable here and record set-up as done.
//
// A server recovery wrap serves as proof only when it is shaped exactly as
// this application writes them: anyone who can write to the account could
// otherwise plant a wrap whose unauthenticated kek block derives a key of
// their choosing. Writes come last and in an order a re-run can repeat: the
// latest key id is recorded only after the authority check passed, and the
// in-memory key and the authoritative id only after everything was stored.
#include <algorithm>
#include <cctype>

#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane/services/keys/recovery_wrap_store.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::keys {

using crypto::KeyWrapRecord;
using crypto::SecretKey;
using json = nlohmann::ordered_json;

namespace {

constexpr char kInProgress[] = "in_progress";

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::size_t> decodedLength(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return crypto::decodeB64(value->get<std::string>()).size();
}

// Maps by key, lists element by element in order.
bool deepEqual(const json& a, const json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !deepEqual(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!deepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

bool EpochKeyManager::matchesRecoveryProofId(const json* value, const std::string& envelopeWrapId) {
  if (!value) return true;
  if (!value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return isValidWrapUuid(text) && lowerAscii(text) == lowerAscii(envelopeWrapId);
}

std::optional<KeyWrapRecord> EpochKeyManager::currentAccountProofWrap(const KeyWrapRecord& record) {
  try {
    if (record.scope != "umk" || nonEmpty(record.workspaceId) || !isRecoveryWrapType(record.wrapType)) {
      return std::nullopt;
    }
    const bool password = record.wrapType == "recovery_password";
    const json envelope = json::parse(crypto::keyManagerDecodeWrapCiphertext(record.ciphertext), nullptr, false);
    if (!envelope.is_object()) return std::nullopt;
    const json* v = member(envelope, "v");
    const json* alg = member(envelope, "alg");
    if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
    if (!alg || !alg->is_string() || alg->get<std::string>() != "A256GCM") return std::nullopt;
    if (decodedLength(member(envelope, "iv")) != 12u || decodedLength(member(envelope, "ct")) != 48u) {
      return std::nullopt;
    }

    const json* kek = member(envelope, "kek");
    const json* wrapId = kek ? member(*kek, "wrap_id") : nullptr;
    const json* type = kek ? member(*kek, "type") : nullptr;
    const json* params = kek ? member(*kek, "params") : nullptr;
    if (!wrapId || !wrapId->is_string() || !isValidWrapUuid(wrapId->get<std::string>())) return std::nullopt;
    if (!type || !type->is_string() || type->get<std::string>() != record.wrapType) return std::nullopt;
    if (!params || !params->is_object()) return std::nullopt;
    const json* salt = member(*params, "salt");
    if (!salt || !salt->is_string()) return std::nullopt;
    if (const json* kdf = member(*params, "kdf")) {
      if (!kdf->is_string() || kdf->get<std::string>() != (password ? "argon2id" : "hkdf-sha256")) return std::nullopt;
    }
    const std::string envelopeWrapId = wrapId->get<std::string>();

    if (!matchesRecoveryProofId(member(record.metadata, "wrap_id"), envelopeWrapId)) return std::nullopt;
    const json ownWrapId = record.wrapId;
    if (!record.wrapId.empty() && !matchesRecoveryProofId(&ownWrapId, envelopeWrapId)) {
      return std::nullopt;
    }
    const std::optional<std::size_t> saltLength = decodedLength(salt);
    if (!(saltLength == 16u || (password && saltLength == 32u))) return std::nullopt;

    if (const json* metadataKek = member(record.metadata, "kek")) {
      if (!metadataKek->is_object()) return std::nullopt;
      if (!matchesRecoveryProofId(member(*metadataKek, "wrap_id"), envelopeWrapId)) return std::nullopt;
      // Unlike the envelope, the metadata's kek block need not name its id.
      if (const json* metadataType = member(*metadataKek, "type"); metadataType && *metadataType != *type) {
        return std::nullopt;
      }
      if (const json* metadataParams = member(*metadataKek, "params");
          metadataParams && !deepEqual(*metadataParams, *params)) {
        return std::nullopt;
      }
    }

    KeyWrapRecord proof;
    proof.wrapId = envelopeWrapId;
    proof.keyId = record.keyId;
    proof.scope = record.scope;
    proof.wrapType = record.wrapType;
    proof.ciphertext = record.ciphertext;
    proof.userId = record.userId;
    proof.metadata = json::object();
    return proof;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool EpochKeyManager::canVerifyCurrentAccountRecoveryWrap(const KeyWrapRecord& record) {
  return currentAccountProofWrap(record).has_value();
}

Task<std::optional<SecretKey>> EpochKeyManager::unwrapCurrentAccountRecoveryMethod(
    KeyWrapRecord record, std::optional<crypto::SecretText> recoveryPassword, std::optional<SecretKey> recoveryCode,
    std::string expectedUmkKeyId) {
  std::optional<KeyWrapRecord> proof = currentAccountProofWrap(record);
  if (!proof) co_return std::nullopt;
  co_return co_await unwrapRecoveryCandidateUmkExact(std::move(*proof), std::move(expectedUmkKeyId),
                                                     std::move(recoveryPassword), std::move(recoveryCode));
}

Task<bool> EpochKeyManager::canDecryptAccountDek(std::string dekId, std::vector<crypto::DekWrapRecord> dekWraps,
                                                 SecretKey umk, std::string umkKeyId) {
  for (crypto::DekWrapRecord& wrap : dekWraps) {
    const std::optional<SecretKey> dek =
        co_await unwrapRecoveryCandidatePersonalDekExact(std::move(wrap), umk, dekId, umkKeyId);
    if (dek && dek->size() == 32) co_return true;
  }
  co_return false;
}

void EpochKeyManager::cacheConfirmedAccountUmk(const std::string& umkKeyId, const SecretKey& umk) {
  if (umkKeysById_.contains(umkKeyId)) return;
  rememberUmk(umkKeyId, umk);
  ++personalKeyGeneration_;
  personalDekNegativeCache_.clear();
}

Task<void> EpochKeyManager::recordConfirmedLatestUmkKid(std::string umkKeyId) {
  PersonalMutationBinding exact{.expectedUmkKeyId = umkKeyId};
  co_await assertPersonalAuthorityMutationAllowed(std::move(exact));
  co_await updateLatestKids(umkKeyId);
}

Task<bool> EpochKeyManager::confirmCurrentAccountAccess(std::optional<std::string> dekId,
                                                        std::vector<crypto::DekWrapRecord> dekWraps, SecretKey umk,
                                                        std::string umkKeyId) {
  co_await warmup();
  if (const auto held = umkKeysById_.find(umkKeyId);
      held != umkKeysById_.end() && !crypto::constantTimeEquals(held->second.bytes(), umk.bytes())) {
    co_return false;
  }
  std::optional<SecretKey> durable = co_await readDurableUmk(umkKeyId);
  if (!durable) {
    if (!nonEmpty(dekId)) co_return false;
    const bool proven = co_await canDecryptAccountDek(*dekId, std::move(dekWraps), umk, umkKeyId);
    if (!proven) co_return false;
    PersonalMutationBinding unbound;
    co_await persistDeviceWrap(umk, umkKeyId, "umk", std::nullopt, std::move(unbound), true);
    durable = co_await readDurableUmk(umkKeyId);
  }
  if (!durable || !crypto::constantTimeEquals(durable->bytes(), umk.bytes())) co_return false;

  co_await recordConfirmedLatestUmkKid(umkKeyId);
  co_await writePersonalAccessSetupMarker("complete:" + umkKeyId);
  cacheConfirmedAccountUmk(umkKeyId, *durable);
  authoritativeUmkKid_ = umkKeyId;
  co_return true;
}

Task<bool> EpochKeyManager::confirmCurrentAccountDeviceAccess(std::string dekId,
                                                              std::vector<crypto::DekWrapRecord> dekWraps,
                                                              std::string umkKeyId) {
  const std::optional<std::string> marker = co_await readPersonalAccessSetupMarker();
  if (marker == kInProgress) co_return false;
  co_await warmup();
  const std::optional<SecretKey> durable = co_await readDurableUmk(umkKeyId);
  if (!durable) co_return false;
  if (const auto held = umkKeysById_.find(umkKeyId);
      held != umkKeysById_.end() && !crypto::constantTimeEquals(held->second.bytes(), durable->bytes())) {
    co_return false;
  }
  const bool proven = co_await canDecryptAccountDek(std::move(dekId), std::move(dekWraps), *durable, umkKeyId);
  if (!proven) co_return false;

  PersonalMutationBinding exact{.expectedUmkKeyId = umkKeyId};
  co_await assertPersonalAuthorityMutationAllowed(std::move(exact));
  // The waits above may have let set-up restart or the device wrap change.
  const std::optional<std::string> markerAgain = co_await readPersonalAccessSetupMarker();
  const std::optional<SecretKey> durableAgain = co_await readDurableUmk(umkKeyId);
  if (markerAgain == kInProgress || !durableAgain ||
      !crypto::constantTimeEquals(durableAgain->bytes(), durable->bytes())) {
    co_return false;
  }
  co_await updateLatestKids(umkKeyId);
  if (markerAgain != "complete:" + umkKeyId) co_await writePersonalAccessSetupMarker("device-confirmed:" + umkKeyId);
  cacheConfirmedAccountUmk(umkKeyId, *durable);
  authoritativeUmkKid_ = umkKeyId;
  co_return true;
}

}  // namespace qv::keys
