// The folder transport between devices that share one real temporary folder,
// each with a real entry database file and its profile's view of the
// session's real keyring: passes, the container-version inspection, the reset
// and a writer killed while its change file is being written.
#include "quillvane/synchronization/filesystem/filesystem_sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "base/fs/atomic_file.h"
#include "base/fs/atomic_file_hooks.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane/synchronization/changeset_columns.h"
#include "quillvane/synchronization/filesystem/change_file.h"
#include "quillvane/synchronization/filesystem/filesystem_sync_test_support.h"
#include "quillvane/synchronization/filesystem/folder_cipher.h"
#include "quillvane/synchronization/filesystem/folder_key_files.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/synchronization/sync_update_required.h"
#include "quillvane_schema/sync/sync_exceptions.h"
#include "testing/fakes/spawn_self.h"
#include "testing/test_paths.h"

namespace qv::folder::filesystem_sync_test {
namespace {

namespace fs = std::filesystem;
using fixture::Device;

constexpr std::int64_t kT0 = 1'700'000'000'000;
constexpr char kOtherWriter[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

constexpr char kCrashRoot[] = "QV_FOLDER_SYNC_CRASH_ROOT";
constexpr char kCrashData[] = "QV_FOLDER_SYNC_CRASH_DATA";
constexpr char kCrashProfile[] = "QV_FOLDER_SYNC_CRASH_PROFILE";
constexpr char kCrashAt[] = "QV_FOLDER_SYNC_CRASH_AT";
// The one named point: the change file's temporary sibling is complete and
// synced, the rename into place has not happened.
constexpr char kBeforeRename[] = "before-rename";

std::size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

bool hasLineWith(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

std::vector<fs::path> entriesOf(const fs::path& dir) {
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> lineList(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Secure storage that runs `onSyncKeyRead` before it reads a sync key: the
// moment a reset has listed the folder and not yet compared it again.
class SyncKeyReadHook final : public SecureStorage {
 public:
  SyncKeyReadHook(std::shared_ptr<SecureStorage> inner, std::function<void()> onSyncKeyRead)
      : inner_(std::move(inner)), onSyncKeyRead_(std::move(onSyncKeyRead)) {}
  Task<std::optional<std::string>> read(std::string key) override {
    if (key.starts_with("symmetric_key-") && onSyncKeyRead_) std::exchange(onSyncKeyRead_, {})();
    return inner_->read(std::move(key));
  }
  Task<void> write(std::string key, std::string value) override { return inner_->write(std::move(key), std::move(value)); }
  Task<void> remove(std::string key) override { return inner_->remove(std::move(key)); }
  Task<std::map<std::string, std::string>> readAll() override { return inner_->readAll(); }

 private:
  std::shared_ptr<SecureStorage> inner_;
  std::function<void()> onSyncKeyRead_;
};

class FolderSyncWorld : public ::testing::Test {
 protected:
  Device& device(const std::string& name, std::shared_ptr<SecureStorage> syncKeyReads = nullptr) {
    auto it = devices_.find(name);
    if (it != devices_.end()) return *it->second;
    if (!profiles_.contains(name)) profiles_[name] = "p_" + generateUuidV4();
    fs::create_directories(dataDir(name));
    auto created = std::make_unique<Device>(dataDir(name), profiles_[name], root_.path(), keyring_, std::move(syncKeyReads));
    return *devices_.emplace(name, std::move(created)).first->second;
  }
  fs::path dataDir(const std::string& name) const { return data_.path() / name; }
  fs::path syncDir() const { return syncPath(root_.path()); }
  std::shared_ptr<SecureStorage> profileView(const std::string& name) {
    if (!profiles_.contains(name)) profiles_[name] = "p_" + generateUuidV4();
    return std::make_shared<ProfileScopedSecureStorage>(profiles_[name], keyring_);
  }
  StoredSymmetricKey keyOf(const std::string& name) {
    return *runTask(getSymmetricKeySecureStorage(device(name).storage(), device(name).nodeId()));
  }
  std::vector<fs::path> changeFilesOf(const std::string& name) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(syncDir())) {
      if (!entry.is_regular_file() || !isChangeFileName(entry.path())) continue;
      if (changeFileHlc(entry.path()).nodeId() == device(name).nodeId()) files.push_back(entry.path());
    }
    return files;
  }
  std::int64_t rowsIn(const fs::path& file, const StoredSymmetricKey& key) {
    return static_cast<std::int64_t>(schema::countChangesets(loadSyncDataFromEncryptedFile(file, key).changeset()));
  }
  // A lone device that leads and holds the sync key.
  Device& keyedLoneDevice(const std::string& name) {
    device(name).pass();
    EXPECT_TRUE(runTask(getSymmetricKeySecureStorage(device(name).storage(), device(name).nodeId())));
    return device(name);
  }
  // A change file of a writer that is not in the folder.
  fs::path foreignChangeFile(std::int64_t millis) const {
    return syncDir() / changeFileName(crdt::Hlc(Instant::fromMillis(millis), 0, kOtherWriter));
  }
  void copyFixtureFolder(const std::string& fixture) {
    fs::copy(qv::testing::sourceDirectory() / "quillvane/synchronization/testdata" / fixture, root_.path(),
             fs::copy_options::recursive);
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  fixture::TempFolder root_;
  fixture::TempFolder data_;
  std::map<std::string, std::string> profiles_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
};

// ---- Devices

class FolderSyncDevices : public FolderSyncWorld {};

TEST_F(FolderSyncDevices, ThreeNodesConvergeAndMergeEveryOtherFileOnce) {
  device("A").recordEpoch("a1", kT0 + 1000);
  device("A").recordEpoch("a2", kT0 + 1100);
  device("A").removeEpoch("a2", kT0 + 1200);
  device("B").recordEpoch("b1", kT0 + 2000);
  device("C").recordEpoch("c1", kT0 + 3000);
  device("C").recordEpoch("c2", kT0 + 3100);

  for (const char* name : {"A", "B", "A", "B", "C", "B", "C"}) device(name).pass();
  const std::vector<std::string> everyLiveEpoch{"a1", "b1", "c1", "c2"};
  EXPECT_EQ(device("C").liveEpochIds(), everyLiveEpoch);
  EXPECT_EQ(device("B").liveEpochIds(), (std::vector<std::string>{"a1", "b1"}));
  // C's last pass merged A's and B's files, then wrote its own.
  ASSERT_EQ(changeFilesOf("A").size(), 1u);
  ASSERT_EQ(changeFilesOf("B").size(), 1u);
  ASSERT_EQ(changeFilesOf("C").size(), 1u);
  const StoredSymmetricKey key = keyOf("C");
  const std::int64_t fromOthers = rowsIn(changeFilesOf("A")[0], key) + rowsIn(changeFilesOf("B")[0], key);
  const std::int64_t ownRows = rowsIn(changeFilesOf("C")[0], key);
  EXPECT_GT(fromOthers, 0);
  EXPECT_TRUE(hasLineWith(device("C").log.sink->lines,
                          "[SYNC][FS] change_summary remote_applied=" + std::to_string(fromOthers) +
                              " local_written=" + std::to_string(ownRows) +
                              " total=" + std::to_string(fromOthers + ownRows)));
  ASSERT_FALSE(device("C").seen.empty());
  EXPECT_EQ(device("C").seen.back().type, SyncEventType::sync);
  EXPECT_EQ(device("C").seen.back().count, fromOthers + ownRows);
  EXPECT_EQ(device("C").seen.back().filesystemPath, syncDir().string());
  EXPECT_EQ(device("C").consolidations, 1);

  // The first to lead has nothing new to read until the others wrote.
  device("A").pass();
  device("B").pass();
  for (const char* name : {"A", "B", "C"}) {
    SCOPED_TRACE(name);
    Device& d = device(name);
    EXPECT_EQ(d.liveEpochIds(), everyLiveEpoch);
    const std::vector<std::string>& lines = d.log.sink->lines;
    for (const fs::path& own : changeFilesOf(name)) {
      EXPECT_EQ(countOf(lines, "[SYNC] reading file " + own.string()), 0u);
    }
    const std::vector<std::string> merged = lineList(readFile(syncDir() / d.nodeId() / "sync.log"));
    for (const char* other : {"A", "B", "C"}) {
      if (std::string(other) == name) continue;
      for (const fs::path& file : changeFilesOf(other)) {
        const std::size_t reads = countOf(lines, "[SYNC] reading file " + file.string());
        EXPECT_GE(reads, 1u) << file;
        EXPECT_EQ(countOf(lines, "[SYNC] file " + file.string() + " already in sync log, skipping..."), reads - 1);
        EXPECT_EQ(countOf(merged, file.filename().string()), 1u) << file;
      }
    }
  }
  // B merged C's file in its last pass and had nothing of its own left.
  EXPECT_TRUE(hasLineWith(device("B").log.sink->lines, " local_written=0 total="));

  EXPECT_EQ(entriesOf(root_.path()), std::vector<fs::path>{syncDir()});
  std::set<std::string> nodeDirs;
  for (const fs::directory_entry& entry : fs::directory_iterator(syncDir())) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      nodeDirs.insert(name);
    } else {
      EXPECT_FALSE(name.starts_with(".")) << name;
      EXPECT_NO_THROW(changeFileHlc(entry.path())) << name;
    }
  }
  EXPECT_EQ(nodeDirs, (std::set<std::string>{device("A").nodeId(), device("B").nodeId(), device("C").nodeId()}));
}

TEST_F(FolderSyncDevices, AStrayNoteIsSkippedWithAWarningAndThePassGoesOn) {
  Device& a = keyedLoneDevice("A");
  writeFileAtomically(syncDir() / "notes.txt", "remember the milk");
  a.recordEpoch("a1", kT0 + 1000);
  EXPECT_NO_THROW(a.pass());
  EXPECT_TRUE(hasLineWith(a.log.sink->lines, "[SYNC] " + (syncDir() / "notes.txt").string() +
                                                 " is not a change file, skipping..."));
  EXPECT_EQ(changeFilesOf("A").size(), 1u);
  EXPECT_EQ(a.seen.back().type, SyncEventType::sync);
}

TEST_F(FolderSyncDevices, SuppressedContentKeysStayOutOfTheOwnChangeFile) {
  Device& a = device("A");
  a.recordContentKey("ck-keep", kT0 + 1000);
  a.recordContentKey("ck-held", kT0 + 1100);
  a.suppressedContentKeys = {"ck-held"};
  a.pass();
  ASSERT_EQ(changeFilesOf("A").size(), 1u);
  std::vector<std::string> ids;
  for (const auto& [table, rows] : loadSyncDataFromEncryptedFile(changeFilesOf("A")[0], keyOf("A")).changeset()) {
    if (table != "content_keys") continue;
    for (const crdt::ChangesetRow& row : rows) ids.push_back(synchronization::columnText(row, "id").value_or("-"));
  }
  EXPECT_EQ(ids, std::vector<std::string>{"ck-keep"});
  EXPECT_TRUE(hasLineWith(a.log.sink->lines, " local_written=1 total=1"));
}

// ---- Inspection and reset

class FolderSyncReset : public FolderSyncWorld {};

TEST_F(FolderSyncReset, ANewerContainerFailsThePassWithUpdateRequired) {
  struct Case {
    const char* what;
    std::function<void(const StoredSymmetricKey&)> place;
  };
  const Case cases[] = {
      {"encrypted under the sync key",
       [this](const StoredSymmetricKey& key) {
         const schema::SyncDataStructure newer(7, {});
         writeFileAtomically(foreignChangeFile(kT0 + 9000), encryptSymmetric(key.key, newer.toSerializedString()));
       }},
      {"left unencrypted by a newer build",
       [this](const StoredSymmetricKey&) {
         copyFixtureFolder("plain_v7");
       }},
  };
  Device& a = keyedLoneDevice("A");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& file : entriesOf(syncDir())) {
      if (fs::is_regular_file(file)) fs::remove(file);
    }
    c.place(keyOf("A"));
    try {
      a.pass();
      ADD_FAILURE() << "the pass went on";
    } catch (const SyncUpdateRequiredException& required) {
      EXPECT_EQ(required.source(), SyncEventSource::filesystem);
      EXPECT_EQ(required.supportedSchemaVersion(), 6);
      EXPECT_EQ(required.remoteSchemaVersion(), 7);
    }
    ASSERT_FALSE(a.seen.empty());
    EXPECT_EQ(a.seen.back().type, SyncEventType::exception);
    EXPECT_EQ(a.seen.back().filesystemPath, syncDir().string());
    EXPECT_THROW(std::rethrow_exception(a.seen.back().error), SyncUpdateRequiredException);
  }
}

TEST_F(FolderSyncReset, AFileUnderAnotherKeyMakesTheResetUnreadable) {
  Device& a = keyedLoneDevice("A");
  const fs::path foreign = foreignChangeFile(kT0 + 9000);
  const StoredSymmetricKey other = generateSymmetricKey(kT0);
  saveSyncDataToEncryptedFile(foreign, fixture::oneRowContainer(changeFileHlc(foreign)), other);
  EXPECT_EQ(runTask(a.sync->resetSync(syncDir())), FilesystemResetResult::unreadableContents);
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_THROW(a.pass(), schema::SyncEncryptionException);
}

TEST_F(FolderSyncReset, ALegacyFolderIsArchivedAndTheNextPassStartsAnEmptyOne) {
  copyFixtureFolder("legacy_v2");
  Device& a = device("A");
  EXPECT_THROW(a.pass(), std::exception);
  const std::vector<fs::path> legacyFiles = entriesOf(syncDir());
  // Another path than the configured sync directory is left alone.
  EXPECT_EQ(runTask(a.sync->resetSync(root_.path())), FilesystemResetResult::notReset);
  EXPECT_EQ(runTask(a.sync->resetSync(syncDir())), FilesystemResetResult::reset);

  EXPECT_FALSE(fs::exists(syncDir()));
  const std::vector<fs::path> archives = entriesOf(root_.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0].filename().string().size(), 6u);
  EXPECT_EQ(entriesOf(archives[0] / "quillvane_sync").size(),
            legacyFiles.size());
  for (const fs::path& entry : legacyFiles) EXPECT_TRUE(fs::exists(archives[0] / "quillvane_sync" / entry.filename()));

