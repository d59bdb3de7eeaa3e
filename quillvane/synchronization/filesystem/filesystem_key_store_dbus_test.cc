// The folder key store over a real temporary folder and a key manager over
// the session's real keyring: what is written where, what is read back, the
// key manager's "filesystem" marks, and the refusals of unsafe places.
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/fs/atomic_file.h"
#include "base/fs/atomic_file_hooks.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/service_container.h"
#include "quillvane/services/keys/testing/failure_text.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/keys/testing/sealed_wraps.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/temp_dir.h"

namespace qv::filesystem_key_store_test {
namespace {

namespace fs = std::filesystem;
using crypto::KeyWrapRecord;
using keys::test::failureOf;
using OrderedJson = nlohmann::ordered_json;

constexpr char kStore[] = "epoch_recovery_wraps_v2";
constexpr char kWrapA[] = "0b7c4e52-1f3a-4d6b-8e9c-2a5f7b3d1c40";
constexpr char kWrapB[] = "5e1d9a7c-3b2f-4c8e-9d6a-7f4b2e1c0a93";
const crypto::SecretKey kUmk(crypto::Bytes(32, 0x42));

// Passes every call on and keeps, for each write of the recovery wrap store,
// the "filesystem" state of every wrap it holds, so the order of the marks
// can be told.
class StateTrail final : public SecureStorage {
 public:
  explicit StateTrail(std::shared_ptr<SecureStorage> inner) : inner_(std::move(inner)) {}
  Task<std::optional<std::string>> read(std::string key) override { return inner_->read(std::move(key)); }
  Task<void> write(std::string key, std::string value) override {
    written_.insert(key);
    if (key.ends_with(kStore)) {
      const OrderedJson store = OrderedJson::parse(value);
      const OrderedJson umk = store.value("umk", OrderedJson::object());
      for (const auto& [wrapId, record] : umk.items()) {
        const OrderedJson status =
            record.value("target_statuses", OrderedJson::object()).value("filesystem", OrderedJson::object());
        states[wrapId].push_back(status.value("state", "") +
                                 (status.contains("failure_code") && status["failure_code"].is_string()
                                      ? "/" + status["failure_code"].get<std::string>()
                                      : ""));
      }
    }
    return inner_->write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override { return inner_->remove(std::move(key)); }
  Task<std::map<std::string, std::string>> readAll() override { return inner_->readAll(); }

  // The distinct states a wrap went through, in order.
  std::vector<std::string> trailOf(const std::string& wrapId) const {
    std::vector<std::string> trail;
    auto it = states.find(wrapId);
    if (it == states.end()) return trail;
    for (const std::string& state : it->second) {
      if (trail.empty() || trail.back() != state) trail.push_back(state);
    }
    return trail;
  }
  const std::set<std::string>& writtenKeys() const { return written_; }

  std::map<std::string, std::vector<std::string>> states;

 private:
  std::shared_ptr<SecureStorage> inner_;
  std::set<std::string> written_;
};

KeyWrapRecord accessCodeWrap(const std::string& wrapId, const std::string& keyId = "umk-1") {
  KeyWrapRecord wrap = keys::test::accessCodeWrap(wrapId, keyId, kUmk);
  wrap.userId = "user-1";
  wrap.metadata = {{"label", "Access Code"}, {"kdf", {{"salt_len", 16}}}};
  return wrap;
}

class FilesystemKeyStoreTest : public ::testing::Test {
 protected:
  FilesystemKeyStoreTest() {
    options_.personalDekStorageGuard = []() -> Task<void> { co_return; };
    world_ = std::make_unique<keys::test::KeyManagerWorld>(options_, trail_, "p_" + generateUuidV4());
    world_->signIn("user-1");
    manager_ = std::shared_ptr<keys::EpochKeyManager>(world_->newManager(crypto::SecureRandom::instance(), clock_));
    fs::create_directories(dir_.path() / "profile");
    runTask(preferences_->apply({{kSyncPathPreference, root_.string()}}));
    settings_ = std::make_shared<SynchronizationBloc>(preferences_);
    store_ = std::make_shared<FilesystemKeyStore>(settings_, manager_, log_);
    fs::create_directories(root_);
  }
  ~FilesystemKeyStoreTest() override {
    fs_testing::setBeforeRenameHook({});
    for (const std::string& key : trail_->writtenKeys()) runTask(keyring_->remove(key));
  }

