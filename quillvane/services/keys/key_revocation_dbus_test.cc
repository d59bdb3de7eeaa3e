// Revocation and retention over the session's real keyring: what each
// operation drops and keeps in memory and in the stored key documents, and
// that a refusal leaves every stored document exactly as it was.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/keys/key_manager_errors.h"
#include "quillvane/services/keys/testing/failure_text.h"
#include "quillvane/services/keys/testing/keyring_world.h"
#include "quillvane/services/keys/testing/sealed_wraps.h"
#include "quillvane_crypto/errors.h"

namespace qv::keys::test {
namespace {

using crypto::DekWrapRecord;
using crypto::SecretKey;
using OrderedJson = nlohmann::ordered_json;

constexpr char kSetupMarker[] = "epoch_personal_access_setup_state_v1";
const char* const kDocuments[] = {"epoch_device_kek_v1", "epoch_device_wraps_v1", "epoch_latest_kids_v1",
                                  "epoch_dek_wraps_v1",  "epoch_recovery_wraps_v1", "epoch_recovery_wraps_v2"};

SecretKey keyOf(std::uint8_t fill) { return SecretKey(crypto::Bytes(32, fill)); }

DekWrapRecord dekWrap(const std::string& dekId, const std::string& accessKeyId,
                      std::optional<std::string> workspaceId = std::nullopt) {
  DekWrapRecord record;
  record.storedWrapId = "wrap-" + dekId;
  record.dekId = dekId;
  record.accessKeyId = accessKeyId;
  record.domain = workspaceId ? "workspace" : "personal";
  record.workspaceId = std::move(workspaceId);
  record.ciphertext = "opaque";
  return record;
}

// Public: the cases of the refusal table arrange through the fixture.
class KeyRevocationTest : public ::testing::Test {
 public:
  KeyRevocationTest() {
    options_.personalDekStorageGuard = [this]() -> Task<void> {
      if (refuse_) throw std::runtime_error("Personal writes are held.");
      co_return;
    };
    options_.personalRecoverySourceUmkGuard = [this](std::string operationId, std::string keyId) -> Task<void> {
      recoveryCalls_.push_back("source " + operationId + "/" + keyId);
      co_return;
    };
    options_.personalRecoveryCandidateUmkGuard = [this](std::string operationId, std::string keyId) -> Task<void> {
      recoveryCalls_.push_back("candidate " + operationId + "/" + keyId);
      co_return;
    };
    world_ = std::make_unique<KeyringWorld>(options_);
    world().signIn("user-1");
    manager_ = world().newManager();
  }
  ~KeyRevocationTest() override { runTask(world().storage().remove(kSetupMarker)); }

  KeyManagerWorld& world() { return **world_; }
  EpochKeyManagerTestAccess access() { return EpochKeyManagerTestAccess(*manager_); }

  // A UMK with its device wrap and a personal data key with its wrap.
  void seedPersonal(const std::string& umkKeyId, const std::string& dekId) {
    runTask(access().persistDeviceWrap(keyOf(1), umkKeyId, "umk"));
    access().umkKeysById()[umkKeyId] = keyOf(1);
    runTask(access().storeDekWrap(dekWrap(dekId, umkKeyId)));
    manager_->addPersonalDek(dekId, keyOf(2));
  }
  // A team key (with a device wrap unless told otherwise) and one workspace
  // data key per id, each with its wrap.
  void seedWorkspace(const std::string& workspaceId, const std::string& tkKeyId, std::vector<std::string> dekIds,
                     bool deviceWrap = true) {
    manager_->setWorkspaceMemberIdentity(workspaceId, "user-1");
    if (deviceWrap) runTask(access().persistDeviceWrap(keyOf(3), tkKeyId, "tk", workspaceId));
    access().tkKeysByWorkspace()[workspaceId][tkKeyId] = keyOf(3);
    access().latestTkKids()[workspaceId] = tkKeyId;
    for (const std::string& dekId : dekIds) {
      runTask(access().storeDekWrap(dekWrap(dekId, tkKeyId, workspaceId)));
      manager_->addWorkspaceDek(dekId, keyOf(4));
    }
  }
  // An Access Code wrap of a team key, kept in the recovery wrap store.
  void seedTeamRecoveryWrap(const std::string& wrapId, const std::string& workspaceId, const std::string& tkKeyId) {
    crypto::KeyWrapRecord record = accessCodeWrap(wrapId, tkKeyId, keyOf(3));
    record.scope = "tk";
    record.workspaceId = workspaceId;
    record.memberUserId = "user-1";
    runTask(access().storeRecoveryWrapRecord(record));
  }

