// The device's secret key-value store of texts, through the secure storage
// plugin (the desktop Secret Service). A missing key reads as no value;
// keyring failures throw PlatformException with the plugin's codes
// ("KeyringLocked", "KeyringUnlockCancelled", "NoSecretService",
// "StorageError"). A locked keyring whose unlock the user refused is such a
// failure for every call, never a missing or removed key.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "engine/channel.h"
#include "quillvane/platform/platform_channel.h"

namespace qv::platform {

class SecureStorageClient {
 public:
  explicit SecureStorageClient(engine::Messenger& messenger);

  Task<std::optional<std::string>> read(std::string key);
  Task<void> write(std::string key, std::string value);
  // Removing a key that is not there succeeds.
  Task<void> remove(std::string key);
  Task<std::map<std::string, std::string>> readAll();
  Task<bool> containsKey(std::string key);

 private:
  PlatformChannel channel_;
};

}  // namespace qv::platform
