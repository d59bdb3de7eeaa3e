// The access method manager over the session's real keyring, a temporary
// sync folder and the loopback fake backend: what the inventory shows, and
// what adding, verifying, revoking and replacing leave on each target.
#include "quillvane/services/access/personal_access_method_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/async/combinators.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/keys/provisioning/testing/provisioning_world.h"
#include "quillvane/services/keys/testing/failure_text.h"
#include "quillvane/services/keys/testing/keyring_world.h"
#include "quillvane/services/keys/testing/sealed_wraps.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane_crypto/records/key_manager_errors.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::access {
namespace {

namespace fs = std::filesystem;
using crypto::AccessMethodTargetState;
using crypto::KeyWrapRecord;
using keys::test::failureOf;
using qv::test::FakeHttpResponse;
using OrderedJson = nlohmann::ordered_json;

constexpr char kUser[] = "user-1";
constexpr char kStore[] = "epoch_recovery_wraps_v2";

// Bytes 0, 1, 2, ... so the Access Code drawn is known to the test; flips
// `drawn` so a test can act in the middle of an add.
class CountingRandom final : public crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& byte : out) byte = next_++;
    drawn = true;
  }
  crypto::SecretKey codeOf(std::uint8_t first) const {
    crypto::Bytes bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return crypto::SecretKey(bytes);
  }
  bool drawn = false;

 private:
  std::uint8_t next_ = 0;
};

// The hold's storage, hiding what it holds until `shown` is set.
class HiddenUntilShown final : public SecureStorage {
 public:
  explicit HiddenUntilShown(std::shared_ptr<SecureStorage> inner, const bool& shown)
      : inner_(std::move(inner)), shown_(shown) {}
  Task<std::optional<std::string>> read(std::string key) override {
    if (!shown_) co_return std::nullopt;
    co_return co_await inner_->read(std::move(key));
  }
  Task<void> write(std::string key, std::string value) override { return inner_->write(std::move(key), std::move(value)); }
  Task<void> remove(std::string key) override { return inner_->remove(std::move(key)); }
  Task<std::map<std::string, std::string>> readAll() override {
    if (!shown_) co_return std::map<std::string, std::string>{};
    co_return co_await inner_->readAll();
  }

 private:
  std::shared_ptr<SecureStorage> inner_;
  const bool& shown_;
};

