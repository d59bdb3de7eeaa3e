// The worklog privacy service over a real key manager on the session's real
// keyring, with records stored in a real entry database file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/epochs/epoch_worklog_privacy_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/database/database_config.h"
#include "testing/fakes/temp_dir.h"

namespace qv::epochs::test {
namespace {

using keys::EpochKeyManager;
using keys::EpochKeyManagerTestAccess;
using plugins::testing::PluginHarness;
using schema::EpochWorklogSyncEntity;

constexpr char kUmkKeyId[] = "umk-worklog";

EpochWorklogSyncEntity plainRecord() {
  return EpochWorklogSyncEntity{.id = "w1",
                                .epochId = "e1",
                                .worklogId = "10042",
                                .syncTimestamp = Instant::fromSeconds(1'700'000'000),
                                .title = "ABC-1 Fix the export",
                                .comment = "Private note about the customer",
                                .timeSpent = 5400};
}

// Every field, so a change nobody asked for shows.
auto fields(const EpochWorklogSyncEntity& r) {
  return std::tie(r.id, r.epochId, r.worklogId, r.syncTimestamp, r.title, r.comment, r.timeSpent, r.syncType,
                  r.isEncrypted, r.encryptedPayload, r.dekId, r.payloadHash);
}
bool same(const EpochWorklogSyncEntity& a, const EpochWorklogSyncEntity& b) { return fields(a) == fields(b); }

class WorklogPrivacyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* key : {"access_token", "epoch_device_kek_v1", "epoch_device_wraps_v1", "epoch_latest_kids_v1"}) {
      runTask(keyring_->remove(world_.scoped().scopedKeyFor(key)));
    }
  }

  // A session whose keyring holds the UMK, as a later start finds it.
  std::shared_ptr<EpochKeyManager> unlockedManager() {
    world_.signIn("worklog-user");
    {
      auto first = world_.newManager();
      runTask(EpochKeyManagerTestAccess(*first).persistDeviceWrap(umk_, kUmkKeyId, "umk"));
    }
    return world_.newManager();
  }
  std::shared_ptr<EpochKeyManager> lockedManager() { return world_.newManager(); }

