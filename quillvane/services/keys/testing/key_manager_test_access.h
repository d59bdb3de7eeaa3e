// Tests reach the key manager's private steps through this one class, so the
// steps can be checked one at a time without widening the public interface.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/recovery_wrap_store.h"

namespace qv::keys {

class EpochKeyManagerTestAccess {
 public:
  explicit EpochKeyManagerTestAccess(EpochKeyManager& manager) : m_(manager) {}

  Task<crypto::SecretKey> loadOrCreateDeviceKek() { return m_.loadOrCreateDeviceKek(); }
  Task<KeyIdentityContext> resolveIdentity() { return m_.resolveIdentity(); }
  Task<std::optional<nlohmann::ordered_json>> buildAad(KeyIdentityContext identity, std::string keyId,
                                                       std::string scope, std::optional<std::string> workspaceId,
                                                       std::string wrapId, std::string wrapType) {
    return m_.buildAad(std::move(identity), std::move(keyId), std::move(scope), std::move(workspaceId),
                       std::move(wrapId), std::move(wrapType));
  }
  Task<crypto::SecretKey> deriveKek(crypto::SecretKey deviceKek, KeyIdentityContext identity,
                                    nlohmann::ordered_json kekBlock, std::optional<std::string> password,
                                    std::optional<crypto::SecretKey> secret, crypto::KeyWrapRecord record) {
    return m_.deriveKek(std::move(deviceKek), std::move(identity), std::move(kekBlock), std::move(password),
                        std::move(secret), std::move(record), {});
  }
  Task<std::optional<crypto::SecretKey>> tryUnwrap(crypto::KeyWrapRecord record, crypto::SecretKey deviceKek,
                                                   KeyIdentityContext identity, KeyUnwrapFailureCollector collector,
                                                   std::optional<std::string> password = std::nullopt,
                                                   std::optional<crypto::SecretKey> secret = std::nullopt) {
    EpochKeyManager::UnwrapInput input{std::move(collector), std::move(password), std::move(secret)};
    return m_.tryUnwrap(std::move(record), std::move(deviceKek), std::move(identity), std::move(input));
  }
  Task<void> persistDeviceWrap(crypto::SecretKey key, std::string keyId, std::string scope,
                               std::optional<std::string> workspaceId = std::nullopt,
                               PersonalMutationBinding binding = {}, bool requireAbsent = false) {
    return m_.persistDeviceWrap(std::move(key), std::move(keyId), std::move(scope), std::move(workspaceId),
                                std::move(binding), requireAbsent);
  }
  Task<void> storeDeviceWrap(crypto::KeyWrapRecord record, PersonalMutationBinding binding = {},
                             bool requireAbsent = false) {
    return m_.storeDeviceWrap(std::move(record), std::move(binding), requireAbsent);
  }
  Task<void> loadLatestKids() { return m_.loadLatestKids(); }
  Task<void> persistLatestKids() { return m_.persistLatestKids(); }
  Task<std::optional<crypto::SecretKey>> readDurableUmk(std::string keyId) {
    return m_.readDurableUmk(std::move(keyId));
  }
  Task<void> removeJsonKeyFromStorage(std::string member, std::string storageKey) {
    return m_.removeJsonKeyFromStorage(std::move(member), std::move(storageKey));
  }
  Task<void> removeTeamWrapsFromStorage() { return m_.removeTeamWrapsFromStorage(); }
  Task<void> retainJsonEntriesInStorage(std::set<std::string> ids, std::string member, std::string storageKey,
                                        std::optional<std::string> recordIdField = std::nullopt) {
    return m_.retainJsonEntriesInStorage(std::move(ids), std::move(member), std::move(storageKey),
                                         std::move(recordIdField));
  }
  Task<void> storeDekWrap(crypto::DekWrapRecord record, DekWrapStoreOptions options = {}) {
    return m_.storeDekWrap(std::move(record), std::move(options));
  }
  Task<std::vector<crypto::DekWrapRecord>> getStoredDekWraps(std::string dekId, std::string domain,
                                                             std::optional<std::string> workspaceId = std::nullopt) {
    return m_.getStoredDekWraps(std::move(dekId), std::move(domain), std::move(workspaceId));
  }
  Task<void> updateDekWrapMetadata(std::string id, std::string domain, DekWrapMetadataUpdate update) {
    return m_.updateDekWrapMetadata(std::move(id), std::move(domain), std::move(update));
  }
  Task<bool> personalContentKeyMetadataNeedsHydration(std::string dekId) {
    return m_.personalContentKeyMetadataNeedsHydration(std::move(dekId));
  }
  Task<void> hydratePersonalContentKeyMetadata(crypto::DekWrapRecord record) {
    return m_.hydratePersonalContentKeyMetadata(std::move(record));
  }

  Task<nlohmann::ordered_json> readRecoveryWrapStore();
  Task<void> storeRecoveryWrapRecord(crypto::KeyWrapRecord record, PersonalMutationBinding binding = {}) {
    return m_.storeRecoveryWrapRecord(std::move(record), std::move(binding));
  }
  Task<void> updateWrapTargetStatus(std::string wrapId, crypto::AccessMethodTargetStatus status, std::string target,
                                    WrapPublicationVerified how = {}) {
    return m_.updateWrapTargetStatus(std::move(wrapId), std::move(status), std::move(target), std::move(how));
  }
  const std::optional<nlohmann::ordered_json>& umkKeypairRecord() const { return m_.umkKeypairRecord_; }

  std::map<std::string, crypto::SecretKey>& umkKeysById() { return m_.umkKeysById_; }
  std::map<std::string, std::map<std::string, crypto::SecretKey>>& tkKeysByWorkspace() { return m_.tkKeysByWorkspace_; }
  std::optional<std::string>& latestUmkKid() { return m_.latestUmkKid_; }
  std::map<std::string, std::string>& latestTkKids() { return m_.latestTkKids_; }
  std::set<std::string>& revokedTkWorkspaces() { return m_.revokedTkWorkspaces_; }
  std::map<std::string, std::string>& workspaceMemberUserIds() { return m_.workspaceMemberUserIds_; }
  std::uint64_t personalDekWrapGeneration() const { return m_.personalDekWrapGeneration_; }
  bool warmedUp() const { return m_.warmedUp_; }

 private:
  EpochKeyManager& m_;
};

inline Task<nlohmann::ordered_json> EpochKeyManagerTestAccess::readRecoveryWrapStore() {
  return keys::readRecoveryWrapStore(m_.documents_, m_.clock_);
}

}  // namespace qv::keys