// 13 groups of four base32 characters joined by "-".
bool isAccessCodeText(const std::string& text) {
  if (text.size() != 13 * 5 - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = i % 5 == 4 ? c == '-' : (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    if (!ok) return false;
  }
  return true;
}

keys::EpochKeyManagerOptions managerOptions() {
  keys::EpochKeyManagerOptions options;
  options.personalDekStorageGuard = []() -> Task<void> { co_return; };
  return options;
}

class AccessMethodWorld : public ::testing::Test {
 protected:
  AccessMethodWorld() {
    fs::create_directories(dir_.path() / "profile");
    fs::create_directories(root_);
    runTask(preferences_->apply({{kSyncPathPreference, root_.string()}}));
    settings_ = std::make_shared<SynchronizationBloc>(preferences_);
    folder_ = std::make_shared<FilesystemKeyStore>(settings_, world_.manager, world_.logger);
    provisioning_ = world_.service();
    umk_ = runTask(world_.manager->ensureUmk());
  }

  std::unique_ptr<PersonalAccessMethodManager> manager() {
    PersonalAccessMethodManager::Collaborators with;
    with.keyManager = world_.manager;
    with.isHttpSyncEnabled = [this] { return http_; };
    with.getSyncRoot = [this] { return folderOn_ ? root_.string() : std::string(); };
    with.keyProvisioningService = provisioning_;
    with.filesystemKeyStore = folder_;
    with.recoveryPendingStore = hold_;
    with.secureRandom = &random_;
    return std::make_unique<PersonalAccessMethodManager>(with);
  }

  // A pending local recovery, visible once `holdShown_` is set.
  void holdPending() {
    auto inner = std::make_shared<qv::test::InMemorySecureStorage>();
    hold_ = std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>(kHoldProfile, inner);
    runTask(hold_->writeStaging(recovery_hold::test::stagingBundle(kHoldProfile),
                                recovery_hold::test::stagingState(kHoldProfile)));
    hold_ = std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>(
        kHoldProfile, std::make_shared<HiddenUntilShown>(inner, holdShown_));
  }

  // An Access Password wrap of the current UMK, stored nowhere.
  KeyWrapRecord passwordWrap(const std::string& password) {
    return runTask(world_.manager->createRecoveryPasswordWrapForUmk(umk_.key, umk_.keyId, password));
  }
  void seedOnAccount(const KeyWrapRecord& wrap) { world_.backend.seedUmkWrap(keys::test::serverUmkWrap(wrap, kUser)); }
  std::optional<std::string> storedDocument() { return (*keyring_).stored(kStore); }
  fs::path folderFile(const KeyWrapRecord& wrap) const {
    return root_ / ".quillvane/keys/umk" / wrap.keyId / "wraps" / (wrap.wrapId + ".json");
  }
  std::optional<KeyWrapRecord> local(const std::string& wrapId) {
    for (const KeyWrapRecord& wrap : runTask(world_.manager->getStoredRecoveryWraps())) {
      if (wrap.wrapId == wrapId) return wrap;
    }
    return std::nullopt;
  }
  static std::vector<std::string> reasons(const PersonalAccessMethodInventory& inventory) {
    std::vector<std::string> found;
    for (const auto& legacy : inventory.legacyRecords) found.push_back(legacy.reason);
    return found;
  }
  static AccessMethodTargetState stateOn(const PersonalAccessMethod& method, const std::string& target) {
    return method.targetStatuses.at(target).state;
  }

  static constexpr char kHoldProfile[] = "p_2c9e7a41-5b3d-4f6a-8e1c-0d9b7a5c3e21";
  keys::test::KeyringWorld keyring_{managerOptions()};
  keys::test::ProvisioningWorld world_{*keyring_};
  qv::test::TempDir dir_;
  fs::path root_ = dir_.path() / "share";
  std::shared_ptr<PreferenceStore> preferences_ =
      std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path() / "profile"));
  std::shared_ptr<SynchronizationBloc> settings_;
  std::shared_ptr<FilesystemKeyStore> folder_;
  std::shared_ptr<keys::EpochKeyProvisioningService> provisioning_;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
  bool holdShown_ = true;
  CountingRandom random_;
  keys::ResolvedKey umk_;
  bool http_ = true;
  bool folderOn_ = true;
};

using AccessMethodInventory = AccessMethodWorld;
using AccessMethodOperations = AccessMethodWorld;

TEST_F(AccessMethodInventory, OneWrapOnEveryTargetIsOneMethodWithTheLocalRecordAsRepresentative) {
  const PersonalAccessMethodAddResult added =
      runTask(manager()->add("  Work laptop ", std::nullopt, PersonalAccessMethodType::accessCode));
  const PersonalAccessMethodInventory inventory = runTask(manager()->inspect());
  EXPECT_EQ(inventory.currentUmkKeyId, umk_.keyId);
  ASSERT_EQ(inventory.currentMethods.size(), 1u);
  EXPECT_TRUE(inventory.olderMethods.empty());
  EXPECT_TRUE(inventory.legacyRecords.empty()) << reasons(inventory)[0];
  EXPECT_TRUE(inventory.refreshErrors.empty());
  const PersonalAccessMethod& method = inventory.currentMethods[0];
  EXPECT_EQ(method.record, *local(added.record.wrapId));
  EXPECT_EQ(method.targetRecords.size(), 3u);
  EXPECT_TRUE(method.canManage());
  EXPECT_EQ(method.label(), "Work laptop");
  EXPECT_EQ(method.creationContext(), "Created on this device");
  EXPECT_EQ(stateOn(method, "local"), AccessMethodTargetState::localOnly);
  EXPECT_EQ(stateOn(method, "http"), AccessMethodTargetState::publishedReadBackVerified);
  EXPECT_EQ(stateOn(method, "filesystem"), AccessMethodTargetState::publishedReadBackVerified);
  EXPECT_EQ(inventory.find(added.record.wrapId)->record.wrapId, added.record.wrapId);
  EXPECT_FALSE(inventory.find("0b7c4e52-1f3a-4d6b-8e9c-2a5f7b3d1c40"));
}

