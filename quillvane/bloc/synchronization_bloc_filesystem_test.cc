// The folder part of the sync settings over a real preference file and a
// real temporary folder: choosing and dropping the root, the sync directory,
// the sync log of a lone node, and what sync events do.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/synchronization/filesystem/folder_test_support.h"
#include "quillvane/synchronization/sync_event.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane/synchronization/sync_update_required.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::sync_folder_settings_test {
namespace {

namespace fs = std::filesystem;

constexpr char kProfile[] = "profile-1";
constexpr char kNode[] = "node-a";
const std::string kErrorKey = std::string("quillvane_syncPath_sync_error_") + kNode;

class FolderSettings : public ::testing::Test {
 protected:
  FolderSettings() {
    SynchronizationBlocCollaborators with;
    with.preferences = store_;
    with.evidenceStore = evidence_;
    with.ordinarySyncGuard = [this]() -> Task<void> {
      if (!ordinaryAllowed_) throw std::runtime_error("ordinary refused");
      co_return;
    };
    with.logger = log_.logger;
    sync_ = std::make_unique<SynchronizationBloc>(std::move(with));
    counting_ = sync_->syncSettingsChanged().listen([this](const SyncSettingsChange&) { ++notifications_; });
    runTask(evidence_->initializeNeverBound());
  }

  void seed(PreferenceMap values) { runTask(store_->apply(std::move(values))); }
  PreferenceMap settings() const { return PreferenceStore(store_->file()).values(); }
  bool has(const std::string& key) const { return settings().contains(key); }

  test::TempDir dir_;
  folder::fixture::RecordingLog log_;
  std::shared_ptr<PreferenceStore> store_ = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path()));
  std::shared_ptr<test::InMemorySecureStorage> storage_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<PersonalRemoteBindingEvidenceStore> evidence_ =
      std::make_shared<PersonalRemoteBindingEvidenceStore>(kProfile, storage_);
  bool ordinaryAllowed_ = true;
  std::unique_ptr<SynchronizationBloc> sync_;
  int notifications_ = 0;
  Subscription counting_;
};

TEST_F(FolderSettings, ChoosingARootMovesSyncToTheFolderAndDropsTheHttpState) {
  seed({{kHttpSyncEnabledPreference, true},
        {kLegacyHttpSyncCursorPreference, std::string("c-legacy")},
        {kLegacyHttpSyncIntervalPreference, std::int64_t{60}},
        {kSyncAuthorityPreference, std::string("http")}});
  EXPECT_EQ(runTask(sync_->setSyncPath("  /srv/share ")), "  /srv/share ");

  PreferenceMap stored = settings();
  EXPECT_EQ(std::get<std::string>(stored.at(kSyncPathPreference)), "  /srv/share ");
  EXPECT_EQ(std::get<std::string>(stored.at(kSyncAuthorityPreference)), "filesystem");
  EXPECT_EQ(std::get<bool>(stored.at(kHttpSyncEnabledPreference)), false);
  EXPECT_FALSE(stored.contains(kLegacyHttpSyncCursorPreference));
  EXPECT_FALSE(stored.contains(kLegacyHttpSyncIntervalPreference));
  EXPECT_TRUE(sync_->isEncryptionForced());
  EXPECT_TRUE(runTask(evidence_->read())->filesystemTargetObserved);
  EXPECT_EQ(notifications_, 1);
  EXPECT_EQ(sync_->getSyncRoot(), "  /srv/share ");
  EXPECT_EQ(sync_->getSyncPath(), "  /srv/share /quillvane_sync");
}

TEST_F(FolderSettings, BlankOrRefusedRootsChangeNothing) {
  for (const char* blank : {"", "   ", "\t\n", "\u00a0 "}) {
    try {
      runTask(sync_->setSyncPath(blank));
      ADD_FAILURE() << "stored a blank root";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Sync path must not be empty");
    }
  }
  ordinaryAllowed_ = false;
  EXPECT_THROW(runTask(sync_->setSyncPath("/srv/share")), std::runtime_error);
  EXPECT_FALSE(has(kSyncPathPreference));
  EXPECT_FALSE(runTask(evidence_->read())->filesystemTargetObserved);
  EXPECT_EQ(notifications_, 0);
  EXPECT_EQ(sync_->getSyncPath(), "");
}

