// The Epoch store's display refresh on an entry database file of 10k and
// 50k encrypted Epochs: the watched window re-read through the coherent
// presentation gate, the 60 newest rows decrypted for display and
// published. Cold: a new store, whose decrypt cache is empty, publishing
// its first window. Warm: update() on a store whose cache holds the rows.
// Each as a ratio to reading the same 60 rows with raw SQLite in the same
// run.
//
// The writes with encryption on, on the same files: startTracking (stops the
// running Epoch, sealing it again, and inserts the new one), saveNewEpoch
// of an ended Epoch, a compare-and-set edit of the title and removeEpoch,
// each as a ratio to one raw SQLite insert or update of a row of the same
// size in a copy of the table.
//
// epochById on the 50k file: one lookup by id through the presentation gate,
// the row opened, as a ratio to a raw indexed SELECT of the same row.
//
// The start-up project-key backfill on 10k sealed Epochs whose titles give no
// project key: the second start (the memory of the first in the meta
// database) as a ratio to the first, which opens every row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/local_meta_db/meta_database.h"
#include "quillvane/services/epochs/protection/epoch_project_key_backfill_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::schema::EpochEntity;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr char kDekId[] = "dek-1";
constexpr char kRecentRows[] =
    "SELECT * FROM epochs WHERE is_deleted = 0 ORDER BY start DESC, \"end\" DESC, id DESC LIMIT 60";

