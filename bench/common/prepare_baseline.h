// The shared baseline of the statement benchmarks: sqlite3_prepare_v2 of a
// typical entry-database statement on the epochs table, timed per statement,
// so each benchmark can report its own time as a multiple of it ("x_prepare").
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace qv::bench {

using BenchClock = std::chrono::steady_clock;

inline constexpr const char* kEpochsSchema =
    "CREATE TABLE epochs (id TEXT NOT NULL, start INTEGER NOT NULL, \"end\" INTEGER NULL, title TEXT NOT NULL, "
    "body TEXT NULL, category TEXT NULL, project_key TEXT NULL, project_key_canonical TEXT NULL, "
    "user_id TEXT NOT NULL, is_encrypted INTEGER NOT NULL DEFAULT 0, encrypted_payload TEXT NULL, "
    "dek_id TEXT NULL, payload_hash TEXT NULL, visibility TEXT NOT NULL DEFAULT 'private', "
    "workspace_id TEXT NULL, is_billable INTEGER NULL, is_deleted INTEGER DEFAULT 0, hlc TEXT NOT NULL, "
    "node_id TEXT NOT NULL, modified TEXT NOT NULL, PRIMARY KEY (id))";

// Nanoseconds per prepare, by statement name, filled by prepareBaseline.
inline std::map<std::string, double>& prepareNanos() {
  static std::map<std::string, double> nanos;
  return nanos;
}

inline double nanosPerIteration(BenchClock::time_point start, std::int64_t count) {
  return std::chrono::duration<double, std::nano>(BenchClock::now() - start).count() / static_cast<double>(count);
}

// Records the time per statement and, when the baseline of the same name ran
// before, the ratio against it.
inline void reportAgainstPrepare(benchmark::State& state, const std::string& name, BenchClock::time_point start,
                                 std::int64_t count) {
  if (count == 0) return;
  const double nanos = nanosPerIteration(start, count);
  state.counters["us_per_statement"] = nanos / 1000.0;
  if (auto baseline = prepareNanos().find(name); baseline != prepareNanos().end()) {
    state.counters["x_prepare"] = nanos / baseline->second;
  }
}

// Prepares `sql` against an in-memory epochs table, once per iteration.
inline void prepareBaseline(benchmark::State& state, const std::string& name, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
      sqlite3_exec(db, kEpochsSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError(db ? sqlite3_errmsg(db) : "cannot open SQLite");
    sqlite3_close(db);
    return;
  }
  std::int64_t count = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_finalize(statement);
    ++count;
  }
  if (count > 0) prepareNanos()[name] = nanosPerIteration(start, count);
  sqlite3_close(db);
}

}  // namespace qv::bench
