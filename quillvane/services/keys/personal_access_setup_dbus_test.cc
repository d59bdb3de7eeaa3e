// The personal access set-up marker, set-up completeness and the staged
// set-up import, over the session's real keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/services/keys/testing/failure_text.h"
#include "quillvane/services/keys/testing/keyring_world.h"
#include "quillvane/services/keys/testing/staged_setup.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/key_manager_errors.h"

namespace qv::keys::test {
namespace {

using crypto::SecretKey;

constexpr char kUser[] = "user-1";
constexpr char kMarkerKey[] = "epoch_personal_access_setup_state_v1";
const SecretKey kPersonalAccessSetupUmk(crypto::Bytes(32, 0x51));
const SecretKey kOtherUmk(crypto::Bytes(32, 0x52));
const SecretKey kDek(crypto::Bytes(32, 0x61));
const SecretKey kCode(crypto::asBytes("1234-5678-9abc-def0"));

class PersonalAccessSetupTest : public ::testing::Test {
 protected:
  PersonalAccessSetupTest() {
    world_->signIn(kUser);
    manager_ = world_->newManager();
  }
  ~PersonalAccessSetupTest() override { runTask(world_->storage().remove(kMarkerKey)); }

  EpochKeyManagerTestAccess access() { return EpochKeyManagerTestAccess(*manager_); }
  void clearKeyDocuments() {
    for (const char* key : {kMarkerKey, "epoch_device_wraps_v1", "epoch_latest_kids_v1", "epoch_recovery_wraps_v2",
                            "epoch_dek_wraps_v1"}) {
      runTask(world_->storage().remove(key));
    }
  }
  void holdUmk(const std::string& keyId, const SecretKey& umk) {
    runTask(manager_->warmup());
    access().umkKeysById()[keyId] = umk;
  }
  void makeDurable(const std::string& keyId, const SecretKey& umk) {
    runTask(access().persistDeviceWrap(umk, keyId, "umk"));
  }
  // An Access Code wrap of the UMK stored here and read back from the account.
  void storeVerifiedMethod(const std::string& keyId, const SecretKey& umk) {
    const crypto::KeyWrapRecord wrap = runTask(manager_->createRecoveryWrapForUmk(umk, keyId, kCode));
    runTask(manager_->storeRecoveryWrap(wrap));
    runTask(manager_->markWrapPublicationVerified(wrap.wrapId, "http", {.apiRowId = "17"}));
  }
  void setMarker(const std::optional<std::string>& marker) {
    if (marker) {
      world_->store(kMarkerKey, *marker);
    } else {
      runTask(world_->storage().remove(kMarkerKey));
    }
  }

