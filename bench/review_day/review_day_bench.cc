// The review service's day load of scripted heavy days (bench/common/
// heavy_day.h: 5k, 20k and 80k events, the balanced preset) read through the
// real review source, the runtime coordinator (capture off) and the engine
// facade over the profile's stores, beside an Epoch store of one Epoch.
//
// The floor, timed in pairs in the same run over the same profile's journal:
// the day's projection alone (the journal's replay and projectDay), which is
// what any review of the day must at least do. Reported: "load_vs_projection"
// (the median per-pair ratio, target at most 2 and flat across sizes), the
// mean load and projection times, the longest stretch the event loop went
// without a turn while a day loaded ("longest_loop_stall_ms", target one
// frame, 16 ms), the mean of each of the load's phases and of the source's
// phases within them, and the process's peak resident memory after the size
// ran.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "bench/common/heavy_day.h"
#include "bench/common/paired_ratio.h"
#include "bench/common/scripted_review_day.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "testing/loop_stall_watch.h"

namespace {

using namespace qv::autotracking;
using qv::Instant;

using qv::bench::ScriptedDay;

const Instant kDay = qv::Instant::fromSeconds(qv::bench::kDayStart);

double millis(std::chrono::microseconds duration) { return static_cast<double>(duration.count()) / 1000.0; }

using qv::testing::LoopStallWatch;

double peakResidentMebibytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_DayLoadAgainstProjection(benchmark::State& state) {
  ScriptedDay world(qv::bench::heavyDay(state.range(0)), kDay);
  if (world.load().status != AutotrackingReviewLoadStatus::ready) {
    state.SkipWithError("the day did not load");
    return;
  }
  qv::bench::PairedRatio ratio;
  double loadMs = 0, projectionMs = 0, stallMs = 0;
  std::int64_t drafts = 0;
  std::size_t suggestions = 0;
  std::map<std::string, double> phaseMs;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(world.projectAlone());
    const double projection = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    LoopStallWatch watch;
    const AutotrackingReviewState loaded = world.load();
    stallMs = std::max(stallMs, watch.longestMs());
    if (loaded.status != AutotrackingReviewLoadStatus::ready) {
      state.SkipWithError("the day did not load");
      break;
    }
    suggestions = loaded.suggestions.size();
    for (const auto& [name, value] : world.timing().counters) {
      if (name == "materialize_source.drafts") drafts = value;
    }
    // The load's own phases and the source's within them
    // ("materialize_source.<name>"), to attribute its time.
    for (const auto& [phase, duration] : world.timing().phases) {
      phaseMs[phase] += millis(duration);
    }
    const double load = millis(world.timing().total);
    state.SetIterationTime(load / 1000.0);
    loadMs += load;
    projectionMs += projection;
    ratio.add(load, projection);
  }
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["load_ms"] = loadMs / runs;
  state.counters["projection_ms"] = projectionMs / runs;
  state.counters["longest_loop_stall_ms"] = stallMs;
  for (const auto& [phase, ms] : phaseMs) state.counters[phase + "_ms"] = ms / runs;
  state.counters["drafts"] = static_cast<double>(drafts);
  state.counters["suggestions"] = static_cast<double>(suggestions);
  state.counters["peak_MB"] = peakResidentMebibytes();
  ratio.report(state, "load_vs_projection", 2.0);
}

// Smallest first: the process's peak after each size is that size's.
BENCHMARK(BM_DayLoadAgainstProjection)
    ->Arg(5'000)
    ->Arg(20'000)
    ->Arg(80'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