  fs::path wrapFile(const KeyWrapRecord& wrap) const {
    return root_ / ".quillvane/keys" / wrap.scope / wrap.keyId / "wraps" / (wrap.wrapId + ".json");
  }
  std::vector<fs::path> everythingUnder(const fs::path& dir) const {
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path());
    return found;
  }
  std::optional<crypto::AccessMethodTargetState> filesystemState(const std::string& wrapId) {
    for (const KeyWrapRecord& wrap : runTask(manager_->getStoredRecoveryWraps())) {
      if (wrap.wrapId != wrapId) continue;
      auto it = wrap.targetStatuses.find("filesystem");
      if (it != wrap.targetStatuses.end()) return it->second.state;
    }
    return std::nullopt;
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  std::shared_ptr<StateTrail> trail_ = std::make_shared<StateTrail>(keyring_);
  keys::EpochKeyManagerOptions options_;
  FakeClock clock_{Instant::fromSeconds(1'760'000'000)};
  std::unique_ptr<keys::test::KeyManagerWorld> world_;
  std::shared_ptr<keys::EpochKeyManager> manager_;
  qv::test::TempDir dir_;
  fs::path root_ = dir_.path() / "share";
  std::shared_ptr<PreferenceStore> preferences_ =
      std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path() / "profile"));
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> log_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::shared_ptr<SynchronizationBloc> settings_;
  std::shared_ptr<FilesystemKeyStore> store_;
};

TEST_F(FilesystemKeyStoreTest, PublishingWritesTheWrapReadsItBackAndMarksItVerified) {
  const KeyWrapRecord wrap = accessCodeWrap(kWrapA);
  runTask(manager_->storeRecoveryWrap(wrap));
  const KeyWrapRecord readBack = runTask(store_->publishWrap(root_, wrap));

  EXPECT_EQ(readFile(wrapFile(wrap)), wrap.toJson().dump());
  EXPECT_EQ(readBack.ciphertext, wrap.ciphertext);
  EXPECT_EQ(trail_->trailOf(kWrapA).back(), "publishedReadBackVerified");
  const std::vector<std::string> trail = trail_->trailOf(kWrapA);
  ASSERT_GE(trail.size(), 2u);
  EXPECT_EQ(trail[trail.size() - 2], "publicationPending");
  EXPECT_TRUE(runTask(manager_->getWrapsNeedingFilesystemSync()).empty());

  const std::vector<KeyWrapRecord> loaded = store_->loadUmkWraps(root_);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].wrapId, kWrapA);
  EXPECT_EQ(loaded[0].ciphertext, wrap.ciphertext);
  EXPECT_EQ(loaded[0].metadata, wrap.metadata);
  EXPECT_EQ(store_->fetchUmkWrapByWrapId(root_, kWrapA).keyId, "umk-1");
  EXPECT_EQ(failureOf([&]() -> Task<void> {
              store_->fetchUmkWrapByWrapId(root_, kWrapB);
              co_return;
            }()),
            "Filesystem access method is missing");
}

TEST_F(FilesystemKeyStoreTest, AFileRewrittenBeforeTheReadBackFailsAndIsMarkedFailed) {
  const KeyWrapRecord wrap = accessCodeWrap(kWrapA);
  runTask(manager_->storeRecoveryWrap(wrap));
  KeyWrapRecord rewritten = wrap;
  rewritten.ciphertext = accessCodeWrap(kWrapA, "umk-2").ciphertext;
  // Another device's copy lands in place of ours.
  fs_testing::setBeforeRenameHook([&](const fs::path& temporary) {
    std::ofstream(temporary, std::ios::trunc) << rewritten.toJson().dump();
  });
  EXPECT_EQ(failureOf(store_->publishWrap(root_, wrap)), "Filesystem wrap read-back did not match publication");
  EXPECT_EQ(trail_->trailOf(kWrapA).back(), "failed/publication_failed");
  EXPECT_EQ(filesystemState(kWrapA), crypto::AccessMethodTargetState::failed);
  ASSERT_EQ(runTask(manager_->getWrapsNeedingFilesystemSync()).size(), 1u);
}

TEST_F(FilesystemKeyStoreTest, ADuplicateWrapIdIsAmbiguousAndNothingIsRemoved) {
  const KeyWrapRecord wrap = accessCodeWrap(kWrapA);
  KeyWrapRecord underOtherKey = wrap;
  underOtherKey.keyId = "umk-2";
  runTask(store_->writeWrap(root_, wrap));
  runTask(store_->writeWrap(root_, underOtherKey));
  EXPECT_EQ(failureOf([&]() -> Task<void> {
              store_->fetchUmkWrapByWrapId(root_, kWrapA);
              co_return;
            }()),
            "Filesystem access method identity is ambiguous");
  EXPECT_EQ(failureOf(store_->revokeWrap(root_, wrap)), "Filesystem access method identity is ambiguous");
  EXPECT_TRUE(fs::exists(wrapFile(wrap)));
  EXPECT_TRUE(fs::exists(wrapFile(underOtherKey)));

  fs::remove(wrapFile(underOtherKey));
  runTask(store_->revokeWrap(root_, wrap));
  EXPECT_FALSE(fs::exists(wrapFile(wrap)));
  // Already gone: done, nothing to remove.
  EXPECT_NO_THROW(runTask(store_->revokeWrap(root_, wrap)));
  KeyWrapRecord notUuid = wrap;
  notUuid.wrapId = "wrap-1";
  EXPECT_EQ(failureOf(store_->revokeWrap(root_, notUuid)), "wrap_id must be a UUID");
}

TEST_F(FilesystemKeyStoreTest, ALinkOnTheWayIsUnsafeAndNothingIsWrittenThroughIt) {
  const KeyWrapRecord wrap = accessCodeWrap(kWrapA);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere / "umk-1" / "wraps");
  writeFileAtomically(elsewhere / "umk-1" / "wraps" / (std::string(kWrapA) + ".json"), wrap.toJson().dump());
  fs::create_directories(root_ / ".quillvane/keys");
  fs::create_directory_symlink(elsewhere, root_ / ".quillvane/keys/umk");

