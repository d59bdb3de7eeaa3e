// The CRDT store's sync path against the raw libraries doing the same work in
// the same run: a 5k-row changeset read from a 50k-row store, written as a
// sync document, read back and merged into a second 50k-row store, as a ratio
// to raw SQLite upserts of the same rows plus zlib of the same JSON bytes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crdt/hlc.h"
#include "crdt/sql_util.h"
#include "crdt/store/sqlite_crdt.h"
#include "quillvane_schema/sync/sync_data_structure.h"
#include "bench/common/raw_zlib.h"

namespace {

namespace fs = std::filesystem;
using qv::crdt::Changeset;
using qv::crdt::Hlc;
using qv::crdt::SqliteCrdt;
using Clock = std::chrono::steady_clock;

constexpr int kStoreRows = 50000;
constexpr int kChangedEvery = 10;  // 5k of the 50k rows change after the cursor

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

fs::path makeScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "qv-store-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Two stores on files: A with 50k rows of which 5k changed after the cursor,
// B holding all 50k rows as A had them at the cursor (taken in by a merge, so
// B is a node of its own). B's file is the template every run starts from.
struct Fixture {
  fs::path dir = makeScratchDir();
  std::unique_ptr<SqliteCrdt> a;
  fs::path bTemplate = dir / "b-template.db";
  Hlc cursor = Hlc::zero("");
  Changeset changed;  // what A sends after the cursor, as read back by a receiver
  std::string json;   // the sync document's JSON text

  Fixture() {
    a = SqliteCrdt::open(dir / "a.db");
    a->execute(
        "CREATE TABLE epochs (id TEXT PRIMARY KEY, start INTEGER, \"end\" INTEGER, title TEXT, note TEXT,"
        " billable INTEGER, rate REAL, category_id TEXT)");
    qv::crdt::CrdtBatch batch = a->batch();
    for (int i = 0; i < kStoreRows; ++i) {
      batch.execute(
          "INSERT INTO epochs (id, start, \"end\", title, note, billable, rate, category_id)"
          " VALUES (?, ?, ?, ?, ?, ?, ?, NULL)",
          {"epoch-" + std::to_string(i), std::int64_t{1709629621} + i, std::int64_t{1709633221} + i,
           "PROJ-" + std::to_string(i % 40) + "@ review of the quarterly numbers", std::string(120, 'n'),
           std::int64_t{i % 2}, 1.5 * i});
    }
    batch.commit();
    {
      auto b = SqliteCrdt::open(bTemplate);
      b->execute(
          "CREATE TABLE epochs (id TEXT PRIMARY KEY, start INTEGER, \"end\" INTEGER, title TEXT, note TEXT,"
          " billable INTEGER, rate REAL, category_id TEXT)");
      b->merge(throughDocument(a->getChangeset()));
    }
    cursor = a->canonicalTime();
    a->execute(
        "UPDATE epochs SET title = title || ' (edited)', rate = rate + 1"
        " WHERE CAST(substr(id, 7) AS INTEGER) % ?1 = 0",
        {std::int64_t{kChangedEvery}});
    qv::schema::SyncDataStructure document(qv::schema::kSyncSchemaVersion,
                                           a->getChangeset({.modifiedAfter = cursor}));
    json = document.toJson().dump();
    changed = throughDocument(document.changeset());
  }

  ~Fixture() {
    a.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  static Changeset throughDocument(const Changeset& changeset) {
    qv::schema::SyncDataStructure sent(qv::schema::kSyncSchemaVersion, changeset);
    return qv::schema::SyncDataStructure::fromSerializedString(sent.toSerializedString()).changeset();
  }

  // A fresh copy of B's template.
  fs::path freshB(const char* name) const {
    const fs::path path = dir / name;
    fs::remove(path);
    fs::copy_file(bTemplate, path);
    return path;
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// The baseline's statement: the same upsert, plain text comparison.
std::string rawUpsertSql(const qv::crdt::ChangesetRow& row) {
  std::string names;
  std::string values;
  std::string assignments;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::string separator = i == 0 ? "" : ", ";
    const std::string name = qv::crdt::SqlUtil::quoteIdentifier(row[i].first);
    const std::string placeholder = "?" + std::to_string(i + 1);
    names += separator + name;
    values += separator + placeholder;
    assignments += separator + name + " = " + placeholder;
  }
  return "INSERT INTO epochs (" + names + ") VALUES (" + values + ") ON CONFLICT (id) DO UPDATE SET " +
         assignments + " WHERE excluded.hlc > epochs.hlc";
}

void bindValue(sqlite3_stmt* statement, int index, const qv::crdt::ChangesetValue& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) {
    sqlite3_bind_int64(statement, index, *n);
  } else if (const auto* d = std::get_if<double>(&value)) {
    sqlite3_bind_double(statement, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    sqlite3_bind_text(statement, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  } else if (const auto* h = std::get_if<Hlc>(&value)) {
    const std::string text = h->toString();
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

void rawUpserts(const fs::path& path, const Changeset& changeset) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db);
  const auto& rows = changeset.front().second;
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db, rawUpsertSql(rows.front()).c_str(), -1, &statement, nullptr), db);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) bindValue(statement, static_cast<int>(i + 1), row[i].second);
    check(sqlite3_step(statement), db);
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

using qv::bench::rawGzipRoundTrip;

void BM_ChangesetSerialiseReadMerge(benchmark::State& state) {
  Fixture& f = fixture();
  double ours = 0;
  double raw = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto b = SqliteCrdt::open(f.freshB("b.db"));
    auto start = Clock::now();
    qv::schema::SyncDataStructure sent(qv::schema::kSyncSchemaVersion, f.a->getChangeset({.modifiedAfter = f.cursor}));
    const Changeset received =
        qv::schema::SyncDataStructure::fromSerializedString(sent.toSerializedString()).changeset();
    b->merge(received);
    const double elapsed = secondsSince(start);
    ours += elapsed;
    state.SetIterationTime(elapsed);
    rows = qv::crdt::recordCount(received);
    b.reset();

    const fs::path plain = f.freshB("raw.db");
    start = Clock::now();
    rawUpserts(plain, f.changed);
    benchmark::DoNotOptimize(rawGzipRoundTrip(f.json));
    raw += secondsSince(start);
  }
  state.counters["changeset_rows"] = static_cast<double>(rows);
  state.counters["store_rows"] = kStoreRows;
  state.counters["json_bytes"] = static_cast<double>(f.json.size());
  state.counters["ratio_to_raw_sqlite_and_zlib"] = ours / raw;
}
BENCHMARK(BM_ChangesetSerialiseReadMerge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
