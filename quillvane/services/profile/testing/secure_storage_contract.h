// What every device secure store and the profile-scoped view over it promise,
// as one typed test suite. A test file instantiates it with a Device type:
//   struct Device { std::shared_ptr<SecureStorage> store(); };
// (a fresh in-memory store, or the real keyring through the plugin). Tests
// use fresh profile ids and remove what they wrote, so they can share one
// keyring.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/profile_storage_inventory.h"
#include "quillvane/services/profile/secure_storage_key_error.h"
#include "quillvane/services/profile/testing/recording_secure_storage.h"

namespace qv::test {

template <class Device>
class SecureStorageContract : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& key : device_store_->writtenKeys()) runTask(device_.store()->remove(key));
  }

  static std::string newProfileId() { return "p_" + generateUuidV4(); }
  // A key of this test alone in the device store.
  static std::string unscopedTestKey(const std::string& name) { return "test/" + generateUuidV4() + "/" + name; }

  ProfileScopedSecureStorage scoped(const std::string& profileId) {
    return ProfileScopedSecureStorage(profileId, device_store_);
  }

  Device device_;
  // Every call of the scoped views passes through here.
  std::shared_ptr<RecordingSecureStorage> device_store_ = std::make_shared<RecordingSecureStorage>(device_.store());
};

TYPED_TEST_SUITE_P(SecureStorageContract);

TYPED_TEST_P(SecureStorageContract, DeviceStoreKeepsTheLastWrittenTextOfEachKey) {
  SecureStorage& device = *this->device_store_;
  const std::string key = this->unscopedTestKey("value");
  const std::string other = this->unscopedTestKey("other");
  EXPECT_EQ(runTask(device.read(key)), std::nullopt);

  for (const std::string& value : {std::string("one"), std::string(""), std::string("ünïcødé ✓ 🎉\nline")}) {
    runTask(device.write(key, value));
    EXPECT_EQ(runTask(device.read(key)), std::optional<std::string>(value));
  }
  runTask(device.write(other, "kept"));
  std::map<std::string, std::string> all = runTask(device.readAll());
  EXPECT_EQ(all.at(key), "ünïcødé ✓ 🎉\nline");
  EXPECT_EQ(all.at(other), "kept");

  runTask(device.remove(key));
  runTask(device.remove(key));
  EXPECT_EQ(runTask(device.read(key)), std::nullopt);
  EXPECT_EQ(runTask(device.read(other)), std::optional<std::string>("kept"));
  EXPECT_FALSE(runTask(device.readAll()).contains(key));
}

TYPED_TEST_P(SecureStorageContract, ScopedKeyIsTheProfilePrefixFollowedByTheKey) {
  const std::string id = this->newProfileId();
  ProfileScopedSecureStorage store = this->scoped(id);

  for (const std::string key : {"access_token", "jira_access_token-site-1", "ai_note_api_key_v1_openai"}) {
    const std::string expected = "profile/" + id + "/" + key;
    EXPECT_EQ(store.scopedKeyFor(key), expected);
    runTask(store.write(key, "secret of " + key));
    EXPECT_EQ(runTask(this->device_.store()->read(expected)), std::optional<std::string>("secret of " + key));
    EXPECT_EQ(runTask(store.read(key)), std::optional<std::string>("secret of " + key));
  }
}