  a.recordEpoch("a1", kT0 + 1000);
  a.pass();
  EXPECT_EQ(a.seen.back().type, SyncEventType::sync);
  EXPECT_EQ(changeFilesOf("A").size(), 1u);
  EXPECT_TRUE(fs::is_directory(syncDir() / a.nodeId()));
}

TEST_F(FolderSyncReset, AnEntryArrivingDuringTheResetKeepsTheFolder) {
  copyFixtureFolder("legacy_v2");
  const fs::path arriving = foreignChangeFile(kT0 + 9000);
  Device& a = device("A", std::make_shared<SyncKeyReadHook>(profileView("A"), [&] {
                        writeFileAtomically(arriving, "delivered while the reset looked");
                      }));
  EXPECT_EQ(runTask(a.sync->resetSync(syncDir())), FilesystemResetResult::notReset);
  EXPECT_TRUE(fs::exists(arriving));
  EXPECT_EQ(entriesOf(root_.path()), std::vector<fs::path>{syncDir()});
  fs::remove(arriving);
  EXPECT_EQ(runTask(a.sync->resetSync(syncDir())), FilesystemResetResult::reset);
}

TEST_F(FolderSyncReset, AResetDuringAPassIsNotDone) {
  copyFixtureFolder("legacy_v2");
  Device& a = device("A");
  Task<void> pass = a.sync->sync();
  ASSERT_TRUE(a.sync->isSyncing());
  EXPECT_EQ(runTask(a.sync->resetSync(syncDir())), FilesystemResetResult::notReset);
  EXPECT_THROW(runTask(std::move(pass)), std::exception);
  EXPECT_TRUE(fs::exists(syncDir()));
  EXPECT_EQ(runTask(a.sync->resetSync(syncDir())), FilesystemResetResult::reset);
}