  KeyringWorld world_;
  std::unique_ptr<EpochKeyManager> manager_;
};

struct CompletenessCase {
  const char* name;
  std::optional<std::string> marker;
  bool durable;
  bool verifiedMethod;
  bool complete;        // isPersonalAccessSetupIncomplete gives the negation
  bool locallyComplete;  // the local inspection
};

TEST_F(PersonalAccessSetupTest, CompletenessFollowsMarkerDurableUmkAndVerifiedMethod) {
  const std::vector<CompletenessCase> cases = {
      {"no marker, nothing else", std::nullopt, false, false, false, false},
      {"no marker, durable", std::nullopt, true, false, false, false},
      {"no marker, durable with verified method", std::nullopt, true, true, true, true},
      {"no marker, verified method but not durable", std::nullopt, false, true, false, true},
      {"in progress although durable and verified", "in_progress", true, true, false, false},
      {"complete and durable", "complete:umk-1", true, false, true, true},
      {"complete but not durable", "complete:umk-1", false, false, false, true},
      {"complete for an older key", "complete:umk-0", true, false, false, false},
      {"complete for an older key, verified method", "complete:umk-0", true, true, true, true},
      {"device-confirmed and durable", "device-confirmed:umk-1", true, false, true, false},
      {"device-confirmed, durable, verified method", "device-confirmed:umk-1", true, true, true, true},
      {"device-confirmed but not durable", "device-confirmed:umk-1", false, false, false, false},
      {"unknown marker", "done", true, false, false, false},
  };
  for (const CompletenessCase& c : cases) {
    SCOPED_TRACE(c.name);
    clearKeyDocuments();
    std::unique_ptr<EpochKeyManager> manager = world_->newManager();
    EpochKeyManagerTestAccess access(*manager);
    runTask(manager->warmup());
    access.umkKeysById()["umk-1"] = kPersonalAccessSetupUmk;
    access.latestUmkKid() = "umk-1";
    if (c.durable) runTask(access.persistDeviceWrap(kPersonalAccessSetupUmk, "umk-1", "umk"));
    if (c.verifiedMethod) {
      const crypto::KeyWrapRecord wrap = runTask(manager->createRecoveryWrapForUmk(kPersonalAccessSetupUmk, "umk-1", kCode));
      runTask(manager->storeRecoveryWrap(wrap));
      runTask(manager->markWrapPublicationVerified(wrap.wrapId, "http", {.apiRowId = "17"}));
    }
    if (c.marker) world_->store(kMarkerKey, *c.marker);

    EXPECT_EQ(runTask(manager->inspectLocalPersonalAccessSetupCompletion()), c.locallyComplete);
    EXPECT_EQ(runTask(manager->isPersonalAccessSetupIncomplete()), !c.complete);
    EXPECT_EQ(runTask(manager->hasCompletedPersonalAccessSetup()), c.complete);
    if (c.complete) {
      EXPECT_NO_THROW(runTask(manager->assertPersonalAccessSetupComplete()));
    } else {
      EXPECT_THROW(runTask(manager->assertPersonalAccessSetupCompleteCheck()()), crypto::PersonalAccessSetupIncomplete);
    }
  }
}

TEST_F(PersonalAccessSetupTest, ADurableCopyOfOtherBytesDoesNotCount) {
  holdUmk("umk-1", kPersonalAccessSetupUmk);
  makeDurable("umk-1", kOtherUmk);
  setMarker("complete:umk-1");
  EXPECT_TRUE(runTask(manager_->hasDurableUmk("umk-1")));
  EXPECT_FALSE(runTask(manager_->hasDurableUmk("umk-2")));
  EXPECT_TRUE(runTask(manager_->isPersonalAccessSetupIncomplete()));
}

TEST_F(PersonalAccessSetupTest, CompletionMarkNeedsTheCurrentUmkDurable) {
  runTask(manager_->markPersonalAccessSetupStarted());
  EXPECT_EQ(world_->stored(kMarkerKey), "in_progress");

  EXPECT_THROW(runTask(manager_->markPersonalAccessSetupCompleted()), crypto::PersonalAccessSetupIncomplete);
  holdUmk("umk-1", kPersonalAccessSetupUmk);
  EXPECT_THROW(runTask(manager_->markPersonalAccessSetupCompleted()), crypto::PersonalAccessSetupIncomplete);
  EXPECT_EQ(world_->stored(kMarkerKey), "in_progress");

  makeDurable("umk-1", kPersonalAccessSetupUmk);
  runTask(manager_->markPersonalAccessSetupCompleted());
  EXPECT_EQ(world_->stored(kMarkerKey), "complete:umk-1");
  EXPECT_FALSE(runTask(manager_->isPersonalAccessSetupIncomplete()));
}

// The Epoch store keeps the set-up check for as long as it runs: a check
// begun while the session stands keeps its manager until it ends, and one
// called once the session has gone refuses.
TEST_F(PersonalAccessSetupTest, TheSetUpCheckOutlivesItsSessionSafely) {
  std::shared_ptr<EpochKeyManager> shared = world_->newManager();
  EpochKeyManagerTestAccess access(*shared);
  runTask(shared->warmup());
  access.umkKeysById()["umk-1"] = kPersonalAccessSetupUmk;
  access.latestUmkKid() = "umk-1";
  runTask(access.persistDeviceWrap(kPersonalAccessSetupUmk, "umk-1", "umk"));
  world_->store(kMarkerKey, "complete:umk-1");
  const PersonalKeyCheck check = shared->assertPersonalAccessSetupCompleteCheck();

  Task<void> begun = check();
  const std::weak_ptr<EpochKeyManager> watched = shared;
  shared.reset();
  EXPECT_FALSE(watched.expired()) << "a begun check holds its manager";
  EXPECT_NO_THROW(runTask(std::move(begun)));
  EXPECT_TRUE(watched.expired());
  EXPECT_THROW(runTask(check()), crypto::PersonalAccessSetupIncomplete);
}

TEST_F(PersonalAccessSetupTest, LocalInspectionReadsTheStoredLatestKeyIdWithoutWarmingUp) {
  holdUmk("umk-1", kPersonalAccessSetupUmk);
  access().latestUmkKid() = "umk-1";
  runTask(access().persistLatestKids());
  setMarker("complete:umk-1");
  // A new session that has not loaded anything yet.
  std::unique_ptr<EpochKeyManager> fresh = world_->newManager();
  EXPECT_TRUE(runTask(fresh->inspectLocalPersonalAccessSetupCompletion()));
  EXPECT_FALSE(EpochKeyManagerTestAccess(*fresh).warmedUp());

  world_->store("epoch_latest_kids_v1", "{not json");
  std::unique_ptr<EpochKeyManager> unreadable = world_->newManager();
  EXPECT_FALSE(runTask(unreadable->inspectLocalPersonalAccessSetupCompletion()));
  world_->store("epoch_latest_kids_v1", R"({"umk":""})");
  std::unique_ptr<EpochKeyManager> empty = world_->newManager();
  EXPECT_FALSE(runTask(empty->inspectLocalPersonalAccessSetupCompletion()));
}

// --- Staged set-up import

class StagedSetupImportTest : public PersonalAccessSetupTest {
 protected:
  StagedSetupImportTest() {
    staged_ = runTask(stageSetup(*manager_, kPersonalAccessSetupUmk, "umk-s", kDek, "dek-s", kCode, kUser));
    EpochKeyManagerOptions options;
    options.personalSetupImportGuard = [this](std::string request, std::string umkKeyId,
                                              std::string dekId) -> Task<void> {
      guardCalls_.push_back(request + "|" + umkKeyId + "|" + dekId);
      if (refuseGuardAt_ == static_cast<int>(guardCalls_.size())) {
        throw crypto::StateError("Personal setup changed before the staged keys were imported.");
      }
      co_return;
    };
    options_ = std::move(options);
  }

