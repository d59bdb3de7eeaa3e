// Choosing and importing UMKs and team keys, the latest key ids, team-key
// availability, the failure summaries, and generation of first keys.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/services/keys/key_candidate_failures.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/keys/testing/sealed_wraps.h"
#include "quillvane/services/profile/testing/recording_secure_storage.h"
#include "quillvane_crypto/dek_wrap.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/wrap_ciphertext.h"
#include "quillvane_crypto/key_wrap_v1.h"
#include "quillvane_crypto/records/key_manager_errors.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/database/database_config.h"

namespace qv::keys::test {
namespace {

using crypto::KeyWrapRecord;
using crypto::SecretKey;
using OrderedJson = nlohmann::ordered_json;

SecretKey keyOf(std::uint8_t fill) { return SecretKey(crypto::Bytes(32, fill)); }

class KeyImportTest : public ::testing::Test {
 protected:
  KeyImportTest() { world_.signIn("u1"); }

  // A device wrap of `key` as this device stores it, read back as a record.
  KeyWrapRecord deviceWrap(const SecretKey& key, const std::string& keyId, const std::string& scope,
                           std::optional<std::string> workspaceId = std::nullopt) {
    std::unique_ptr<EpochKeyManager> maker = world_.newManager();
    EpochKeyManagerTestAccess access(*maker);
    runTask(access.persistDeviceWrap(key, keyId, scope, workspaceId));
    const OrderedJson document = world_.document("epoch_device_wraps_v1");
    const OrderedJson& entry = scope == "umk" ? document["umk"][keyId] : document["tk"][*workspaceId][keyId];
    return KeyWrapRecord::fromJson(entry);
  }