TYPED_TEST_P(SecureStorageContract, RefusedKeysNeverReachTheDeviceStore) {
  struct Case {
    std::string key;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kLocalProfileRegistryKey, kDeviceGlobalKeyMessage},
      {"jira_access_token", kUndeclaredKeyMessage},
      {"Access_Token", kUndeclaredKeyMessage},
      {"quillvane_theme_mode", kUndeclaredKeyMessage},
      {"", kUndeclaredKeyMessage},
      {"profile/p_other/access_token", kUndeclaredKeyMessage},
  };
  const std::string id = this->newProfileId();
  ProfileScopedSecureStorage store = this->scoped(id);

  for (const Case& c : cases) {
    auto expectRefused = [&](auto&& call, const char* operation) {
      try {
        call();
        ADD_FAILURE() << operation << " accepted '" << c.key << "'";
      } catch (const SecureStorageKeyError& error) {
        EXPECT_EQ(error.name(), "key");
        EXPECT_EQ(error.message(), c.message) << c.key;
        EXPECT_EQ(error.invalidValue(), c.key);
        EXPECT_EQ(std::string(error.what()), "Invalid argument (key): " + c.message + ": " + c.key);
      }
    };
    expectRefused([&] { store.scopedKeyFor(c.key); }, "scopedKeyFor");
    expectRefused([&] { runTask(store.read(c.key)); }, "read");
    expectRefused([&] { runTask(store.write(c.key, "leak")); }, "write");
    expectRefused([&] { runTask(store.remove(c.key)); }, "remove");
  }
  EXPECT_EQ(this->device_store_->callCount(), 0u);
  std::map<std::string, std::string> all = runTask(this->device_.store()->readAll());
  for (const auto& entry : all) EXPECT_FALSE(entry.first.starts_with("profile/" + id + "/")) << entry.first;
}

TYPED_TEST_P(SecureStorageContract, ReadAllGivesOnlyThisProfilesDeclaredEntries) {
  const std::string a = this->newProfileId();
  const std::string b = this->newProfileId();
  ProfileScopedSecureStorage store_a = this->scoped(a);
  ProfileScopedSecureStorage store_b = this->scoped(b);
  SecureStorage& device = *this->device_store_;
  runTask(store_a.write("access_token", "token of a"));
  runTask(store_a.write("symmetric_key-k1", "key of a"));
  runTask(store_b.write("access_token", "token of b"));
  // An unscoped entry from before profiles, and one under A's prefix whose key
  // was retired: both stay in the device store but belong to no view.
  runTask(device.write("refresh_token", "legacy"));
  runTask(device.write("profile/" + a + "/retired_token_v0", "retired"));

  std::map<std::string, std::string> expected_a = {{"access_token", "token of a"}, {"symmetric_key-k1", "key of a"}};
  std::map<std::string, std::string> expected_b = {{"access_token", "token of b"}};
  EXPECT_EQ(runTask(store_a.readAll()), expected_a);
  EXPECT_EQ(runTask(store_b.readAll()), expected_b);
  EXPECT_EQ(runTask(store_a.read("refresh_token")), std::nullopt);
  EXPECT_EQ(runTask(device.read("profile/" + a + "/retired_token_v0")), std::optional<std::string>("retired"));
}

TYPED_TEST_P(SecureStorageContract, RemoveDeletesOnlyThisProfilesEntry) {
  const std::string a = this->newProfileId();
  const std::string b = this->newProfileId();
  ProfileScopedSecureStorage store_a = this->scoped(a);
  ProfileScopedSecureStorage store_b = this->scoped(b);
  runTask(store_a.write("refresh_token", "refresh of a"));
  runTask(store_b.write("refresh_token", "refresh of b"));

  runTask(store_a.remove("refresh_token"));
  runTask(store_a.remove("refresh_token"));

  EXPECT_EQ(runTask(store_a.read("refresh_token")), std::nullopt);
  EXPECT_EQ(runTask(store_b.read("refresh_token")), std::optional<std::string>("refresh of b"));
  // A second view of the same profile sees the same entries.
  EXPECT_EQ(runTask(this->scoped(b).read("refresh_token")), std::optional<std::string>("refresh of b"));
}

REGISTER_TYPED_TEST_SUITE_P(SecureStorageContract, DeviceStoreKeepsTheLastWrittenTextOfEachKey,
                            ScopedKeyIsTheProfilePrefixFollowedByTheKey, RefusedKeysNeverReachTheDeviceStore,
                            ReadAllGivesOnlyThisProfilesDeclaredEntries, RemoveDeletesOnlyThisProfilesEntry);

}  // namespace qv::test
