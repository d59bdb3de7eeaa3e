// The device wraps document ("epoch_device_wraps_v1": UMKs and team keys
// wrapped under the device KEK) and the latest key ids document
// ("epoch_latest_kids_v1"), loaded by warm-up into the in-memory key state.
#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "base/ids/uuid.h"
#include "base/text/utf16_order.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/json_fields.h"

namespace qv::keys {

using crypto::KeyWrapRecord;
using crypto::SecretKey;
using json = nlohmann::ordered_json;

namespace {

json objectMember(const json& document, const std::string& name) {
  const auto found = document.find(name);
  return found != document.end() && found->is_object() ? *found : json::object();
}

std::optional<KeyWrapRecord> parsedRecord(const json& value) {
  if (!value.is_object()) return std::nullopt;
  try {
    return KeyWrapRecord::fromJson(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Task<void> EpochKeyManager::persistDeviceWrap(SecretKey key, std::string keyId, std::string scope,
                                              std::optional<std::string> workspaceId, PersonalMutationBinding binding,
                                              bool requireAbsent) {
  const KeyIdentityContext identity = co_await resolveIdentity();
  const std::string wrapId = generateUuidV4();
  const std::optional<json> aad = co_await buildAad(identity, keyId, scope, workspaceId, wrapId, "device");
  if (!aad) {
    trace("Skipped device wrap persist due to missing identity (scope=" + scope +
          ", workspace=" + workspaceId.value_or("null") + ")");
    co_return;
  }
  const SecretKey deviceKek = co_await loadOrCreateDeviceKek();
  const crypto::Bytes iv = randomBytes(12);
  json kekBlock;
  kekBlock["type"] = "device";
  kekBlock["params"] = json::object();
  kekBlock["wrap_id"] = wrapId;
  const crypto::KeyWrapV1Envelope envelope = keyWrapper_.wrap(*aad, iv, deviceKek, kekBlock, key);

  KeyWrapRecord record;
  record.wrapId = wrapId;
  record.keyId = keyId;
  record.scope = scope;
  record.wrapType = "device";
  record.ciphertext = envelope.toJsonString();
  record.workspaceId = workspaceId;
  record.memberUserId = memberText(*aad, "member_user_id");
  if (scope == "umk") record.userId = identity.userId;
  record.createdAt = crypto::RecordTime::localAt(clock_.now());
  co_await storeDeviceWrap(std::move(record), std::move(binding), requireAbsent);
}

Task<void> EpochKeyManager::storeDeviceWrap(KeyWrapRecord record, PersonalMutationBinding binding, bool requireAbsent) {
  SerialGate::Guard guard = co_await documents_.lock(kDeviceWrapsKey);
  json document = co_await documents_.readOrEmpty(kDeviceWrapsKey);
  if (record.scope == "umk") {
    json umk = objectMember(document, "umk");
    if (requireAbsent && umk.contains(record.keyId)) {
      throw crypto::StateError("A device wrap for this Personal key already exists.");
    }
    umk[record.keyId] = record.toJson();
    document["umk"] = std::move(umk);
  } else {
    if (!nonEmpty(record.workspaceId)) co_return;
    json tk = objectMember(document, "tk");
    json workspace = objectMember(tk, *record.workspaceId);
    workspace[record.keyId] = record.toJson();
    tk[*record.workspaceId] = std::move(workspace);
    document["tk"] = std::move(tk);
  }
  if (record.scope == "umk") {
    binding.expectedUmkKeyId = record.keyId;
    co_await assertPersonalAuthorityMutationAllowed(std::move(binding));
  }
  co_await documents_.write(kDeviceWrapsKey, document);
  trace("[Device Wrap] Stored " + record.scope + " device wrap: keyId=" + record.keyId +
        ", workspaceId=" + record.workspaceId.value_or("null"));
}

void EpochKeyManager::loadUmkDeviceWrap(const KeyWrapRecord& record, const std::optional<SecretKey>& key) {
  if (!key) {
    trace("[Device Wrap] Failed to unwrap UMK device wrap: keyId=" + record.keyId);
    return;
  }
  rememberUmk(record.keyId, *key);
  ++personalKeyGeneration_;
  personalDekNegativeCache_.clear();
  trace("[Device Wrap] Successfully loaded UMK device wrap: keyId=" + record.keyId);
}

void EpochKeyManager::loadTkDeviceWrap(const std::string& workspaceId, const KeyWrapRecord& record,
                                       const std::optional<SecretKey>& key) {
  if (!key) {
    trace("[Device Wrap] Failed to unwrap TK device wrap: workspaceId=" + workspaceId + ", keyId=" + record.keyId);
    return;
  }
  if (record.workspaceId && nonEmpty(record.memberUserId)) {
    workspaceMemberUserIds_.try_emplace(*record.workspaceId, *record.memberUserId);
  }
  rememberTk(workspaceId, record.keyId, *key);
  trace("[Device Wrap] Successfully loaded TK device wrap: workspaceId=" + workspaceId + ", keyId=" + record.keyId);
}

Task<void> EpochKeyManager::loadDeviceWraps() {
  const std::optional<json> document = co_await documents_.read(kDeviceWrapsKey);
  if (!document) co_return;
  const SecretKey deviceKek = co_await loadOrCreateDeviceKek();
  const KeyIdentityContext identity = co_await resolveIdentity();

  const json umk = objectMember(*document, "umk");
  for (const json& value : umk) {
    const std::optional<KeyWrapRecord> record = parsedRecord(value);
    if (!record) continue;
    UnwrapInput traced;
    const std::optional<SecretKey> key = co_await tryUnwrap(*record, deviceKek, identity, std::move(traced));
    loadUmkDeviceWrap(*record, key);
  }

  const json tk = objectMember(*document, "tk");
  trace("[Device Wrap] Loading TK wraps for " + std::to_string(tk.size()) + " workspace(s)");
  for (const auto& [workspaceId, wraps] : tk.items()) {
    if (!wraps.is_object()) continue;
    trace("[Device Wrap] Loading " + std::to_string(wraps.size()) + " TK wrap(s) for workspace: " + workspaceId);
    for (const json& value : wraps) {
      const std::optional<KeyWrapRecord> record = parsedRecord(value);
      if (!record) continue;
      UnwrapInput traced;
      const std::optional<SecretKey> key = co_await tryUnwrap(*record, deviceKek, identity, std::move(traced));
      loadTkDeviceWrap(workspaceId, *record, key);
    }
  }
}

Task<void> EpochKeyManager::loadLatestKids() {
  const std::optional<json> document = co_await documents_.read(kLatestKidsKey);
  if (!document) co_return;
  latestUmkKid_ = memberText(*document, "umk");
  const auto tk = document->find("tk");
  if (tk != document->end() && tk->is_object()) {
    latestTkKids_.clear();
    for (const auto& [workspaceId, keyId] : tk->items()) {
      if (std::optional<std::string> text = crypto::scalarText(keyId)) latestTkKids_[workspaceId] = *text;
    }
  }
  const auto revoked = document->find("revoked_tk_workspaces");
  if (revoked != document->end() && revoked->is_array()) {
    revokedTkWorkspaces_.clear();
    for (const json& workspaceId : *revoked) {
      if (workspaceId.is_string() && !workspaceId.get_ref<const std::string&>().empty()) {
        revokedTkWorkspaces_.insert(workspaceId.get<std::string>());
      }
    }
  }
}

Task<void> EpochKeyManager::persistLatestKids() {
  // Under the document's gate, built from memory once it is held, so the
  // last writer writes the newest ids and no pruning interleaves.
  SerialGate::Guard guard = co_await documents_.lock(kLatestKidsKey);
  json document;
  document["umk"] = latestUmkKid_ ? json(*latestUmkKid_) : json(nullptr);
  json tk = json::object();
  for (const auto& [workspaceId, keyId] : latestTkKids_) tk[workspaceId] = keyId;
  document["tk"] = std::move(tk);
  std::vector<std::string> revoked(revokedTkWorkspaces_.begin(), revokedTkWorkspaces_.end());
  std::sort(revoked.begin(), revoked.end(), Utf16Less());
  document["revoked_tk_workspaces"] = revoked;
  co_await documents_.write(kLatestKidsKey, document);
}

Task<std::optional<SecretKey>> EpochKeyManager::readDurableUmk(std::string keyId) {
  // A keyring that cannot be read now is a failure to retry, never "no
  // durable key": only what was read and does not open counts as none.
  const std::optional<std::string> text = co_await documents_.readText(kDeviceWrapsKey);
  std::optional<std::string> kekText = co_await documents_.readText(kDeviceKekKey);
  if (!text || !kekText) co_return std::nullopt;
  const KeyIdentityContext identity = co_await resolveIdentity();
  try {
    const json entry = objectMember(objectMember(KeyDocuments::decode(kDeviceWrapsKey, *text), "umk"), keyId);
    if (entry.empty()) co_return std::nullopt;
    const KeyWrapRecord record = KeyWrapRecord::fromJson(entry);
    const SecretKey deviceKek(crypto::decodeB64Secret(*kekText));
    OPENSSL_cleanse(kekText->data(), kekText->size());
    if (record.scope != "umk" || record.wrapType != "device" || record.keyId != keyId || deviceKek.size() != 32) {
      co_return std::nullopt;
    }
    UnwrapInput quietly{.failureCollector = [](const KeyUnwrapFailure&) {}};
    std::optional<SecretKey> key = co_await tryUnwrap(record, deviceKek, identity, std::move(quietly));
    if (key && key->size() == 32) co_return key;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace qv::keys
