// A privacy-rule search that gives up at its limits, against a plain search
// of the same subject, per search. Each limit hit runs on the event loop
// for every envelope a hostile title reaches, once per rule, so its cost is
// what a rule may add there: "ms_per_search" is the absolute time (the
// bound to keep is about 1 ms) and "x_plain" the ratio to the plain search
// measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "tracking_contracts/regular_expression.h"

namespace {

using qv::tracking::RegularExpression;
using BenchClock = std::chrono::steady_clock;

const std::string& subject() {
  static const std::string text = std::string(40, 'a') + " my secret plan";
  return text;
}

double& plainNanos() {
  static double nanos = 0;
  return nanos;
}

double run(benchmark::State& state, const RegularExpression& expression, RegularExpression::SearchOutcome expected) {
  std::int64_t count = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    RegularExpression::SearchOutcome outcome = expression.searchWithinLimits(subject());
    if (outcome != expected) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(outcome);
    ++count;
  }
  const double nanos =
      std::chrono::duration<double, std::nano>(BenchClock::now() - start).count() / static_cast<double>(count);
  state.counters["ms_per_search"] = nanos / 1e6;
  return nanos;
}

void BM_PlainSearch(benchmark::State& state) {
  const RegularExpression expression = RegularExpression::ecmaScript("a+b|secret");
  plainNanos() = run(state, expression, RegularExpression::SearchOutcome::match);
}

void BM_SearchThatHitsItsLimit(benchmark::State& state) {
  const RegularExpression expression = RegularExpression::ecmaScript("(a+)+b|secret");
  const double nanos = run(state, expression, RegularExpression::SearchOutcome::limitExceeded);
  if (plainNanos() > 0) state.counters["x_plain"] = nanos / plainNanos();
}

}  // namespace

BENCHMARK(BM_PlainSearch);
BENCHMARK(BM_SearchThatHitsItsLimit);
BENCHMARK_MAIN();