  EXPECT_EQ(failureOf(store_->revokeWrap(root_, wrap)), "Filesystem access method root is unsafe");
  EXPECT_EQ(failureOf(store_->writeWrap(root_, accessCodeWrap(kWrapB))), "Filesystem wrap directory is unsafe");
  runTask(manager_->storeRecoveryWrap(accessCodeWrap(kWrapB)));
  EXPECT_EQ(failureOf(store_->publishWrap(root_, accessCodeWrap(kWrapB))), "Filesystem wrap directory is unsafe");
  EXPECT_EQ(filesystemState(kWrapB), crypto::AccessMethodTargetState::failed);
  EXPECT_EQ(everythingUnder(elsewhere).size(), 3u);
}

TEST_F(FilesystemKeyStoreTest, LoadingListsOnlyReadableUmkWraps) {
  KeyWrapRecord team = accessCodeWrap(kWrapB, "tk-1");
  team.scope = "tk";
  team.workspaceId = "ws-1";
  team.memberUserId = "member-1";
  runTask(manager_->storeRecoveryWrap(team));
  runTask(store_->publishWrap(root_, team));
  EXPECT_TRUE(fs::exists(wrapFile(team)));
  runTask(store_->writeWrap(root_, accessCodeWrap(kWrapA)));
  const fs::path wraps = wrapFile(accessCodeWrap(kWrapA)).parent_path();
  writeFileAtomically(wraps / "notes.txt", "not a wrap");
  writeFileAtomically(wraps / "broken.json", "{\"wrap_id\":");

  const std::vector<KeyWrapRecord> loaded = store_->loadUmkWraps(root_);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].wrapId, kWrapA);
  EXPECT_TRUE(sink_->contains("Failed to parse wrap file " + (wraps / "broken.json").string() + ": "));
  EXPECT_FALSE(sink_->contains("notes.txt"));
  EXPECT_TRUE(FilesystemKeyStore(settings_, manager_, log_).loadUmkWraps(dir_.path() / "no-root").empty());
}

