// Test-only: one device of a shared folder as a session builds it: a real
// entry database file, a preference file naming the folder, the profile's
// view of the session's real keyring, the sync settings, the data operations
// and the folder transport over them.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/async/run.h"
#include "base/async/clock.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/recording_secure_storage.h"
#include "quillvane/synchronization/filesystem/filesystem_sync.h"
#include "quillvane/synchronization/filesystem/folder_test_support.h"
#include "quillvane/synchronization/sync_data_operations.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"

namespace qv::folder::fixture {

class Device {
 public:
  // `dataDir` holds the device's entry database and preferences; a device
  // built again over the same directory and profile is the same node.
  Device(const std::filesystem::path& dataDir, const std::string& profileId, const std::filesystem::path& root,
         std::shared_ptr<SecureStorage> keyring, std::shared_ptr<SecureStorage> syncKeyReads = nullptr)
      : storage_(std::make_shared<test::RecordingSecureStorage>(
            std::make_shared<ProfileScopedSecureStorage>(profileId, std::move(keyring)))),
        database_(schema::Database::withConfig(
            std::make_shared<schema::AutotrackingNativeSqliteConfig>(dataDir / "entry.db", clock_))),
        preferences_(std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dataDir))) {
    runTask(database_->ensureOpen());
    runTask(preferences_->apply({{kSyncPathPreference, root.string()}}));
    SynchronizationBlocCollaborators with;
    with.preferences = preferences_;
    with.logger = log.logger;
    with.secureStorage = storage_;
    settings = std::make_shared<SynchronizationBloc>(std::move(with));
    synchronization::SyncDataCollaborators data;
    data.database = database_;
    data.log = log.logger;
    data.assertOrdinarySyncAllowed = [settings = settings]() { return settings->assertOrdinarySyncAllowed(); };
    operations_ = std::make_shared<synchronization::SynchronizationDataOperations>(data);
    FilesystemSyncCollaborators transport;
    transport.settings = settings;
    transport.secureStorage = syncKeyReads ? std::move(syncKeyReads) : storage_;
    transport.events = events;
    transport.consolidateUser = [this]() -> Task<void> {
      ++consolidations;
      co_return;
    };
    transport.readSuppressedContentKeyIds = [this]() -> Task<std::set<std::string>> { co_return suppressedContentKeys; };
    auto operations = operations_;
    sync = std::make_shared<FilesystemSync>(
        Duration(0), database_->nodeId(), log.logger,
        [operations](schema::SyncDataStructure data) { return operations->mergeSyncDataWithoutConsolidation(std::move(data)); },
        [operations](std::optional<crdt::Hlc> since) { return operations->sendFilesystemChangeset(std::move(since)); },
        std::move(transport));
    listening_ = events->listen([this](const SyncEvent& event) { seen.push_back(event); });
  }
  ~Device() {
    runTask(database_->close());
    if (!dropKeys_) return;
    for (const std::string& key : storage_->writtenKeys()) runTask(storage_->remove(key));
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::string nodeId() const { return database_->nodeId(); }
  // Records an Epoch `millis` after the Unix epoch; the clock moves there.
  void recordEpoch(const std::string& id, std::int64_t millis) {
    clock_.set(Instant::fromMillis(millis));
    schema::EpochEntity epoch;
    epoch.id = id;
    epoch.start = Instant::fromMillis(millis);
    epoch.title = "Task " + id;
    epoch.userId = "u1";
    runTask(database_->epochsDao().addEpoch(epoch));
  }
  void recordContentKey(const std::string& id, std::int64_t millis) {
    clock_.set(Instant::fromMillis(millis));
    runTask(database_->connection().insert(
        "INSERT INTO content_keys (id, domain, created_at) VALUES (?, 'personal', 0)", {id}));
  }
  void removeEpoch(const std::string& id, std::int64_t millis) {
    clock_.set(Instant::fromMillis(millis));
    schema::EpochEntity epoch;
    epoch.id = id;
    runTask(database_->epochsDao().remove(epoch));
  }
  std::vector<std::string> liveEpochIds() {
    std::vector<std::string> ids;
    for (const schema::Epoch& epoch : runTask(database_->epochsDao().getEpochs())) ids.push_back(epoch.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  void pass() { runTask(sync->sync()); }
  // Keeps its lines and leaves only the new ones behind.
  std::vector<std::string> takeLines() { return std::exchange(log.sink->lines, {}); }
  // A device that another process takes over keeps its keys when dropped.
  void keepStoredKeys() { dropKeys_ = false; }
  test::RecordingSecureStorage& storage() { return *storage_; }

  RecordingLog log;
  std::shared_ptr<SyncEventPipe> events = std::make_shared<SyncEventPipe>();
  std::vector<SyncEvent> seen;
  int consolidations = 0;
  // What the reconciliation journal holds back from upload.
  std::set<std::string> suppressedContentKeys;
  std::shared_ptr<SynchronizationBloc> settings;
  std::shared_ptr<FilesystemSync> sync;

 private:
  FakeClock clock_{Instant::fromMillis(1'700'000'000'000)};
  std::shared_ptr<test::RecordingSecureStorage> storage_;
  std::shared_ptr<schema::Database> database_;
  std::shared_ptr<PreferenceStore> preferences_;
  std::shared_ptr<synchronization::SynchronizationDataOperations> operations_;
  Subscription listening_;
  bool dropKeys_ = true;
};

}  // namespace qv::folder::fixture