TEST_F(AccessMethodInventory, TheSameWrapIdWithOtherCiphertextOnTheAccountIsAConflictNotAMethod) {
  const std::string id = "0b7c4e52-1f3a-4d6b-8e9c-2a5f7b3d1c40";
  const KeyWrapRecord mine = keys::test::accessCodeWrap(id, umk_.keyId, umk_.key);
  runTask(world_.manager->storeRecoveryWrap(mine));
  // The same identity sealed over other bytes.
  const KeyWrapRecord other = keys::test::accessCodeWrap(id, umk_.keyId, crypto::SecretKey(crypto::Bytes(32, 0x5a)));
  ASSERT_NE(other.ciphertext, mine.ciphertext);
  seedOnAccount(other);
  const PersonalAccessMethodInventory inventory = runTask(manager()->inspect());
  EXPECT_TRUE(inventory.allMethods().empty());
  EXPECT_EQ(reasons(inventory), std::vector<std::string>{"cross_target_wrap_id_conflict"});
  EXPECT_EQ(inventory.legacyRecords[0].record, (OrderedJson{{"wrap_type", "recovery"}, {"key_id", umk_.keyId}}));
}

TEST_F(AccessMethodInventory, RecordsThatCannotBeClassifiedAreListedWithTheirReasons) {
  const std::string id = "5e1d9a7c-3b2f-4c8e-9d6a-7f4b2e1c0a93";
  // The envelope binds another wrap id than the record names.
  KeyWrapRecord unproven = keys::test::accessCodeWrap("0b7c4e52-1f3a-4d6b-8e9c-2a5f7b3d1c40", umk_.keyId, umk_.key);
  unproven.wrapId = id;
  KeyWrapRecord unclassified = keys::test::accessCodeWrap("not-a-uuid", umk_.keyId, umk_.key);
  KeyWrapRecord keypair = keys::test::accessCodeWrap("7a3c1e5b-2d4f-4a6c-8e0b-1f3d5b7a9c2e", umk_.keyId, umk_.key);
  keypair.wrapType = "umk_keypair";
  KeyWrapRecord device = keys::test::accessCodeWrap("3d5f7b9a-1c2e-4f6a-8b0d-2e4f6a8c0b1d", umk_.keyId, umk_.key);
  device.wrapType = "device";
  for (const KeyWrapRecord& wrap : {unproven, unclassified, keypair, device}) seedOnAccount(wrap);
  OrderedJson team = keys::test::serverUmkWrap(keypair, kUser);
  team["scope"] = "tk";
  team["wrap_id"] = "9c1e3a5b-7d2f-4b6a-8c0e-4a6c8e0b2d4f";
  world_.backend.seedUmkWrap(team);

  const PersonalAccessMethodInventory inventory = runTask(manager()->inspect());
  EXPECT_TRUE(inventory.allMethods().empty());
  EXPECT_EQ(reasons(inventory),
            (std::vector<std::string>{"http_cryptographic_wrap_id_unproven", "http_cryptographic_wrap_id_unclassified",
                                      "http_unsupported_access_method_type"}));
  EXPECT_EQ(inventory.legacyRecords[0].record, (OrderedJson{{"wrap_type", "recovery"}, {"key_id", umk_.keyId}}));
}

