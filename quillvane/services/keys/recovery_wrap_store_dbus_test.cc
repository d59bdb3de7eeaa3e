// The recovery wrap store and the recovery wraps over the session's real
// keyring: what is stored, migrated, refused and selected for publication.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/combinators.h"
#include "base/ids/uuid.h"
#include "quillvane/services/keys/testing/failure_text.h"
#include "quillvane/services/keys/testing/keyring_world.h"
#include "quillvane/services/keys/testing/sealed_wraps.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::keys::test {
namespace {

using crypto::AccessMethodTargetState;
using crypto::AccessMethodTargetStatus;
using crypto::KeyWrapRecord;
using OrderedJson = nlohmann::ordered_json;

constexpr char kStore[] = "epoch_recovery_wraps_v2";
constexpr char kLegacy[] = "epoch_recovery_wraps_v1";
constexpr char kWrapA[] = "0b7c4e52-1f3a-4d6b-8e9c-2a5f7b3d1c40";
constexpr char kWrapB[] = "5e1d9a7c-3b2f-4c8e-9d6a-7f4b2e1c0a93";
constexpr char kWrapC[] = "9c3a7e1f-5d2b-4a6c-b8e9-1d4f6a2c8b75";

const crypto::SecretKey kRecoveryWrapStoreUmk(crypto::Bytes(32, 0x42));

// An Access Code wrap whose envelope binds its own wrap id.
KeyWrapRecord personalWrap(const std::string& wrapId, const std::string& keyId = "umk-1") {
  return accessCodeWrap(wrapId, keyId, kRecoveryWrapStoreUmk);
}

KeyWrapRecord teamWrap(const std::string& wrapId, const std::string& workspaceId) {
  KeyWrapRecord record = personalWrap(wrapId, "tk-1");
  record.scope = "tk";
  record.workspaceId = workspaceId;
  record.memberUserId = "member-1";
  return record;
}

AccessMethodTargetStatus statusOf(AccessMethodTargetState state, Instant at,
                                  std::optional<std::string> code = std::nullopt) {
  return {state, crypto::RecordTime::utcAt(at), std::move(code)};
}

std::string stateAt(const OrderedJson& record, const std::string& target) {
  return record["target_statuses"][target]["state"].get<std::string>();
}

class RecoveryWrapStoreTest : public ::testing::Test {
 protected:
  RecoveryWrapStoreTest() {
    options_.personalDekStorageGuard = [this]() -> Task<void> {
      ++guardCalls_;
      if (refuse_) throw std::runtime_error("Personal writes are held.");
      co_return;
    };
    options_.personalRecoveryCandidateUmkGuard = [this](std::string operationId, std::string keyId) -> Task<void> {
      candidateCalls_.push_back(operationId + "/" + keyId);
      co_return;
    };
    options_.personalSetupImportGuard = [this](std::string requestId, std::string umkKeyId,
                                               std::string dekId) -> Task<void> {
      setupCalls_.push_back(requestId + "/" + umkKeyId + "/" + dekId);
      co_return;
    };
    world_ = std::make_unique<KeyringWorld>(options_);
    (*world_)->signIn("user-1");
    manager_ = (*world_)->newManager(crypto::SecureRandom::instance(), clock_);
  }

  KeyManagerWorld& world() { return **world_; }
  EpochKeyManagerTestAccess access() { return EpochKeyManagerTestAccess(*manager_); }
  OrderedJson readStore() { return runTask(access().readRecoveryWrapStore()); }
  std::optional<std::string> storedText() { return world().stored(kStore); }
  void store(const KeyWrapRecord& record) { runTask(manager_->storeRecoveryWrap(record)); }

