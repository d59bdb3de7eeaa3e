// Parse + rewrite + print of typical entry-database statements, each reported
// beside sqlite3_prepare_v2 of the same text in the same run: the counter
// "x_prepare" is the rewrite's time per statement over prepare's.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/common/prepare_baseline.h"
#include "crdt/hlc.h"
#include "crdt/statement_rewriter.h"
#include "crdt/tracked_tables.h"

namespace {

using qv::bench::BenchClock;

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

void BM_SqlitePrepare(benchmark::State& state, const Typical& typical) {
  qv::bench::prepareBaseline(state, typical.name, typical.sql);
}

void BM_CrdtRewrite(benchmark::State& state, const Typical& typical) {
  const qv::crdt::Hlc hlc(qv::Instant::fromMillis(1735689600123), 3, qv::crdt::generateNodeId());
  const qv::crdt::Stamp stamp(hlc);
  const qv::crdt::TrackedTables tables(std::set<std::string, std::less<>>{"autotracking_operation_witness"});
  qv::crdt::Args args;
  for (int i = 0; i < typical.arguments; ++i) args.emplace_back(std::string("value"));

  std::int64_t count = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    qv::crdt::RewrittenStatement rewritten = qv::crdt::rewriteStatement(typical.sql, args, stamp, tables);
    benchmark::DoNotOptimize(rewritten);
    ++count;
  }
  qv::bench::reportAgainstPrepare(state, typical.name, start, count);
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
