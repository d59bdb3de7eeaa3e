// One profile's view of the device secure store: its key K lives in the device
// store as "profile/" + profile id + "/" + K. Only keys the inventory binds to
// a profile are accepted; any other key is refused with SecureStorageKeyError
// before the device store is touched. readAll sees this profile's declared
// entries only. Views are cheap; any number may share one device store.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quillvane/services/profile/secure_storage.h"

namespace qv {

class ProfileScopedSecureStorage final : public SecureStorage {
 public:
  // Throws InvalidProfileIdError unless the id is a valid profile id, so one
  // profile's namespace can never reach into another's.
  ProfileScopedSecureStorage(std::string profileId, std::shared_ptr<SecureStorage> deviceStore);

  const std::string& profileId() const { return profile_id_; }

  // The device-store key of `key`; throws SecureStorageKeyError.
  std::string scopedKeyFor(std::string_view key) const;

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;
  Task<std::map<std::string, std::string>> readAll() override;

 private:
  std::string prefix() const;

  std::string profile_id_;
  std::shared_ptr<SecureStorage> device_store_;
};

}  // namespace qv
