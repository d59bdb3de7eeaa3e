// Parse + rewrite + print of typical entry-database statements, each reported
// beside sqlite3_prepare_v2 of the same text in the same run: the counter
// "x_prepare" is the rewrite's time per statement over prepare's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

#include "crdt/hlc.h"
#include "crdt/statement_rewriter.h"
#include "crdt/tracked_tables.h"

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
  int arguments;
};

const Typical kStatements[] = {
    {"Insert",
     "INSERT INTO epochs (id, start, \"end\", title, body, category, project_key, project_key_canonical, "
     "user_id, is_encrypted, encrypted_payload, dek_id, payload_hash, visibility, workspace_id, is_billable) "
     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
     16},
    {"Update", "UPDATE epochs SET \"end\" = ?, title = ?, body = ? WHERE id = ? AND \"end\" IS NULL", 4},
    {"Select",
     "SELECT * FROM epochs WHERE start >= ? AND start < ? AND user_id = ? AND (is_deleted = 0 OR is_deleted IS NULL) "
     "ORDER BY start DESC LIMIT 200",
     3},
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
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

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
  if (count > 0) {
    prepareNanos()[typical.name] =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
  }
}

void BM_CrdtRewrite(benchmark::State& state, const Typical& typical) {
  const qv::crdt::Hlc hlc(qv::Instant::fromMillis(1735689600123), 3, qv::crdt::generateNodeId());
  const qv::crdt::Stamp stamp(hlc);
  const qv::crdt::TrackedTables tables(std::set<std::string, std::less<>>{"autotracking_operation_witness"});
  qv::crdt::Args args;
  for (int i = 0; i < typical.arguments; ++i) args.emplace_back(std::string("value"));

  std::int64_t count = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    qv::crdt::RewrittenStatement rewritten = qv::crdt::rewriteStatement(typical.sql, args, stamp, tables);
    benchmark::DoNotOptimize(rewritten);
    ++count;
  }
  if (count == 0) return;
  const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
  state.counters["us_per_statement"] = nanos / 1000.0;
  if (auto baseline = prepareNanos().find(typical.name); baseline != prepareNanos().end()) {
    state.counters["x_prepare"] = nanos / baseline->second;
  }
}

// Baselines register first so that every rewrite can report against its own.
const bool kRegistered = [] {
  for (const Typical& typical : kStatements) {
    benchmark::RegisterBenchmark((std::string("SqlitePrepare/") + typical.name).c_str(), BM_SqlitePrepare, typical);
  }
  for (const Typical& typical : kStatements) {
    benchmark::RegisterBenchmark((std::string("CrdtRewrite/") + typical.name).c_str(), BM_CrdtRewrite, typical);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
