#include "quillvane/services/profile/profile_scoped_secure_storage.h"

#include <utility>

#include "quillvane/config/profile_id.h"
#include "quillvane/services/profile/profile_storage_inventory.h"
#include "quillvane/services/profile/secure_storage_key_error.h"

namespace qv {

ProfileScopedSecureStorage::ProfileScopedSecureStorage(std::string profileId,
                                                       std::shared_ptr<SecureStorage> deviceStore)
    : profile_id_(std::move(profileId)), device_store_(std::move(deviceStore)) {
  requireValidProfileId(profile_id_);
}

std::string ProfileScopedSecureStorage::prefix() const { return "profile/" + profile_id_ + "/"; }

std::string ProfileScopedSecureStorage::scopedKeyFor(std::string_view key) const {
  std::optional<LocalStateScope> scope = ProfileStorageInventory::classifySecureStorageKey(key);
  if (scope == LocalStateScope::deviceGlobal) throw SecureStorageKeyError(kDeviceGlobalKeyMessage, std::string(key));
  if (!scope) throw SecureStorageKeyError(kUndeclaredKeyMessage, std::string(key));
  return prefix() + std::string(key);
}

Task<std::optional<std::string>> ProfileScopedSecureStorage::read(std::string key) {
  std::string scoped = scopedKeyFor(key);
  co_return co_await device_store_->read(std::move(scoped));
}

Task<void> ProfileScopedSecureStorage::write(std::string key, std::string value) {
  std::string scoped = scopedKeyFor(key);
  co_await device_store_->write(std::move(scoped), std::move(value));
}

Task<void> ProfileScopedSecureStorage::remove(std::string key) {
  std::string scoped = scopedKeyFor(key);
  co_await device_store_->remove(std::move(scoped));
}

Task<std::map<std::string, std::string>> ProfileScopedSecureStorage::readAll() {
  const std::string own_prefix = prefix();
  std::map<std::string, std::string> all = co_await device_store_->readAll();
  std::map<std::string, std::string> own;
  for (auto& [key, value] : all) {
    if (!key.starts_with(own_prefix)) continue;
    std::string remainder = key.substr(own_prefix.size());
    // Retired keys stay in the device store but are no longer this profile's.
    if (ProfileStorageInventory::isProfileBoundSecureStorageKey(remainder))
      own.emplace(std::move(remainder), std::move(value));
  }
  co_return own;
}

}  // namespace qv
