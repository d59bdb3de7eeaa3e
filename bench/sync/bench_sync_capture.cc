// The incremental sync capture of 10 changed Epochs in entry database files
// of 5k and 50k Epochs: the coherent native snapshot (publication gate and
// witness check), the last modification, the replicated tables and the
// changeset after the cursor, as a ratio to a raw SQLite SELECT of the same
// 10 rows by id on the same file, timed in pairs in the same run. Both read
// the same file through the same warm OS page cache, each on a connection of
// its own in this process. Flat across the two sizes means no unchanged row
// is scanned.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "bench/common/paired_ratio.h"
#include "crdt/store/changeset.h"
#include "quillvane/synchronization/sync_data_operations.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::crdt::Hlc;

constexpr int kChanged = 10;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An entry database file of `count` Epochs, then 10 of them edited after
// the cursor, spread over the table.
class World {
 public:
  explicit World(int count) {
    std::function<qv::Task<void>()> fill = [this, count]() -> qv::Task<void> {
      for (int i = 0; i < count; ++i) {
        qv::sqlite::Args row;
        row.emplace_back(idOf(i));
        row.emplace_back(std::int64_t{1'760'000'000} + 600 * i);
        row.emplace_back(std::int64_t{1'760'000'300} + 600 * i);
        row.emplace_back("PROJ-" + std::to_string(i % 50) + "@Task number " + std::to_string(i));
        row.emplace_back(std::string("Notes"));
        row.emplace_back(std::string("bench-user"));
        co_await database_->connection().insert(
            "INSERT INTO epochs (id, start, \"end\", title, body, user_id, visibility, is_encrypted) "
            "VALUES (?, ?, ?, ?, ?, ?, 'private', 0)",
            std::move(row));
      }
    };
    qv::runTask(database_->connection().transaction(fill));
    cursor_ = qv::runTask(database_->getLastModified());
    for (int k = 0; k < kChanged; ++k) {
      const std::string id = idOf(k * (count / kChanged));
      qv::sqlite::Args edit;
      edit.emplace_back(std::string("Edited ") + id);
      edit.emplace_back(id);
      qv::runTask(database_->connection().update("UPDATE epochs SET title = ? WHERE id = ?", std::move(edit)));
      changed_.push_back(id);
    }
    qv::synchronization::SyncDataCollaborators with;
    with.database = database_;
    operations_ = std::make_unique<qv::synchronization::SynchronizationDataOperations>(with);
  }
  ~World() { qv::runTask(database_->close()); }

  static std::string idOf(int i) { return "epoch-" + std::to_string(i); }

  qv::synchronization::SynchronizationDataOperations& operations() { return *operations_; }
  const Hlc& cursor() const { return cursor_; }
  const std::vector<std::string>& changed() const { return changed_; }
  std::string file() const { return file_.string(); }

 private:
  qv::test::TempDir dir_;
  std::filesystem::path file_ = dir_.file("entry.db");
  std::shared_ptr<qv::schema::Database> database_ =
      qv::schema::Database::withConfig(std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(file_));
  Hlc cursor_ = Hlc::zero("x");
  std::vector<std::string> changed_;
  std::unique_ptr<qv::synchronization::SynchronizationDataOperations> operations_;
};

// The same rows, read whole by primary key, every column stepped over.
class RawSelect {
 public:
  RawSelect(const std::string& file, const std::vector<std::string>& ids) : ids_(ids) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open the bench file");
    }
    std::string sql = "SELECT * FROM epochs WHERE id IN (";
    for (std::size_t i = 0; i < ids_.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement_, nullptr);
  }
  ~RawSelect() {
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }
  int run() {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      sqlite3_bind_text(statement_, static_cast<int>(i + 1), ids_[i].c_str(), -1, SQLITE_STATIC);
    }
    int rows = 0;
    while (sqlite3_step(statement_) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(statement_); ++c) benchmark::DoNotOptimize(sqlite3_column_text(statement_, c));
      ++rows;
    }
    sqlite3_reset(statement_);
    return rows;
  }

 private:
  std::vector<std::string> ids_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

void BM_IncrementalCapture(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  RawSelect raw(world.file(), world.changed());
  qv::bench::PairedRatio ratio;
  double captureSeconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const qv::synchronization::SyncCaptureResult result =
        qv::runTask(world.operations().getIncrementalChangeset(world.cursor()));
    const double ours = secondsSince(start);
    if (qv::crdt::recordCount(result.changeset) != kChanged) {
      state.SkipWithError("the capture did not hold exactly the changed rows");
      return;
    }
    state.SetIterationTime(ours);
    captureSeconds += ours;

    start = Clock::now();
    if (raw.run() != kChanged) {
      state.SkipWithError("the raw select did not find the changed rows");
      return;
    }
    ratio.add(ours, secondsSince(start));
  }
  state.counters["rows"] = static_cast<double>(state.range(0));
  state.counters["capture_us"] = state.iterations() ? captureSeconds * 1e6 / static_cast<double>(state.iterations()) : 0;
  ratio.report(state, "ratio_to_raw_sqlite", 1);
}
BENCHMARK(BM_IncrementalCapture)->Arg(5000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
