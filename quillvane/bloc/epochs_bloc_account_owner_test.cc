// In a signed-in session the Epoch store gives a new Epoch the account's
// user id, and seals it under that account's personal data key, never under
// another user's key that sealed newer rows.
#include <gtest/gtest.h>

#include "base/async/sleep.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di_session.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using crypto::testing::filledKey;

TEST(EpochStoreAccountOwnerTest, ANewEpochBelongsToTheAccountAndSkipsAnotherUsersPersonalKey) {
  test::DiTestWorld world;
  world.run(Di::setup());
  world.run(Di::activateAfterAuthentication(world.validToken("alice"), std::string("r1")));
  auto store = Di::find<EpochsBloc>();
  auto keyManager = Di::find<keys::EpochKeyManager>();
  auto privacy = Di::find<epochs::EpochPrivacyService>();
  auto database = Di::find<schema::Database>();
  ASSERT_TRUE(store && keyManager && privacy && database);
  world.run(Di::find<PreferenceStore>()->setBool(kEncryptionEnabledPreference, true));
  ASSERT_EQ(world.run(keyManager->getCurrentUserId()), "alice");
  // A signed-in profile seals only once its personal access set-up is done.
  world.run(keyManager->ensureUmk());
  world.run(keyManager->markPersonalAccessSetupCompleted());

  // Both keys are held; the other user's sealed the newer of alice's rows.
  const crypto::SecretKey mine = filledKey(0x11);
  const crypto::SecretKey theirs = filledKey(0x22);
  keyManager->addPersonalDek("dek-mine", mine);
  keyManager->addPersonalDek("dek-theirs", theirs);
  world.run(database->contentKeyDao().addContentKey("personal", "dek-mine", {.userId = "alice"}));
  world.run(database->contentKeyDao().addContentKey("personal", "dek-theirs", {.userId = "bob"}));
  auto seal = [&](const std::string& id, const std::string& dekId, const crypto::SecretKey& key, Duration ago) {
    EpochEntity epoch;
    epoch.id = id;
    epoch.start = world.now() - ago;
    epoch.end = epoch.start + 30min;
    epoch.title = "Stored";
    epoch.userId = "alice";
    epoch.visibility = "private";
    EpochEntity sealed = world.run(privacy->encrypt(dekId, epoch, key));
    world.run(database->epochsDao().addEpoch(sealed));
  };
  seal("older", "dek-mine", mine, 5h);
  seal("newer", "dek-theirs", theirs, 2h);

  EpochEntity started;
  started.start = world.now();
  started.title = "New task";
  const EpochEntity saved = world.run(store->startTracking(started));

  const schema::Epoch row = world.run(database->epochsDao().getEpoch(*saved.id));
  EXPECT_EQ(row.userId, "alice");
  EXPECT_TRUE(row.isEncrypted);
  EXPECT_EQ(row.dekId, "dek-mine");
  EXPECT_EQ(world.run(privacy->decryptOrThrow(schema::EpochsDao::toEntity(row))).title, "New task");

  world.run(DiSession::teardownSession());
}

TEST(EpochStoreAccountOwnerTest, ASignedInProfileWithoutSetUpRefusesAPrivateSealedWrite) {
  test::DiTestWorld world;
  world.run(Di::setup());
  world.run(Di::activateAfterAuthentication(world.validToken("alice"), std::string("r1")));
  auto store = Di::find<EpochsBloc>();
  auto keyManager = Di::find<keys::EpochKeyManager>();
  auto database = Di::find<schema::Database>();
  ASSERT_TRUE(store && keyManager && database);
  world.run(Di::find<PreferenceStore>()->setBool(kEncryptionEnabledPreference, true));
  keyManager->addPersonalDek("dek-mine", filledKey(0x11));
  world.run(database->contentKeyDao().addContentKey("personal", "dek-mine", {.userId = "alice"}));

  EpochEntity started;
  started.start = world.now();
  started.title = "New task";
  try {
    world.run(store->startTracking(started));
    ADD_FAILURE() << "a private sealed write went through before set-up";
  } catch (const std::exception& refusal) {
    EXPECT_STREQ(refusal.what(),
                 "Personal Access setup is incomplete. Save and confirm an access method before protecting or "
                 "syncing records.");
  }
  EXPECT_TRUE(world.run(database->epochsDao().getEpochs()).empty());

  world.run(DiSession::teardownSession());
}

// A local profile has no account to set up: its first private write makes
// its keys on this device and seals.
TEST(EpochStoreAccountOwnerTest, ALocalProfileSealsAPrivateWriteWithoutSetUp) {
  test::DiTestWorld world;
  world.run(Di::setup());
  auto store = Di::find<EpochsBloc>();
  auto database = Di::find<schema::Database>();
  auto privacy = Di::find<epochs::EpochPrivacyService>();
  ASSERT_TRUE(store && database && privacy);
  world.run(Di::find<PreferenceStore>()->setBool(kEncryptionEnabledPreference, true));

  EpochEntity started;
  started.start = world.now();
  started.title = "Local task";
  const EpochEntity saved = world.run(store->startTracking(started));

  const schema::Epoch row = world.run(database->epochsDao().getEpoch(*saved.id));
  EXPECT_TRUE(row.isEncrypted);
  EXPECT_EQ(row.title, "");
  EXPECT_EQ(world.run(privacy->decryptOrThrow(schema::EpochsDao::toEntity(row))).title, "Local task");

  world.run(DiSession::teardownSession());
}

}  // namespace
}  // namespace qv
