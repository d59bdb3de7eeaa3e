// How far personal access set-up has come on this device (one plain-text
// marker in secure storage), whether it is complete, and the import of a
// set-up staged on the server once its keys are proven to open.
//
// Set-up counts only for the current UMK and only while that UMK is durable
// here: a marker for an older key id, or a UMK held in memory alone, leaves
// set-up incomplete.
#include <algorithm>

#include "base/async/task.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/key_manager_errors.h"
#include "quillvane_crypto/x25519.h"

namespace qv::keys {

using crypto::KeyWrapRecord;
using crypto::SecretKey;
using crypto::StateError;
using json = nlohmann::ordered_json;

namespace {

constexpr char kInProgress[] = "in_progress";
constexpr char kCompletePrefix[] = "complete:";
constexpr char kDeviceConfirmedPrefix[] = "device-confirmed:";

constexpr char kImportNotAuthorized[] = "Personal setup import is not authorized.";
constexpr char kMethodDidNotUnlock[] = "The Personal setup access method did not unlock.";
constexpr char kDekDidNotUnlock[] = "The staged Personal data key did not unlock.";
constexpr char kKeypairDidNotUnlock[] = "The staged Personal keypair did not unlock.";

bool markerNames(const std::optional<std::string>& marker, std::string_view prefix, const std::string& keyId) {
  return marker && *marker == std::string(prefix) + keyId;
}

bool isTextMember(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string();
}

// Both staged keys and the guard's view must name one UMK and one data key.
bool importAuthorized(bool hasGuard, const std::string& principalId, const std::string& setupRequestId,
                      const crypto::DekWrapRecord& dekWrap, const json& keypairRecord, const KeyWrapRecord& umkWrap) {
  if (!hasGuard || setupRequestId.empty() || principalId.empty()) return false;
  if (umkWrap.scope != "umk" || dekWrap.domain != "personal") return false;
  if (dekWrap.accessKeyId != umkWrap.keyId) return false;
  if (!keypairRecord.is_object() || memberText(keypairRecord, "umk_key_id") != umkWrap.keyId) return false;
  return isTextMember(keypairRecord, "public_key") && isTextMember(keypairRecord, "private_key_wrap");
}

}  // namespace

Task<std::optional<std::string>> EpochKeyManager::readPersonalAccessSetupMarker() {
  co_return co_await documents_.readText(kPersonalAccessSetupStateKey);
}

Task<void> EpochKeyManager::writePersonalAccessSetupMarker(std::string value) {
  co_await documents_.writeText(kPersonalAccessSetupStateKey, std::move(value));
}

Task<void> EpochKeyManager::markPersonalAccessSetupStarted() { co_await writePersonalAccessSetupMarker(kInProgress); }

Task<void> EpochKeyManager::markPersonalAccessSetupCompleted() {
  const std::optional<ResolvedKey> current = co_await resolveUmk();
  if (!current) throw crypto::PersonalAccessSetupIncomplete();
  const bool durable = co_await matchesDurableUmk(current->key, current->keyId);
  if (!durable) throw crypto::PersonalAccessSetupIncomplete();
  co_await writePersonalAccessSetupMarker(kCompletePrefix + current->keyId);
}

bool EpochKeyManager::hasVerifiedLegacyRecoveryMethod(const std::vector<KeyWrapRecord>& wraps,
                                                      const std::string& umkKeyId) {
  return std::any_of(wraps.begin(), wraps.end(), [&](const KeyWrapRecord& wrap) {
    if (wrap.scope != "umk" || wrap.keyId != umkKeyId || wrap.wrapType == "device") return false;
    return std::any_of(wrap.targetStatuses.begin(), wrap.targetStatuses.end(), [](const auto& entry) {
      const crypto::AccessMethodTargetState state = entry.second.state;
      return state == crypto::AccessMethodTargetState::publishedReadBackVerified ||
             state == crypto::AccessMethodTargetState::unlockPortabilityVerified;
    });
  });
}

Task<bool> EpochKeyManager::matchesDurableUmk(SecretKey key, std::string umkKeyId) {
  const std::optional<SecretKey> durable = co_await readDurableUmk(umkKeyId);
  co_return durable && crypto::constantTimeEquals(durable->bytes(), key.bytes());
}

Task<bool> EpochKeyManager::hasDurableUmk(std::string umkKeyId) {
  const std::optional<SecretKey> durable = co_await readDurableUmk(std::move(umkKeyId));
  co_return durable.has_value();
}

Task<bool> EpochKeyManager::isPersonalAccessSetupIncomplete() {
  // Background checks (the Epoch store's set-up guard) may still be reading
  // when the session tears down: the manager stays until the check ends.
  const std::shared_ptr<EpochKeyManager> alive = weak_from_this().lock();
  const std::optional<std::string> marker = co_await readPersonalAccessSetupMarker();
  if (marker == kInProgress) co_return true;
  const std::optional<ResolvedKey> current = co_await resolveUmk();
  if (!current) co_return true;
  bool recorded = markerNames(marker, kCompletePrefix, current->keyId) ||
                  markerNames(marker, kDeviceConfirmedPrefix, current->keyId);
  if (!recorded) {
    const std::vector<KeyWrapRecord> wraps = co_await getStoredRecoveryWraps();
    recorded = hasVerifiedLegacyRecoveryMethod(wraps, current->keyId);
  }
  if (!recorded) co_return true;
  const bool durable = co_await matchesDurableUmk(current->key, current->keyId);
  co_return !durable;
}

Task<bool> EpochKeyManager::hasCompletedPersonalAccessSetup() {
  const bool incomplete = co_await isPersonalAccessSetupIncomplete();
  co_return !incomplete;
}

Task<void> EpochKeyManager::assertPersonalAccessSetupComplete() {
  const bool incomplete = co_await isPersonalAccessSetupIncomplete();
  if (incomplete) throw crypto::PersonalAccessSetupIncomplete();
}

namespace {

// A manager gone with its session has no set-up to vouch for: the check refuses.
Task<void> assertSetupCompleteThrough(std::shared_ptr<EpochKeyManager> manager) {
  if (!manager) throw crypto::PersonalAccessSetupIncomplete();
  co_await manager->assertPersonalAccessSetupComplete();
}

}  // namespace

PersonalKeyCheck EpochKeyManager::assertPersonalAccessSetupCompleteCheck() {
  // The Epoch store and the migration keep this check for as long as they
  // run, which may outlast the session that owns the manager.
  std::weak_ptr<EpochKeyManager> self = weak_from_this();
  if (self.expired()) return [this]() { return assertPersonalAccessSetupComplete(); };  // not shared-owned
  return [self]() { return assertSetupCompleteThrough(self.lock()); };
}

Task<std::optional<std::string>> EpochKeyManager::locallyKnownUmkKeyId() {
  if (nonEmpty(authoritativeUmkKid_)) co_return authoritativeUmkKid_;
  if (nonEmpty(latestUmkKid_)) co_return latestUmkKid_;
  const std::optional<std::string> text = co_await documents_.readText(kLatestKidsKey);
  if (!text) co_return std::nullopt;
  const json document = json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) co_return std::nullopt;
  std::optional<std::string> stored = memberText(document, "umk");
  if (!nonEmpty(stored)) co_return std::nullopt;
  co_return stored;
}