// An entry database file of `count` encrypted private Epochs under one data
// key, and a key manager that holds that key. Titles give a project key
// unless `keyedTitles` is false.
class World {
 public:
  explicit World(int count, bool keyedTitles = true) {
    keys_.signIn("bench-user");
    manager_ = std::shared_ptr<qv::keys::EpochKeyManager>(keys_.newManager());
    const qv::crypto::SecretKey dek = qv::crypto::SecureRandom::instance().nextKey(32);
    manager_->addPersonalDek(kDekId, dek);
    privacy_ = qv::epochs::EpochPrivacyService::overKeyManager(manager_);
    qv::runTask(database_->contentKeyDao().addContentKey("personal", kDekId, {.userId = "bench-user"}));
    std::function<qv::Task<void>()> fill = [this, count, dek, keyedTitles]() -> qv::Task<void> {
      const qv::Instant base = qv::Instant::fromSeconds(1'760'000'000);
      for (int i = 0; i < count; ++i) {
        EpochEntity epoch;
        epoch.id = "e" + std::to_string(i);
        epoch.start = base + std::chrono::minutes(10 * i);
        epoch.end = epoch.start + std::chrono::minutes(5);
        epoch.title = (keyedTitles ? "PROJ-" + std::to_string(i % 50) + "@" : std::string()) + "Task number " +
                      std::to_string(i);
        epoch.body = "Notes for the task";
        epoch.userId = "bench-user";
        EpochEntity sealed = co_await privacy_->encrypt(kDekId, epoch, dek);
        co_await database_->epochsDao().addEpoch(std::move(sealed));
      }
    };
    qv::runTask(database_->connection().transaction(fill));
  }
  ~World() {
    if (raw_) sqlite3_close(raw_);
    if (writer_) sqlite3_close(writer_);
    qv::runTask(database_->close());
  }

  // A store that encrypts every write.
  std::shared_ptr<qv::EpochsBloc> newWriteStore() {
    qv::EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.workspaceFilterBloc = std::make_shared<qv::WorkspaceFilterBloc>();
    collaborators.keyManager = manager_;
    collaborators.privacyService = privacy_;
    collaborators.log = log_;
    collaborators.readEncryptionEnabledForTesting = [] { return true; };
    return qv::EpochsBloc::create(std::move(collaborators));
  }

  // One raw write in its own transaction on a copy of the table (with an
  // index on id), as the store's connection would commit it.
  double rawInsert(const std::string& id) {
    openRawWriter();
    const std::string payload(payloadSize_, 'x');
    const auto start = Clock::now();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(writer_,
                       "INSERT INTO raw_epochs (id, start, title, user_id, is_encrypted, encrypted_payload, dek_id, "
                       "payload_hash, visibility, is_deleted) VALUES (?, 1760000000, '', 'bench-user', 1, ?, 'dek-1', "
                       "'hash', 'private', 0)",
                       -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(writer_));
    sqlite3_finalize(statement);
    return secondsSince(start);
  }
  double rawUpdate(const std::string& id) {
    openRawWriter();
    // New bytes each time, as each edit seals a new payload.
    const std::string payload(payloadSize_, static_cast<char>('a' + updates_++ % 26));
    const auto start = Clock::now();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(writer_, "UPDATE raw_epochs SET encrypted_payload = ?, is_deleted = 0 WHERE id = ?", -1,
                       &statement, nullptr);
    sqlite3_bind_text(statement, 1, payload.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(writer_));
    sqlite3_finalize(statement);
    return secondsSince(start);
  }
  // Ids of stored Epochs not used by another benchmark yet.
  std::string nextStoredId() { return "e" + std::to_string(nextStored_++); }

  std::shared_ptr<qv::schema::Database> database() { return database_; }

  std::shared_ptr<qv::EpochsBloc> newStore() {
    qv::EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.workspaceFilterBloc = std::make_shared<qv::WorkspaceFilterBloc>();
    collaborators.keyManager = manager_;
    collaborators.privacyService = privacy_;
    collaborators.log = log_;
    return qv::EpochsBloc::create(std::move(collaborators));
  }

  // Runs the loop until the store published `count` windows.
  static void waitForPublications(const int& published, int count) {
    while (published < count) qv::runTask(qv::sleepFor(qv::Duration(0)));
  }

  // One start-up backfill pass, as a new session makes it: a new meta
  // database on `metaFile` and a new service over the session's keys.
  double backfillStart(const fs::path& metaFile) {
    auto meta = std::make_shared<qv::MetaDatabase>(metaFile);
    qv::epochs::EpochProjectKeyBackfillService backfill(qv::epochs::EpochProjectKeyBackfillCollaborators{
        database_, manager_, privacy_, []() -> qv::Task<void> { co_return; }, log_,
        std::make_shared<qv::epochs::ProjectKeyBackfillMemory>(meta)});
    const auto start = Clock::now();
    qv::runTask(backfill.backfillMissingProjectKeys());
    const double took = secondsSince(start);
    qv::runTask(meta->close());
    return took;
  }
  fs::path file(const std::string& name) { return dir_.file(name); }

  // The row `id` by its primary key, every column read.
  double rawById(const std::string& id) {
    if (!raw_) sqlite3_open_v2(file_.c_str(), &raw_, SQLITE_OPEN_READONLY, nullptr);
    const auto start = Clock::now();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw_, "SELECT * FROM epochs WHERE id = ? AND is_deleted = 0", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        benchmark::DoNotOptimize(sqlite3_column_text(statement, column));
      }
      ++rows;
    }
    sqlite3_finalize(statement);
    const double took = secondsSince(start);
    if (rows != 1) throw std::runtime_error("the raw read found " + std::to_string(rows) + " rows for " + id);
    return took;
  }

  // On one connection kept open, so its page cache is as warm as the
  // store's own.
  double rawRead() {
    if (!raw_) sqlite3_open_v2(file_.c_str(), &raw_, SQLITE_OPEN_READONLY, nullptr);
    sqlite3* db = raw_;
    const auto start = Clock::now();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, kRecentRows, -1, &statement, nullptr);
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        benchmark::DoNotOptimize(sqlite3_column_text(statement, column));
      }
      ++rows;
    }
    sqlite3_finalize(statement);
    const double took = secondsSince(start);
    if (rows != 60) throw std::runtime_error("the raw read found " + std::to_string(rows) + " rows");
    return took;
  }

 private:
  void openRawWriter() {
    if (writer_) return;
    sqlite3_open_v2(file_.c_str(), &writer_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(writer_, "CREATE TABLE IF NOT EXISTS raw_epochs AS SELECT * FROM epochs", nullptr, nullptr, nullptr);
    sqlite3_exec(writer_, "CREATE UNIQUE INDEX IF NOT EXISTS raw_epochs_id ON raw_epochs (id)", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(writer_, "SELECT length(encrypted_payload) FROM raw_epochs LIMIT 1", -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) payloadSize_ = static_cast<std::size_t>(sqlite3_column_int(statement, 0));
    sqlite3_finalize(statement);
  }

  qv::test::TempDir dir_;
  fs::path file_ = dir_.file("entries.sqlite");
  std::shared_ptr<qv::schema::Database> database_ = qv::schema::Database::withConfig(
      std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(file_));
  qv::keys::test::KeyManagerWorld keys_{{.database = database_}, std::make_shared<qv::test::InMemorySecureStorage>()};
  std::shared_ptr<qv::keys::EpochKeyManager> manager_;
  std::shared_ptr<qv::epochs::EpochPrivacyService> privacy_;
  sqlite3* raw_ = nullptr;
  sqlite3* writer_ = nullptr;
  std::size_t payloadSize_ = 200;
  int updates_ = 0;
  int nextStored_ = 0;
  std::shared_ptr<qv::AppLogger> log_ =
      std::make_shared<qv::AppLogger>(qv::LogLevel::error, std::make_shared<qv::keys::test::LinesSink>());
};

World& worldOf(int count) {
  static std::map<int, std::unique_ptr<World>> worlds;
  auto& world = worlds[count];
  if (!world) world = std::make_unique<World>(count);
  return *world;
}

void BM_DisplayRefreshCold(benchmark::State& state) {
  World& world = worldOf(static_cast<int>(state.range(0)));
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    int published = 0;
    auto start = Clock::now();
    auto store = world.newStore();
    qv::Subscription listening = store->epochs().listen([&](const auto&) { ++published; });
    World::waitForPublications(published, 1);
    const double took = secondsSince(start);
    ours += took;
    state.SetIterationTime(took);
    listening.cancel();
    qv::runTask(store->dispose());
    raw += world.rawRead();
  }
  state.counters["ratio_to_raw_sqlite"] = ours / raw;
}