  // A manager with the set-up import guard, over the same profile storage.
  std::unique_ptr<EpochKeyManager> newImporter() {
    std::shared_ptr<SecureStorage> storage(&world_->storage(), [](SecureStorage*) {});
    return std::make_unique<EpochKeyManager>(storage, logger_, options_);
  }

  std::string importFailure(EpochKeyManager& manager, const StagedSetup& staged,
                            std::optional<SecretKey> code = kCode) {
    return failureOf(manager.importPersonalAccessSetupStaging(kUser, staged.dekWrap, std::nullopt, code, "req-1",
                                                       staged.keypair, staged.umkWrap));
  }

  StagedSetup staged_;
  std::vector<std::string> guardCalls_;
  int refuseGuardAt_ = 0;
  EpochKeyManagerOptions options_;
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<LinesSink>());
};

TEST_F(StagedSetupImportTest, ImportsTheStagedUmkAndDataKeyAfterAskingTheGuardTwice) {
  std::unique_ptr<EpochKeyManager> manager = newImporter();
  EXPECT_EQ(importFailure(*manager, staged_), "(no failure)");
  // Before the import, before the data-key import, and by each storing step.
  EXPECT_GE(guardCalls_.size(), 2u);
  EXPECT_EQ(std::count(guardCalls_.begin(), guardCalls_.end(), "req-1|umk-s|dek-s"),
            static_cast<std::ptrdiff_t>(guardCalls_.size()));
  EXPECT_EQ(runTask(manager->resolveUmk("umk-s"))->key, kPersonalAccessSetupUmk);
  EXPECT_TRUE(runTask(manager->hasDurableUmk("umk-s")));
  EXPECT_EQ(manager->getPersonalDek("dek-s"), kDek);
}

TEST_F(StagedSetupImportTest, RefusesMaterialThatDoesNotOpenOrBelongTogether) {
  StagedSetup shortKey = staged_;
  shortKey.keypair["public_key"] = crypto::b64UrlNoPad(crypto::Bytes(31, 9));
  StagedSetup foreignDek = staged_;
  foreignDek.dekWrap.accessKeyId = "umk-other";
  StagedSetup otherKeypair = staged_;
  otherKeypair.keypair["umk_key_id"] = "umk-other";
  StagedSetup badDek = staged_;
  badDek.dekWrap = personalDekWrapUnder(kDek, "dek-s", kOtherUmk, "umk-s", kUser);
  StagedSetup wrongPublic = staged_;
  wrongPublic.keypair["public_key"] = crypto::b64UrlNoPad(crypto::Bytes(32, 9));

  std::unique_ptr<EpochKeyManager> manager = newImporter();
  EXPECT_EQ(importFailure(*manager, shortKey), "The staged Personal keypair did not unlock.");
  EXPECT_EQ(importFailure(*manager, wrongPublic), "The staged Personal keypair did not unlock.");
  EXPECT_EQ(importFailure(*manager, foreignDek), "Personal setup import is not authorized.");
  EXPECT_EQ(importFailure(*manager, otherKeypair), "Personal setup import is not authorized.");
  EXPECT_EQ(importFailure(*manager, badDek), "The staged Personal data key did not unlock.");
  EXPECT_EQ(importFailure(*manager, staged_, SecretKey(crypto::asBytes("wrong code"))),
            "The Personal setup access method did not unlock.");
  // Nothing was stored and the guard was never asked.
  EXPECT_EQ(guardCalls_, std::vector<std::string>{});
  EXPECT_FALSE(runTask(manager->hasDurableUmk("umk-s")));
  EXPECT_EQ(world_->stored("epoch_dek_wraps_v1"), std::nullopt);
  EXPECT_EQ(runTask(manager->resolveUmk("umk-s")), std::nullopt);

  // Without a set-up import guard the import is never authorized.
  std::unique_ptr<EpochKeyManager> unguarded = world_->newManager();
  EXPECT_EQ(importFailure(*unguarded, staged_), "Personal setup import is not authorized.");
}

TEST_F(StagedSetupImportTest, ARefusalAfterTheFirstGuardCallTakesTheUmkBackAndARerunSucceeds) {
  std::unique_ptr<EpochKeyManager> counting = newImporter();
  ASSERT_EQ(importFailure(*counting, staged_), "(no failure)");
  const int calls = static_cast<int>(guardCalls_.size());
  for (int refuseAt = 2; refuseAt <= calls; ++refuseAt) {
    SCOPED_TRACE("guard call " + std::to_string(refuseAt) + " of " + std::to_string(calls) + " refuses");
    clearKeyDocuments();
    guardCalls_.clear();
    refuseGuardAt_ = refuseAt;
    std::unique_ptr<EpochKeyManager> manager = newImporter();
    EXPECT_EQ(importFailure(*manager, staged_), "Personal setup changed before the staged keys were imported.");
    EXPECT_FALSE(runTask(manager->hasDurableUmk("umk-s")));
    EXPECT_FALSE(EpochKeyManagerTestAccess(*manager).umkKeysById().contains("umk-s"));
    EXPECT_EQ(runTask(manager->authoritativeUmk()), std::nullopt);
    EXPECT_EQ(manager->getPersonalDek("dek-s"), std::nullopt);

    refuseGuardAt_ = 0;
    EXPECT_EQ(importFailure(*manager, staged_), "(no failure)");
    EXPECT_EQ(manager->getPersonalDek("dek-s"), kDek);
    EXPECT_TRUE(runTask(manager->hasDurableUmk("umk-s")));
  }
}

}  // namespace
}  // namespace qv::keys::test