  PluginHarness harness_{"SecureStoragePlugin", qv::test::secureStoragePluginRegistration(),
                         PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  keys::test::KeyManagerWorld world_{{}, keyring_, "p_" + generateUuidV4()};
  crypto::SecretKey umk_ = crypto::SecureRandom::instance().nextKey(32);
};

TEST_F(WorklogPrivacyTest, EncryptSealsTheTextsUnderTheUmkAndDecryptOpensThem) {
  EpochWorklogPrivacyService service(unlockedManager());
  const EpochWorklogSyncEntity sealed = runTask(service.encrypt(plainRecord()));

  EXPECT_TRUE(sealed.isEncrypted);
  EXPECT_EQ(sealed.title, "");
  EXPECT_EQ(sealed.comment, "");
  EXPECT_EQ(sealed.dekId, kUmkKeyId);
  ASSERT_TRUE(sealed.encryptedPayload);
  EXPECT_EQ(sealed.encryptedPayload->find("customer"), std::string::npos);
  ASSERT_TRUE(sealed.payloadHash);
  EXPECT_EQ(sealed.id, "w1");
  EXPECT_EQ(sealed.epochId, "e1");
  EXPECT_EQ(sealed.worklogId, "10042");
  EXPECT_EQ(sealed.syncTimestamp, Instant::fromSeconds(1'700'000'000));
  EXPECT_EQ(sealed.timeSpent, 5400);

  // A later session with the same keyring opens it.
  EpochWorklogPrivacyService later(world_.newManager());
  const EpochWorklogSyncEntity opened = runTask(later.decrypt(sealed));
  EXPECT_EQ(opened.title, "ABC-1 Fix the export");
  EXPECT_EQ(opened.comment, "Private note about the customer");
  EXPECT_EQ(opened.dekId, kUmkKeyId);
  EXPECT_EQ(opened.payloadHash, sealed.payloadHash);
}

TEST_F(WorklogPrivacyTest, EncryptWithoutAnUnlockedUmkIsAStateError) {
  EpochWorklogPrivacyService service(lockedManager());
  try {
    runTask(service.encrypt(plainRecord()));
    FAIL() << "encrypted without a key";
  } catch (const crypto::StateError& error) {
    EXPECT_STREQ(error.what(), "UMK not available for worklog encryption");
  }
}

TEST_F(WorklogPrivacyTest, DecryptLeavesPlaintextAndLockedRecordsAsTheyAre) {
  EpochWorklogPrivacyService unlocked(unlockedManager());
  const EpochWorklogSyncEntity plain = plainRecord();
  EXPECT_TRUE(same(runTask(unlocked.decrypt(plain)), plain));

  const EpochWorklogSyncEntity sealed = runTask(unlocked.encrypt(plainRecord()));
  // Encrypted but without its payload: nothing to open.
  EpochWorklogSyncEntity withoutPayload = sealed;
  withoutPayload.encryptedPayload.reset();
  EXPECT_TRUE(same(runTask(unlocked.decrypt(withoutPayload)), withoutPayload));

  // Another profile's keyring holds no UMK: the record stays sealed.
  keys::test::KeyManagerWorld otherProfile{{}, keyring_, "p_" + generateUuidV4()};
  EpochWorklogPrivacyService locked(otherProfile.newManager());
  EXPECT_TRUE(same(runTask(locked.decrypt(sealed)), sealed));
}

TEST_F(WorklogPrivacyTest, DecryptWithoutDekIdFillsInTheUmkKeyId) {
  EpochWorklogPrivacyService service(unlockedManager());
  EpochWorklogSyncEntity sealed = runTask(service.encrypt(plainRecord()));
  sealed.dekId.reset();
  const EpochWorklogSyncEntity opened = runTask(service.decrypt(sealed));
  EXPECT_EQ(opened.dekId, kUmkKeyId);
  EXPECT_EQ(opened.title, "ABC-1 Fix the export");
}

TEST_F(WorklogPrivacyTest, EachEncryptionHasAFreshIvButTheSamePayloadHash) {
  EpochWorklogPrivacyService service(unlockedManager());
  const EpochWorklogSyncEntity first = runTask(service.encrypt(plainRecord()));
  const EpochWorklogSyncEntity second = runTask(service.encrypt(plainRecord()));
  EXPECT_NE(first.encryptedPayload, second.encryptedPayload);
  EXPECT_EQ(first.payloadHash, second.payloadHash);

  EpochWorklogSyncEntity otherText = plainRecord();
  otherText.comment = "Another note";
  EXPECT_NE(runTask(service.encrypt(otherText)).payloadHash, first.payloadHash);
}

TEST_F(WorklogPrivacyTest, APayloadSealedUnderAnotherKeyFailsToOpen) {
  EpochWorklogPrivacyService service(unlockedManager());
  EpochWorklogSyncEntity sealed = runTask(service.encrypt(plainRecord()));
  // A second profile with a UMK of its own.
  keys::test::KeyManagerWorld otherProfile{{}, keyring_, "p_" + generateUuidV4()};
  auto other = otherProfile.newManager();
  runTask(EpochKeyManagerTestAccess(*other).persistDeviceWrap(crypto::SecureRandom::instance().nextKey(32),
                                                              "umk-other", "umk"));
  EpochWorklogPrivacyService foreign(std::move(other));
  EXPECT_ANY_THROW(runTask(foreign.decrypt(sealed)));
  for (const char* key : {"epoch_device_kek_v1", "epoch_device_wraps_v1", "epoch_latest_kids_v1"}) {
    runTask(keyring_->remove(otherProfile.scoped().scopedKeyFor(key)));
  }
}

TEST_F(WorklogPrivacyTest, AnOpenedRecordStoredAgainKeepsOnlyItsPayload) {
  qv::test::TempDir dir;
  auto database = schema::Database::withConfig(
      std::make_shared<schema::SqliteQuillvaneDatabaseConfig>(dir.file("entries.sqlite")));
  schema::EpochWorklogSyncDao& dao = database->epochWorklogSyncDao();
  EpochWorklogPrivacyService service(unlockedManager());

  runTask(dao.addEpochWorklogSync(runTask(service.encrypt(plainRecord()))));
  const auto stored = runTask(dao.getWorklogByEpochId("e1"));
  ASSERT_TRUE(stored);
  const EpochWorklogSyncEntity opened = runTask(service.decrypt(*stored));
  ASSERT_EQ(opened.title, "ABC-1 Fix the export");
  EXPECT_TRUE(opened.isEncrypted);
  EXPECT_EQ(opened.encryptedPayload, stored->encryptedPayload);

  // The opened texts never reach the row: it is written sealed again.
  ASSERT_TRUE(runTask(dao.updateEpochWorklogSync(opened)));
  const auto rewritten = runTask(dao.getWorklogByEpochId("e1"));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->title, "");
  EXPECT_EQ(rewritten->comment, "");
  EXPECT_EQ(rewritten->encryptedPayload, stored->encryptedPayload);
  EXPECT_EQ(runTask(service.decrypt(*rewritten)).comment, "Private note about the customer");
  runTask(database->close());
}

}  // namespace
}  // namespace qv::epochs::test
