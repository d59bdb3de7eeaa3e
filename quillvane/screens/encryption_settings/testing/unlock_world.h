// A device that lost its keys and the access methods it may unlock with:
// the account's wraps on the loopback backend, the shared folder's wraps in
// a real folder, a key manager on the session's real keyring, and the
// dialog's services over them, with the follow-ups left to each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/screens/encryption_settings/recovery_secret.h"
#include "quillvane/screens/encryption_settings/recovery_unlock_flow.h"
#include "quillvane/services/keys/provisioning/testing/provisioning_world.h"
#include "quillvane/services/keys/testing/keyring_world.h"
#include "testing/fakes/temp_dir.h"

namespace qv::encryption_settings::test {

namespace fs = std::filesystem;

inline keys::EpochKeyManagerOptions unlockManagerOptions() {
  keys::EpochKeyManagerOptions options;
  options.personalDekStorageGuard = []() -> Task<void> { co_return; };
  return options;
}

class UnlockWorld {
 public:
  UnlockWorld() {
    fs::create_directories(folder_);
    // The account's key, made on another device: this one holds nothing yet.
    umk_ = crypto::SecretKey(crypto::Bytes(32, 0x5a));
    kid_ = generateUuidV4();
    code_ = crypto::SecretKey(crypto::Bytes(32, 0x21));
  }
  ~UnlockWorld() {
    for (const char* key : {"epoch_personal_access_setup_state_v1"}) {
      runTask((*keyring_).storage().remove(key));
    }
  }

  const std::string& kid() const { return kid_; }
  const crypto::SecretKey& code() const { return code_; }
  std::string displayCode() const { return formatAccessCode(code_); }
  fs::path folder() const { return folder_; }
  keys::EpochKeyManager& keys() { return *world_.manager; }
  keys::test::ProvisioningWorld& provisioning() { return world_; }
  keys::test::KeyManagerWorld& device() { return *keyring_; }
  const keys::test::LinesSink& log() const { return *world_.sink; }

  crypto::KeyWrapRecord codeWrap() {
    crypto::KeyWrapRecord wrap = runTask(world_.manager->createRecoveryWrapForUmk(umk_, kid_, code_));
    wrap.userId = keys::test::ProvisioningWorld::kUser;
    return wrap;
  }
  crypto::KeyWrapRecord passwordWrap(const std::string& password) {
    crypto::KeyWrapRecord wrap =
        runTask(world_.manager->createRecoveryPasswordWrapForUmk(umk_, kid_, crypto::SecretText(password)));
    wrap.userId = keys::test::ProvisioningWorld::kUser;
    return wrap;
  }
  void onAccount(const crypto::KeyWrapRecord& wrap) {
    world_.backend.seedUmkWrap(keys::test::serverUmkWrap(wrap, keys::test::ProvisioningWorld::kUser));
  }
  void inFolder(const crypto::KeyWrapRecord& wrap) {
    const fs::path dir = folder_ / ".quillvane/keys/umk" / wrap.keyId / "wraps";
    fs::create_directories(dir);
    std::ofstream(dir / (wrap.wrapId + ".json")) << wrap.toJson().dump();
  }

  // The services as the session binds them, counting folder reads.
  RecoveryUnlockServices services(bool withProvisioning = true) {
    RecoveryUnlockServices services;
    services.keyManager = world_.manager;
    services.log = world_.logger;
    services.loadFolderWraps = [this](const std::string& root) {
      ++folderReads;
      std::vector<crypto::KeyWrapRecord> wraps;
      const fs::path base = fs::path(root) / ".quillvane/keys/umk";
      if (!fs::exists(base)) return wraps;
      for (const auto& kid : fs::directory_iterator(base)) {
        if (!fs::is_directory(kid.path() / "wraps")) continue;
        for (const auto& file : fs::directory_iterator(kid.path() / "wraps")) {
          std::ifstream in(file.path());
          wraps.push_back(crypto::KeyWrapRecord::fromJson(nlohmann::ordered_json::parse(in)));
        }
      }
      return wraps;
    };
    if (withProvisioning) bindProvisioning(services, world_.service());
    return services;
  }

  std::optional<std::string> setupState() { return (*keyring_).stored("epoch_personal_access_setup_state_v1"); }
  bool unlocked() { return runTask(world_.manager->hasUnlockedUmk()); }

  int folderReads = 0;

 private:
  keys::test::KeyringWorld keyring_{unlockManagerOptions()};
  keys::test::ProvisioningWorld world_{*keyring_};
  qv::test::TempDir dir_;
  fs::path folder_ = dir_.path() / "share";
  crypto::SecretKey umk_;
  std::string kid_;
  crypto::SecretKey code_;
};

}  // namespace qv::encryption_settings::test