TEST_F(FilesystemKeyStoreTest, SegmentsThatLeaveTheirPlaceWriteNothingAnywhere) {
  struct Case {
    const char* field;
    std::string value;
  };
  const Case cases[] = {
      {"scope", ".."}, {"scope", "a/b"}, {"scope", ""},       {"key id", ".."},          {"key id", "."},
      {"key id", "a\\b"}, {"key id", ""}, {"wrap id", "../../../x"}, {"wrap id", std::string("a\0b", 3)},
      {"wrap id", ""},
  };
  const std::vector<fs::path> before = everythingUnder(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    KeyWrapRecord wrap = accessCodeWrap(kWrapA);
    if (std::string(c.field) == "scope") wrap.scope = c.value;
    if (std::string(c.field) == "key id") wrap.keyId = c.value;
    if (std::string(c.field) == "wrap id") wrap.wrapId = c.value;
    const std::string message = std::string("Filesystem wrap ") + c.field + " is not a safe path segment";
    EXPECT_EQ(failureOf(store_->writeWrap(root_, wrap)), message);
    EXPECT_EQ(failureOf(store_->publishWrap(root_, wrap)), message);
  }
  EXPECT_EQ(everythingUnder(dir_.path()), before);
  EXPECT_TRUE(everythingUnder(root_).empty());
}

TEST_F(FilesystemKeyStoreTest, CopyingPublishesWhatIsNotYetVerifiedAndPointsAtTheFirstUmk) {
  runTask(manager_->storeRecoveryWrap(accessCodeWrap(kWrapA, "umk-1")));
  runTask(manager_->storeRecoveryWrap(accessCodeWrap(kWrapB, "umk-2")));
  runTask(manager_->markWrapPublicationVerified(kWrapA, "filesystem"));
  runTask(store_->copyStoredRecoveryWrapsToFilesystem());

  EXPECT_FALSE(fs::exists(wrapFile(accessCodeWrap(kWrapA, "umk-1"))));
  EXPECT_TRUE(fs::exists(wrapFile(accessCodeWrap(kWrapB, "umk-2"))));
  EXPECT_TRUE(sink_->contains(std::string("Copied umk/recovery wrap ") + kWrapB + " to filesystem"));
  const OrderedJson pointer = OrderedJson::parse(readFile(root_ / ".quillvane/keys/umk/latest.json"));
  EXPECT_EQ(pointer.size(), 3u);
  EXPECT_EQ(pointer["v"], 1);
  EXPECT_EQ(pointer["active_kid"], "umk-2");
  const std::string updatedAt = pointer["updated_at"];
  EXPECT_TRUE(updatedAt.size() == 23 || updatedAt.size() == 26) << updatedAt;
  EXPECT_EQ(updatedAt[10], 'T');
  EXPECT_EQ(updatedAt.find_first_of("Z+"), std::string::npos) << updatedAt;

  runTask(store_->copyStoredRecoveryWrapsToFilesystem());
  EXPECT_TRUE(sink_->contains("No stored recovery wraps to copy to filesystem"));
}

TEST_F(FilesystemKeyStoreTest, PublishingAfterChoosingAFolderWritesEveryStoredWrap) {
  runTask(manager_->storeRecoveryWrap(accessCodeWrap(kWrapA, "umk-1")));
  runTask(manager_->storeRecoveryWrap(accessCodeWrap(kWrapB, "umk-2")));
  runTask(manager_->markWrapPublicationVerified(kWrapA, "filesystem"));
  const fs::path chosen = dir_.path() / "chosen";
  ServiceContainer empty;
  runTask(FilesystemKeyStore::publishStoredRecoveryWrapsToFilesystem(empty, *manager_, "umk-1", chosen));
  EXPECT_FALSE(fs::exists(chosen));

  ServiceContainer container;
  container.registerInstance(store_);
  runTask(FilesystemKeyStore::publishStoredRecoveryWrapsToFilesystem(container, *manager_, "umk-1", chosen));
  EXPECT_TRUE(fs::exists(chosen / ".quillvane/keys/umk/umk-1/wraps" / (std::string(kWrapA) + ".json")));
  EXPECT_TRUE(fs::exists(chosen / ".quillvane/keys/umk/umk-2/wraps" / (std::string(kWrapB) + ".json")));
  EXPECT_EQ(OrderedJson::parse(readFile(chosen / ".quillvane/keys/umk/latest.json"))["active_kid"], "umk-1");
}

}  // namespace
}  // namespace qv::filesystem_key_store_test