  EpochKeyManagerOptions options_;
  FakeClock clock_{Instant::fromSeconds(1'760'000'000)};
  std::unique_ptr<KeyringWorld> world_;
  std::unique_ptr<EpochKeyManager> manager_;
  int guardCalls_ = 0;
  bool refuse_ = false;
  std::vector<std::string> candidateCalls_;
  std::vector<std::string> setupCalls_;
};

// ---- Reading and migrating

TEST_F(RecoveryWrapStoreTest, AbsentStoreReadsEmptyAndAReadNeverWrites) {
  EXPECT_EQ(readStore().dump(), R"({"version":2,"umk":{},"tk":{},"legacy_unclassified":[]})");
  EXPECT_EQ(storedText(), std::nullopt);
}

TEST_F(RecoveryWrapStoreTest, LegacyStoreMigratesOnEveryReadUntilTheFirstWrite) {
  const OrderedJson sound = personalWrap(kWrapA).toJson();
  world().store(kLegacy, OrderedJson{{"umk", {{"any-key", sound}}}}.dump());

  const OrderedJson first = readStore();
  ASSERT_TRUE(first["umk"].contains(kWrapA));
  EXPECT_EQ(stateAt(first["umk"][kWrapA], "http"), "localOnly");
  EXPECT_EQ(stateAt(first["umk"][kWrapA], "filesystem"), "localOnly");
  EXPECT_EQ(first["legacy_unclassified"], OrderedJson::array());
  EXPECT_EQ(storedText(), std::nullopt);

  clock_.advance(std::chrono::seconds(90));
  const OrderedJson second = readStore();
  EXPECT_NE(second["umk"][kWrapA]["target_statuses"]["http"]["updated_at"],
            first["umk"][kWrapA]["target_statuses"]["http"]["updated_at"]);
  EXPECT_EQ(storedText(), std::nullopt);

  // The first write persists the migration together with the new wrap.
  store(personalWrap(kWrapB));
  const OrderedJson written = world().document(kStore);
  EXPECT_TRUE(written["umk"].contains(kWrapA));
  EXPECT_TRUE(written["umk"].contains(kWrapB));
  EXPECT_TRUE(world().stored(kLegacy).has_value());
}

TEST_F(RecoveryWrapStoreTest, LegacyRecordsThatCannotBeProvenAreKeptAsideWithTheirReason) {
  OrderedJson otherBinding = personalWrap(kWrapA).toJson();
  otherBinding["wrap_id"] = kWrapB;  // the envelope still binds kWrapA
  OrderedJson deviceWrap = personalWrap(kWrapC).toJson();
  deviceWrap["wrap_type"] = "device";
  OrderedJson badMetadata = personalWrap(kWrapC).toJson();
  badMetadata["metadata"] = "text";
  struct Case {
    std::string legacyText;
    std::string reason;
    OrderedJson record;
  };
  const std::vector<Case> cases = {
      {"{not json", "malformed_legacy_store", {{"stored_value", "{not json"}}},
      {R"({"umk":5})", "malformed_legacy_umk_collection", {{"stored_value", 5}}},
      {R"({"tk":[1]})", "malformed_legacy_tk_collection", {{"stored_value", {1}}}},
      {R"({"tk":{"ws-1":"x"}})", "malformed_legacy_workspace", {{"workspace_id", "ws-1"}, {"stored_value", "x"}}},
      {R"({"umk":{"k":7}})", "malformed_legacy_record", {{"stored_value", 7}}},
      {OrderedJson{{"umk", {{"k", badMetadata}}}}.dump(), "malformed_legacy_record", badMetadata},
      {OrderedJson{{"umk", {{"k", otherBinding}}}}.dump(), "cryptographic_wrap_id_unproven", otherBinding},
      {OrderedJson{{"tk", {{"ws-1", {{"k", deviceWrap}}}}}}.dump(), "cryptographic_wrap_id_unproven", deviceWrap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason + ": " + c.legacyText);
    world().store(kLegacy, c.legacyText);
    const OrderedJson store = readStore();
    EXPECT_EQ(store["umk"], OrderedJson::object());
    EXPECT_EQ(store["tk"], OrderedJson::object());  // an emptied workspace is not kept
    ASSERT_EQ(store["legacy_unclassified"].size(), 1u);
    EXPECT_EQ(store["legacy_unclassified"][0]["reason"], c.reason);
    EXPECT_EQ(store["legacy_unclassified"][0]["record"], c.record);
    const auto legacy = runTask(manager_->getLegacyRecoveryWraps());
    ASSERT_EQ(legacy.size(), 1u);
    EXPECT_EQ(legacy[0].reason, c.reason);
    EXPECT_EQ(storedText(), std::nullopt);
  }
}

TEST_F(RecoveryWrapStoreTest, AMalformedStoreIsRefusedAndNeverRepaired) {
  OrderedJson wrongKey = OrderedJson::object();
  wrongKey[kWrapB] = personalWrap(kWrapA).toJson();
  OrderedJson teamElsewhere = OrderedJson::object();
  teamElsewhere["ws-2"][kWrapA] = teamWrap(kWrapA, "ws-1").toJson();
  OrderedJson deviceType = personalWrap(kWrapA).toJson();
  deviceType["wrap_type"] = "device";
  OrderedJson badStatus = personalWrap(kWrapA).toJson();
  badStatus["target_statuses"] = {{"http", {{"state", "published"}, {"updated_at", "2026-01-01T00:00:00Z"}}}};
  const auto withUmk = [](const OrderedJson& record) {
    OrderedJson umk = OrderedJson::object();
    umk[record["wrap_id"].get<std::string>()] = record;
    return OrderedJson{{"version", 2}, {"umk", umk}, {"tk", OrderedJson::object()}, {"legacy_unclassified", OrderedJson::array()}}.dump();
  };
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{broken", "Recovery wrap store is malformed"},
      {"[]", "Recovery wrap store is malformed"},
      {R"({"version":1,"umk":{},"tk":{},"legacy_unclassified":[]})", "Recovery wrap store version is unsupported"},
      {R"({"version":"2","umk":{},"tk":{},"legacy_unclassified":[]})", "Recovery wrap store version is unsupported"},
      {R"({"version":2,"umk":{},"legacy_unclassified":[],"extra":1})", "Recovery wrap store structure is malformed"},
      {R"({"version":2,"umk":[],"tk":{},"legacy_unclassified":[]})", "Recovery wrap store structure is malformed"},
      {R"({"version":2,"umk":{},"tk":{"ws-1":[]},"legacy_unclassified":[]})",
       "Recovery wrap store workspace is malformed"},
      {OrderedJson{{"version", 2}, {"umk", wrongKey}, {"tk", OrderedJson::object()}, {"legacy_unclassified", OrderedJson::array()}}.dump(),
       "Recovery wrap store record is malformed"},
      {OrderedJson{{"version", 2}, {"umk", OrderedJson::object()}, {"tk", teamElsewhere}, {"legacy_unclassified", OrderedJson::array()}}
           .dump(),
       "Recovery wrap store record is malformed"},
      {withUmk(deviceType), "Recovery wrap store record is malformed"},
      {withUmk(badStatus), "Recovery wrap store record is malformed"},
      {R"({"version":2,"umk":{},"tk":{},"legacy_unclassified":[{"record":{}}]})",
       "Recovery wrap legacy collection is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    world().store(kStore, c.text);
    EXPECT_EQ(failureOf(access().readRecoveryWrapStore()), c.message);
    // A change fails the same way and leaves the text as it was.
    EXPECT_EQ(failureOf(manager_->storeRecoveryWrap(personalWrap(kWrapC))), c.message);
    EXPECT_THROW(runTask(manager_->getStoredRecoveryWraps()), crypto::StateError);
    EXPECT_EQ(storedText(), c.text);
  }
}

TEST_F(RecoveryWrapStoreTest, TheThreeMemberLayoutReadsWithAnEmptyTeamCollection) {
  const std::string text = R"({"version":2,"umk":{},"legacy_unclassified":[]})";
  world().store(kStore, text);
  EXPECT_EQ(readStore()["tk"], OrderedJson::object());
  EXPECT_EQ(storedText(), text);
}

// ---- Storing, updating, removing

TEST_F(RecoveryWrapStoreTest, StoringTheSameWrapAgainMergesItsStatusesNewestWinning) {
  KeyWrapRecord first = personalWrap(kWrapA);
  first.targetStatuses = {{"http", statusOf(AccessMethodTargetState::publicationPending, clock_.now())},
                          {"filesystem", statusOf(AccessMethodTargetState::localOnly, clock_.now())}};
  first.metadata = OrderedJson{{"label", "Laptop"}, {"n", 1}};
  store(first);
  KeyWrapRecord second = personalWrap(kWrapA);
  second.targetStatuses = {{"filesystem", statusOf(AccessMethodTargetState::publishedReadBackVerified, clock_.now())}};
  second.metadata = OrderedJson{{"n", 1}, {"label", "Laptop"}};  // same metadata, other order
  second.apiRowId = "row-7";
  store(second);

  const OrderedJson record = world().document(kStore)["umk"][kWrapA];
  EXPECT_EQ(stateAt(record, "http"), "publicationPending");
  EXPECT_EQ(stateAt(record, "filesystem"), "publishedReadBackVerified");
  EXPECT_EQ(record["api_row_id"], "row-7");
  EXPECT_EQ(guardCalls_, 2);
}

TEST_F(RecoveryWrapStoreTest, AWrapIdBoundToOtherMaterialIsRefusedAndNothingIsWritten) {
  store(personalWrap(kWrapA));
  const std::optional<std::string> before = storedText();
  KeyWrapRecord other = personalWrap(kWrapA);
  other.ciphertext = crypto::encodeWrapCiphertext(other.ciphertext);
  EXPECT_EQ(failureOf(manager_->storeRecoveryWrap(other)),
            std::string("Recovery wrap_id ") + kWrapA + " is bound to different material");
  KeyWrapRecord otherMetadata = personalWrap(kWrapA);
  otherMetadata.metadata = OrderedJson{{"label", "Phone"}};
  EXPECT_EQ(failureOf(manager_->storeRecoveryWrap(otherMetadata)),
            std::string("Recovery wrap_id ") + kWrapA + " is bound to different material");
  EXPECT_EQ(storedText(), before);
}

TEST_F(RecoveryWrapStoreTest, StoreRefusesWhatItCannotBindAndSkipsATeamWrapWithoutWorkspace) {
  KeyWrapRecord badId = personalWrap(kWrapA);
  badId.wrapId = "wrap-1";
  EXPECT_EQ(failureOf(manager_->storeRecoveryWrap(badId)), "Recovery wrap requires a cryptographic wrap_id");
  EXPECT_THROW(runTask(manager_->storeRecoveryWrap(badId)), crypto::ArgumentError);
  KeyWrapRecord loose = teamWrap(kWrapB, "ws-1");
  loose.workspaceId.reset();
  store(loose);
  EXPECT_EQ(storedText(), std::nullopt);
  EXPECT_EQ(guardCalls_, 0);
}

TEST_F(RecoveryWrapStoreTest, AHeldPersonalGuardStopsTheWriteBeforeIt) {
  store(teamWrap(kWrapB, "ws-1"));  // team wraps never ask the guard
  EXPECT_EQ(guardCalls_, 0);
  const std::optional<std::string> before = storedText();
  refuse_ = true;
  EXPECT_EQ(failureOf(manager_->storeRecoveryWrap(personalWrap(kWrapA))), "Personal writes are held.");
  EXPECT_EQ(failureOf(manager_->markWrapPublicationPending(kWrapB, "http")), "(no failure)");
  EXPECT_EQ(world().document(kStore)["umk"], OrderedJson::object());
  EXPECT_NE(storedText(), before);  // the team mark did write
}

TEST_F(RecoveryWrapStoreTest, CandidateWrapsGoThroughTheOperationsCandidateGuard) {
  runTask(manager_->storeRecoveryCandidateWrap("op-1", personalWrap(kWrapA, "umk-candidate")));
  EXPECT_EQ(candidateCalls_, std::vector<std::string>{"op-1/umk-candidate"});
  EXPECT_EQ(guardCalls_, 0);
  EXPECT_TRUE(world().document(kStore)["umk"].contains(kWrapA));

  EXPECT_EQ(failureOf(manager_->storeRecoveryCandidateWrap("op-1", teamWrap(kWrapB, "ws-1"))),
            "Recovery candidate storage requires a Personal recovery wrap.");
  KeyWrapRecord device = personalWrap(kWrapB);
  device.wrapType = "device";
  EXPECT_EQ(failureOf(manager_->storeRecoveryCandidateWrap("op-1", device)),
            "Recovery candidate storage requires a Personal recovery wrap.");
  EXPECT_EQ(failureOf(manager_->storeRecoveryWrap(device)),
            "Only recovery wraps (recovery or recovery_password) can be stored here");
  EXPECT_EQ(world().document(kStore)["umk"].size(), 1u);
}

TEST_F(RecoveryWrapStoreTest, UpdatesFindOneWrapInAnyCollectionOrRefuse) {
  store(teamWrap(kWrapB, "ws-1"));
  const AccessMethodTargetStatus pending = statusOf(AccessMethodTargetState::publicationPending, clock_.now());
  runTask(access().updateWrapTargetStatus(kWrapB, pending, "http", {.apiRowId = "row-3"}));
  const OrderedJson team = world().document(kStore)["tk"]["ws-1"][kWrapB];
  EXPECT_EQ(stateAt(team, "http"), "publicationPending");
  EXPECT_EQ(team["api_row_id"], "row-3");
  EXPECT_EQ(guardCalls_, 0);

  EXPECT_EQ(failureOf(access().updateWrapTargetStatus(kWrapC, pending, "http")),
            std::string("Recovery wrap ") + kWrapC + " is not present in storage");

  // The same id in two collections cannot be told apart.
  OrderedJson document = world().document(kStore);
  OrderedJson personal = personalWrap(kWrapB).toJson();
  personal["target_statuses"] = OrderedJson::object();
  document["umk"][kWrapB] = personal;
  world().store(kStore, document.dump());
  EXPECT_EQ(failureOf(access().updateWrapTargetStatus(kWrapB, pending, "http")),
            std::string("Recovery wrap_id ") + kWrapB + " is ambiguous across stored scopes");
  EXPECT_EQ(storedText(), document.dump());
}

TEST_F(RecoveryWrapStoreTest, RemovingKeepsAnEmptiedWorkspaceAndGuardsOnlyPersonalWraps) {
  store(personalWrap(kWrapA));
  store(teamWrap(kWrapB, "ws-1"));
  guardCalls_ = 0;
  runTask(manager_->removeRecoveryWrap(kWrapB));
  EXPECT_EQ(world().document(kStore)["tk"], (OrderedJson{{"ws-1", OrderedJson::object()}}));
  EXPECT_EQ(guardCalls_, 0);
  runTask(manager_->removeRecoveryWrap(kWrapA));
  EXPECT_EQ(world().document(kStore)["umk"], OrderedJson::object());
  EXPECT_EQ(guardCalls_, 1);
  EXPECT_EQ(failureOf(manager_->removeRecoveryWrap(kWrapA)),
            std::string("Recovery wrap ") + kWrapA + " is not present in storage");
  EXPECT_THROW(runTask(manager_->removeRecoveryWrap("not-a-uuid")), crypto::ArgumentError);
}

TEST_F(RecoveryWrapStoreTest, InterleavedStoresKeepEveryWrapAndListPersonalOnesFirst) {
  std::vector<Task<void>> stores;
  std::vector<std::string> team;
  std::vector<std::string> personal;
  for (int i = 0; i < 6; ++i) {
    const std::string wrapId = generateUuidV4();
    if (i % 2 == 0) {
      team.push_back(wrapId);
      stores.push_back(manager_->storeRecoveryWrap(teamWrap(wrapId, "ws-1")));
    } else {
      personal.push_back(wrapId);
      stores.push_back(manager_->storeRecoveryWrap(personalWrap(wrapId)));
    }
  }
  runTask(whenAll(std::move(stores)));
  std::vector<std::string> listed;
  for (const KeyWrapRecord& record : runTask(manager_->getStoredRecoveryWraps())) listed.push_back(record.wrapId);
  std::vector<std::string> expected = personal;
  expected.insert(expected.end(), team.begin(), team.end());
  EXPECT_EQ(listed, expected);
}

// ---- Making Access Code and Access Password wraps

OrderedJson kekParamsOf(const KeyWrapRecord& record) { return OrderedJson::parse(record.ciphertext)["kek"]["params"]; }

TEST_F(RecoveryWrapStoreTest, AnAccessCodeWrapCarriesASixteenByteSaltAndOpensWithTheCode) {
  const KeyWrapRecord record = runTask(manager_->createRecoveryWrapForUmk(kRecoveryWrapStoreUmk, "umk-1", kAccessCode));
  EXPECT_TRUE(isUuidV4(record.wrapId));
  EXPECT_EQ(record.scope, "umk");
  EXPECT_EQ(record.wrapType, "recovery");
  EXPECT_EQ(record.userId, "user-1");
  EXPECT_EQ(record.metadata, OrderedJson::object());
  EXPECT_TRUE(record.targetStatuses.empty());
  EXPECT_FALSE(record.workspaceId || record.memberUserId || record.apiRowId);
  const OrderedJson params = kekParamsOf(record);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(crypto::base64UrlNoPadDecode(params["salt"].get<std::string>()).size(), 16u);
  EXPECT_TRUE(EpochKeyManager::isRecoveryWrapIdentityProven(record));
  EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidateUmkExact(record, "umk-1", std::nullopt, kAccessCode)), kRecoveryWrapStoreUmk);
  EXPECT_TRUE(world().log().contains("[Wrap AAD] wrap " + record.wrapId));
  EXPECT_EQ(storedText(), std::nullopt);  // made, not stored
}

TEST_F(RecoveryWrapStoreTest, AnAccessPasswordWrapCarriesItsArgon2idCostAndOpensWithThePassword) {
  const KeyWrapRecord record =
      runTask(manager_->createRecoveryPasswordWrapForUmk(kRecoveryWrapStoreUmk, "umk-1", "a long Access Password"));
  EXPECT_EQ(record.wrapType, "recovery_password");
  const OrderedJson params = kekParamsOf(record);
  EXPECT_EQ(crypto::base64UrlNoPadDecode(params["salt"].get<std::string>()).size(), 32u);
  EXPECT_EQ(params["kdf"], "argon2id");
  EXPECT_EQ(params["memory"], 65536);
  EXPECT_EQ(params["iterations"], 3);
  EXPECT_EQ(params["parallelism"], 4);
  EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidateUmkExact(record, "umk-1", "a long Access Password", std::nullopt)),
            kRecoveryWrapStoreUmk);
  EXPECT_FALSE(world().log().contains("[Wrap AAD]"));
}