  std::shared_ptr<schema::Database> database_ =
      schema::Database::withConfig(std::make_shared<schema::InMemoryQuillvaneDatabaseConfig>());
  int guardCalls_ = 0;
  bool refuse_ = false;
  KeyManagerWorld world_{{.database = database_, .personalDekStorageGuard = [this]() -> Task<void> {
                            ++guardCalls_;
                            if (refuse_) throw std::runtime_error("held");
                            co_return;
                          }}};
  std::unique_ptr<EpochKeyManager> manager_ = world_.newManager();
  EpochKeyManagerTestAccess access_{*manager_};
};

TEST_F(KeyImportTest, AMissingUmkIsRefreshedOncePerKeyId) {
  std::vector<std::string> refreshes;
  manager_->setUmkRefreshCallback([&](std::optional<SecretKey>, std::optional<crypto::SecretText>) -> Task<void> {
    refreshes.push_back("refresh");
    co_return;
  });
  EXPECT_FALSE(runTask(manager_->resolveUmk()));
  EXPECT_FALSE(runTask(manager_->resolveUmk()));
  EXPECT_EQ(refreshes.size(), 1u);  // "__default__" once
  EXPECT_FALSE(runTask(manager_->resolveUmk("umk-x")));
  EXPECT_FALSE(runTask(manager_->resolveUmk("umk-x")));
  EXPECT_FALSE(runTask(manager_->resolveUmk("umk-y")));
  EXPECT_EQ(refreshes.size(), 3u);

  // A refresh that brings the key answers with it; a failing one is logged.
  manager_->setUmkRefreshCallback([&](std::optional<SecretKey>, std::optional<crypto::SecretText>) -> Task<void> {
    access_.umkKeysById()["umk-z"] = keyOf(7);
    co_return;
  });
  EXPECT_EQ(runTask(manager_->resolveUmk("umk-z"))->key, keyOf(7));
  EXPECT_EQ(runTask(manager_->resolveUmk())->keyId, "umk-z");  // now the chosen one
  manager_->setUmkRefreshCallback([](std::optional<SecretKey>, std::optional<crypto::SecretText>) -> Task<void> {
    throw std::runtime_error("backend down");
    co_return;
  });
  EXPECT_FALSE(runTask(manager_->resolveUmk("umk-w")));
  EXPECT_TRUE(world_.log().contains("[UMK Resolution] Automatic refresh failed for keyId=umk-w: backend down"));
}

TEST_F(KeyImportTest, TeamKeyChoiceRefreshesOnlyWhenNoIdIsKnown) {
  int refreshes = 0;
  manager_->setTkRefreshCallback([&](std::string, std::optional<SecretKey>, std::optional<crypto::SecretText>) -> Task<void> {
    ++refreshes;
    co_return;
  });
  access_.latestTkKids()["ws-1"] = "tk-missing";
  EXPECT_FALSE(runTask(manager_->resolveTk("ws-1")));
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(world_.log().contains("[TK Resolution] Key lookup result for kid=tk-missing: NOT FOUND"));
  EXPECT_FALSE(runTask(manager_->resolveTk("ws-2")));
  EXPECT_FALSE(runTask(manager_->resolveTk("ws-2")));
  EXPECT_EQ(refreshes, 1);
}

TEST_F(KeyImportTest, UmkImportOpensTheLatestKeyFirstAndSummarisesTheRest) {
  const KeyWrapRecord a = deviceWrap(keyOf(1), "umk-a", "umk");
  const KeyWrapRecord b = deviceWrap(keyOf(2), "umk-b", "umk");
  const KeyWrapRecord c = deviceWrap(keyOf(3), "umk-c", "umk");
  KeyWrapRecord junk = a;
  junk.keyId = "umk-junk";
  junk.ciphertext = "not an envelope";
  access_.latestUmkKid() = "umk-b";
  guardCalls_ = 0;
  runTask(manager_->importUmkWraps({a, junk, b, c}, std::nullopt, std::nullopt));
  EXPECT_EQ(access_.umkKeysById().size(), 3u);
  EXPECT_EQ(runTask(manager_->resolveUmk())->keyId, "umk-b");
  EXPECT_TRUE(world_.log().contains(
      "[UMK Resolution] Unable to import UMK wrap candidate(s): count=1 wrap_types=device key_ids=umk-junk "
      "reasons=parse_envelope_failed"));
  // Each opened key passed the authority guard.
  EXPECT_EQ(guardCalls_, 3);
}

TEST_F(KeyImportTest, AccessCodeWrapsWithoutACodeOnlyTraceThatInputIsNeeded) {
  crypto::KeyWrapV1 wrapper;
  const OrderedJson kekBlock = {{"type", "recovery"}, {"params", {{"salt", "c2FsdHNhbHRzYWx0c2FsdA"}}}, {"wrap_id", "w1"}};
  KeyWrapRecord wrap;
  wrap.wrapId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  wrap.keyId = "umk-1";
  wrap.wrapType = "recovery";
  wrap.ciphertext = wrapper.wrap({{"v", 1}}, crypto::Bytes(12, 1), keyOf(9), kekBlock, keyOf(4)).toJsonString();
  runTask(manager_->importUmkWraps({wrap, wrap}, std::nullopt, std::nullopt));
  EXPECT_TRUE(access_.umkKeysById().empty());
  EXPECT_TRUE(world_.log().contains(
      "[UMK Resolution] Recovery input required; automatic resolution unavailable (wraps=2, types=recovery)"));
  EXPECT_FALSE(world_.log().contains("Unable to import UMK wrap candidate(s)"));
}

TEST_F(KeyImportTest, AnHttpImportMarksOpenedAccessCodeWrapsWithUuidsUnlockVerified) {
  const std::string wrapId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const KeyWrapRecord withUuid = accessCodeWrap(wrapId, "umk-1", keyOf(3));
  const KeyWrapRecord withoutUuid = accessCodeWrap("not-a-uuid", "umk-2", keyOf(4));
  UmkImportOptions overHttp{.publicationTarget = "http"};
  runTask(manager_->importUmkWraps({withUuid, withoutUuid}, std::nullopt, kAccessCode, overHttp));
  EXPECT_EQ(access_.umkKeysById().at("umk-1"), keyOf(3));
  EXPECT_EQ(access_.umkKeysById().at("umk-2"), keyOf(4));
  const OrderedJson store = world_.document("epoch_recovery_wraps_v2");
  ASSERT_EQ(store["umk"].size(), 1u);
  EXPECT_EQ(store["umk"][wrapId]["target_statuses"]["http"]["state"], "unlockPortabilityVerified");
  // The next session opens both from device wraps, without the code.
  EXPECT_TRUE(world_.document("epoch_device_wraps_v1")["umk"].contains("umk-1"));
  EXPECT_TRUE(world_.document("epoch_device_wraps_v1")["umk"].contains("umk-2"));
}

TEST_F(KeyImportTest, ARefusedImportRecordsNoUnlockVerificationAndOpensNoKey) {
  const std::string wrapId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  refuse_ = true;
  UmkImportOptions overHttp{.publicationTarget = "http"};
  const std::vector<KeyWrapRecord> wraps{accessCodeWrap(wrapId, "umk-1", keyOf(3))};
  EXPECT_THROW(runTask(manager_->importUmkWraps(wraps, std::nullopt, kAccessCode, overHttp)), std::runtime_error);
  EXPECT_FALSE(world_.stored("epoch_recovery_wraps_v2").has_value()) << "the recovery wrap store stays untouched";
  EXPECT_FALSE(access_.umkKeysById().contains("umk-1"));
  EXPECT_FALSE(world_.stored("epoch_device_wraps_v1").has_value());
}

// Concurrent first uses while the guard waits a loop turn, as a real check
// over the journals does: one key is made, and every caller gets it.
TEST(KeyCreationTest, ConcurrentEnsuresShareOneNewKey) {
  int guardCalls = 0;
  KeyManagerWorld world{{.personalDekStorageGuard = [&guardCalls]() -> Task<void> {
    ++guardCalls;
    co_await sleepFor(Duration(0));
  }}};
  world.signIn("u1");
  std::unique_ptr<EpochKeyManager> manager = world.newManager();

  std::vector<Task<ResolvedKey>> umks;
  for (int i = 0; i < 3; ++i) umks.push_back(manager->ensureUmk());
  const std::vector<ResolvedKey> umk = runTask(whenAll(std::move(umks)));
  EXPECT_EQ(umk[0].keyId, umk[1].keyId);
  EXPECT_EQ(umk[0].keyId, umk[2].keyId);
  EXPECT_EQ(umk[0].key, umk[2].key);
  EXPECT_EQ(world.document("epoch_device_wraps_v1")["umk"].size(), 1u);
  EXPECT_EQ(world.document("epoch_latest_kids_v1")["umk"], umk[0].keyId);
  EXPECT_GT(guardCalls, 0);

  std::vector<Task<ResolvedKey>> tks;
  for (int i = 0; i < 3; ++i) tks.push_back(manager->ensureTk("ws-1"));
  tks.push_back(manager->ensureTk("ws-2"));
  const std::vector<ResolvedKey> tk = runTask(whenAll(std::move(tks)));
  EXPECT_EQ(tk[0].keyId, tk[1].keyId);
  EXPECT_EQ(tk[0].keyId, tk[2].keyId);
  EXPECT_NE(tk[0].keyId, tk[3].keyId) << "each workspace has a creation of its own";
  const nlohmann::ordered_json teams = world.document("epoch_device_wraps_v1")["tk"];
  EXPECT_EQ(teams["ws-1"].size(), 1u);
  EXPECT_EQ(teams["ws-2"].size(), 1u);
  EXPECT_EQ(world.document("epoch_latest_kids_v1")["tk"]["ws-1"], tk[0].keyId);
}

TEST_F(KeyImportTest, TeamKeysAreFiledOnlyUnderTheWorkspaceTheirWrapNames) {
  const KeyWrapRecord own = deviceWrap(keyOf(5), "tk-1", "tk", "ws-a");
  runTask(manager_->importTkWraps("ws-b", {own}, std::nullopt, std::nullopt));
  EXPECT_FALSE(access_.tkKeysByWorkspace().contains("ws-b"));
  EXPECT_FALSE(runTask(manager_->resolveTk("ws-b")));
  EXPECT_TRUE(world_.log().contains("[TK Import] Skipped TK wrap"));
  // The member identity is still learnt for the wrap's own workspace.
  EXPECT_EQ(access_.workspaceMemberUserIds().at("ws-a"), "u1");

  runTask(manager_->importTkWraps("ws-a", {own}, std::nullopt, std::nullopt));
  EXPECT_EQ(runTask(manager_->resolveTk("ws-a"))->key, keyOf(5));
  EXPECT_TRUE(manager_->hasTeamKey("ws-a"));
}

TEST_F(KeyImportTest, LatestKidsRunTheGuardOnlyForTheUmkAndAlwaysPersist) {
  runTask(manager_->updateLatestKids(std::nullopt, std::map<std::string, std::string>{{"ws-1", "tk-1"}}));
  EXPECT_EQ(guardCalls_, 0);
  EXPECT_EQ(world_.document("epoch_latest_kids_v1")["tk"]["ws-1"], "tk-1");
  refuse_ = true;
  EXPECT_THROW(runTask(manager_->updateLatestKids("umk-1")), std::runtime_error);
  EXPECT_EQ(access_.latestUmkKid(), std::nullopt);
  refuse_ = false;
  runTask(manager_->updateLatestKids("umk-1"));
  EXPECT_EQ(world_.document("epoch_latest_kids_v1")["umk"], "umk-1");
  EXPECT_EQ(world_.document("epoch_latest_kids_v1")["tk"]["ws-1"], "tk-1");
}

TEST_F(KeyImportTest, TeamAvailabilityAndRevocation) {
  access_.tkKeysByWorkspace()["ws-empty"];
  access_.tkKeysByWorkspace()["ws-revoked"]["tk-1"] = keyOf(1);
  access_.tkKeysByWorkspace()["ws-ok"]["tk-2"] = keyOf(2);
  access_.revokedTkWorkspaces().insert("ws-revoked");
  EXPECT_FALSE(manager_->hasTeamKey("ws-empty"));
  EXPECT_FALSE(manager_->hasTeamKey("ws-revoked"));
  EXPECT_TRUE(manager_->isTeamAccessRevoked("ws-revoked"));
  EXPECT_TRUE(manager_->hasTeamKey("ws-ok"));
  EXPECT_EQ(manager_->availableTeamWorkspaces(), (std::vector<std::string>{"ws-empty", "ws-ok"}));
  EXPECT_FALSE(runTask(manager_->createWorkspaceDek("ws-revoked")));
  EXPECT_TRUE(runTask(database_->contentKeyDao().getWorkspaceContentKeys("ws-revoked")).empty());
}

TEST_F(KeyImportTest, DataKeysMustBe32BytesAndRecoveryRestoresNeedTheirGuard) {
  try {
    manager_->addPersonalDek("d1", SecretKey(crypto::Bytes(31, 1)));
    ADD_FAILURE() << "no failure";
  } catch (const crypto::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "DEK must be exactly 32 bytes, got 31");
  }
  EXPECT_FALSE(manager_->getPersonalDek("d1"));
  try {
    runTask(manager_->addRecoveryPersonalDek(keyOf(1), "d1", "op-1"));
    ADD_FAILURE() << "no failure";
  } catch (const crypto::StateError& error) {
    EXPECT_STREQ(error.what(), "Personal recovery DEK restoration requires operation binding.");
  }
  EXPECT_FALSE(manager_->getPersonalDek("d1"));
}

TEST_F(KeyImportTest, FirstKeysAreMadeWithTheirOwnersAndChosenWrapIds) {
  // A workspace without any key: ensureTk makes the TK and a first DEK, and
  // createWorkspaceDek the one it gives.
  const std::optional<ResolvedKey> workspaceDek = runTask(manager_->createWorkspaceDek("ws-1"));
  ASSERT_TRUE(workspaceDek);
  EXPECT_EQ(runTask(database_->contentKeyDao().getWorkspaceContentKeys("ws-1")).size(), 2u);
  EXPECT_EQ(manager_->getWorkspaceDek(workspaceDek->keyId), workspaceDek->key);

  // A personal first key with the wrap id the set-up chose, upload deferred.
  int uploads = 0;
  DekWrapCallbacks callbacks;
  callbacks.uploadPersonalWrap =
      std::make_shared<const DekWrapCallbacks::WrapUpload>([&](crypto::DekWrapRecord) -> Task<bool> {
        ++uploads;
        co_return true;
      });
  manager_->setDekWrapCallbacks(callbacks);
  const std::string wrapId = "0b6f7c1d-2e3f-4a5b-9c6d-7e8f9a0b1c2d";
  const ResolvedKey umk = runTask(manager_->ensureUmk({.deferDekUpload = true, .personalDekWrapId = wrapId}));
  const OrderedJson stored = world_.document("epoch_dek_wraps_v1")["personal"][wrapId];
  EXPECT_EQ(stored["metadata"]["uploaded_to_server"], false);
  EXPECT_EQ(stored["access_key_id"], umk.keyId);
  EXPECT_EQ(uploads, 0);
  EXPECT_TRUE(world_.log().contains("[DEK Generation] Personal DEK wrap upload deferred: "));
  // createPersonalDek uploads at once.
  ASSERT_TRUE(runTask(manager_->createPersonalDek()));
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(runTask(database_->contentKeyDao().getLocalPersonalContentKeys()).size(), 2u);
}

TEST_F(KeyImportTest, EnsureTkRefreshesOnceBeforeMakingAKeyAndSharesTheAttemptWithResolution) {
  int refreshes = 0;
  manager_->setTkRefreshCallback([&](std::string, std::optional<SecretKey>, std::optional<crypto::SecretText>) -> Task<void> {
    ++refreshes;
    co_return;
  });
  access_.tkKeysByWorkspace()["ws-1"]["tk-old"] = keyOf(1);
  access_.latestTkKids()["ws-1"] = "tk-missing";
  const ResolvedKey made = runTask(manager_->ensureTk("ws-1"));
  EXPECT_EQ(refreshes, 1);
  EXPECT_NE(made.keyId, "tk-old");
  EXPECT_EQ(access_.latestTkKids().at("ws-1"), made.keyId);
  EXPECT_EQ(runTask(manager_->ensureTk("ws-1")).keyId, made.keyId);  // held now

  EXPECT_FALSE(runTask(manager_->resolveTk("ws-2")));
  EXPECT_EQ(refreshes, 2);
  runTask(manager_->ensureTk("ws-2"));
  EXPECT_EQ(refreshes, 2);
}

TEST(CachedKeyResolutionTest, AKeyInMemoryWhoseOwnerWasComparedOnceTouchesTheKeyringNoMore) {
  auto counting =
      std::make_shared<qv::test::RecordingSecureStorage>(std::make_shared<qv::test::InMemorySecureStorage>());
  std::shared_ptr<schema::Database> database =
      schema::Database::withConfig(std::make_shared<schema::InMemoryQuillvaneDatabaseConfig>());
  EpochKeyManagerOptions options;
  options.database = database;
  KeyManagerWorld world(options, counting);
  world.signIn("u1");
  std::unique_ptr<EpochKeyManager> manager = world.newManager();
  manager->addPersonalDek("dek-1", keyOf(9));
  runTask(database->contentKeyDao().addContentKey("personal", "dek-1", {.userId = "u1"}));
  schema::EpochEntity epoch;
  epoch.isEncrypted = true;
  epoch.dekId = "dek-1";
  ASSERT_EQ(runTask(manager->resolveDekForEpoch(epoch)).status, crypto::DekResolutionStatus::ok);

  const std::size_t before = counting->callCount();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(runTask(manager->resolveDekForEpoch(epoch)).status, crypto::DekResolutionStatus::ok);
  }
  EXPECT_EQ(counting->callCount(), before) << "no keyring call at all";

