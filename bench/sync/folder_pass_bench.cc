// One folder sync pass over a sync directory of 500, 2,000 and 5,000 change
// files of another device that this node has already merged (all named in
// its sync log), with no own changes to write: the listing, the key
// handshake, the grouping, the sync log and the skip of every file. The
// files sit in a temporary directory on the same disk for every size, the
// sync key in memory, the entry database is a real file; log lines are
// formatted at info level and dropped. The cost per file must not grow with
// the folder: ratio_5000_to_500 compares the per-file time of the largest
// folder with that of the smallest, measured in the same process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/ids/uuid.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/synchronization/filesystem/change_file.h"
#include "quillvane/synchronization/filesystem/filesystem_sync.h"
#include "quillvane/synchronization/filesystem/folder_key_files.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/synchronization/filesystem/folder_sync_log.h"
#include "quillvane/synchronization/sync_data_operations.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kWriter[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

class DroppingSink final : public qv::LogSink {
 public:
  void write(qv::LogLevel, std::string_view) override {}
};

// A node that leads the folder, holds the sync key and has merged every one
// of `files` change files of another writer.
class World {
 public:
  explicit World(int files) {
    fs::create_directories(data_.path() / "profile");
    qv::runTask(database_->ensureOpen());
    const std::string node = database_->nodeId();
    const qv::folder::StoredSymmetricKey key = qv::folder::generateSymmetricKey(1'700'000'000'000);
    qv::runTask(qv::folder::setSymmetricKeySecureStorage(*storage_, node, key));
    const fs::path syncDir = qv::folder::syncPath(root_.path());
    fs::create_directories(syncDir);
    for (int i = 0; i < files; ++i) {
      const qv::crdt::Hlc hlc(qv::Instant::fromMillis(1'700'000'000'000 + 1000 * i), 0, kWriter);
      const fs::path file = syncDir / qv::folder::changeFileName(hlc);
      qv::crdt::ChangesetRow row = {{"id", "u" + std::to_string(i)}, {"name", std::string("Ada")},
                                    {"is_deleted", std::int64_t{0}},  {"hlc", hlc},
                                    {"node_id", hlc.nodeId()},       {"modified", hlc.toString()}};
      qv::folder::saveSyncDataToEncryptedFile(file, qv::schema::SyncDataStructure(6, {{"users", {row}}}), key);
      qv::folder::addToSyncLog(syncDir, file, node);
    }
    auto preferences = std::make_shared<qv::PreferenceStore>(qv::PreferenceStore::fileIn(data_.path() / "profile"));
    qv::runTask(preferences->apply({{qv::kSyncPathPreference, root_.path().string()}}));
    qv::SynchronizationBlocCollaborators with;
    with.preferences = preferences;
    with.logger = log_;
    with.secureStorage = storage_;
    auto settings = std::make_shared<qv::SynchronizationBloc>(std::move(with));
    qv::synchronization::SyncDataCollaborators data;
    data.database = database_;
    data.log = log_;
    operations_ = std::make_shared<qv::synchronization::SynchronizationDataOperations>(data);
    auto operations = operations_;
    sync_ = std::make_shared<qv::FilesystemSync>(
        qv::Duration(0), node, log_,
        [operations](qv::schema::SyncDataStructure container) {
          return operations->mergeSyncDataWithoutConsolidation(std::move(container));
        },
        [operations](std::optional<qv::crdt::Hlc> since) { return operations->sendFilesystemChangeset(since); },
        qv::FilesystemSyncCollaborators{settings, storage_, events_, nullptr, nullptr});
  }
  ~World() { qv::runTask(database_->close()); }

  void pass() { qv::runTask(sync_->sync()); }
  std::int64_t lastCount() const { return events_->hasValue() ? events_->value().count.value_or(-1) : -1; }

 private:
  qv::test::TempDir root_;
  qv::test::TempDir data_;
  std::shared_ptr<qv::AppLogger> log_ = std::make_shared<qv::AppLogger>(qv::LogLevel::info, std::make_shared<DroppingSink>());
  std::shared_ptr<qv::SecureStorage> storage_ = std::make_shared<qv::ProfileScopedSecureStorage>(
      "p_" + qv::generateUuidV4(), std::make_shared<qv::test::InMemorySecureStorage>());
  std::shared_ptr<qv::schema::Database> database_ = qv::schema::Database::withConfig(
      std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(data_.file("entry.db")));
  std::shared_ptr<qv::SyncEventPipe> events_ = std::make_shared<qv::SyncEventPipe>();
  std::shared_ptr<qv::synchronization::SynchronizationDataOperations> operations_;
  std::shared_ptr<qv::FilesystemSync> sync_;
};

// Per-file seconds of each size, to compare the sizes with each other.
std::map<std::int64_t, double>& perFileSeconds() {
  static std::map<std::int64_t, double> seconds;
  return seconds;
}

void BM_FolderPass(benchmark::State& state) {
  const std::int64_t files = state.range(0);
  World world(static_cast<int>(files));
  world.pass();  // warms the page cache and the key handshake
  double total = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    world.pass();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    if (world.lastCount() != 0) state.SkipWithError("the pass applied or wrote rows");
  }
  const double perFile = state.iterations() ? total / static_cast<double>(state.iterations()) / files : 0;
  perFileSeconds()[files] = perFile;
  state.counters["files"] = static_cast<double>(files);
  state.counters["per_file_us"] = perFile * 1e6;
  if (files == 5000 && perFileSeconds().contains(500) && perFileSeconds()[500] > 0) {
    state.counters["ratio_5000_to_500"] = perFile / perFileSeconds()[500];
  }
}
BENCHMARK(BM_FolderPass)->Arg(500)->Arg(2000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
