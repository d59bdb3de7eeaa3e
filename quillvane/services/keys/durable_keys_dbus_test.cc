// Keys over the session's real keyring while its login collection is locked
// and the unlock prompt is cancelled, with a real entry database file: a key
// that could not be stored never becomes current, and a keyring that cannot
// be read is a failure to retry, never "no wraps". A child process killed
// part-way through a key import leaves a keyring the next session opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_documents.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/keys/testing/sealed_wraps.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/forwarding_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/database/database_config.h"
#include "testing/fakes/login_keyring.h"
#include "testing/fakes/spawn_self.h"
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

// Runs a step of the test's own when the device wraps are about to be
// written, before the write goes on.
class StepAtDeviceWrapsWrite final : public qv::test::ForwardingSecureStorage {
 public:
  using ForwardingSecureStorage::ForwardingSecureStorage;

  void arm(std::function<Task<void>()> step) { step_ = std::move(step); }

  Task<void> write(std::string key, std::string value) override {
    if (step_ && key.find(kDeviceWrapsKey) != std::string::npos) {
      std::function<Task<void>()> step = std::exchange(step_, {});
      co_await step();
    }
    co_await inner().write(std::move(key), std::move(value));
  }

 private:
  std::function<Task<void>()> step_;
};

constexpr char kProfileVariable[] = "QV_KEY_IMPORT_KILL_PROFILE";
constexpr char kDatabaseVariable[] = "QV_KEY_IMPORT_KILL_DATABASE";
constexpr char kDekFileVariable[] = "QV_KEY_IMPORT_KILL_DEK_FILE";
constexpr char kImportedUmkKeyId[] = "umk-imported";

schema::EpochEntity sealedUnder(const std::string& dekId) {
  schema::EpochEntity epoch;
  epoch.id = "e1";
  epoch.isEncrypted = true;
  epoch.dekId = dekId;
  return epoch;
}

// Run as the child of the kill case below: a new session imports a UMK wrap
// from the account, and while its device wrap is being stored, other work of
// the session makes a personal data key (written down for the parent); the
// process is killed before the device wrap reaches the keyring.
TEST(DurableKeysImportChild, ImportsUntilKilled) {
  const char* profile = std::getenv(kProfileVariable);
  const char* databaseFile = std::getenv(kDatabaseVariable);
  const char* dekFile = std::getenv(kDekFileVariable);
  if (!profile || !databaseFile || !dekFile) GTEST_SKIP() << "only as the child of the key import kill case";
  PluginHarness harness("SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                        PluginHarness::Surface::Headless);
  auto stepping = std::make_shared<StepAtDeviceWrapsWrite>(std::make_shared<PluginSecureStorage>(harness.messenger()));
  auto storage = std::make_shared<ProfileScopedSecureStorage>(profile, stepping);
  std::shared_ptr<schema::Database> database =
      schema::Database::withConfig(std::make_shared<schema::SqliteQuillvaneDatabaseConfig>(databaseFile));
  auto logger = std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<LinesSink>());
  EpochKeyManager session(storage, logger, EpochKeyManagerOptions{.database = database});
  runTask(session.warmup());
  const std::string path = dekFile;
  stepping->arm([&session, path]() -> Task<void> {
    const std::optional<ResolvedKey> dek = co_await session.createPersonalDek();
    std::ofstream(path) << (dek ? dek->keyId : "");
    ::raise(SIGKILL);
  });
  const crypto::SecretKey imported(crypto::Bytes(32, 0x5c));
  std::vector<crypto::KeyWrapRecord> wraps{accessCodeWrap(generateUuidV4(), kImportedUmkKeyId, imported)};
  runTask(session.importUmkWraps(std::move(wraps), std::nullopt, kAccessCode));
  std::_Exit(3);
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

TEST_F(DurableKeysTest, AKillWhileAnImportedUmkIsStoredLeavesThePreviousKeyCurrentAndItsDataKeysReadable) {
  const ResolvedKey previous = runTask(newSession()->ensureUmk());
  const std::filesystem::path dekFile = dir_.file("dek-id");
  const pid_t child = qv::test::spawnSelfCase(
      "DurableKeysImportChild.ImportsUntilKilled",
      {std::string(kProfileVariable) + "=" + storage_->profileId(),
       std::string(kDatabaseVariable) + "=" + dir_.file("entries.sqlite").string(),
       std::string(kDekFileVariable) + "=" + dekFile.string()});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  std::string dekId;
  std::ifstream(dekFile) >> dekId;
  ASSERT_FALSE(dekId.empty()) << "the child made no data key before it was killed";

  std::unique_ptr<EpochKeyManager> restarted = newSession();
  const std::optional<ResolvedKey> current = runTask(restarted->authoritativeUmk());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->keyId, previous.keyId);
  const crypto::DekResolutionResult opened = runTask(restarted->resolveDekForEpoch(sealedUnder(dekId)));
  EXPECT_EQ(opened.status, DekResolutionStatus::ok) << "a data key sealed while the import ran";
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