  // A row that names another owner since is compared again, and refused.
  sqlite::Args other{std::string("u2"), std::string("dek-1")};
  runTask(database->connection().update("UPDATE content_keys SET user_id = ? WHERE id = ?", other));
  EXPECT_THROW(runTask(manager->resolveDekForEpoch(epoch)), crypto::StateError);
  EXPECT_GT(counting->callCount(), before);
}

// ---- Resolution against stub callbacks

schema::EpochEntity teamEpoch(std::string dekId) {
  schema::EpochEntity epoch;
  epoch.dekId = std::move(dekId);
  epoch.visibility = "team";
  epoch.workspaceId = "ws-1";
  return epoch;
}

class StubbedResolutionTest : public KeyImportTest {
 protected:
  StubbedResolutionTest() {
    access_.umkKeysById()["umk-1"] = umk_;
    access_.tkKeysByWorkspace()["ws-1"]["tk-1"] = tk_;
    DekWrapCallbacks callbacks;
    callbacks.fetchPersonalCandidates = std::make_shared<const DekWrapCallbacks::PersonalCandidatesFetch>(
        [this](std::string) -> Task<std::vector<crypto::DekWrapRecord>> {
          ++personalFetches_;
          if (serverDown_) throw std::runtime_error("offline");
          co_return server_;
        });
    callbacks.fetchWorkspaceWrap = std::make_shared<const DekWrapCallbacks::WorkspaceWrapFetch>(
        [this](std::string, std::string) -> Task<std::optional<crypto::DekWrapRecord>> {
          ++workspaceFetches_;
          if (server_.empty()) co_return std::nullopt;
          co_return server_.front();
        });
    manager_->setDekWrapCallbacks(std::move(callbacks));
  }