TEST_F(FolderSettings, ClearingTheRootLeavesTheFolderAlone) {
  fs::create_directories(dir_.path() / "share" / "quillvane_sync");
  runTask(sync_->setSyncPath((dir_.path() / "share").string()));
  runTask(sync_->clearSyncPath());
  EXPECT_FALSE(has(kSyncPathPreference));
  EXPECT_EQ(std::get<std::string>(settings().at(kSyncAuthorityPreference)), "none");
  EXPECT_FALSE(sync_->isEncryptionForced());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "share" / "quillvane_sync"));
  EXPECT_EQ(notifications_, 2);

  seed({{kSyncAuthorityPreference, std::string("http")}});
  runTask(sync_->clearSyncPath());
  EXPECT_EQ(std::get<std::string>(settings().at(kSyncAuthorityPreference)), "http");
}

TEST_F(FolderSettings, ARootNamedLikeTheSyncDirectoryIsIt) {
  runTask(sync_->setSyncPath((dir_.path() / "quillvane_sync").string()));
  EXPECT_EQ(sync_->getSyncPath(), (dir_.path() / "quillvane_sync").string());
}

TEST_F(FolderSettings, LoneNodeStartsAfterItsOwnFilesUntilItMergesOthers) {
  fs::path root = dir_.path() / "share";
  runTask(sync_->setSyncPath(root.string()));
  fs::create_directories(folder::syncPath(root));
  crdt::Hlc first(Instant::fromMillis(1000), 0, kNode);
  crdt::Hlc newest(Instant::fromMillis(5000), 2, kNode);
  std::vector<fs::path> files;
  for (const crdt::Hlc& hlc : {newest, first}) {
    files.push_back(folder::syncPath(root) / folder::changeFileName(hlc));
    writeFileAtomically(files.back(), "x");
  }
  EXPECT_EQ(sync_->syncLogDir(kNode), folder::syncPath(root) / kNode);
  folder::ModificationMap grouping = sync_->getModificationMap(files);
  EXPECT_EQ(sync_->getLastSyncedHlc(kNode), crdt::Hlc::zero(kNode));
  EXPECT_EQ(sync_->getLastSync(grouping, kNode), newest);

  crdt::Hlc other(Instant::fromMillis(3000), 0, "node-b");
  sync_->addToSyncLog(folder::syncPath(root) / folder::changeFileName(other), kNode);
  EXPECT_TRUE(sync_->hasFileInSyncLog(folder::changeFileName(other), kNode));
  EXPECT_EQ(sync_->getLastSync(grouping, kNode), other);
}

TEST_F(FolderSettings, SyncEventsRefreshEpochsOrClearTheOldCompatibilityRecord) {
  runTask(sync_->setSyncPath("/srv/share"));
  int refreshes = 0;
  auto refresh = [&] { ++refreshes; };
  runTask(sync_->eventPipeListener(SyncEvent::sync(SyncEventSource::network, 3), refresh, *log_.logger, kNode));
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(log_.sink->contains(
      "[SYNC UI] Sync event received; count=3, source=SyncEventSource.network. Triggering epochs refresh."));
  runTask(sync_->eventPipeListener(SyncEvent::sync(SyncEventSource::filesystem, 0), refresh, *log_.logger, kNode));
  EXPECT_EQ(refreshes, 1);

  auto required = std::make_exception_ptr(SyncUpdateRequiredException(SyncEventSource::filesystem, 7));
  seed({{kErrorKey, std::string("old")}});
  runTask(sync_->eventPipeListener(SyncEvent::exception(SyncEventSource::filesystem, required, "/srv/other/quillvane_sync"),
                                   refresh, *log_.logger, kNode));
  runTask(sync_->eventPipeListener(
      SyncEvent::exception(SyncEventSource::filesystem, std::make_exception_ptr(std::runtime_error("x")),
                           "/srv/share/quillvane_sync"),
      refresh, *log_.logger, kNode));
  EXPECT_TRUE(has(kErrorKey));
  runTask(sync_->eventPipeListener(SyncEvent::exception(SyncEventSource::filesystem, required, "/srv/share/quillvane_sync"),
                                   refresh, *log_.logger, kNode));
  EXPECT_FALSE(has(kErrorKey));
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace qv::sync_folder_settings_test
