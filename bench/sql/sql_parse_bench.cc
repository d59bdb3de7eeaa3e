// Parse + print of typical entry-database statements, each reported beside
// sqlite3_prepare_v2 of the same text in the same run: the counter
// "x_prepare" is parse + print's time per statement over prepare's.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/common/prepare_baseline.h"
#include "sql/parser.h"
#include "sql/printer.h"

namespace {

using qv::bench::BenchClock;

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

void BM_SqlitePrepare(benchmark::State& state, const Typical& typical) {
  qv::bench::prepareBaseline(state, typical.name, typical.sql);
}

void BM_ParsePrint(benchmark::State& state, const Typical& typical) {
  std::int64_t count = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    std::string printed = qv::sql::printStatement(*qv::sql::parseStatement(typical.sql));
    benchmark::DoNotOptimize(printed);
    ++count;
  }
  qv::bench::reportAgainstPrepare(state, typical.name, start, count);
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
