// Costs of the sync path's own layers, each as a ratio to the raw library
// doing the same work in the same run:
// - a 5k-row changeset written and read as a sync document, against zlib
//   compressing and inflating the same JSON bytes;
// - 5k upserts through the SQLite wrapper, against one prepared sqlite3
//   statement bound and stepped by hand.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "crdt/hlc.h"
#include "quillvane_schema/sync/payload_codec.h"
#include "quillvane_schema/sync/sync_data_structure.h"
#include "sql/sqlite/connection.h"
#include "bench/common/paired_ratio.h"
#include "bench/common/raw_zlib.h"

namespace {

using qv::crdt::ChangesetRow;
using qv::crdt::Hlc;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 5000;
const std::string kNode = "6f0c5a0e-3b1d-4c2a-9f1e-2d7b8c9a0b1c";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ChangesetRow epochRow(int i) {
  Hlc hlc(qv::Instant::fromMicros(1709629621250000 + i * 1000), static_cast<std::uint32_t>(i % 7),
          kNode);
  return {{"id", "epoch-" + std::to_string(i)},
          {"start", std::int64_t{1709629621} + i},
          {"end", std::int64_t{1709633221} + i},
          {"title", "PROJ-" + std::to_string(i % 40) + "@ review of the quarterly numbers"},
          {"note", std::string(120, 'n')},
          {"billable", std::int64_t{i % 2}},
          {"rate", 1.5 * i},
          {"category_id", std::monostate{}},
          {"is_deleted", std::int64_t{0}},
          {"hlc", hlc},
          {"node_id", kNode},
          {"modified", hlc.toString()}};
}

qv::schema::Changeset changesetOf(int rows) {
  std::vector<ChangesetRow> list;
  for (int i = 0; i < rows; ++i) list.push_back(epochRow(i));
  return {{"epochs", std::move(list)}};
}

using qv::bench::rawGzipRoundTrip;

void BM_SyncDocumentRoundTrip(benchmark::State& state) {
  // Both sides allocate megabytes a round: with malloc's moving mmap
  // threshold one of them can pay fresh pages every round and the other not,
  // depending on what ran before. A fixed threshold keeps both on the heap.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  qv::schema::SyncDataStructure document(qv::schema::kSyncSchemaVersion, changesetOf(kRows));
  const std::string json = document.toJson().dump();
  qv::bench::PairedRatio ratio;
  double writing = 0;
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string serialized = document.toSerializedString();
    const double written = secondsSince(start);
    auto read = qv::schema::SyncDataStructure::fromSerializedString(serialized);
    benchmark::DoNotOptimize(read);
    const double ours = secondsSince(start);
    state.SetIterationTime(ours);
    writing += written;
    total += ours;

    start = Clock::now();
    benchmark::DoNotOptimize(rawGzipRoundTrip(json));
    ratio.add(ours, secondsSince(start));
  }
  state.counters["json_bytes"] = static_cast<double>(json.size());
  // How much of our round trip is the writing half (the rest is reading).
  state.counters["write_share"] = total > 0 ? writing / total : 0;
  ratio.report(state, "ratio_to_raw_zlib", 3);
}
BENCHMARK(BM_SyncDocumentRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

constexpr const char* kSchema =
    "CREATE TABLE epochs (id TEXT PRIMARY KEY, start INTEGER, \"end\" INTEGER, title TEXT, note TEXT,"
    " billable INTEGER, rate REAL, category_id TEXT, is_deleted INTEGER, hlc TEXT, node_id TEXT,"
    " modified TEXT)";
constexpr const char* kUpsert =
    "INSERT INTO epochs (id, start, \"end\", title, note, billable, rate, category_id, is_deleted,"
    " hlc, node_id, modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
    " ON CONFLICT (id) DO UPDATE SET start = ?2, \"end\" = ?3, title = ?4, note = ?5,"
    " billable = ?6, rate = ?7, category_id = ?8, is_deleted = ?9, hlc = ?10, node_id = ?11,"
    " modified = ?12 WHERE excluded.hlc > epochs.hlc";

std::vector<qv::sqlite::Args> upsertArguments() {
  std::vector<qv::sqlite::Args> all;
  for (int i = 0; i < kRows; ++i) {
    qv::sqlite::Args args;
    for (const auto& [column, value] : epochRow(i)) {
      args.push_back(std::visit(
          [](const auto& v) -> qv::sql::Value {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Hlc>) {
              return v.toString();
            } else {
              return v;
            }
          },
          value));
    }
    all.push_back(std::move(args));
  }
  return all;
}

void rawUpserts(sqlite3* db, const std::vector<qv::sqlite::Args>& rows) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, kUpsert, -1, &statement, nullptr);
  for (const auto& args : rows) {
    for (int i = 0; i < static_cast<int>(args.size()); ++i) {
      const auto& value = args[static_cast<std::size_t>(i)];
      if (const auto* n = std::get_if<std::int64_t>(&value)) sqlite3_bind_int64(statement, i + 1, *n);
      else if (const auto* d = std::get_if<double>(&value)) sqlite3_bind_double(statement, i + 1, *d);
      else if (const auto* s = std::get_if<std::string>(&value))
        sqlite3_bind_text(statement, i + 1, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else sqlite3_bind_null(statement, i + 1);
    }
    sqlite3_step(statement);
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_WrapperUpserts(benchmark::State& state) {
  const auto rows = upsertArguments();
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    qv::sqlite::Connection wrapped = qv::sqlite::Connection::openInMemory();
    wrapped.execute(kSchema);
    auto start = Clock::now();
    wrapped.transaction([&] {
      for (const auto& args : rows) wrapped.execute(kUpsert, args);
    });
    ours += secondsSince(start);
    state.SetIterationTime(secondsSince(start));

    qv::sqlite::Connection plain = qv::sqlite::Connection::openInMemory();
    plain.execute(kSchema);
    start = Clock::now();
    rawUpserts(plain.raw(), rows);
    raw += secondsSince(start);
  }
  state.counters["ratio_to_raw_sqlite"] = ours / raw;
}
BENCHMARK(BM_WrapperUpserts)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
