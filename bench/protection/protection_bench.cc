// The migration of plaintext Epochs on an entry database file of 10k and 40k
// plaintext rows, the pause between batches set to 0: the whole run from
// start() to the completed state (preflight sealing every row, then batches
// of 50 compared and written in one transaction each). Reported: seconds,
// microseconds per row (flat when the run is linear in the rows), the run's
// peak resident memory above the set-up's, and the ratio to raw SQLite
// rewriting the same rows with a payload of the same size in transactions
// of 50 in the same process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::schema::EpochEntity;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The process's peak resident set in KiB since the last reset.
long peakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

EpochEntity plaintextEpoch(int i) {
  EpochEntity epoch;
  epoch.id = "e" + std::to_string(1'000'000 + i);
  epoch.start = qv::Instant::fromSeconds(1'760'000'000) + std::chrono::minutes(10 * i);
  epoch.end = epoch.start + std::chrono::minutes(5);
  epoch.title = "PROJ-" + std::to_string(i % 50) + "@Task number " + std::to_string(i);
  epoch.body = "Notes for the task";
  epoch.category = "Development";
  epoch.userId = "bench-user";
  return epoch;
}

// A file of `count` plaintext Epochs and a local session's key manager.
class World {
 public:
  explicit World(int count) : count_(count) {
    manager_ = std::shared_ptr<qv::keys::EpochKeyManager>(keys_.newManager());
    privacy_ = qv::epochs::EpochPrivacyService::overKeyManager(manager_);
    std::function<qv::Task<void>()> fill = [this]() -> qv::Task<void> {
      for (int i = 0; i < count_; ++i) co_await database_->epochsDao().addEpoch(plaintextEpoch(i));
    };
    qv::runTask(database_->connection().transaction(fill));
    qv::runTask(manager_->ensureUmk());
  }
  ~World() { qv::runTask(database_->close()); }

  // Seconds for one whole run.
  double migrate() {
    qv::epochs::EpochMigrationCollaborators with;
    with.database = database_;
    with.keyManager = manager_;
    with.log = log_;
    with.privacyService = privacy_;
    with.batchPause = qv::Duration(0);
    auto migration = std::make_shared<qv::epochs::EpochMigrationService>(std::move(with));
    const auto start = Clock::now();
    if (!qv::runTask(migration->start())) throw std::runtime_error("the migration did not start");
    while (migration->state().isRunning) qv::runTask(qv::sleepFor(qv::Duration(0)));
    const double took = secondsSince(start);
    if (migration->state().error || migration->state().migratedEpochs != count_) {
      throw std::runtime_error("the migration failed: " + migration->state().error.value_or("rows left"));
    }
    return took;
  }

  // The same rows rewritten with raw SQLite: a payload of the sealed size,
  // texts emptied, 50 rows per transaction.
  double rawRewrite() {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "CREATE TABLE raw_epochs AS SELECT * FROM epochs", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE UNIQUE INDEX raw_epochs_id ON raw_epochs (id)", nullptr, nullptr, nullptr);
    const std::string payload(320, 'x');
    const auto start = Clock::now();
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db,
                       "UPDATE raw_epochs SET title = '', body = '', category = '', is_encrypted = 1, "
                       "encrypted_payload = ?, dek_id = 'dek', payload_hash = 'hash' WHERE id = ?",
                       -1, &update, nullptr);
    for (int i = 0; i < count_; ++i) {
      if (i % 50 == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      const std::string id = plaintextEpoch(i).id.value();
      sqlite3_bind_text(update, 1, payload.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(update, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(update) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(update);
      if (i % 50 == 49 || i == count_ - 1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(update);
    const double took = secondsSince(start);
    sqlite3_close(db);
    return took;
  }

 private:
  int count_;
  qv::test::TempDir dir_;
  std::string file_ = dir_.file("entries.sqlite").string();
  std::shared_ptr<qv::schema::Database> database_ =
      qv::schema::Database::withConfig(std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(file_));
  qv::keys::test::KeyManagerWorld keys_{{.database = database_}, std::make_shared<qv::test::InMemorySecureStorage>()};
  std::shared_ptr<qv::keys::EpochKeyManager> manager_;
  std::shared_ptr<qv::epochs::EpochPrivacyService> privacy_;
  std::shared_ptr<qv::AppLogger> log_ =
      std::make_shared<qv::AppLogger>(qv::LogLevel::error, std::make_shared<qv::keys::test::LinesSink>());
};

void BM_MigratePlaintextEpochs(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  double ours = 0;
  double raw = 0;
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<World>(rows);
    resetPeakRss();
    const long before = peakRssKib();
    state.ResumeTiming();
    const double took = world->migrate();
    state.PauseTiming();
    peak = std::max(peak, peakRssKib() - before);
    ours += took;
    raw += world->rawRewrite();
    state.SetIterationTime(took);
    world.reset();
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["seconds"] = ours / runs;
  state.counters["us_per_row"] = ours / runs / rows * 1e6;
  state.counters["raw_us_per_row"] = raw / runs / rows * 1e6;
  state.counters["ratio_to_raw"] = ours / raw;
  state.counters["peak_mib"] = static_cast<double>(peak) / 1024.0;
  state.counters["peak_kib_per_row"] = static_cast<double>(peak) / rows;
}
BENCHMARK(BM_MigratePlaintextEpochs)->Arg(10'000)->Arg(40'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
