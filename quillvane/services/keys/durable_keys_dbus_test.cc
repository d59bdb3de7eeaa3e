// Keys over the session's real keyring while its login collection is locked
// and the unlock prompt is cancelled, with a real entry database file: a key
// that could not be stored never becomes current, and a keyring that cannot
// be read is a failure to retry, never "no wraps".
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/forwarding_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/database/database_config.h"
#include "testing/fakes/login_keyring.h"
#include "testing/fakes/temp_dir.h"

namespace qv::keys::test {
namespace {

using crypto::DekResolutionStatus;
using plugins::testing::PluginHarness;

// Locks the login collection right after the next read of the access token
// returns, as a desktop that locks its keyring between two reads would.
class LocksAfterTokenRead final : public qv::test::ForwardingSecureStorage {
 public:
  using ForwardingSecureStorage::ForwardingSecureStorage;

  void arm() { armed_ = true; }

  Task<std::optional<std::string>> read(std::string key) override {
    const bool token = key.find("access_token") != std::string::npos;
    std::optional<std::string> value = co_await inner().read(std::move(key));
    if (token && armed_) {
      armed_ = false;
      qv::test::lockLoginCollection();
    }
    co_return value;
  }

 private:
  bool armed_ = false;
};

schema::EpochEntity sealedUnder(const std::string& dekId) {
  schema::EpochEntity epoch;
  epoch.id = "e1";
  epoch.isEncrypted = true;
  epoch.dekId = dekId;
  return epoch;
}

class DurableKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::test::unlockLoginCollection();
    ASSERT_TRUE(prompter_.owned()) << "another prompter holds the name";
    runTask(storage_->write("access_token", accessTokenWithClaims({{"sub", "u1"}})));
  }
  void TearDown() override {
    qv::test::unlockLoginCollection();
    EXPECT_FALSE(qv::test::loginCollectionLocked());
    for (const char* key : {"access_token", "epoch_device_kek_v1", "epoch_device_wraps_v1", "epoch_latest_kids_v1",
                            "epoch_dek_wraps_v1"}) {
      runTask(keyring_->remove(storage_->scopedKeyFor(key)));
    }
  }

  // A manager as a new session (after a restart) builds it.
  std::unique_ptr<EpochKeyManager> newSession() {
    return std::make_unique<EpochKeyManager>(storage_, logger_, EpochKeyManagerOptions{.database = database_});
  }

  PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                         PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  std::shared_ptr<LocksAfterTokenRead> locking_ = std::make_shared<LocksAfterTokenRead>(keyring_);
  std::shared_ptr<ProfileScopedSecureStorage> storage_ =
      std::make_shared<ProfileScopedSecureStorage>("p_" + generateUuidV4(), locking_);
  qv::test::TempDir dir_;
  std::shared_ptr<schema::Database> database_ = schema::Database::withConfig(
      std::make_shared<schema::SqliteQuillvaneDatabaseConfig>(dir_.file("entries.sqlite")));
  std::shared_ptr<LinesSink> sink_ = std::make_shared<LinesSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  qv::test::CancellingPrompter prompter_;
};

TEST_F(DurableKeysTest, AUmkWhoseFirstWriteWasCancelledNeverSealsDataKeysThatARestartCannotOpen) {
  std::unique_ptr<EpochKeyManager> session = newSession();
  runTask(session->warmup());
  qv::test::lockLoginCollection();
  EXPECT_ANY_THROW(runTask(session->ensureUmk()));
  EXPECT_GE(prompter_.cancelled(), 1);
  EXPECT_FALSE(runTask(session->authoritativeUmk())) << "a key that was not stored is not current";

  qv::test::unlockLoginCollection();
  const std::optional<ResolvedKey> dek = runTask(session->createPersonalDek());
  ASSERT_TRUE(dek);

  std::unique_ptr<EpochKeyManager> restarted = newSession();
  const crypto::DekResolutionResult opened = runTask(restarted->resolveDekForEpoch(sealedUnder(dek->keyId)));
  EXPECT_EQ(opened.status, DekResolutionStatus::ok);
  EXPECT_EQ(opened.key, dek->key);
}

TEST_F(DurableKeysTest, ATeamKeyWhoseFirstWriteWasCancelledIsMadeAgainAndSurvivesARestart) {
  std::unique_ptr<EpochKeyManager> session = newSession();
  runTask(session->warmup());
  runTask(session->ensureUmk());  // the device KEK exists: the TK's own write is the one refused
  qv::test::lockLoginCollection();
  EXPECT_ANY_THROW(runTask(session->ensureTk("ws-1")));
  EXPECT_FALSE(session->hasTeamKey("ws-1"));

  qv::test::unlockLoginCollection();
  const ResolvedKey tk = runTask(session->ensureTk("ws-1"));
  std::unique_ptr<EpochKeyManager> restarted = newSession();
  const std::optional<ResolvedKey> again = runTask(restarted->resolveTk("ws-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->keyId, tk.keyId);
  EXPECT_EQ(again->key, tk.key);
}

TEST_F(DurableKeysTest, AWrapReadRefusedByALockedKeyringIsRetriedOnceUnlockedNotRememberedAsMissing) {
  std::optional<ResolvedKey> dek;
  {
    std::unique_ptr<EpochKeyManager> before = newSession();
    dek = runTask(before->createPersonalDek());
  }
  ASSERT_TRUE(dek);
  std::unique_ptr<EpochKeyManager> session = newSession();
  runTask(session->warmup());

  locking_->arm();
  EXPECT_ANY_THROW(runTask(session->resolveDekForEpoch(sealedUnder(dek->keyId))));
  EXPECT_TRUE(qv::test::loginCollectionLocked()) << "the wraps were read from a locked keyring";

  qv::test::unlockLoginCollection();
  const crypto::DekResolutionResult opened = runTask(session->resolveDekForEpoch(sealedUnder(dek->keyId)));
  EXPECT_EQ(opened.status, DekResolutionStatus::ok);
  EXPECT_EQ(opened.key, dek->key);
}

TEST_F(DurableKeysTest, ALockedKeyringIsNeverAnAbsentDurableUmk) {
  std::unique_ptr<EpochKeyManager> session = newSession();
  const ResolvedKey umk = runTask(session->ensureUmk());
  qv::test::lockLoginCollection();
  EXPECT_ANY_THROW(runTask(session->hasDurableUmk(umk.keyId)));
  qv::test::unlockLoginCollection();
  EXPECT_TRUE(runTask(session->hasDurableUmk(umk.keyId)));
}

}  // namespace
}  // namespace qv::keys::test
