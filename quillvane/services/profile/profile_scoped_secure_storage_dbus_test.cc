// The secure-store contract against the session's real keyring, through the
// real secure storage plugin and the application's client.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/platform/secure_storage_client.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_contract.h"
#include "testing/fakes/login_keyring.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"

namespace qv {
namespace {

using plugins::testing::PluginHarness;

using ::qv::test::secureStoragePluginRegistration;

class KeyringDevice {
 public:
  std::shared_ptr<SecureStorage> store() { return storage_; }
  engine::Messenger& messenger() { return harness_.messenger(); }

 private:
  PluginHarness harness_{"SecureStoragePlugin", secureStoragePluginRegistration(), PluginHarness::Surface::Headless};
  std::shared_ptr<PluginSecureStorage> storage_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
};

// The login collection locked and its unlock prompt refused by a stand-in for
// the user: every operation fails with the plugin's code and nothing changes;
// the collection is unlocked again at the end.
class LockedKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::unlockLoginCollection();
    ASSERT_TRUE(prompter_.owned()) << "another prompter holds the name";
  }
  void TearDown() override {
    test::unlockLoginCollection();
    EXPECT_FALSE(test::loginCollectionLocked());
    for (const std::string& key : written_) runTask(device_.store()->remove(key));
  }

  KeyringDevice device_;
  test::CancellingPrompter prompter_;
  std::vector<std::string> written_;
};

TEST_F(LockedKeyringTest, ARefusedUnlockIsNeverAMissingOrDeletedKey) {
  const std::string profile = "p_" + generateUuidV4();
  ProfileScopedSecureStorage store(profile, device_.store());
  platform::SecureStorageClient client(device_.messenger());
  runTask(store.write("access_token", "token"));
  written_ = {store.scopedKeyFor("access_token"), store.scopedKeyFor("refresh_token")};
  test::lockLoginCollection();

  struct Row {
    const char* operation;
    std::function<void()> call;
  };
  const std::vector<Row> rows = {
      {"read", [&] { runTask(store.read("access_token")); }},
      {"containsKey", [&] { runTask(client.containsKey(store.scopedKeyFor("access_token"))); }},
      {"write", [&] { runTask(store.write("refresh_token", "refresh")); }},
      {"delete", [&] { runTask(store.remove("access_token")); }},
      {"readAll", [&] { runTask(store.readAll()); }},
  };
  for (const Row& row : rows) {
    try {
      row.call();
      ADD_FAILURE() << row.operation << " succeeded on a locked keyring";
    } catch (const platform::PlatformException& error) {
      EXPECT_EQ(error.code(), "KeyringUnlockCancelled") << row.operation;
    }
  }
  EXPECT_EQ(prompter_.cancelled(), static_cast<int>(rows.size()));

  test::unlockLoginCollection();
  std::map<std::string, std::string> expected = {{"access_token", "token"}};
  EXPECT_EQ(runTask(store.readAll()), expected);
}

}  // namespace

namespace test {
INSTANTIATE_TYPED_TEST_SUITE_P(Keyring, SecureStorageContract, ::testing::Types<KeyringDevice>);
}  // namespace test
}  // namespace qv
