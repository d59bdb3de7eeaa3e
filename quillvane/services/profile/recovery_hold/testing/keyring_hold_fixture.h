// The hold's stores over the session's real keyring, and a storage that
// kills its process the moment a write has reached the keyring: for the
// tests that interrupt a hold write in a child process.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/forwarding_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"

namespace qv::recovery_hold::test {

class KeyringHoldTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProfileScopedSecureStorage> scopedTo(const std::string& profile) {
    return std::make_shared<ProfileScopedSecureStorage>(profile, keyring_);
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
};

// Dies after the first write of `key`, or after the first write at all when
// no key is given.
class DyingAfterWrite final : public ::qv::test::ForwardingSecureStorage {
 public:
  explicit DyingAfterWrite(std::shared_ptr<SecureStorage> inner, std::string key = {})
      : ForwardingSecureStorage(std::move(inner)), key_(std::move(key)) {}
  Task<void> write(std::string key, std::string value) override {
    const bool dies = key_.empty() || key == key_;
    co_await inner().write(std::move(key), std::move(value));
    if (dies) ::kill(::getpid(), SIGKILL);
  }

 private:
  std::string key_;
};

}  // namespace qv::recovery_hold::test