  std::map<std::string, std::optional<std::string>> storedDocuments() {
    std::map<std::string, std::optional<std::string>> documents;
    for (const char* key : kDocuments) documents[key] = world().stored(key);
    return documents;
  }
  OrderedJson member(const std::string& document, const std::string& name) {
    const OrderedJson stored = world().document(document);
    return stored.is_object() && stored.contains(name) ? stored[name] : OrderedJson();
  }
  std::vector<std::string> available() { return runTask(manager_->listAvailableTeamWorkspaces()); }

  EpochKeyManagerOptions options_;
  bool refuse_ = false;
  std::vector<std::string> recoveryCalls_;
  std::unique_ptr<KeyringWorld> world_;
  std::unique_ptr<EpochKeyManager> manager_;
};

bool emptyOrAbsent(const OrderedJson& value) { return value.is_null() || value.empty(); }

TEST_F(KeyRevocationTest, TeamCleanupWithNothingRetainedOrPendingRemovesAllTeamMaterial) {
  seedPersonal("umk-1", "dek-p");
  seedWorkspace("ws-a", "tk-a", {"dek-a"});
  seedWorkspace("ws-b", "tk-b", {"dek-b"});
  const OrderedJson personalWraps = member("epoch_dek_wraps_v1", "personal");

  runTask(manager_->clearAllTeamKeys({}, {}));

  EXPECT_TRUE(access().tkKeysByWorkspace().empty());
  EXPECT_TRUE(access().revokedTkWorkspaces().empty());
  EXPECT_TRUE(access().latestTkKids().empty());
  EXPECT_FALSE(manager_->getWorkspaceDek("dek-a"));
  EXPECT_TRUE(available().empty());
  EXPECT_TRUE(member("epoch_device_wraps_v1", "tk").is_null());
  EXPECT_TRUE(member("epoch_device_wraps_v1", "umk").contains("umk-1"));
  EXPECT_TRUE(emptyOrAbsent(member("epoch_latest_kids_v1", "tk")));
  EXPECT_TRUE(member("epoch_dek_wraps_v1", "workspace").is_null());
  EXPECT_EQ(member("epoch_dek_wraps_v1", "personal"), personalWraps);
  EXPECT_TRUE(manager_->getPersonalDek("dek-p"));
}

TEST_F(KeyRevocationTest, ADroppedWorkspaceKeepsOnlyWhatItsPendingEpochsNeed) {
  seedWorkspace("ws-kept", "tk-k", {"dek-k"});
  seedWorkspace("ws-gone", "tk-g", {"dek-g", "dek-g-old"});
  seedWorkspace("ws-left", "tk-l", {"dek-l"});

  runTask(manager_->clearAllTeamKeys({"ws-kept"}, {{"ws-gone", {"dek-g"}}}));

  EXPECT_TRUE(access().tkKeysByWorkspace().at("ws-gone").contains("tk-g"));
  EXPECT_FALSE(access().tkKeysByWorkspace().contains("ws-left"));
  EXPECT_EQ(access().revokedTkWorkspaces(), (std::set<std::string>{"ws-gone"}));
  EXPECT_EQ(available(), (std::vector<std::string>{"ws-kept"}));
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-g"));
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-k"));
  EXPECT_FALSE(manager_->getWorkspaceDek("dek-g-old"));
  EXPECT_FALSE(manager_->getWorkspaceDek("dek-l"));
  EXPECT_FALSE(access().latestTkKids().contains("ws-gone"));
  EXPECT_FALSE(access().workspaceMemberUserIds().contains("ws-gone"));

  const OrderedJson deviceTk = member("epoch_device_wraps_v1", "tk");
  EXPECT_TRUE(deviceTk["ws-gone"].contains("tk-g"));
  EXPECT_TRUE(deviceTk["ws-kept"].contains("tk-k"));
  EXPECT_FALSE(deviceTk.contains("ws-left"));
  const OrderedJson workspaceWraps = member("epoch_dek_wraps_v1", "workspace");
  EXPECT_EQ(workspaceWraps["ws-gone"].size(), 1u);
  EXPECT_EQ(workspaceWraps["ws-gone"].begin()->at("dek_id"), "dek-g");
  EXPECT_FALSE(workspaceWraps.contains("ws-left"));

  // The next session still sees the workspace as revoked.
  manager_ = world().newManager();
  EXPECT_EQ(available(), (std::vector<std::string>{"ws-kept"}));
  EXPECT_TRUE(manager_->isTeamAccessRevoked("ws-gone"));
}

TEST_F(KeyRevocationTest, APendingTeamKeyKeptOnlyByItsRecoveryWrapIsEnough) {
  seedWorkspace("ws-gone", "tk-g", {"dek-g"}, /*deviceWrap=*/false);
  seedTeamRecoveryWrap("0b7c4e52-1f3a-4d6b-8e9c-2a5f7b3d1c40", "ws-gone", "tk-g");

  runTask(manager_->clearAllTeamKeys({}, {{"ws-gone", {"dek-g"}}}));

  EXPECT_EQ(access().revokedTkWorkspaces(), (std::set<std::string>{"ws-gone"}));
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-g"));
  const OrderedJson store = runTask(access().readRecoveryWrapStore());
  EXPECT_EQ(store["tk"]["ws-gone"].size(), 1u);
}

TEST_F(KeyRevocationTest, ARetainedWorkspaceWrapWithoutAccessKeyIsDropped) {
  seedWorkspace("ws-a", "tk-a", {"dek-a"});
  runTask(access().storeDekWrap(dekWrap("dek-orphan", "", "ws-a")));
  manager_->addWorkspaceDek("dek-orphan", keyOf(5));

  runTask(manager_->clearAllTeamKeys({"ws-a"}, {}));

  EXPECT_FALSE(manager_->getWorkspaceDek("dek-orphan"));
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-a"));
  const OrderedJson wraps = member("epoch_dek_wraps_v1", "workspace")["ws-a"];
  ASSERT_EQ(wraps.size(), 1u);
  EXPECT_EQ(wraps.begin()->at("dek_id"), "dek-a");
}

TEST_F(KeyRevocationTest, RefusalsChangeNoStoredDocumentAndNoKeyInMemory) {
  struct Case {
    std::string name;
    std::function<void(KeyRevocationTest&)> arrange;
    std::function<Task<void>(EpochKeyManager&)> act;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"pending data key without a workspace wrap", [](KeyRevocationTest&) {},
       [](EpochKeyManager& m) { return m.clearAllTeamKeys({}, {{"ws-gone", {"dek-unknown"}}}); },
       "Pending Team ciphertext references a DEK without a local workspace wrap; refusing to discard local Team key "
       "material."},
      {"pending team key without any unlock wrap",
       [](KeyRevocationTest& t) { t.seedWorkspace("ws-bare", "tk-bare", {"dek-bare"}, /*deviceWrap=*/false); },
       [](EpochKeyManager& m) { return m.clearAllTeamKeys({}, {{"ws-bare", {"dek-bare"}}}); },
       "Pending Team source key has no persisted local unlock wrap; refusing to discard Team key material."},
      {"personal retention without the surviving key", [](KeyRevocationTest&) {},
       [](EpochKeyManager& m) { return m.retainOnlyPersonalKeys("dek-p", "umk-missing"); },
       "Replacement personal key material must be unlocked before cleanup."},
      {"team cleanup over an unreadable data-key wraps document",
       [](KeyRevocationTest& t) { t.world().store("epoch_dek_wraps_v1", "not json"); },
       [](EpochKeyManager& m) { return m.clearAllTeamKeys({}, {}); }, ""},
      {"personal retention over an unreadable recovery wrap store",
       [](KeyRevocationTest& t) { t.world().store("epoch_recovery_wraps_v2", "[]"); },
       [](EpochKeyManager& m) { return m.retainOnlyPersonalKeys("dek-p", "umk-1"); }, ""},
      {"revocation over an unreadable data-key wraps document",
       [](KeyRevocationTest& t) { t.world().store("epoch_dek_wraps_v1", "{"); },
       [](EpochKeyManager& m) { return m.revokeTeamWorkspacesExcept({}); }, ""},
      {"a UMK over an unreadable device wraps document",
       [](KeyRevocationTest& t) { t.world().store("epoch_device_wraps_v1", "[1]"); },
       [](EpochKeyManager& m) { return m.setUmk(keyOf(9), "umk-new"); }, ""},
      {"a UMK refused by the personal guard", [](KeyRevocationTest& t) { t.refuse_ = true; },
       [](EpochKeyManager& m) { return m.setUmk(keyOf(9), "umk-new"); }, "Personal writes are held."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.reset();
    refuse_ = false;
    world_ = std::make_unique<KeyringWorld>(options_);
    world().signIn("user-1");
    manager_ = world().newManager();
    seedPersonal("umk-1", "dek-p");
    seedWorkspace("ws-a", "tk-a", {"dek-a"});
    c.arrange(*this);
    const auto before = storedDocuments();
    const std::size_t teamKeys = access().tkKeysByWorkspace().size();

    const std::string failure = failureOf(c.act(*manager_));

    if (!c.failure.empty()) {
      EXPECT_EQ(failure, c.failure);
    }
    EXPECT_NE(failure, "(no failure)");
    EXPECT_EQ(storedDocuments(), before);
    EXPECT_EQ(access().tkKeysByWorkspace().size(), teamKeys);
    EXPECT_TRUE(access().revokedTkWorkspaces().empty());
    EXPECT_TRUE(manager_->getWorkspaceDek("dek-a"));
    EXPECT_TRUE(manager_->getPersonalDek("dek-p"));
    EXPECT_FALSE(access().umkKeysById().contains("umk-new"));
  }
}

TEST_F(KeyRevocationTest, RevocationReachesWorkspacesKnownOnlyFromStorageAndDeletesNothing) {
  seedWorkspace("ws-a", "tk-a", {"dek-a"});
  seedWorkspace("ws-b", "tk-b", {});
  runTask(access().storeDekWrap(dekWrap("dek-s", "tk-s", "ws-stored-only")));
  access().revokedTkWorkspaces() = {"ws-b"};
  runTask(access().persistLatestKids());
  const OrderedJson deviceWraps = world().document("epoch_device_wraps_v1");

  runTask(manager_->revokeTeamWorkspacesExcept({"ws-b"}));

  EXPECT_EQ(access().revokedTkWorkspaces(), (std::set<std::string>{"ws-a", "ws-stored-only"}));
  EXPECT_EQ(member("epoch_latest_kids_v1", "revoked_tk_workspaces"), OrderedJson::array({"ws-a", "ws-stored-only"}));
  EXPECT_EQ(available(), (std::vector<std::string>{"ws-b"}));
  EXPECT_TRUE(access().tkKeysByWorkspace().contains("ws-a"));
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-a"));
  EXPECT_EQ(world().document("epoch_device_wraps_v1"), deviceWraps);
}

TEST_F(KeyRevocationTest, PersonalRetentionKeepsOneKeyPairAndLeavesTeamMaterial) {
  seedPersonal("umk-old", "dek-old");
  seedPersonal("umk-1", "dek-p");
  seedWorkspace("ws-a", "tk-a", {"dek-a"});
  const crypto::KeyWrapRecord oldAccessCode =
      accessCodeWrap("5e1d9a7c-3b2f-4c8e-9d6a-7f4b2e1c0a93", "umk-old", keyOf(1));
  runTask(access().storeRecoveryWrapRecord(oldAccessCode));
  ASSERT_EQ(runTask(access().readRecoveryWrapStore())["umk"].size(), 1u);
  const OrderedJson teamDeviceWraps = member("epoch_device_wraps_v1", "tk");
  const OrderedJson workspaceWraps = member("epoch_dek_wraps_v1", "workspace");

  runTask(manager_->retainOnlyPersonalKeys("dek-p", "umk-1"));

  EXPECT_EQ(access().umkKeysById().size(), 1u);
  EXPECT_EQ(access().latestUmkKid(), "umk-1");
  EXPECT_FALSE(manager_->getPersonalDek("dek-old"));
  EXPECT_TRUE(manager_->getPersonalDek("dek-p"));
  EXPECT_EQ(member("epoch_latest_kids_v1", "umk"), "umk-1");
  const OrderedJson umkWraps = member("epoch_device_wraps_v1", "umk");
  EXPECT_EQ(umkWraps.size(), 1u);
  EXPECT_TRUE(umkWraps.contains("umk-1"));
  const OrderedJson personalWraps = member("epoch_dek_wraps_v1", "personal");
  ASSERT_EQ(personalWraps.size(), 1u);
  EXPECT_EQ(personalWraps.begin()->at("dek_id"), "dek-p");
  const OrderedJson store = runTask(access().readRecoveryWrapStore());
  EXPECT_EQ(store["umk"], OrderedJson::object());
  EXPECT_EQ(member("epoch_device_wraps_v1", "tk"), teamDeviceWraps);
  EXPECT_EQ(member("epoch_dek_wraps_v1", "workspace"), workspaceWraps);
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-a"));
}

TEST_F(KeyRevocationTest, ClearingAllKeysLeavesOnlyTheSetupMarker) {
  seedPersonal("umk-1", "dek-p");
  seedWorkspace("ws-a", "tk-a", {"dek-a"});
  world().store(kSetupMarker, R"({"state":"complete"})");
  runTask(manager_->warmup());

  runTask(manager_->clearAllKeys());

  for (const char* key : kDocuments) EXPECT_EQ(world().stored(key), std::nullopt) << key;
  EXPECT_EQ(world().stored(kSetupMarker), R"({"state":"complete"})");
  EXPECT_FALSE(access().warmedUp());
  EXPECT_TRUE(access().umkKeysById().empty());
  EXPECT_FALSE(manager_->getPersonalDek("dek-p"));
  EXPECT_FALSE(manager_->getWorkspaceDek("dek-a"));
  EXPECT_TRUE(available().empty());
  EXPECT_FALSE(runTask(manager_->authoritativeUmk()));
}

TEST_F(KeyRevocationTest, AnInstalledUmkIsTheOneTheNextSessionUses) {
  runTask(manager_->setUmk(keyOf(7), "umk-set"));
  runTask(manager_->restoreRecoverySourceUmk(keyOf(8), "umk-source", "op-1"));
  runTask(manager_->setRecoveryCandidateUmk(keyOf(9), "umk-candidate", "op-2"));

  EXPECT_EQ(recoveryCalls_, (std::vector<std::string>{"source op-1/umk-source", "source op-1/umk-source",
                                                      "candidate op-2/umk-candidate",
                                                      "candidate op-2/umk-candidate"}));
  auto next = world().newManager();
  const std::optional<ResolvedKey> umk = runTask(next->authoritativeUmk());
  ASSERT_TRUE(umk);
  EXPECT_EQ(umk->keyId, "umk-candidate");
  EXPECT_EQ(umk->key, keyOf(9));
  EXPECT_EQ(EpochKeyManagerTestAccess(*next).umkKeysById().size(), 3u);
}

}  // namespace
}  // namespace qv::keys::test
