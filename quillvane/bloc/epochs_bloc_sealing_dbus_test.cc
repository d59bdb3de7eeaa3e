// A row that was ever sealed stays sealed, over a real entry database file
// and the session's real keyring: restoring it after protection was
// switched off, splitting it into a new id, and editing it while a
// re-encryption moves it to another data key.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/testing/epoch_correction_world.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::correctionEpoch;
const Instant kEpochsBlocSealingBase = test::kCorrectionBase;

// The Epoch as a screen's own model holds it: texts and times, no seal.
EpochEntity unsealedCopy(EpochEntity epoch) {
  epoch.isEncrypted = false;
  epoch.encryptedPayload.reset();
  epoch.dekId.reset();
  epoch.payloadHash.reset();
  return epoch;
}

class SealingTest : public test::EpochCorrectionWorld {
 protected:
  // A private Epoch saved with protection on, under "d1".
  std::string savedSealed(const std::string& title) {
    encryptionOn_ = true;
    const EpochEntity saved = runTask(store_->saveCompletedEpoch(correctionEpoch("", kEpochsBlocSealingBase, kEpochsBlocSealingBase + 1h, title)));
    EXPECT_TRUE(raw(*saved.id)->encrypted);
    return *saved.id;
  }
  Task<void> replace(std::vector<EpochEntity> sources, std::vector<EpochEntity> results,
                     std::vector<EpochEntity> restored = {}) {
    return store_->replaceEpochStructureAtomically(kEpochsBlocSealingBase + 4h, std::move(sources), {}, std::move(results),
                                                   kEpochsBlocSealingBase + 4h, kEpochsBlocSealingBase - 1h, std::move(restored));
  }
  schema::Epoch row(const std::string& id) { return runTask(database_->epochsDao().getEpoch(id)); }
  // Moves the stored row to the other data key, as a re-encryption does;
  // the key it moved to.
  Task<std::string> resealElsewhere(std::string id) {
    const schema::Epoch stored = co_await database_->epochsDao().getEpoch(id);
    const EpochEntity open = co_await privacy_->decryptOrThrow(schema::EpochsDao::toEntity(stored));
    const bool onFirst = stored.dekId == "d1";
    const std::string target = onFirst ? "d2" : "d1";
    const EpochEntity moved = co_await privacy_->encrypt(target, unsealedCopy(open), onFirst ? key2_ : key_);
    co_await database_->epochsDao().updateEpoch(moved);
    co_return target;
  }

  void SetUp() override {
    holdPersonalDek("d1");
    keyManager_->addPersonalDek("d2", key2_);
    runTask(database_->contentKeyDao().addContentKey("personal", "d2", {.userId = "u1"}));
    makeStore();
  }

  crypto::SecretKey key2_ = crypto::testing::filledKey(0x43);
};

TEST_F(SealingTest, ADeletedSealedEpochRestoredAfterProtectionWasSwitchedOffIsSealedAgain) {
  const std::string id = savedSealed("Secret title");
  runTask(store_->removeEpoch(shown(id)));
  ASSERT_TRUE(raw(id)->deleted);
  encryptionOn_ = false;

  const EpochEntity tombstone = shown(id);
  ASSERT_EQ(tombstone.title, "Secret title");
  runTask(replace({}, {unsealedCopy(tombstone)}, {tombstone}));

  EXPECT_FALSE(raw(id)->deleted);
  EXPECT_TRUE(raw(id)->encrypted);
  EXPECT_EQ(raw(id)->title, "") << "no title in clear";
  EXPECT_EQ(runTask(store_->epochById(id))->title, "Secret title");
}

TEST_F(SealingTest, BothHalvesOfASplitSealedEpochStaySealedAfterProtectionWasSwitchedOff) {
  const std::string id = savedSealed("Secret title");
  encryptionOn_ = false;
  const EpochEntity source = shown(id);
  EpochEntity first = unsealedCopy(source);
  first.end = kEpochsBlocSealingBase + 30min;
  EpochEntity second = unsealedCopy(source);
  second.id = "second-half";
  second.start = kEpochsBlocSealingBase + 30min;

  runTask(replace({source}, {first, second}));

  for (const std::string& half : {id, std::string("second-half")}) {
    EXPECT_TRUE(raw(half)->encrypted) << half;
    EXPECT_EQ(raw(half)->title, "") << half;
    EXPECT_EQ(runTask(store_->epochById(half))->title, "Secret title") << half;
  }
}

TEST_F(SealingTest, AnEditWithoutExpectedIsSealedAgainFromARowAReEncryptionMovedMeanwhile) {
  const std::string id = savedSealed("Secret title");
  // The stored form only (no texts): the edit would keep the payload it read.
  EpochEntity edit = schema::EpochsDao::toEntity(row(id));
  edit.isBillable = true;
  int calls = 0;
  std::string movedTo;
  guardHook_ = [&]() -> Task<void> {
    // The second wait is the encryption step's, after its read of the row.
    if (++calls == 2) movedTo = co_await resealElsewhere(id);
  };

  runTask(store_->epochBlocUpdateEpoch(edit));

  const schema::Epoch stored = row(id);
  ASSERT_FALSE(movedTo.empty());
  EXPECT_NE(movedTo, edit.dekId.value_or(""));
  EXPECT_EQ(stored.dekId, movedTo) << "the re-encryption is kept";
  EXPECT_EQ(stored.isBillable, true);
  EXPECT_EQ(runTask(privacy_->decryptOrThrow(schema::EpochsDao::toEntity(stored))).title, "Secret title");
}

TEST_F(SealingTest, AnEditWhoseRowKeepsMovingIsRefusedAndTheLatestSealStays) {
  const std::string id = savedSealed("Secret title");
  EpochEntity edit = schema::EpochsDao::toEntity(row(id));
  edit.isBillable = true;
  int calls = 0;
  std::string lastMovedTo;
  guardHook_ = [&]() -> Task<void> {
    if (++calls >= 2) lastMovedTo = co_await resealElsewhere(id);
  };

  EXPECT_THROW(runTask(store_->epochBlocUpdateEpoch(edit)), EpochStaleWriteException);

  const schema::Epoch stored = row(id);
  EXPECT_EQ(stored.dekId, lastMovedTo) << "the last re-encryption's key";
  EXPECT_NE(stored.isBillable, std::optional<bool>(true));
}

}  // namespace
}  // namespace qv