Task<bool> EpochKeyManager::inspectLocalPersonalAccessSetupCompletion() {
  const std::optional<std::string> marker = co_await readPersonalAccessSetupMarker();
  if (marker == kInProgress) co_return false;
  const std::optional<std::string> keyId = co_await locallyKnownUmkKeyId();
  if (!keyId) co_return false;
  if (markerNames(marker, kCompletePrefix, *keyId)) co_return true;
  const std::vector<KeyWrapRecord> wraps = co_await getStoredRecoveryWraps();
  co_return hasVerifiedLegacyRecoveryMethod(wraps, *keyId);
}

Task<void> EpochKeyManager::verifyPersonalAccessSetupStaging(std::string principalId, crypto::DekWrapRecord dekWrap,
                                                             std::optional<crypto::SecretText> recoveryPassword,
                                                             std::optional<SecretKey> recoveryCode, json keypairRecord,
                                                             KeyWrapRecord umkWrap) {
  const std::string umkKeyId = umkWrap.keyId;
  const std::optional<SecretKey> umk =
      co_await unwrapRecoveryCandidateUmkExact(umkWrap, umkKeyId, std::move(recoveryPassword), std::move(recoveryCode));
  if (!umk) throw StateError(kMethodDidNotUnlock);

  const std::string dekId = dekWrap.dekId;
  const std::optional<SecretKey> dek = co_await unwrapRecoveryCandidatePersonalDekExact(dekWrap, *umk, dekId, umkKeyId);
  if (!dek || dek->size() != 32) throw StateError(kDekDidNotUnlock);

  crypto::Bytes umkBytes(umk->bytes().begin(), umk->bytes().end());
  const std::optional<SecretKey> privateKey =
      unwrapUmkKeypairPrivateKeyWithRetainedUmkForAuthority(principalId, keypairRecord, umkBytes, umkKeyId);
  crypto::secureZero(umkBytes.data(), umkBytes.size());
  if (!privateKey || privateKey->size() != 32) throw StateError(kKeypairDidNotUnlock);

  bool matches = false;
  try {
    const crypto::Bytes stated = crypto::decodeB64(keypairRecord["public_key"].get<std::string>());
    const crypto::Bytes derived = crypto::x25519PublicKey(*privateKey);
    matches = stated.size() == crypto::kX25519KeyLength && crypto::constantTimeEquals(stated, derived);
  } catch (const std::exception&) {
    matches = false;
  }
  if (!matches) throw StateError(kKeypairDidNotUnlock);
}