  crypto::DekWrapRecord personalWrap(const SecretKey& dek, const std::string& dekId, const std::string& wrapId,
                                     const SecretKey& under) {
    const crypto::PersonalDekAadParams aad{
        .wrapId = wrapId, .dekId = dekId, .accessKeyId = "umk-1", .userId = std::nullopt};
    crypto::DekWrapRecord record;
    record.dekId = dekId;
    record.accessKeyId = "umk-1";
    record.ciphertext = crypto::encodeWrapCiphertext(dekWrap_.wrapPersonalDek(dek, aad, under));
    record.userId = "u1";
    record.metadata = OrderedJson{{"wrap_id", wrapId}};
    return record;
  }
  crypto::DekWrapRecord workspaceWrap(const SecretKey& dek, const std::string& dekId) {
    const crypto::WorkspaceDekAadParams aad{
        .wrapId = "ww-" + dekId, .dekId = dekId, .workspaceId = "ws-1", .accessKeyId = "tk-1"};
    crypto::DekWrapRecord record;
    record.dekId = dekId;
    record.accessKeyId = "tk-1";
    record.domain = "workspace";
    record.workspaceId = "ws-1";
    record.ciphertext = crypto::encodeWrapCiphertext(dekWrap_.wrapWorkspaceDek(dek, aad, tk_));
    record.metadata = OrderedJson{{"wrap_id", "ww-" + dekId}};
    return record;
  }
  void addRow(const std::string& dekId, std::optional<std::string> userId) {
    runTask(database_->contentKeyDao().addContentKey("personal", dekId, {.userId = std::move(userId)}));
  }
  void store(const crypto::DekWrapRecord& record) {
    runTask(access_.storeDekWrap(record, DekWrapStoreOptions{.uploadedToServer = true}));
  }

