// A key manager world over the session's real keyring (the secure storage
// plugin on the private bus), under a profile of its own that is cleared
// again after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"

namespace qv::keys::test {

class KeyringWorld {
 public:
  explicit KeyringWorld(EpochKeyManagerOptions options = {})
      : world_(options, keyring_, "p_" + generateUuidV4()), other_(options, keyring_, "p_" + generateUuidV4()) {}
  ~KeyringWorld() {
    for (KeyManagerWorld* world : {&world_, &other_}) {
      for (const char* key : {"access_token", "epoch_device_kek_v1", "epoch_device_wraps_v1", "epoch_latest_kids_v1",
                              "epoch_dek_wraps_v1", "epoch_recovery_wraps_v1", "epoch_recovery_wraps_v2"}) {
        runTask(keyring_->remove(world->scoped().scopedKeyFor(key)));
      }
    }
  }

  KeyManagerWorld& operator*() { return world_; }
  KeyManagerWorld* operator->() { return &world_; }
  // A second profile (another device of the account, say) on the same keyring.
  KeyManagerWorld& other() { return other_; }

 private:
  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  KeyManagerWorld world_;
  KeyManagerWorld other_;
};

}  // namespace qv::keys::test
