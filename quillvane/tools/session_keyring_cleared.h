// Harness runs with --device-keyring keep the device keyring, and so a
// pending recovery's hold, in the session's Secret Service: a case that
// starts one clears that keyring before and after itself, so nothing it
// leaves reaches the next case of the process.
#pragma once

#include <memory>

#include "base/async/run.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"

namespace qv::test {

class SessionKeyringCleared {
 public:
  SessionKeyringCleared() { clear(); }
  ~SessionKeyringCleared() { clear(); }
  SessionKeyringCleared(const SessionKeyringCleared&) = delete;
  SessionKeyringCleared& operator=(const SessionKeyringCleared&) = delete;

 private:
  void clear() {
    for (const auto& [key, value] : runTask(keyring_->readAll())) runTask(keyring_->remove(key));
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
};

}  // namespace qv::test