  crypto::DekWrap dekWrap_{crypto::SecureRandom::instance(), {}};
  SecretKey umk_ = keyOf(11);
  SecretKey tk_ = keyOf(12);
  std::vector<crypto::DekWrapRecord> server_;
  bool serverDown_ = false;
  int personalFetches_ = 0;
  int workspaceFetches_ = 0;
};

TEST_F(StubbedResolutionTest, ACachedKeyGoesToTheServerOnlyWhileItsRowLacksTheAccount) {
  addRow("d1", "u1");
  manager_->addPersonalDek("d1", keyOf(1));
  EXPECT_EQ(runTask(manager_->resolvePersonalDekById("d1")).key, keyOf(1));
  EXPECT_EQ(personalFetches_, 0);

  // Refresh mode: the row names nobody; the server's wrap fills it in.
  addRow("d2", "");
  manager_->addPersonalDek("d2", keyOf(2));
  server_ = {personalWrap(keyOf(2), "d2", "w2", umk_)};
  EXPECT_EQ(runTask(manager_->resolvePersonalDekById("d2")).key, keyOf(2));
  EXPECT_EQ(personalFetches_, 1);
  EXPECT_EQ(runTask(database_->contentKeyDao().getContentKey("d2"))->userId, "u1");

  // Refresh mode never fails short of a conflict: offline gives the cached key.
  addRow("d3", "");
  manager_->addPersonalDek("d3", keyOf(3));
  serverDown_ = true;
  const crypto::DekResolutionResult offline = runTask(manager_->resolvePersonalDekById("d3"));
  EXPECT_EQ(offline.status, crypto::DekResolutionStatus::ok);
  EXPECT_EQ(offline.key, keyOf(3));
}