// ---- Publication state

TEST_F(RecoveryWrapStoreTest, PublicationSelectionFollowsEachTargetsState) {
  using S = AccessMethodTargetState;
  struct Case {
    std::optional<S> state;  // none: the wrap has no status for either target
    std::optional<std::string> failureCode;
    bool forAccount;
    bool forFolder;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, true},
      {S::localOnly, std::nullopt, true, true},
      {S::publicationPending, std::nullopt, true, true},
      {S::failed, "publication_failed", true, true},
      {S::publishedReadBackVerified, std::nullopt, false, false},
      {S::unlockPortabilityVerified, std::nullopt, false, false},
      {S::legacyBlocked, "superseded_by_account_authority", false, false},
      // A removed or revoking wrap never returns to the folder.
      {S::removed, std::nullopt, false, false},
      {S::failed, "revoke_failed", true, false},
  };
  std::vector<std::string> forAccount;
  std::vector<std::string> forFolder;
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    KeyWrapRecord record = personalWrap(generateUuidV4());
    if (c.state) {
      record.targetStatuses = {{"http", statusOf(*c.state, clock_.now(), c.failureCode)},
                               {"filesystem", statusOf(*c.state, clock_.now(), c.failureCode)}};
    } else {
      record.targetStatuses = {{"local", statusOf(S::unlockPortabilityVerified, clock_.now())}};
    }
    store(record);
    ids.push_back(record.wrapId);
    if (c.forAccount) forAccount.push_back(record.wrapId);
    if (c.forFolder) forFolder.push_back(record.wrapId);
  }
  const auto idsOf = [](const std::vector<KeyWrapRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.wrapId);
    return out;
  };
  EXPECT_EQ(idsOf(runTask(manager_->getStoredRecoveryWraps())), ids);
  EXPECT_EQ(idsOf(runTask(manager_->getWrapsNeedingServerUpload())), forAccount);
  EXPECT_EQ(idsOf(runTask(manager_->getWrapsNeedingFilesystemSync())), forFolder);

  // A new folder gets every wrap again, except those it must not hold.
  clock_.advance(std::chrono::minutes(5));
  const OrderedJson before = world().document(kStore);
  runTask(manager_->clearFilesystemSyncFlags());
  const OrderedJson after = world().document(kStore);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const OrderedJson& was = before["umk"][ids[i]]["target_statuses"];
    const OrderedJson& now = after["umk"][ids[i]]["target_statuses"];
    EXPECT_EQ(now.value("http", OrderedJson()), was.value("http", OrderedJson()));
    const bool barred = cases[i].state == S::removed || cases[i].state == S::legacyBlocked ||
                        cases[i].failureCode == std::optional<std::string>("revoke_failed");
    if (barred) {
      EXPECT_EQ(now["filesystem"], was["filesystem"]);
    } else {
      EXPECT_EQ(now["filesystem"]["state"], "publicationPending");
      EXPECT_EQ(now["filesystem"]["updated_at"], crypto::RecordTime::utcAt(clock_.now()).toIso8601());
    }
  }
}

