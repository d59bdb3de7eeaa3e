// The key side of a worklog test: a key manager on the given keyring whose
// profile holds a UMK (or none, so records stay locked), as a later session
// finds it.
#pragma once

#include <memory>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/services/keys/testing/key_manager_test_access.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_crypto/random_source.h"

namespace qv::jira::test {

// A key manager world whose keyring holds a UMK (or none), as a later
// session finds it.
class WorklogKeys {
 public:
  WorklogKeys(std::shared_ptr<SecureStorage> device, bool withUmk)
      : world_({}, std::move(device), "p_" + generateUuidV4()) {
    world_.signIn("worklog-user");
    if (withUmk) {
      auto first = world_.newManager();
      runTask(keys::EpochKeyManagerTestAccess(*first).persistDeviceWrap(crypto::SecureRandom::instance().nextKey(32),
                                                                  "umk-worklog", "umk"));
    }
    manager = std::shared_ptr<keys::EpochKeyManager>(world_.newManager());
  }
  ~WorklogKeys() {
    for (const char* key : {"access_token", "epoch_device_kek_v1", "epoch_device_wraps_v1", "epoch_latest_kids_v1"}) {
      try {
        runTask(world_.storage().remove(key));
      } catch (...) {
      }
    }
  }
  std::shared_ptr<keys::EpochKeyManager> manager;

 private:
  keys::test::KeyManagerWorld world_;
};

}  // namespace qv::jira::test