// ---- A writer killed while writing its change file

TEST(FolderSyncCrashChild, PassKilledAtTheNamedPoint) {
  const char* root = std::getenv(kCrashRoot);
  if (!root) GTEST_SKIP() << "only as the child of the folder sync crash case";
  ASSERT_STREQ(std::getenv(kCrashAt), kBeforeRename);
  plugins::testing::PluginHarness harness{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                          plugins::testing::PluginHarness::Surface::Headless};
  auto keyring = std::make_shared<PluginSecureStorage>(harness.messenger());
  Device device(std::getenv(kCrashData), std::getenv(kCrashProfile), root, keyring);
  fs_testing::setBeforeRenameHook([](const fs::path&) { ::kill(::getpid(), SIGKILL); });
  device.pass();
  std::_Exit(0);
}

class FolderSyncCrash : public FolderSyncWorld {};

TEST_F(FolderSyncCrash, AWriterKilledBeforeItsFileIsInPlaceWritesItWholeNextTime) {
  device("A").recordEpoch("a1", kT0 + 1000);
  for (const char* name : {"A", "B", "A", "B"}) device(name).pass();
  device("B").recordEpoch("b1", kT0 + 5000);
  device("B").keepStoredKeys();
  devices_.erase("B");

  const pid_t child = test::spawnSelfCase(
      "FolderSyncCrashChild.PassKilledAtTheNamedPoint",
      {std::string(kCrashRoot) + "=" + root_.path().string(), std::string(kCrashData) + "=" + dataDir("B").string(),
       std::string(kCrashProfile) + "=" + profiles_["B"], std::string(kCrashAt) + "=" + kBeforeRename});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;

  EXPECT_TRUE(changeFilesOf("B").empty());
  std::size_t temporaries = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(syncDir())) {
    temporaries += entry.is_regular_file() && entry.path().filename().string().starts_with(".");
  }
  EXPECT_EQ(temporaries, 1u);
  device("A").pass();
  EXPECT_EQ(device("A").liveEpochIds(), std::vector<std::string>{"a1"});

  device("B").pass();
  ASSERT_EQ(changeFilesOf("B").size(), 1u);
  EXPECT_GE(rowsIn(changeFilesOf("B")[0], keyOf("B")), 1);
  for (const fs::directory_entry& entry : fs::directory_iterator(syncDir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  device("A").pass();
  EXPECT_EQ(device("A").liveEpochIds(), (std::vector<std::string>{"a1", "b1"}));
}

}  // namespace
}  // namespace qv::folder::filesystem_sync_test