TEST_F(StubbedResolutionTest, AFetchedWrapTakesThePlaceOfTheLocalOneWithItsWrapId) {
  // The local copy of w1 was damaged; the server's w1 opens.
  crypto::DekWrapRecord damaged = personalWrap(keyOf(4), "d4", "w1", keyOf(99));
  store(damaged);
  const crypto::DekWrapRecord good = personalWrap(keyOf(4), "d4", "w1", umk_);
  const crypto::DekWrapRecord other = personalWrap(keyOf(4), "d4", "w-other", keyOf(98));
  server_ = {other, good};
  EXPECT_EQ(runTask(manager_->resolvePersonalDekById("d4")).key, keyOf(4));
  const std::vector<crypto::DekWrapRecord> kept = runTask(manager_->getStoredPersonalDekWraps("d4"));
  ASSERT_EQ(kept.size(), 1u);  // the other fetched wrap was not stored: d4 had a local wrap
  EXPECT_EQ(kept[0].ciphertext, good.ciphertext);
}

TEST_F(StubbedResolutionTest, WithOnlyTheSingleWorkspaceFetchTheServerIsAskedOnlyWithoutALocalWrap) {
  store(workspaceWrap(keyOf(5), "wd-1"));
  EXPECT_EQ(runTask(manager_->resolveDekForEpoch(teamEpoch("wd-1"))).key, keyOf(5));
  EXPECT_EQ(workspaceFetches_, 0);

  // Nothing local: asked once; a fetched wrap of another data key is kept
  // but never tried.
  server_ = {workspaceWrap(keyOf(6), "wd-other")};
  EXPECT_EQ(runTask(manager_->resolveDekForEpoch(teamEpoch("wd-2"))).status, crypto::DekResolutionStatus::missingWrap);
  EXPECT_EQ(workspaceFetches_, 1);
  EXPECT_TRUE(world_.document("epoch_dek_wraps_v1")["workspace"]["ws-1"].contains("ww-wd-other"));
  EXPECT_FALSE(manager_->getWorkspaceDek("wd-other"));
}

