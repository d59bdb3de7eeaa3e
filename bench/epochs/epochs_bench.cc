// The Epoch store's display refresh on an entry database file of 10k and
// 50k encrypted Epochs: the watched window re-read through the coherent
// presentation gate, the 60 newest rows decrypted for display and
// published. Cold: a new store, whose decrypt cache is empty, publishing
// its first window. Warm: update() on a store whose cache holds the rows.
// Each as a ratio to reading the same 60 rows with raw SQLite in the same
// run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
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
// key, and a key manager that holds that key.
class World {
 public:
  explicit World(int count) {
    keys_.signIn("bench-user");
    manager_ = std::shared_ptr<qv::keys::EpochKeyManager>(keys_.newManager());
    const qv::crypto::SecretKey dek = qv::crypto::SecureRandom::instance().nextKey(32);
    manager_->addPersonalDek(kDekId, dek);
    privacy_ = qv::epochs::EpochPrivacyService::overKeyManager(manager_);
    qv::runTask(database_->contentKeyDao().addContentKey("personal", kDekId, {.userId = "bench-user"}));
    std::function<qv::Task<void>()> fill = [this, count, dek]() -> qv::Task<void> {
      const qv::Instant base = qv::Instant::fromSeconds(1'760'000'000);
      for (int i = 0; i < count; ++i) {
        EpochEntity epoch;
        epoch.id = "e" + std::to_string(i);
        epoch.start = base + std::chrono::minutes(10 * i);
        epoch.end = epoch.start + std::chrono::minutes(5);
        epoch.title = "PROJ-" + std::to_string(i % 50) + "@Task number " + std::to_string(i);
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
    qv::runTask(database_->close());
  }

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
  qv::test::TempDir dir_;
  fs::path file_ = dir_.file("entries.sqlite");
  std::shared_ptr<qv::schema::Database> database_ = qv::schema::Database::withConfig(
      std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(file_));
  qv::keys::test::KeyManagerWorld keys_{{.database = database_}, std::make_shared<qv::test::InMemorySecureStorage>()};
  std::shared_ptr<qv::keys::EpochKeyManager> manager_;
  std::shared_ptr<qv::epochs::EpochPrivacyService> privacy_;
  sqlite3* raw_ = nullptr;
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

BENCHMARK(BM_DisplayRefreshCold)->Arg(10'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayRefreshWarm)->Arg(10'000)->Arg(50'000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
