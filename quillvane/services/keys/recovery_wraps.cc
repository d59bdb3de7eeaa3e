// Access Code and Access Password wraps of the UMK: making them, keeping them
// in the recovery wrap store, and recording per target ("http",
// "filesystem", "local") how far each one's publication got.
#include "base/ids/uuid.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/recovery_wrap_store.h"
#include "quillvane_crypto/argon2id.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/hkdf.h"
#include "quillvane_crypto/info_strings.h"

namespace qv::keys {

using crypto::AccessMethodTargetState;
using crypto::AccessMethodTargetStatus;
using crypto::ArgumentError;
using crypto::KeyWrapRecord;
using crypto::SecretKey;
using crypto::StateError;
using json = nlohmann::ordered_json;

namespace {

constexpr char kHttp[] = "http";
constexpr char kFilesystem[] = "filesystem";

std::optional<AccessMethodTargetStatus> statusAt(const KeyWrapRecord& record, const std::string& target) {
  const auto found = record.targetStatuses.find(target);
  if (found == record.targetStatuses.end()) return std::nullopt;
  return found->second;
}

bool inState(const std::optional<AccessMethodTargetStatus>& status,
             std::initializer_list<AccessMethodTargetState> states) {
  if (!status) return false;
  for (const AccessMethodTargetState state : states) {
    if (status->state == state) return true;
  }
  return false;
}

// A wrap removed from the folder, barred from it, or whose removal from it
// failed must not go back there: that would undo a revocation.
bool barredFromFolder(const KeyWrapRecord& record) {
  const std::optional<AccessMethodTargetStatus> folder = statusAt(record, kFilesystem);
  if (inState(folder, {AccessMethodTargetState::removed, AccessMethodTargetState::legacyBlocked})) return true;
  return inState(folder, {AccessMethodTargetState::failed}) && folder->failureCode == "revoke_failed";
}

json* collectionFor(json& store, const KeyWrapRecord& record) {
  if (record.scope == "umk") return &store["umk"];
  if (!record.workspaceId || record.workspaceId->empty()) return nullptr;
  json& workspace = store["tk"][*record.workspaceId];
  if (!workspace.is_object()) workspace = json::object();
  return &workspace;
}

}  // namespace

// ---- Making wraps

KeyWrapRecord EpochKeyManager::sealRecoveryWrap(const SecretKey& umk, const std::string& keyId,
                                                const std::string& wrapId, const std::string& wrapType, const json& aad,
                                                const SecretKey& kek, json params,
                                                const std::optional<std::string>& userId) {
  json kekBlock;
  kekBlock["type"] = wrapType;
  kekBlock["params"] = std::move(params);
  kekBlock["wrap_id"] = wrapId;
  const crypto::Bytes iv = randomBytes(12);
  KeyWrapRecord record;
  record.wrapId = wrapId;
  record.keyId = keyId;
  record.scope = "umk";
  record.wrapType = wrapType;
  record.ciphertext = keyWrapper_.wrap(aad, iv, kek, kekBlock, umk).toJsonString();
  record.userId = userId;
  record.createdAt = crypto::RecordTime::localAt(clock_.now());
  return record;
}

Task<KeyWrapRecord> EpochKeyManager::createRecoveryWrapForUmk(SecretKey umk, std::string keyId, SecretKey accessCode) {
  trace("[Encryption Onboarding] Creating recovery code wrap for UMK with keyId: " + keyId);
  const KeyIdentityContext identity = co_await resolveIdentity();
  const std::string wrapId = generateUuidV4();
  const std::optional<json> aad = co_await buildAad(identity, keyId, "umk", std::nullopt, wrapId, "recovery");
  const crypto::Bytes salt = randomBytes(16);
  trace("[Encryption Onboarding] Deriving recovery KEK with HKDF-SHA-256 (info: quillvane:keywrap:v1:umk)");
  const SecretKey kek = crypto::deriveRecoveryKekV1(crypto::InfoStrings::umkRecoveryKek(), accessCode.bytes(), salt);
  trace("[Wrap AAD] wrap " + wrapId + ": " + aad->dump());
  trace("[Encryption Onboarding] Wrapping UMK with recovery KEK (wrapId: " + wrapId + ")");
  json params;
  params["salt"] = crypto::b64UrlNoPad(salt);
  KeyWrapRecord record =
      sealRecoveryWrap(umk, keyId, wrapId, "recovery", *aad, kek, std::move(params), identity.userId);
  trace("[Encryption Onboarding] Successfully created recovery wrap for UMK");
  co_return record;
}

Task<KeyWrapRecord> EpochKeyManager::createRecoveryPasswordWrapForUmk(SecretKey umk, std::string keyId,
                                                                      crypto::SecretText accessPassword) {
  trace("[Encryption Onboarding] Creating recovery password wrap for UMK with keyId: " + keyId);
  const KeyIdentityContext identity = co_await resolveIdentity();
  const std::string wrapId = generateUuidV4();
  const std::optional<json> aad = co_await buildAad(identity, keyId, "umk", std::nullopt, wrapId, "recovery_password");
  const crypto::Bytes salt = randomBytes(32);
  trace(
      "[Encryption Onboarding] Deriving recovery password KEK with Argon2id (info: "
      "quillvane:recovery-password:v1:umk)");
  using Cost = crypto::Argon2idParams;
  const SecretKey kek = co_await crypto::deriveRecoveryPasswordKekV1Async(
      crypto::InfoStrings::umkRecoveryPasswordKek(), Cost::kDefaultIterations, Cost::kDefaultMemoryKiB,
      Cost::kDefaultParallelism, accessPassword.view(), salt);
  trace("[Encryption Onboarding] Wrapping UMK with recovery password KEK (wrapId: " + wrapId + ")");
  json params;
  params["salt"] = crypto::b64UrlNoPad(salt);
  params["kdf"] = "argon2id";
  params["memory"] = Cost::kDefaultMemoryKiB;
  params["iterations"] = Cost::kDefaultIterations;
  params["parallelism"] = Cost::kDefaultParallelism;
  KeyWrapRecord record =
      sealRecoveryWrap(umk, keyId, wrapId, "recovery_password", *aad, kek, std::move(params), identity.userId);
  trace("[Encryption Onboarding] Successfully created recovery password wrap for UMK");
  co_return record;
}

// ---- The store's changes

Task<void> EpochKeyManager::storeRecoveryWrapRecord(KeyWrapRecord record, PersonalMutationBinding binding) {
  if (!isUuid(record.wrapId)) throw ArgumentError("Recovery wrap requires a cryptographic wrap_id");
  SerialGate::Guard guard = co_await documents_.lock(kRecoveryWrapsKey);
  json store = co_await readRecoveryWrapStore(documents_, clock_);
  if (record.targetStatuses.empty()) {
    const AccessMethodTargetStatus localOnly{AccessMethodTargetState::localOnly,
                                             crypto::RecordTime::utcAt(clock_.now()), std::nullopt};
    record.targetStatuses = {{kHttp, localOnly}, {kFilesystem, localOnly}};
  }
  json* collection = collectionFor(store, record);
  if (!collection) co_return;
  putRecoveryWrap(*collection, record);
  if (record.scope == "umk") {
    binding.expectedUmkKeyId = record.keyId;
    co_await assertPersonalAuthorityMutationAllowed(std::move(binding));
  }
  co_await writeRecoveryWrapStore(documents_, store);
}

Task<void> EpochKeyManager::updateWrapTargetStatus(std::string wrapId, AccessMethodTargetStatus status,
                                                   std::string target, WrapPublicationVerified how) {
  SerialGate::Guard guard = co_await documents_.lock(kRecoveryWrapsKey);
  json store = co_await readRecoveryWrapStore(documents_, clock_);
  std::vector<json*> matches;
  const auto collect = [&](json& collection) {
    for (auto& [key, value] : collection.items()) {
      if (value.is_object() && value.value("wrap_id", json()) == wrapId) matches.push_back(&value);
    }
  };
  collect(store["umk"]);
  for (auto& [workspaceId, collection] : store["tk"].items()) collect(collection);
  if (matches.empty()) throw StateError("Recovery wrap " + wrapId + " is not present in storage");
  if (matches.size() > 1) throw StateError("Recovery wrap_id " + wrapId + " is ambiguous across stored scopes");
  json& record = *matches.front();
  setRecoveryWrapTargetStatus(record, target, status, how.apiRowId);
  if (record.value("scope", json()) == "umk") {
    PersonalMutationBinding binding{
        .expectedUmkKeyId = how.setupUmkKeyId, .setupRequestId = how.setupRequestId, .setupDekId = how.setupDekId};
    co_await assertPersonalAuthorityMutationAllowed(std::move(binding));
  }
  co_await writeRecoveryWrapStore(documents_, store);
}

Task<void> EpochKeyManager::removeRecoveryWrap(std::string wrapId) {
  if (!isUuid(wrapId)) throw ArgumentError("Recovery wrap requires a valid UUID wrap_id");
  SerialGate::Guard guard = co_await documents_.lock(kRecoveryWrapsKey);
  json store = co_await readRecoveryWrapStore(documents_, clock_);
  const bool personal = store["umk"].erase(wrapId) > 0;
  bool removed = personal;
  for (auto& [workspaceId, collection] : store["tk"].items()) removed = collection.erase(wrapId) > 0 || removed;
  if (!removed) throw StateError("Recovery wrap " + wrapId + " is not present in storage");
  if (personal) co_await assertPersonalAuthorityMutationAllowed({});
  co_await writeRecoveryWrapStore(documents_, store);
}

// ---- Storing, listing and selecting

Task<void> EpochKeyManager::storeRecoveryWrap(KeyWrapRecord record) {
  if (!isRecoveryWrapType(record.wrapType)) {
    throw ArgumentError("Only recovery wraps (recovery or recovery_password) can be stored here");
  }
  co_await storeRecoveryWrapRecord(std::move(record), {});
}

Task<void> EpochKeyManager::storeRecoveryCandidateWrap(std::string recoveryOperationId, KeyWrapRecord record) {
  if (record.scope != "umk" || !isRecoveryWrapType(record.wrapType)) {
    throw ArgumentError("Recovery candidate storage requires a Personal recovery wrap.");
  }
  PersonalMutationBinding binding{.recoveryOperationId = std::move(recoveryOperationId),
                                  .recoveryMutation = crypto::PersonalRecoveryAuthorityMutation::candidateUmk};
  co_await storeRecoveryWrapRecord(std::move(record), std::move(binding));
}

Task<std::vector<KeyWrapRecord>> EpochKeyManager::getStoredRecoveryWraps() {
  std::vector<KeyWrapRecord> wraps;
  std::optional<json> store;
  try {
    store = co_await readRecoveryWrapStore(documents_, clock_);
  } catch (const StateError&) {
    throw;
  } catch (...) {
    trace("Failed to load stored recovery wraps");
  }
  if (!store) co_return wraps;
  const auto parseAll = [&](const json& collection, const char* failure) {
    for (const auto& [key, value] : collection.items()) {
      if (!value.is_object()) continue;
      try {
        wraps.push_back(KeyWrapRecord::fromJson(value));
      } catch (const std::exception&) {
        trace(failure);
      }
    }
  };
  parseAll((*store)["umk"], "Failed to deserialize UMK recovery wrap");
  for (const auto& [workspaceId, collection] : (*store)["tk"].items()) {
    parseAll(collection, "Failed to deserialize TK recovery wrap");
  }
  co_return wraps;
}

Task<std::vector<crypto::LegacyRecoveryWrapRecord>> EpochKeyManager::getLegacyRecoveryWraps() {
  const json store = co_await readRecoveryWrapStore(documents_, clock_);
  std::vector<crypto::LegacyRecoveryWrapRecord> legacy;
  for (const json& entry : store["legacy_unclassified"]) {
    if (auto record = crypto::LegacyRecoveryWrapRecord::fromJson(entry)) legacy.push_back(std::move(*record));
  }
  co_return legacy;
}

Task<std::vector<KeyWrapRecord>> EpochKeyManager::getWrapsNeedingServerUpload() {
  std::vector<KeyWrapRecord> selected;
  for (KeyWrapRecord& record : co_await getStoredRecoveryWraps()) {
    const bool done =
        inState(statusAt(record, kHttp),
                {AccessMethodTargetState::publishedReadBackVerified, AccessMethodTargetState::unlockPortabilityVerified,
                 AccessMethodTargetState::legacyBlocked, AccessMethodTargetState::removed});
    if (!done) selected.push_back(std::move(record));
  }
  co_return selected;
}

Task<std::vector<KeyWrapRecord>> EpochKeyManager::getWrapsNeedingFilesystemSync() {
  std::vector<KeyWrapRecord> selected;
  for (KeyWrapRecord& record : co_await getStoredRecoveryWraps()) {
    const bool done = inState(statusAt(record, kFilesystem), {AccessMethodTargetState::publishedReadBackVerified,
                                                              AccessMethodTargetState::unlockPortabilityVerified});
    if (!done && !barredFromFolder(record)) selected.push_back(std::move(record));
  }
  co_return selected;
}

Task<void> EpochKeyManager::clearFilesystemSyncFlags() {
  for (const KeyWrapRecord& record : co_await getStoredRecoveryWraps()) {
    if (barredFromFolder(record)) continue;
    co_await markWrapPublicationPending(record.wrapId, kFilesystem);
  }
}

// ---- Marks

Task<void> EpochKeyManager::markWrapTarget(std::string wrapId, std::string target, AccessMethodTargetState state,
                                           std::optional<std::string> failureCode) {
  AccessMethodTargetStatus status{state, crypto::RecordTime::utcAt(clock_.now()), std::move(failureCode)};
  co_await updateWrapTargetStatus(std::move(wrapId), std::move(status), std::move(target));
}

Task<void> EpochKeyManager::markWrapPublicationPending(std::string wrapId, std::string target) {
  return markWrapTarget(std::move(wrapId), std::move(target), AccessMethodTargetState::publicationPending);
}

Task<void> EpochKeyManager::markWrapPublicationVerified(std::string wrapId, std::string target,
                                                        WrapPublicationVerified how) {
  AccessMethodTargetStatus status{AccessMethodTargetState::publishedReadBackVerified,
                                  crypto::RecordTime::utcAt(clock_.now()), std::nullopt};
  co_await updateWrapTargetStatus(std::move(wrapId), std::move(status), std::move(target), std::move(how));
}

Task<void> EpochKeyManager::markWrapPublicationFailed(std::string wrapId, std::string failureCode, std::string target) {
  return markWrapTarget(std::move(wrapId), std::move(target), AccessMethodTargetState::failed, std::move(failureCode));
}

Task<void> EpochKeyManager::markWrapTargetRemoved(std::string wrapId, std::string target) {
  return markWrapTarget(std::move(wrapId), std::move(target), AccessMethodTargetState::removed);
}

Task<void> EpochKeyManager::markWrapUnlockVerified(std::string wrapId, std::string target) {
  return markWrapTarget(std::move(wrapId), std::move(target), AccessMethodTargetState::unlockPortabilityVerified);
}

Task<void> EpochKeyManager::markPersonalWrapSuperseded(std::string wrapId) {
  return markWrapTarget(std::move(wrapId), kHttp, AccessMethodTargetState::legacyBlocked,
                        "superseded_by_account_authority");
}

// ---- Data-key wraps still to upload

Task<std::vector<crypto::DekWrapRecord>> EpochKeyManager::getDekWrapsNeedingServerUpload() {
  std::vector<crypto::DekWrapRecord> pending;
  try {
    const std::optional<std::string> text = co_await documents_.readText(kDekWrapsKey);
    if (!text) co_return pending;
    const json document = json::parse(*text);
    const auto shapeOf = [&document](const char* member) {
      const json found = document.value(member, json::object());
      if (!found.is_object()) throw crypto::FormatError("Stored DEK wraps are malformed");
      return found;
    };
    const json personal = shapeOf("personal");
    const json workspaces = shapeOf("workspace");
    const auto waiting = [](const json& value, bool personal) {
      if (!value.is_object()) return false;
      const json metadata = value.value("metadata", json::object());
      if (!metadata.is_object()) return false;
      if (metadata.value("uploaded_to_server", json()) == true) return false;
      const json state = metadata.value("upload_state", json());
      if (personal) return state != "superseded_by_account_authority";
      return !(state.is_string() && state.get<std::string>().starts_with("blocked_"));
    };
    for (const auto& [key, value] : personal.items()) {
      if (waiting(value, true)) pending.push_back(crypto::DekWrapRecord::fromJson(value));
    }
    for (const auto& [workspaceId, collection] : workspaces.items()) {
      if (!collection.is_object()) throw crypto::FormatError("Stored DEK wraps are malformed");
      for (const auto& [key, value] : collection.items()) {
        if (waiting(value, false)) pending.push_back(crypto::DekWrapRecord::fromJson(value));
      }
    }
  } catch (...) {
    trace("Failed to load stored DEK wraps");
    pending.clear();
  }
  co_return pending;
}

Task<std::optional<ResolvedKey>> EpochKeyManager::createRecoveryCandidatePersonalDek(std::string candidateUmkKeyId,
                                                                                     std::string recoveryOperationId) {
  co_return co_await createPersonalDek(true, std::move(candidateUmkKeyId), std::move(recoveryOperationId));
}

}  // namespace qv::keys