// ---- Summaries

KeyUnwrapFailure failure(std::string keyId, std::string wrapId, std::string code,
                         std::optional<std::string> recipient = std::nullopt, std::string type = "recovery") {
  KeyUnwrapFailure f;
  f.record.keyId = std::move(keyId);
  f.record.wrapId = std::move(wrapId);
  f.record.wrapType = std::move(type);
  f.code = std::move(code);
  f.recipientUmkKeyId = std::move(recipient);
  return f;
}

TEST(KeyCandidateFailures, Summaries) {
  const std::vector<KeyUnwrapFailure> umk = {
      failure("k1", "w1", "unwrap_failed"), failure("k2", "w2", "derive_kek_failed", std::nullopt, "device"),
      failure("k3", "w3", "unwrap_failed"), failure("k4", "w4", "unwrap_failed"), failure("k1", "w5", "unwrap_failed")};
  EXPECT_EQ(summarizeUmkCandidateFailures(umk),
            "count=5 wrap_types=recovery,device key_ids=k1,k2,k3,... reasons=unwrap_failed,derive_kek_failed");

  std::vector<KeyUnwrapFailure> tk = umk;
  tk[1].recipientUmkKeyId = "umk-9";
  tk[2].error = std::make_exception_ptr(std::runtime_error("bad tag"));
  EXPECT_EQ(summarizeTkCandidateFailures("ws-1", tk),
            "workspace_id=ws-1 count=5 tk_key_ids=k1,k2,k3,k4 wrap_ids=w1,w2,w3,... recipient_umk_key_ids=umk-9 "
            "reasons=unwrap_failed,derive_kek_failed first_error=bad tag");
  EXPECT_EQ(summarizeTkCandidateFailures("ws-1", {failure("k1", "w1", "missing_identity")}),
            "workspace_id=ws-1 count=1 tk_key_ids=k1 wrap_ids=w1 reasons=missing_identity");
}

}  // namespace
}  // namespace qv::keys::test
