// Parse + print of typical entry-database statements, each reported beside
// sqlite3_prepare_v2 of the same text in the same run: the counter
// "x_prepare" is parse + print's time per statement over prepare's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

#include "sql/parser.h"
#include "sql/printer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSchema =
    "CREATE TABLE epochs (id TEXT NOT NULL, start INTEGER NOT NULL, \"end\" INTEGER NULL, title TEXT NOT NULL, "
    "body TEXT NULL, category TEXT NULL, project_key TEXT NULL, project_key_canonical TEXT NULL, "
    "user_id TEXT NOT NULL, is_encrypted INTEGER NOT NULL DEFAULT 0, encrypted_payload TEXT NULL, "
    "dek_id TEXT NULL, payload_hash TEXT NULL, visibility TEXT NOT NULL DEFAULT 'private', "
    "workspace_id TEXT NULL, is_billable INTEGER NULL, is_deleted INTEGER DEFAULT 0, hlc TEXT NOT NULL, "
    "node_id TEXT NOT NULL, modified TEXT NOT NULL, PRIMARY KEY (id))";

struct Typical {
  const char* name;
  const char* sql;
};

const Typical kStatements[] = {
    {"Insert",
     "INSERT INTO \"epochs\" (\"id\", \"start\", \"end\", \"title\", \"body\", \"category\", \"project_key\", "
     "\"project_key_canonical\", \"user_id\", \"is_encrypted\", \"encrypted_payload\", \"dek_id\", \"payload_hash\", "
     "\"visibility\", \"workspace_id\", \"is_billable\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
    {"Update", "UPDATE \"epochs\" SET \"end\" = ?, \"title\" = ?, \"body\" = ? WHERE \"id\" = ? AND \"end\" IS NULL"},
    {"Select",
     "SELECT * FROM \"epochs\" WHERE \"start\" <= ? AND (\"end\" IS NULL OR \"end\" >= ?) AND "
     "(epochs.is_deleted = 0 OR epochs.is_deleted IS NULL) ORDER BY \"start\" DESC, \"id\" DESC LIMIT 200"},
};

// Nanoseconds per prepare, per statement, filled by the baseline benchmarks.
std::map<std::string, double>& prepareNanos() {
  static std::map<std::string, double> nanos;
  return nanos;
}

class Database {
 public:
  Database() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("cannot open SQLite");
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

double nanosPerIteration(Clock::time_point start, std::int64_t count) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
}

void BM_SqlitePrepare(benchmark::State& state, const Typical& typical) {
  Database db;
  std::int64_t count = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), typical.sql, -1, &statement, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db.get()));
      break;
    }
    sqlite3_finalize(statement);
    ++count;
  }
  if (count > 0) prepareNanos()[typical.name] = nanosPerIteration(start, count);
}

void BM_ParsePrint(benchmark::State& state, const Typical& typical) {
  std::int64_t count = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    std::string printed = qv::sql::printStatement(*qv::sql::parseStatement(typical.sql));
    benchmark::DoNotOptimize(printed);
    ++count;
  }
  if (count == 0) return;
  const double nanos = nanosPerIteration(start, count);
  state.counters["us_per_statement"] = nanos / 1000.0;
  if (auto baseline = prepareNanos().find(typical.name); baseline != prepareNanos().end()) {
    state.counters["x_prepare"] = nanos / baseline->second;
  }
}

// Baselines register first so that every parse can report against its own.
const bool kRegistered = [] {
  for (const Typical& typical : kStatements) {
    benchmark::RegisterBenchmark((std::string("SqlitePrepare/") + typical.name).c_str(), BM_SqlitePrepare, typical);
  }
  for (const Typical& typical : kStatements) {
    benchmark::RegisterBenchmark((std::string("ParsePrint/") + typical.name).c_str(), BM_ParsePrint, typical);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
