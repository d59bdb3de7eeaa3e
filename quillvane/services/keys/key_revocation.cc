// Removing key material when access changes: everything (encryption off),
// the team keys of workspaces the user left (except what unsent team Epochs
// still need), everything Personal but one surviving key pair, and the
// installation of a replacement UMK. Every refusal, including a key document
// that cannot be read, comes before memory or storage changes.
#include <algorithm>
#include <iterator>

#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane/services/keys/recovery_wrap_store.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/json_fields.h"

namespace qv::keys {

using crypto::SecretKey;
using json = nlohmann::ordered_json;

namespace {

constexpr char kPendingDekWithoutWrap[] =
    "Pending Team ciphertext references a DEK without a local workspace wrap; refusing to discard local Team key "
    "material.";
constexpr char kPendingTkWithoutWrap[] =
    "Pending Team source key has no persisted local unlock wrap; refusing to discard Team key material.";
constexpr char kReplacementNotUnlocked[] = "Replacement personal key material must be unlocked before cleanup.";

const json& objectMember(const json& document, const std::string& name) {
  static const json kEmpty = json::object();
  const auto found = document.find(name);
  return found != document.end() && found->is_object() ? *found : kEmpty;
}

// The workspace wraps of one workspace that name it, with a data key and
// an access key.
std::vector<crypto::DekWrapRecord> workspaceDekWrapsOf(const json& workspaceWraps, const std::string& workspaceId) {
  std::vector<crypto::DekWrapRecord> records;
  for (const json& value : objectMember(workspaceWraps, workspaceId)) {
    try {
      crypto::DekWrapRecord record = crypto::DekWrapRecord::fromJson(value);
      if (record.domain != "workspace" || record.workspaceId != workspaceId) continue;
      if (record.dekId.empty() || record.accessKeyId.empty()) continue;
      records.push_back(std::move(record));
    } catch (const std::exception&) {
    }
  }
  return records;
}

// The TK key ids a workspace can be unlocked with on this device: those of
// its device wraps and the non-empty "key_id" of its recovery wraps.
std::set<std::string> persistedTkKeyIds(const json& deviceTk, const json& recoveryTk, const std::string& workspaceId) {
  std::set<std::string> keyIds;
  for (const auto& [keyId, wrap] : objectMember(deviceTk, workspaceId).items()) keyIds.insert(keyId);
  for (const json& wrap : objectMember(recoveryTk, workspaceId)) {
    const std::optional<std::string> keyId = wrap.is_object() ? memberText(wrap, "key_id") : std::nullopt;
    if (nonEmpty(keyId)) keyIds.insert(*keyId);
  }
  return keyIds;
}

bool keeps(const std::map<std::string, std::set<std::string>>& kept, const std::string& workspaceId,
           const std::optional<std::string>& id) {
  const auto found = kept.find(workspaceId);
  return id && found != kept.end() && found->second.contains(*id);
}

template <class Keep>
void retainPerWorkspace(json& byWorkspace, Keep keep) {
  for (auto workspace = byWorkspace.begin(); workspace != byWorkspace.end();) {
    if (workspace->is_object()) {
      for (auto entry = workspace->begin(); entry != workspace->end();) {
        entry = keep(workspace.key(), entry.key(), entry.value()) ? std::next(entry) : workspace->erase(entry);
      }
    }
    workspace = workspace->is_object() && !workspace->empty() ? std::next(workspace) : byWorkspace.erase(workspace);
  }
}

PersonalMutationBinding recoveryBinding(std::string operationId, crypto::PersonalRecoveryAuthorityMutation mutation) {
  PersonalMutationBinding binding;
  binding.recoveryOperationId = std::move(operationId);
  binding.recoveryMutation = mutation;
  return binding;
}

template <class Map>
void eraseAbsent(std::vector<std::string>& order, const Map& present) {
  std::erase_if(order, [&](const std::string& id) { return !present.contains(id); });
}

}  // namespace

Task<void> EpochKeyManager::clearAllKeys() {
  umkKeysById_.clear();
  tkKeysByWorkspace_.clear();
  personalDeks_.clear();
  umkInsertionOrder_.clear();
  tkWorkspaceOrder_.clear();
  tkInsertionOrder_.clear();
  ++personalKeyGeneration_;
  ++personalDekWrapGeneration_;
  personalDekNegativeCache_.clear();
  workspaceDeks_.clear();
  umkKeypairRecord_.reset();
  authoritativeUmkKid_.reset();
  currentTkKids_.clear();
  latestUmkKid_.reset();
  latestTkKids_.clear();
  workspaceMemberUserIds_.clear();
  revokedTkWorkspaces_.clear();
  for (const char* key :
       {kDeviceKekKey, kDeviceWrapsKey, kLegacyRecoveryWrapsKey, kRecoveryWrapsKey, kLatestKidsKey, kDekWrapsKey}) {
    SerialGate::Guard guard = co_await documents_.lock(key);
    co_await documents_.remove(key);
  }
  warmedUp_ = false;
}

Task<void> EpochKeyManager::setUmk(SecretKey umk, std::string keyId) {
  return installUmk(std::move(umk), std::move(keyId), {});
}

Task<void> EpochKeyManager::restoreRecoverySourceUmk(SecretKey umk, std::string keyId,
                                                     std::string recoveryOperationId) {
  return installUmk(std::move(umk), std::move(keyId),
                    recoveryBinding(std::move(recoveryOperationId),
                                    crypto::PersonalRecoveryAuthorityMutation::sourceUmk));
}

Task<void> EpochKeyManager::setRecoveryCandidateUmk(SecretKey umk, std::string keyId,
                                                    std::string recoveryOperationId) {
  return installUmk(std::move(umk), std::move(keyId),
                    recoveryBinding(std::move(recoveryOperationId),
                                    crypto::PersonalRecoveryAuthorityMutation::candidateUmk));
}

Task<void> EpochKeyManager::installUmk(SecretKey umk, std::string keyId, PersonalMutationBinding binding) {
  binding.expectedUmkKeyId = keyId;
  co_await assertPersonalAuthorityMutationAllowed(binding);
  // An unreadable device wraps document would refuse the wrap below.
  [[maybe_unused]] const std::optional<json> deviceWraps = co_await documents_.read(kDeviceWrapsKey);
  // Durable before current: a failed write leaves the key out of memory.
  co_await persistDeviceWrap(umk, keyId, "umk", std::nullopt, std::move(binding));
  adoptCurrentUmk(keyId, umk);
  co_await persistLatestKids();
}

Task<std::vector<std::string>> EpochKeyManager::listAvailableTeamWorkspaces() {
  co_await warmup();
  co_return availableTeamWorkspaces();
}

std::set<std::string> EpochKeyManager::knownTeamWorkspaces() const {
  std::set<std::string> known(revokedTkWorkspaces_.begin(), revokedTkWorkspaces_.end());
  for (const auto& [workspaceId, keys] : tkKeysByWorkspace_) known.insert(workspaceId);
  for (const auto& [workspaceId, keyId] : latestTkKids_) known.insert(workspaceId);
  for (const auto& [workspaceId, userId] : workspaceMemberUserIds_) known.insert(workspaceId);
  return known;
}

Task<void> EpochKeyManager::revokeTeamWorkspacesExcept(std::set<std::string> retainedWorkspaceIds) {
  // The second pass reads this document; refuse an unreadable one now.
  [[maybe_unused]] const std::optional<json> readable = co_await documents_.read(kDekWrapsKey);
  co_await loadLatestKids();
  std::set<std::string> known = knownTeamWorkspaces();
  const auto revokeAllBut = [&] {
    revokedTkWorkspaces_.clear();
    std::ranges::set_difference(known, retainedWorkspaceIds,
                                std::inserter(revokedTkWorkspaces_, revokedTkWorkspaces_.end()));
  };
  revokeAllBut();
  co_await persistLatestKids();

  // Warm-up may bring workspaces known only from storage.
  co_await warmup();
  known.merge(knownTeamWorkspaces());
  [[maybe_unused]] const std::optional<json> dekWraps = co_await documents_.read(kDekWrapsKey);
  if (dekWraps) {
    for (const auto& [workspaceId, wraps] : objectMember(*dekWraps, "workspace").items()) known.insert(workspaceId);
  }
  revokeAllBut();
  co_await persistLatestKids();
}

Task<void> EpochKeyManager::clearAllTeamKeys(std::set<std::string> retained, PendingTeamDeks pending) {
  co_await warmup();
  const json dekWraps = co_await documents_.readOrEmpty(kDekWrapsKey);
  const json deviceWraps = co_await documents_.readOrEmpty(kDeviceWrapsKey);
  const json recoveryStore = co_await readRecoveryWrapStore(documents_, clock_);
  // Rewritten below; an unreadable one refuses now rather than half-way.
  [[maybe_unused]] const std::optional<json> latestKids = co_await documents_.read(kLatestKidsKey);
  const json& workspaceWraps = objectMember(dekWraps, "workspace");
  const json& deviceTk = objectMember(deviceWraps, "tk");
  const json& recoveryTk = objectMember(recoveryStore, "tk");

  KeyIdsByWorkspace keptTks;
  KeyIdsByWorkspace keptDeksByWorkspace;
  std::set<std::string> keptDeks;
  for (const std::string& workspaceId : retained) {
    std::set<std::string>& keyIds = keptTks[workspaceId];
    if (const auto held = tkKeysByWorkspace_.find(workspaceId); held != tkKeysByWorkspace_.end()) {
      for (const auto& [keyId, key] : held->second) keyIds.insert(keyId);
    }
    keyIds.merge(persistedTkKeyIds(deviceTk, recoveryTk, workspaceId));
    for (const crypto::DekWrapRecord& record : workspaceDekWrapsOf(workspaceWraps, workspaceId)) {
      keptDeks.insert(record.dekId);
      keptDeksByWorkspace[workspaceId].insert(record.dekId);
    }
  }

  KeyIdsByWorkspace required;
  for (const auto& [workspaceId, dekIds] : pending) {
    if (retained.contains(workspaceId)) continue;
    for (const crypto::DekWrapRecord& record : workspaceDekWrapsOf(workspaceWraps, workspaceId)) {
      if (!dekIds.contains(record.dekId)) continue;
      keptDeks.insert(record.dekId);
      keptDeksByWorkspace[workspaceId].insert(record.dekId);
      keptTks[workspaceId].insert(record.accessKeyId);
      required[workspaceId].insert(record.accessKeyId);
    }
    const std::set<std::string>& found = keptDeksByWorkspace[workspaceId];
    if (!std::ranges::includes(found, dekIds)) throw crypto::StateError(kPendingDekWithoutWrap);
  }
  co_await assertRequiredTeamWrapsPersisted(required);

  narrowTeamKeysInMemory(retained, keptTks, keptDeks);
  std::erase_if(keptDeksByWorkspace, [&](const auto& entry) { return !keptTks.contains(entry.first); });
  if (keptTks.empty()) {
    co_await removeTeamWrapsFromStorage();
    co_await removeTeamLatestKidsFromStorage();
    co_await removeWorkspaceDekWrapsFromStorage();
  } else {
    co_await retainTeamWrapsForKeys(keptTks);
    co_await retainTeamLatestKids(keptTks);
    co_await retainWorkspaceDekWraps(keptDeksByWorkspace);
  }
  co_await persistLatestKids();
}

Task<void> EpochKeyManager::assertRequiredTeamWrapsPersisted(KeyIdsByWorkspace required) {
  if (required.empty()) co_return;
  const json deviceWraps = co_await documents_.readOrEmpty(kDeviceWrapsKey);
  const json recoveryStore = co_await readRecoveryWrapStore(documents_, clock_);
  for (const auto& [workspaceId, keyIds] : required) {
    const std::set<std::string> persisted =
        persistedTkKeyIds(objectMember(deviceWraps, "tk"), objectMember(recoveryStore, "tk"), workspaceId);
    if (!std::ranges::includes(persisted, keyIds)) throw crypto::StateError(kPendingTkWithoutWrap);
  }
}

void EpochKeyManager::narrowTeamKeysInMemory(const std::set<std::string>& retained, const KeyIdsByWorkspace& kept,
                                             const std::set<std::string>& keptDeks) {
  for (auto workspace = tkKeysByWorkspace_.begin(); workspace != tkKeysByWorkspace_.end();) {
    std::erase_if(workspace->second,
                  [&](const auto& entry) { return !keeps(kept, workspace->first, entry.first); });
    workspace = workspace->second.empty() ? tkKeysByWorkspace_.erase(workspace) : std::next(workspace);
  }
  eraseAbsent(tkWorkspaceOrder_, tkKeysByWorkspace_);
  std::erase_if(tkInsertionOrder_, [&](const auto& entry) { return !tkKeysByWorkspace_.contains(entry.first); });
  for (auto& [workspaceId, order] : tkInsertionOrder_) eraseAbsent(order, tkKeysByWorkspace_.at(workspaceId));

  revokedTkWorkspaces_.clear();
  for (const auto& [workspaceId, keyIds] : kept) {
    if (!retained.contains(workspaceId)) revokedTkWorkspaces_.insert(workspaceId);
  }
  std::erase_if(workspaceDeks_, [&](const auto& entry) { return !keptDeks.contains(entry.first); });
  umkKeypairRecord_.reset();

  const auto stale = [&](const auto& entry) {
    const auto held = tkKeysByWorkspace_.find(entry.first);
    return !retained.contains(entry.first) || held == tkKeysByWorkspace_.end() || !held->second.contains(entry.second);
  };
  std::erase_if(currentTkKids_, stale);
  std::erase_if(latestTkKids_, stale);
  std::erase_if(workspaceMemberUserIds_, [&](const auto& entry) { return !retained.contains(entry.first); });
  tkRefreshAttempted_.clear();
}

Task<void> EpochKeyManager::retainTeamWrapsForKeys(KeyIdsByWorkspace kept) {
  {
    SerialGate::Guard guard = co_await documents_.lock(kDeviceWrapsKey);
    std::optional<json> document = co_await documents_.read(kDeviceWrapsKey);
    if (document) {
      if (document->contains("tk")) {
        json tk = objectMember(*document, "tk");
        retainPerWorkspace(tk, [&](const std::string& workspaceId, const std::string& keyId, const json&) {
          return keeps(kept, workspaceId, keyId);
        });
        if (tk.empty()) {
          document->erase("tk");
        } else {
          (*document)["tk"] = std::move(tk);
        }
      }
      if (document->empty()) {
        co_await documents_.remove(kDeviceWrapsKey);
      } else {
        co_await documents_.write(kDeviceWrapsKey, *document);
      }
    }
  }
  SerialGate::Guard guard = co_await documents_.lock(kRecoveryWrapsKey);
  const std::optional<std::string> recoveryText = co_await documents_.readText(kRecoveryWrapsKey);
  if (!recoveryText) co_return;
  json store = co_await readRecoveryWrapStore(documents_, clock_);
  retainPerWorkspace(store["tk"], [&](const std::string& workspaceId, const std::string&, const json& wrap) {
    return wrap.is_object() && keeps(kept, workspaceId, memberText(wrap, "key_id"));
  });
  co_await writeRecoveryWrapStore(documents_, store);
}

Task<void> EpochKeyManager::retainTeamLatestKids(KeyIdsByWorkspace kept) {
  SerialGate::Guard guard = co_await documents_.lock(kLatestKidsKey);
  std::optional<json> document = co_await documents_.read(kLatestKidsKey);
  if (!document) co_return;
  json tk = objectMember(*document, "tk");
  for (auto entry = tk.begin(); entry != tk.end();) {
    entry = keeps(kept, entry.key(), crypto::scalarText(entry.value())) ? std::next(entry) : tk.erase(entry);
  }
  if (tk.empty()) {
    document->erase("tk");
  } else {
    (*document)["tk"] = std::move(tk);
  }
  co_await documents_.write(kLatestKidsKey, *document);
}

Task<void> EpochKeyManager::retainWorkspaceDekWraps(KeyIdsByWorkspace keptDeks) {
  SerialGate::Guard guard = co_await documents_.lock(kDekWrapsKey);
  std::optional<json> document = co_await documents_.read(kDekWrapsKey);
  if (!document) co_return;
  json workspaces = objectMember(*document, "workspace");
  retainPerWorkspace(workspaces, [&](const std::string& workspaceId, const std::string&, const json& wrap) {
    return wrap.is_object() && keeps(keptDeks, workspaceId, memberText(wrap, "dek_id"));
  });
  if (workspaces.empty()) {
    document->erase("workspace");
  } else {
    (*document)["workspace"] = std::move(workspaces);
  }
  co_await documents_.write(kDekWrapsKey, *document);
}

Task<void> EpochKeyManager::retainOnlyPersonalKeys(std::string personalDekId, std::string umkKeyId) {
  if (!umkKeysById_.contains(umkKeyId) || !personalDeks_.contains(personalDekId)) {
    throw crypto::StateError(kReplacementNotUnlocked);
  }
  // The pruning below refuses an unreadable document; refuse it now.
  [[maybe_unused]] const std::optional<json> deviceWraps = co_await documents_.read(kDeviceWrapsKey);
  [[maybe_unused]] const json recoveryStore = co_await readRecoveryWrapStore(documents_, clock_);
  [[maybe_unused]] const std::optional<json> dekWraps = co_await documents_.read(kDekWrapsKey);

  const SecretKey umk = umkKeysById_.at(umkKeyId);
  const SecretKey dek = personalDeks_.at(personalDekId);
  umkKeysById_ = {{umkKeyId, umk}};
  umkInsertionOrder_ = {umkKeyId};
  personalDeks_ = {{personalDekId, dek}};
  ++personalKeyGeneration_;
  ++personalDekWrapGeneration_;
  personalDekNegativeCache_.clear();
  authoritativeUmkKid_ = umkKeyId;
  latestUmkKid_ = umkKeyId;
  umkKeypairRecord_.reset();
  umkRefreshAttempted_.clear();
  co_await persistLatestKids();

  const std::set<std::string> keptUmk = {umkKeyId};
  const std::set<std::string> keptDek = {personalDekId};
  co_await retainJsonEntriesInStorage(keptUmk, "umk", std::string(kDeviceWrapsKey));
  co_await retainJsonEntriesInStorage(keptUmk, "umk", std::string(kRecoveryWrapsKey), std::string("key_id"));
  co_await retainJsonEntriesInStorage(keptDek, "personal", std::string(kDekWrapsKey), std::string("dek_id"));
}

}  // namespace qv::keys