Task<std::optional<json>> EpochKeyManager::storedUmkDeviceWrapEntry(std::string umkKeyId) {
  const std::optional<json> document = co_await documents_.read(kDeviceWrapsKey);
  if (!document) co_return std::nullopt;
  const auto umk = document->find("umk");
  if (umk == document->end() || !umk->is_object()) co_return std::nullopt;
  const auto entry = umk->find(umkKeyId);
  if (entry == umk->end()) co_return std::nullopt;
  co_return *entry;
}

Task<void> EpochKeyManager::forgetUmk(std::string umkKeyId, std::optional<std::string> previousAuthoritative,
                                      std::optional<json> previousDeviceWrap) {
  if (umkKeysById_.erase(umkKeyId) > 0) {
    std::erase(umkInsertionOrder_, umkKeyId);
    ++personalKeyGeneration_;
    personalDekNegativeCache_.clear();
  }
  if (authoritativeUmkKid_ == umkKeyId) authoritativeUmkKid_ = previousAuthoritative;

  SerialGate::Guard guard = co_await documents_.lock(kDeviceWrapsKey);
  json document = co_await documents_.readOrEmpty(kDeviceWrapsKey);
  json& umk = document["umk"];
  if (!umk.is_object()) co_return;
  const auto current = umk.find(umkKeyId);
  const bool unchanged = previousDeviceWrap ? current != umk.end() && *current == *previousDeviceWrap
                                            : current == umk.end();
  if (unchanged) co_return;
  if (previousDeviceWrap) {
    umk[umkKeyId] = *previousDeviceWrap;
  } else {
    umk.erase(umkKeyId);
  }
  co_await documents_.write(kDeviceWrapsKey, document);
  trace("[Device Wrap] Restored the umk device wrap a refused Personal setup import replaced: keyId=" + umkKeyId);
}

Task<void> EpochKeyManager::importStagedKeys(std::string setupRequestId, crypto::DekWrapRecord dekWrap,
                                             std::optional<crypto::SecretText> recoveryPassword,
                                             std::optional<SecretKey> recoveryCode, KeyWrapRecord umkWrap) {
  const std::string umkKeyId = umkWrap.keyId;
  const std::string dekId = dekWrap.dekId;
  UmkImportOptions bound{.setupDekId = dekId, .setupRequestId = setupRequestId};
  std::vector<KeyWrapRecord> wraps{std::move(umkWrap)};
  co_await importUmkWraps(std::move(wraps), std::move(recoveryPassword), std::move(recoveryCode), std::move(bound));

  const std::optional<ResolvedKey> imported = co_await resolveUmk(umkKeyId);
  if (!imported || imported->keyId != umkKeyId) throw StateError(kMethodDidNotUnlock);

  co_await options_.personalSetupImportGuard(setupRequestId, umkKeyId, dekId);
  std::vector<crypto::DekWrapRecord> dekWraps{std::move(dekWrap)};
  co_await importDekWraps(std::move(dekWraps), setupRequestId, umkKeyId);

  const crypto::DekResolutionResult resolved = co_await resolvePersonalDekById(dekId);
  if (resolved.status != crypto::DekResolutionStatus::ok || !resolved.key) throw StateError(kDekDidNotUnlock);
}

Task<void> EpochKeyManager::importPersonalAccessSetupStaging(std::string principalId, crypto::DekWrapRecord dekWrap,
                                                             std::optional<crypto::SecretText> recoveryPassword,
                                                             std::optional<SecretKey> recoveryCode,
                                                             std::string setupRequestId, json keypairRecord,
                                                             KeyWrapRecord umkWrap) {
  if (!importAuthorized(static_cast<bool>(options_.personalSetupImportGuard), principalId, setupRequestId, dekWrap,
                        keypairRecord, umkWrap)) {
    throw StateError(kImportNotAuthorized);
  }
  co_await verifyPersonalAccessSetupStaging(principalId, dekWrap, recoveryPassword, recoveryCode, keypairRecord,
                                            umkWrap);
  const std::string umkKeyId = umkWrap.keyId;
  co_await options_.personalSetupImportGuard(setupRequestId, umkKeyId, dekWrap.dekId);

  // What a refusal from here on must restore, so that the next run of the
  // import starts where this one did.
  co_await warmup();
  const bool heldBefore = umkKeysById_.contains(umkKeyId);
  const std::optional<json> deviceWrapBefore = co_await storedUmkDeviceWrapEntry(umkKeyId);
  const std::optional<std::string> authoritativeBefore = authoritativeUmkKid_;

  std::exception_ptr failure;
  try {
    co_await importStagedKeys(std::move(setupRequestId), std::move(dekWrap), std::move(recoveryPassword),
                              std::move(recoveryCode), std::move(umkWrap));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!heldBefore) {
    try {
      co_await forgetUmk(umkKeyId, authoritativeBefore, deviceWrapBefore);
    } catch (const std::exception& error) {
      log_->warning(std::string("[Personal Setup] Could not take back a refused import's UMK: ") + error.what());
    }
  }
  std::rethrow_exception(failure);
}

}  // namespace qv::keys