TEST_F(RecoveryWrapStoreTest, MarksMoveOneTargetOfOneWrap) {
  store(personalWrap(kWrapA));
  const auto record = [this] { return world().document(kStore)["umk"][kWrapA]; };
  runTask(manager_->markWrapPublicationPending(kWrapA, "http"));
  EXPECT_EQ(stateAt(record(), "http"), "publicationPending");
  EXPECT_EQ(stateAt(record(), "filesystem"), "localOnly");

  runTask(manager_->markWrapPublicationVerified(
      kWrapA, "http",
      {.apiRowId = "row-9", .setupRequestId = "setup-1", .setupUmkKeyId = "umk-1", .setupDekId = "dek-1"}));
  EXPECT_EQ(stateAt(record(), "http"), "publishedReadBackVerified");
  EXPECT_EQ(record()["api_row_id"], "row-9");
  EXPECT_EQ(setupCalls_, std::vector<std::string>{"setup-1/umk-1/dek-1"});

  runTask(manager_->markWrapPublicationFailed(kWrapA, "publication_failed", "filesystem"));
  EXPECT_EQ(record()["target_statuses"]["filesystem"]["failure_code"], "publication_failed");
  runTask(manager_->markWrapUnlockVerified(kWrapA, "local"));
  EXPECT_EQ(stateAt(record(), "local"), "unlockPortabilityVerified");
  runTask(manager_->markWrapTargetRemoved(kWrapA, "filesystem"));
  EXPECT_EQ(stateAt(record(), "filesystem"), "removed");
  runTask(manager_->markPersonalWrapSuperseded(kWrapA));
  EXPECT_EQ(stateAt(record(), "http"), "legacyBlocked");
  EXPECT_EQ(record()["target_statuses"]["http"]["failure_code"], "superseded_by_account_authority");

  EXPECT_EQ(failureOf(manager_->markPersonalWrapSuperseded(kWrapC)),
            std::string("Recovery wrap ") + kWrapC + " is not present in storage");
}