TEST_F(AccessMethodInventory, WithHttpSyncOffTheAccountIsNeitherAskedNorReported) {
  seedOnAccount(passwordWrap("pass word"));
  http_ = false;
  world_.backend.script("GET", "/portal/umk-wraps/", FakeHttpResponse::text(500, "down"));
  const std::size_t before = world_.backend.countOf("GET", "/portal/umk-wraps/");
  const PersonalAccessMethodInventory inventory = runTask(manager()->inspect());
  EXPECT_EQ(world_.backend.countOf("GET", "/portal/umk-wraps/"), before);
  EXPECT_TRUE(inventory.allMethods().empty());
  EXPECT_TRUE(inventory.refreshErrors.empty());
}

TEST_F(AccessMethodInventory, StoredStatusesAreKeptOnlyWhereTheTargetStillHoldsTheMethod) {
  const crypto::RecordTime at = crypto::RecordTime::utcAt(Instant::fromSeconds(1'700'000'000));
  const KeyWrapRecord stale = passwordWrap("one");
  runTask(world_.manager->storeRecoveryWrap(stale.copyWith({{"http", {AccessMethodTargetState::localOnly, at, {}}}})));
  const KeyWrapRecord held = passwordWrap("two");
  runTask(world_.manager->storeRecoveryWrap(held.copyWith({{"http", {AccessMethodTargetState::localOnly, at, {}}}})));
  seedOnAccount(held);
  const KeyWrapRecord failedInFolder = passwordWrap("three");
  runTask(world_.manager->storeRecoveryWrap(
      failedInFolder.copyWith({{"filesystem", {AccessMethodTargetState::failed, at, "publication_failed"}}})));
  runTask(folder_->writeWrap(root_, failedInFolder));

  const PersonalAccessMethodInventory inventory = runTask(manager()->inspect());
  ASSERT_EQ(inventory.currentMethods.size(), 3u);
  EXPECT_FALSE(inventory.find(stale.wrapId)->targetStatuses.contains("http"));
  EXPECT_EQ(stateOn(*inventory.find(held.wrapId), "http"), AccessMethodTargetState::publishedReadBackVerified);
  const auto folderStatus = inventory.find(failedInFolder.wrapId)->targetStatuses.at("filesystem");
  EXPECT_EQ(folderStatus.state, AccessMethodTargetState::failed);
  EXPECT_EQ(folderStatus.failureCode, "publication_failed");
}

TEST_F(AccessMethodInventory, WithoutAnUnlockedKeyEveryMethodIsOlderAndNoneCanBeManaged) {
  runTask(world_.manager->storeRecoveryWrap(passwordWrap("pass word")));
  keyring_->signIn(kUser);
  std::shared_ptr<keys::EpochKeyManager> fresh = keyring_.other().newManager();
  runTask(fresh->storeRecoveryWrap(passwordWrap("elsewhere")));
  PersonalAccessMethodManager::Collaborators with;
  with.keyManager = fresh;
  with.isHttpSyncEnabled = [] { return false; };
  with.getSyncRoot = [] { return std::string(); };
  const PersonalAccessMethodInventory inventory = runTask(PersonalAccessMethodManager(with).inspect());
  EXPECT_FALSE(inventory.currentUmkKeyId);
  EXPECT_TRUE(inventory.currentMethods.empty());
  ASSERT_EQ(inventory.olderMethods.size(), 1u);
  EXPECT_FALSE(inventory.olderMethods[0].canManage());
}

TEST_F(AccessMethodInventory, TargetsThatCannotBeReadAreRefreshErrorsAndTheRestIsShown) {
  runTask(manager()->add("", std::nullopt, PersonalAccessMethodType::accessCode));
  world_.backend.script("GET", "/portal/umk-wraps/", FakeHttpResponse::text(500, "down"));
  fs::remove_all(root_ / ".quillvane/keys/umk");
  std::ofstream(root_ / ".quillvane/keys/umk") << "not a folder";
  const PersonalAccessMethodInventory inventory = runTask(manager()->inspect());
  EXPECT_EQ(inventory.refreshErrors, (std::map<std::string, std::string>{
                                         {"filesystem", "Filesystem access methods could not be refreshed."},
                                         {"http", "Account access methods could not be refreshed."}}));
  ASSERT_EQ(inventory.currentMethods.size(), 1u);
  EXPECT_EQ(inventory.currentMethods[0].targetRecords.size(), 1u);
}

// --- Operations

TEST_F(AccessMethodOperations, AnAccessCodeIsThirteenGroupsAndLandsOnEveryTarget) {
  const PersonalAccessMethodAddResult added =
      runTask(manager()->add("", std::nullopt, PersonalAccessMethodType::accessCode));
  ASSERT_TRUE(added.recoveryCode);
  EXPECT_TRUE(isAccessCodeText(*added.recoveryCode)) << *added.recoveryCode;
  EXPECT_TRUE(added.publicationErrors.empty());
  EXPECT_TRUE(fs::exists(folderFile(added.record)));
  EXPECT_EQ(world_.backend.countOf("GET", "/portal/umk-wraps/by-wrap-id/" + added.record.wrapId + "/"), 1u);
  const KeyWrapRecord stored = *local(added.record.wrapId);
  EXPECT_EQ(stored.targetStatuses.at("http").state, AccessMethodTargetState::publishedReadBackVerified);
  EXPECT_EQ(stored.targetStatuses.at("filesystem").state, AccessMethodTargetState::publishedReadBackVerified);
  // The code shown opens the method, and only that code.
  EXPECT_TRUE(runTask(manager()->verify(std::nullopt, random_.codeOf(0), "filesystem", added.record.wrapId)));
  EXPECT_EQ(local(added.record.wrapId)->targetStatuses.at("filesystem").state,
            AccessMethodTargetState::unlockPortabilityVerified);
  EXPECT_FALSE(storedDocument()->find(*added.recoveryCode) != std::string::npos);
}

TEST_F(AccessMethodOperations, ABlankPasswordIsRefusedAndNothingIsStored) {
  const std::optional<std::string> before = storedDocument();
  for (const std::optional<crypto::SecretText>& password :
       {std::optional<crypto::SecretText>(), std::optional<crypto::SecretText>(" \t ")}) {
    EXPECT_EQ(failureOf(manager()->add("label", password, PersonalAccessMethodType::accessPassword)),
              "Access Password is required.");
  }
  EXPECT_EQ(storedDocument(), before);
  EXPECT_TRUE(world_.backend.requestsTo("POST", "/portal/umk-wraps/").empty());
}

TEST_F(AccessMethodOperations, WithNoTargetsAMethodIsLocalOnly) {
  http_ = false;
  folderOn_ = false;
  const PersonalAccessMethodAddResult added =
      runTask(manager()->add("", " pass word ", PersonalAccessMethodType::accessPassword));
  EXPECT_FALSE(added.recoveryCode);
  EXPECT_TRUE(added.publicationErrors.empty());
  EXPECT_FALSE(fs::exists(root_ / ".quillvane"));
  EXPECT_TRUE(world_.backend.requestsTo("POST", "/portal/umk-wraps/").empty());
  const PersonalAccessMethodInventory inventory = runTask(manager()->inspect());
  ASSERT_EQ(inventory.currentMethods.size(), 1u);
  EXPECT_EQ(inventory.currentMethods[0].targetStatuses.size(), 1u);
  EXPECT_EQ(stateOn(inventory.currentMethods[0], "local"), AccessMethodTargetState::localOnly);
  // The password was trimmed before it was used.
  EXPECT_TRUE(runTask(manager()->verify("pass word", std::nullopt, "local", added.record.wrapId)));
}

TEST_F(AccessMethodOperations, PublicationFailuresAreReportedPerTargetAndTheLocalMethodStays) {
  world_.backend.script("POST", "/portal/umk-wraps/", FakeHttpResponse::text(500, "down"));
  fs::create_directories(root_ / ".quillvane/keys");
  std::ofstream(root_ / ".quillvane/keys/umk") << "not a folder";
  const PersonalAccessMethodAddResult added =
      runTask(manager()->add("", "pass word", PersonalAccessMethodType::accessPassword));
  EXPECT_EQ(added.publicationErrors, (std::map<std::string, std::string>{
                                         {"filesystem", "Saving to the filesystem failed."},
                                         {"http", "Saving to the account failed."}}));
  EXPECT_TRUE(local(added.record.wrapId));
}

TEST_F(AccessMethodOperations, AMethodOnlyOnTheAccountVerifiedThereIsStoredHere) {
  const KeyWrapRecord wrap = passwordWrap("pass word");
  seedOnAccount(wrap);
  EXPECT_TRUE(runTask(manager()->verify("pass word", std::nullopt, "http", wrap.wrapId)));
  const std::optional<KeyWrapRecord> stored = local(wrap.wrapId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->targetStatuses.at("http").state, AccessMethodTargetState::unlockPortabilityVerified);
  const PersonalAccessMethodInventory inventory = runTask(manager()->inspect());
  EXPECT_EQ(stateOn(*inventory.find(wrap.wrapId), "http"), AccessMethodTargetState::unlockPortabilityVerified);
}

TEST_F(AccessMethodOperations, AWrongCredentialIsFalseAndChangesNothing) {
  const PersonalAccessMethodAddResult added =
      runTask(manager()->add("", "pass word", PersonalAccessMethodType::accessPassword));
  const std::optional<std::string> before = storedDocument();
  for (const char* target : {"local", "http", "filesystem"}) {
    EXPECT_FALSE(runTask(manager()->verify("pass words", std::nullopt, target, added.record.wrapId))) << target;
    EXPECT_FALSE(runTask(manager()->verify(std::nullopt, random_.codeOf(0), target, added.record.wrapId))) << target;
  }
  EXPECT_EQ(storedDocument(), before);
}

TEST_F(AccessMethodOperations, VerifyRefusesWhatItCannotTest) {
  http_ = false;
  folderOn_ = false;
  const std::string id = runTask(manager()->add("", "pass word", PersonalAccessMethodType::accessPassword)).record.wrapId;
  struct Case {
    std::string target;
    std::string wrapId;
    std::string failure;
  } cases[] = {
      {"http", id, "Method is not saved to the account."},
      {"filesystem", id, "Method is not saved to the filesystem."},
      {"elsewhere", id, "Unknown access method target."},
      {"local", "0b7c4e52-1f3a-4d6b-8e9c-2a5f7b3d1c40", "This access method is not a current manageable method."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf(manager()->verify("pass word", std::nullopt, c.target, c.wrapId)), c.failure) << c.target;
  }
}

TEST_F(AccessMethodOperations, AFolderRemovalThatFailsKeepsTheMethodAndTheNextRevokeRetriesOnlyTheFolder) {
  runTask(manager()->add("keep", "other", PersonalAccessMethodType::accessPassword));
  const KeyWrapRecord wrap = runTask(manager()->add("", "pass word", PersonalAccessMethodType::accessPassword)).record;
  // A second copy under another key folder: the folder's copy is no longer
  // one file, so its removal fails.
  const fs::path file = folderFile(wrap);
  const fs::path copy = root_ / ".quillvane/keys/umk/umk-copy/wraps" / file.filename();
  fs::create_directories(copy.parent_path());
  fs::copy_file(file, copy);
  const PersonalAccessMethodRevokeResult first = runTask(manager()->revoke(wrap.wrapId));
  EXPECT_EQ(first.targetOutcomes, (std::map<std::string, std::string>{
                                      {"filesystem", "failed"}, {"http", "removed"}, {"local", "retained_for_retry"}}));
  EXPECT_FALSE(first.fullyRevoked);
  ASSERT_TRUE(local(wrap.wrapId));
  const KeyWrapRecord kept = *local(wrap.wrapId);
  EXPECT_EQ(kept.targetStatuses.at("http").state, AccessMethodTargetState::removed);
  EXPECT_EQ(kept.targetStatuses.at("filesystem").state, AccessMethodTargetState::failed);
  EXPECT_EQ(kept.targetStatuses.at("filesystem").failureCode, "revoke_failed");

  fs::remove(copy);
  const std::size_t deletes = world_.backend.requestsTo("DELETE", "/portal/umk-wraps/by-wrap-id/" + wrap.wrapId + "/").size();
  const PersonalAccessMethodRevokeResult second = runTask(manager()->revoke(wrap.wrapId));
  EXPECT_EQ(second.targetOutcomes,
            (std::map<std::string, std::string>{{"filesystem", "removed"}, {"local", "removed"}}));
  EXPECT_TRUE(second.fullyRevoked);
  EXPECT_EQ(world_.backend.requestsTo("DELETE", "/portal/umk-wraps/by-wrap-id/" + wrap.wrapId + "/").size(), deletes);
  EXPECT_FALSE(local(wrap.wrapId));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AccessMethodOperations, TheLastMethodOnTheAccountIsNotRevokedAndNothingChanges) {
  const KeyWrapRecord wrap = runTask(manager()->add("", "pass word", PersonalAccessMethodType::accessPassword)).record;
  const std::optional<std::string> before = storedDocument();
  try {
    runTask(manager()->revoke(wrap.wrapId));
    ADD_FAILURE() << "revoked the last method";
  } catch (const crypto::LastPersonalAccessMethodException& error) {
    EXPECT_STREQ(error.what(),
                 "You can\u2019t remove your only access method. Add and verify another Access Code or Access "
                 "Password first.");
  }
  EXPECT_EQ(storedDocument(), before);
  EXPECT_TRUE(fs::exists(folderFile(wrap)));
  EXPECT_EQ(runTask(provisioning_->listUmkWraps()).size(), 1u);
}

TEST_F(AccessMethodOperations, AWrapIdThatIsNoUuidNeverNamesAPathOrAFile) {
  // Proven (its envelope binds the same id) but no UUID, on both targets.
  const std::string hostile = "../../../escape";
  const KeyWrapRecord wrap = keys::test::accessCodeWrap(hostile, umk_.keyId, umk_.key);
  seedOnAccount(wrap);
  const fs::path folderCopy = root_ / ".quillvane/keys/umk" / umk_.keyId / "wraps/hostile.json";
  fs::create_directories(folderCopy.parent_path());
  std::ofstream(folderCopy) << wrap.toJson().dump();
  const std::size_t requests = world_.backend.requests().size();
  EXPECT_EQ(reasons(runTask(manager()->inspect())),
            (std::vector<std::string>{"http_cryptographic_wrap_id_unclassified",
                                      "filesystem_cryptographic_wrap_id_unclassified"}));
  for (const char* target : {"http", "filesystem"}) {
    EXPECT_EQ(failureOf(manager()->verify(std::nullopt, keys::test::kAccessCode, target, hostile)),
              "This access method is not a current manageable method.");
  }
  EXPECT_EQ(failureOf(manager()->revoke(hostile)), "This access method cannot be revoked.");
  for (const qv::test::FakeHttpRequest& request : world_.backend.requests()) {
    EXPECT_EQ(request.path.find("escape"), std::string::npos) << request.method << ' ' << request.path;
  }
  EXPECT_GT(world_.backend.requests().size(), requests);  // the lists were read
  EXPECT_TRUE(fs::exists(folderCopy));
}

TEST_F(AccessMethodOperations, OnlyAccessMethodsCountTowardsTheLastOneOnTheAccount) {
  const KeyWrapRecord wrap = runTask(manager()->add("", "pass word", PersonalAccessMethodType::accessPassword)).record;
  KeyWrapRecord device = keys::test::accessCodeWrap("3d5f7b9a-1c2e-4f6a-8b0d-2e4f6a8c0b1d", umk_.keyId, umk_.key);
  device.wrapType = "device";
  seedOnAccount(device);
  EXPECT_THROW(runTask(manager()->revoke(wrap.wrapId)), crypto::LastPersonalAccessMethodException);
  runTask(manager()->add("", "other", PersonalAccessMethodType::accessPassword));
  EXPECT_TRUE(runTask(manager()->revoke(wrap.wrapId)).fullyRevoked);
}

TEST_F(AccessMethodOperations, AReplacementOfALocalOnlyMethodNeedsTheNewOneVerifiedHere) {
  http_ = false;
  folderOn_ = false;
  const std::string old = runTask(manager()->add("", "old", PersonalAccessMethodType::accessPassword)).record.wrapId;
  const std::string next = runTask(manager()->add("", "new", PersonalAccessMethodType::accessPassword)).record.wrapId;
  EXPECT_EQ(failureOf(manager()->completeReplacement(next, old)),
            "The replacement must be published and exactly verified for every affected target before the old "
            "method is revoked.");
  EXPECT_TRUE(local(old));
  ASSERT_TRUE(runTask(manager()->verify("new", std::nullopt, "local", next)));
  runTask(manager()->completeReplacement(next, old));
  EXPECT_FALSE(local(old));
  EXPECT_TRUE(local(next));
}

Task<void> ignoringFailure(Task<bool> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
  }
}
Task<void> ignoringFailure(Task<PersonalAccessMethodRevokeResult> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
  }
}