void BM_DisplayRefreshWarm(benchmark::State& state) {
  World& world = worldOf(static_cast<int>(state.range(0)));
  int published = 0;
  auto store = world.newStore();
  qv::Subscription listening = store->epochs().listen([&](const auto&) { ++published; });
  World::waitForPublications(published, 1);
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    const int before = published;
    auto start = Clock::now();
    store->update();
    World::waitForPublications(published, before + 1);
    const double took = secondsSince(start);
    ours += took;
    state.SetIterationTime(took);
    raw += world.rawRead();
  }
  listening.cancel();
  qv::runTask(store->dispose());
  state.counters["ratio_to_raw_sqlite"] = ours / raw;
}

// The writes share one store per table size; each iteration's raw write is
// timed beside it. A committed write makes the store re-read its window;
// that read is the display refresh measured above, so it is let finish
// after each write, untimed.
struct WriteStore {
  std::shared_ptr<qv::EpochsBloc> store;
  int published = 0;
  qv::Subscription listening;

  // A write that leaves the window as it was publishes nothing; the loop
  // turns a while longer then, which lets any read in flight end.
  void settle(int before) {
    for (int turn = 0; turn < 20'000 && published == before; ++turn) qv::runTask(qv::sleepFor(qv::Duration(0)));
  }
  // Seconds the write took; its refresh is let finish after the clock stops.
  template <class Write>
  double timed(Write write) {
    const int before = published;
    const auto start = Clock::now();
    qv::runTask(write());
    const double took = secondsSince(start);
    settle(before);
    return took;
  }
};

WriteStore& writeStoreOf(World& world, int count) {
  static std::map<int, std::unique_ptr<WriteStore>> stores;
  auto& entry = stores[count];
  if (!entry) {
    entry = std::make_unique<WriteStore>();
    entry->store = world.newWriteStore();
    WriteStore* self = entry.get();
    entry->listening = entry->store->epochs().listen([self](const auto&) { ++self->published; });
    entry->settle(0);
  }
  return *entry;
}

EpochEntity newEpoch(qv::Instant start) {
  EpochEntity epoch;
  epoch.start = start;
  epoch.title = "PROJ-7@Benchmark task";
  epoch.body = "Notes for the task";
  epoch.userId = "bench-user";
  return epoch;
}

const qv::Instant kAfterStored = qv::Instant::fromSeconds(1'760'000'000 + 60 * 10 * 60'000);

void BM_StartTracking(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  World& world = worldOf(count);
  WriteStore& writer = writeStoreOf(world, count);
  auto& store = writer.store;
  static std::map<int, qv::Instant> next;
  if (!next.contains(count)) next[count] = kAfterStored;
  double ours = 0;
  double raw = 0;
  int n = 0;
  for (auto _ : state) {
    next[count] += std::chrono::minutes(2);
    const double took = writer.timed([&] { return store->startTracking(newEpoch(next[count])); });
    ours += took;
    state.SetIterationTime(took);
    raw += world.rawInsert("start-" + std::to_string(count) + "-" + std::to_string(n++) + "-" +
                           std::to_string(next[count].seconds()));
  }
  qv::runTask(store->stopTracking());
  state.counters["ratio_to_raw_sqlite"] = ours / raw;
}

void BM_SaveNewEpoch(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  World& world = worldOf(count);
  WriteStore& writer = writeStoreOf(world, count);
  auto& store = writer.store;
  qv::runTask(store->stopTracking());
  double ours = 0;
  double raw = 0;
  int n = 0;
  for (auto _ : state) {
    EpochEntity ended = newEpoch(kAfterStored - std::chrono::hours(1) + std::chrono::seconds(n));
    ended.end = ended.start + std::chrono::minutes(30);
    const double took = writer.timed([&] { return store->saveNewEpoch(ended); });
    ours += took;
    state.SetIterationTime(took);
    raw += world.rawInsert("save-" + std::to_string(count) + "-" + std::to_string(n++) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  state.counters["ratio_to_raw_sqlite"] = ours / raw;
}

void BM_CompareAndSetEdit(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  World& world = worldOf(count);
  WriteStore& writer = writeStoreOf(world, count);
  auto& store = writer.store;
  const std::string id = world.nextStoredId();
  double ours = 0;
  double raw = 0;
  int n = 0;
  for (auto _ : state) {
    const EpochEntity expected = *qv::runTask(store->epochById(id));
    EpochEntity edited = expected;
    edited.title = "PROJ-3@Edited " + std::to_string(n++);
    const double took = writer.timed([&] { return store->updateEpochIfUnchanged(edited, expected); });
    ours += took;
    state.SetIterationTime(took);
    raw += world.rawUpdate(id);
  }
  state.counters["ratio_to_raw_sqlite"] = ours / raw;
}

void BM_RemoveEpoch(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  World& world = worldOf(count);
  WriteStore& writer = writeStoreOf(world, count);
  auto& store = writer.store;
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    const std::string id = world.nextStoredId();
    EpochEntity doomed;
    doomed.id = id;
    const double took = writer.timed([&] { return store->removeEpoch(doomed); });
    ours += took;
    state.SetIterationTime(took);
    raw += world.rawUpdate(id);
  }
  state.counters["ratio_to_raw_sqlite"] = ours / raw;
}

void BM_EpochById(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  World& world = worldOf(count);
  int published = 0;
  auto store = world.newStore();
  qv::Subscription listening = store->epochs().listen([&](const auto&) { ++published; });
  World::waitForPublications(published, 1);
  double ours = 0;
  double raw = 0;
  std::int64_t next = 0;
  for (auto _ : state) {
    // Spread over the file, not the rows the display window holds.
    const std::string id = "e" + std::to_string((next++ * 7919) % count);
    const auto start = Clock::now();
    const std::optional<EpochEntity> epoch = qv::runTask(store->epochById(id));
    const double took = secondsSince(start);
    if (!epoch || epoch->title.empty()) state.SkipWithError("the Epoch was not found open");
    ours += took;
    state.SetIterationTime(took);
    raw += world.rawById(id);
  }
  listening.cancel();
  qv::runTask(store->dispose());
  state.counters["ratio_to_raw_indexed_select"] = ours / raw;
}

World& backfillWorld() {
  static World world(10'000, /*keyedTitles=*/false);
  return world;
}

void BM_BackfillSecondStart(benchmark::State& state) {
  World& world = backfillWorld();
  const fs::path metaFile = world.file("meta.sqlite");
  fs::remove(metaFile);
  // The first start opens every row; its memory stays for the starts after.
  const double first = world.backfillStart(metaFile);
  double second = 0;
  for (auto _ : state) {
    const double took = world.backfillStart(metaFile);
    second += took;
    state.SetIterationTime(took);
  }
  state.counters["first_start_ms"] = first * 1000;
  state.counters["ratio_to_first_start"] = second / static_cast<double>(state.iterations()) / first;
}

BENCHMARK(BM_DisplayRefreshCold)->Arg(10'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayRefreshWarm)->Arg(10'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartTracking)->Arg(10'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveNewEpoch)->Arg(10'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareAndSetEdit)->Arg(10'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveEpoch)->Arg(10'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpochById)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackfillSecondStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