// ---- Data-key wraps still to upload

TEST_F(RecoveryWrapStoreTest, DataKeyWrapsStillToUploadSkipTheDoneAndTheBlocked) {
  const auto wrap = [](const std::string& dekId, OrderedJson metadata) {
    return OrderedJson{{"dek_id", dekId}, {"umk_key_id", "umk-1"}, {"ciphertext", "c2VhbGVk"}, {"metadata", metadata}};
  };
  OrderedJson document;
  document["personal"]["p1"] = wrap("p1", {{"uploaded_to_server", true}});
  document["personal"]["p2"] = wrap("p2", {{"uploaded_to_server", false}});
  document["personal"]["p3"] = wrap("p3", {{"upload_state", "superseded_by_account_authority"}});
  document["personal"]["p4"] = wrap("p4", {{"upload_state", "blocked_conflict"}});
  document["workspace"]["ws-1"]["w1"] = wrap("w1", {{"uploaded_to_server", false}});
  document["workspace"]["ws-1"]["w2"] = wrap("w2", {{"upload_state", "blocked_conflict"}});
  document["workspace"]["ws-2"]["w3"] = wrap("w3", {{"upload_state", "pending"}});
  world().store("epoch_dek_wraps_v1", document.dump());
  std::vector<std::string> listed;
  for (const auto& record : runTask(manager_->getDekWrapsNeedingServerUpload())) listed.push_back(record.dekId);
  EXPECT_EQ(listed, (std::vector<std::string>{"p2", "p4", "w1", "w3"}));

  for (const std::string text : {"not json", R"({"personal":[1]})", R"({"workspace":{"ws-1":3}})"}) {
    world().store("epoch_dek_wraps_v1", text);
    EXPECT_TRUE(runTask(manager_->getDekWrapsNeedingServerUpload()).empty()) << text;
  }
}

}  // namespace
}  // namespace qv::keys::test
