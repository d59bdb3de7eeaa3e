// The key manager over the session's real keyring, through the real secure
// storage plugin: what one session stores, the next one warms up to.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/async/combinators.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane_crypto/dek_wrap.h"
#include "quillvane_crypto/wrap_ciphertext.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"

namespace qv::keys::test {
namespace {

using plugins::testing::PluginHarness;

using ::qv::test::secureStoragePluginRegistration;

class KeyringKeyManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* key : {"access_token", "epoch_device_kek_v1", "epoch_device_wraps_v1"}) {
      runTask(keyring_->remove(world_.scoped().scopedKeyFor(key)));
    }
  }

  PluginHarness harness_{"SecureStoragePlugin", secureStoragePluginRegistration(), PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  KeyManagerWorld world_{{}, keyring_, "p_" + generateUuidV4()};
};

TEST_F(KeyringKeyManagerTest, AFreshManagerWarmsUpToTheUmkAnEarlierOneStored) {
  world_.signIn("keyring-user");
  const crypto::SecretKey umk = crypto::SecureRandom::instance().nextKey(32);
  {
    auto first = world_.newManager();
    runTask(EpochKeyManagerTestAccess(*first).persistDeviceWrap(umk, "umk-keyring", "umk"));
  }
  // A data key sealed under the UMK by the first session...
  crypto::DekWrap dekWrap(crypto::SecureRandom::instance(), {});
  const crypto::SecretKey dek = crypto::SecureRandom::instance().nextKey(32);
  const crypto::PersonalDekAadParams aad{
      .wrapId = "wrap-1", .dekId = "dek-1", .accessKeyId = "umk-keyring", .userId = std::nullopt};
  const std::string sealed = dekWrap.wrapPersonalDek(dek, aad, umk);

  // ...opens under the UMK the next session loads from the keyring.
  auto fresh = world_.newManager();
  runTask(fresh->warmup());
  EpochKeyManagerTestAccess access(*fresh);
  ASSERT_EQ(access.umkKeysById().size(), 1u);
  EXPECT_EQ(access.umkKeysById().begin()->first, "umk-keyring");
  EXPECT_EQ(dekWrap.unwrapPersonalDek(sealed, aad, access.umkKeysById().at("umk-keyring")), dek);
  EXPECT_EQ(runTask(access.readDurableUmk("umk-keyring")), umk);
  EXPECT_EQ(runTask(fresh->getCurrentUserId()), "keyring-user");
}

TEST_F(KeyringKeyManagerTest, ConcurrentFirstWrapsShareOneDeviceKeyAndAllSurvive) {
  world_.signIn("keyring-user");
  auto manager = world_.newManager();
  EpochKeyManagerTestAccess access(*manager);
  std::vector<Task<void>> stores;
  for (int i = 0; i < 20; ++i) {
    stores.push_back(access.persistDeviceWrap(crypto::SecretKey(crypto::Bytes(32, static_cast<std::uint8_t>(i))),
                                              "umk-" + std::to_string(i), "umk"));
  }
  runTask(whenAll(std::move(stores)));

  auto fresh = world_.newManager();
  runTask(fresh->warmup());
  EpochKeyManagerTestAccess freshAccess(*fresh);
  ASSERT_EQ(freshAccess.umkKeysById().size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(freshAccess.umkKeysById().at("umk-" + std::to_string(i)),
              crypto::SecretKey(crypto::Bytes(32, static_cast<std::uint8_t>(i))));
  }
}

}  // namespace
}  // namespace qv::keys::test
