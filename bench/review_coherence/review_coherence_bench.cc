// A coherent review operation (one decision written in the review store, one
// row in the partner's database, the intent journaled on both sides) on
// review stores of 1k and 100k decisions, timed in rounds beside the
// partner's transaction alone (the same row and witness, no review side):
// the floor of what the operation must cost. Files in a temporary
// directory, synchronous writes as the application makes them. Reported:
// each size against the floor, and 100k against 1k (target: within 2x).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "bench/common/paired_ratio.h"
#include "quillvane/services/autotracking/review/coherence_test_support.h"
#include "quillvane/services/autotracking/review/sqlite_review_coherence.h"

namespace {

using namespace qv::autotracking;
using BenchClock = std::chrono::steady_clock;

double millisSince(BenchClock::time_point started) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - started).count();
}

AutotrackingStoredSuggestion decision(std::int64_t index) {
  AutotrackingStoredSuggestion::Fields fields;
  fields.sourceSessionId = "session-" + std::to_string(index / 20);
  fields.sourceStartAt = qv::Instant::fromSeconds(1'767'225'600 + index * 60);
  fields.sourceEndAt = fields.sourceStartAt + std::chrono::seconds(50);
  fields.localProvenance = R"({"producer":"bench","confidence":0.8})";
  fields.pending.title = "Writing the quarterly report, part " + std::to_string(index % 17);
  fields.mappingSaved = index % 3 == 0;
  return AutotrackingStoredSuggestion(std::move(fields));
}

// A review store of `decisions` decisions and a partner beside it.
struct Side {
  Side(const std::filesystem::path& dir, std::int64_t decisions)
      : store(SqliteAutotrackingReviewStore::databasePathFor(dir)), partner(dir / "corrections.sqlite") {
    store.writeTransaction([&](AutotrackingReviewWriteTransaction& tx) {
      for (std::int64_t i = 0; i < decisions; ++i) tx.putDecision("s" + std::to_string(i), decision(i));
    });
  }

  double coherent(std::int64_t round) {
    std::function<qv::Task<void>()> action = [this, round]() -> qv::Task<void> {
      store.putDecision("bench-" + std::to_string(round), decision(round));
      partner.insert("c" + std::to_string(round));
      co_return;
    };
    const auto started = BenchClock::now();
    qv::runTask(runCoherentOperation(store, partner, kCorrectionsJournalNamespace, action, [] { return true; }));
    return millisSince(started);
  }

  // The same partner row and witness in the partner's transaction alone.
  double partnerAlone(std::int64_t round) {
    const std::string token = "floor-" + std::to_string(round);
    std::function<qv::Task<void>()> action = [this, round]() -> qv::Task<void> {
      partner.insert("f" + std::to_string(round));
      co_return;
    };
    std::function<qv::Task<void>()> persist = [this, token]() -> qv::Task<void> {
      co_await partner.writeOperationWitness(token, coherentDigest(token));
    };
    const auto started = BenchClock::now();
    qv::runTask(partner.runNativeOperation(action, persist, [] { return true; }));
    qv::runTask(partner.clearOperationWitness(token));
    return millisSince(started);
  }

  SqliteAutotrackingReviewStore store;
  review_test::FilePartner partner;
};

void BM_CoherentOperationBySize(benchmark::State& state) {
  char pattern[] = "/tmp/qv-review-coherence-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  auto small = std::make_unique<Side>(dir / "1k", 1'000);
  auto large = std::make_unique<Side>(dir / "100k", 100'000);
  qv::bench::PairedRatio smallVsFloor;
  qv::bench::PairedRatio largeVsFloor;
  qv::bench::PairedRatio largeVsSmall;
  double smallMs = 0, largeMs = 0, floorMs = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    ++round;
    const double floor = small->partnerAlone(round);
    const double one = small->coherent(round);
    const double hundred = large->coherent(round);
    smallVsFloor.add(one, floor);
    largeVsFloor.add(hundred, floor);
    largeVsSmall.add(hundred, one);
    smallMs += one;
    largeMs += hundred;
    floorMs += floor;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["coherent_1k_ms"] = smallMs / runs;
  state.counters["coherent_100k_ms"] = largeMs / runs;
  state.counters["partner_alone_ms"] = floorMs / runs;
  state.counters["x1k_vs_partner"] = smallVsFloor.median();
  state.counters["x100k_vs_partner"] = largeVsFloor.median();
  largeVsSmall.report(state, "x100k_vs_1k", 2.0);
  small.reset();
  large.reset();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_CoherentOperationBySize)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