TEST_F(AccessMethodOperations, ARevokeAndAVerifyStartedTogetherEndWithTheMethodGone) {
  runTask(manager()->add("keep", "other", PersonalAccessMethodType::accessPassword));
  const KeyWrapRecord wrap = passwordWrap("pass word");
  seedOnAccount(wrap);
  auto shared = manager();
  std::vector<Task<void>> both;
  both.push_back(ignoringFailure(shared->verify("pass word", std::nullopt, "http", wrap.wrapId)));
  both.push_back(ignoringFailure(shared->revoke(wrap.wrapId)));
  runTask(whenAll(std::move(both)));
  EXPECT_FALSE(local(wrap.wrapId));
  EXPECT_FALSE(runTask(shared->inspect()).find(wrap.wrapId));
}

TEST_F(AccessMethodOperations, APendingRecoveryRefusesEveryChangeBeforeAndAfterItsWaits) {
  const KeyWrapRecord wrap = runTask(manager()->add("", "pass word", PersonalAccessMethodType::accessPassword)).record;
  holdPending();
  const std::optional<std::string> before = storedDocument();
  EXPECT_THROW(runTask(manager()->add("", "x", PersonalAccessMethodType::accessPassword)), LocalRecoveryPendingException);
  EXPECT_THROW(runTask(manager()->verify("pass word", std::nullopt, "local", wrap.wrapId)),
               LocalRecoveryPendingException);
  EXPECT_THROW(runTask(manager()->revoke(wrap.wrapId)), LocalRecoveryPendingException);
  EXPECT_EQ(storedDocument(), before);

  // The hold appears while an add draws its code: nothing is stored.
  holdShown_ = false;
  struct ShowOnDraw final : crypto::RandomSource {
    CountingRandom& inner;
    bool& shown;
    ShowOnDraw(CountingRandom& i, bool& s) : inner(i), shown(s) {}
    void fill(std::span<std::uint8_t> out) override {
      inner.fill(out);
      shown = true;
    }
  } showing(random_, holdShown_);
  PersonalAccessMethodManager::Collaborators with;
  with.keyManager = world_.manager;
  with.isHttpSyncEnabled = [] { return true; };
  with.getSyncRoot = [this] { return root_.string(); };
  with.keyProvisioningService = provisioning_;
  with.filesystemKeyStore = folder_;
  with.recoveryPendingStore = hold_;
  with.secureRandom = &showing;
  const std::size_t posts = world_.backend.requestsTo("POST", "/portal/umk-wraps/").size();
  EXPECT_THROW(runTask(PersonalAccessMethodManager(with).add("", std::nullopt, PersonalAccessMethodType::accessCode)),
               LocalRecoveryPendingException);
  EXPECT_TRUE(holdShown_);
  EXPECT_EQ(storedDocument(), before);
  EXPECT_EQ(world_.backend.requestsTo("POST", "/portal/umk-wraps/").size(), posts);
}

}  // namespace
}  // namespace qv::access
