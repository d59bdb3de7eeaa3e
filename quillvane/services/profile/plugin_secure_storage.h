// The device's secure store: the desktop Secret Service through the secure
// storage plugin, every call passed straight through. Keyring failures arrive
// as platform::PlatformException with the plugin's code.
#pragma once

#include "engine/channel.h"
#include "quillvane/platform/secure_storage_client.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv {

class PluginSecureStorage final : public SecureStorage {
 public:
  // The messenger must outlive this object.
  explicit PluginSecureStorage(engine::Messenger& messenger) : client_(messenger) {}

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;
  Task<std::map<std::string, std::string>> readAll() override;

 private:
  platform::SecureStorageClient client_;
};

}  // namespace qv
