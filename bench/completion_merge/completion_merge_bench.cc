// CompletionMerge: one Multica workspace update of 100,000 suggestions (a
// whole listing: 1,000 pages of 100) beside 5,000 Jira entries and 500
// project keys, as the completion data repository merges and announces it
// to a listener. The baseline, run first in the same process, is a plain
// concatenation of the same texts with a hash-set dedupe; each update
// reports its ratio to it ("x_concat").
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "quillvane/integrations/integration_data_repository.h"

namespace {

using BenchClock = std::chrono::steady_clock;

constexpr int kSuggestions = 100000;
constexpr int kJira = 5000;
constexpr int kProjectKeys = 500;

struct Corpus {
  std::vector<qv::MulticaIntegrationSuggestion> suggestions;
  std::vector<std::string> suggestionTexts;
  std::vector<std::string> jira;
  std::vector<std::string> projectKeys;
};

const Corpus& corpus() {
  static const Corpus built = [] {
    Corpus corpus;
    for (int i = 0; i < kSuggestions; ++i) {
      qv::MulticaIntegrationSuggestion suggestion{"0b6e3a52-8c1f-4d7a-9e2b-3f4c5d6e7a8b", "Eng", "eng",
                                                  "ENG-" + std::to_string(i), "Fix the login form on page " + std::to_string(i % 700)};
      corpus.suggestionTexts.push_back(suggestion.identifier + "@" + suggestion.title);
      corpus.suggestions.push_back(std::move(suggestion));
    }
    // Some Jira entries repeat Multica ones, so the dedupe has work to do.
    for (int i = 0; i < kJira; ++i) {
      corpus.jira.push_back(i % 10 == 0 ? corpus.suggestionTexts[i] : "QV-" + std::to_string(i) + "@Review the sync log");
    }
    for (int i = 0; i < kProjectKeys; ++i) corpus.projectKeys.push_back("P" + std::to_string(i) + "@");
    return corpus;
  }();
  return built;
}

double& concatNanos() {
  static double nanos = 0;
  return nanos;
}

void BM_PlainConcatenationWithHashSetDedupe(benchmark::State& state) {
  const Corpus& data = corpus();
  std::int64_t runs = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    std::vector<std::string> merged;
    merged.reserve(data.jira.size() + data.suggestionTexts.size() + data.projectKeys.size());
    std::unordered_set<std::string> seen;
    for (const auto* part : {&data.jira, &data.suggestionTexts, &data.projectKeys}) {
      for (const std::string& text : *part) {
        if (seen.insert(text).second) merged.push_back(text);
      }
    }
    benchmark::DoNotOptimize(merged.data());
    ++runs;
  }
  const double nanos = std::chrono::duration<double, std::nano>(BenchClock::now() - start).count() / runs;
  concatNanos() = nanos;
  state.counters["ms_per_merge"] = nanos / 1e6;
}
BENCHMARK(BM_PlainConcatenationWithHashSetDedupe)->Unit(benchmark::kMillisecond);

void BM_CompletionMerge(benchmark::State& state) {
  const Corpus& data = corpus();
  auto repository = std::make_shared<qv::IntegrationDataRepository>();
  repository->updateJira(data.jira);
  repository->updateProjectKeys(data.projectKeys);
  std::size_t announced = 0;
  qv::Subscription listening = repository->stream().listen([&](const std::vector<std::string>& entries) { announced = entries.size(); });
  std::int64_t runs = 0;
  double nanos_total = 0;
  for (auto _ : state) {
    // The service hands over its own list; copying it is not the merge's cost.
    state.PauseTiming();
    std::vector<qv::MulticaIntegrationSuggestion> update = data.suggestions;
    state.ResumeTiming();
    const auto start = BenchClock::now();
    repository->updateMulticaWorkspace("0b6e3a52-8c1f-4d7a-9e2b-3f4c5d6e7a8b", std::move(update));
    nanos_total += std::chrono::duration<double, std::nano>(BenchClock::now() - start).count();
    benchmark::DoNotOptimize(announced);
    ++runs;
  }
  const double nanos = nanos_total / runs;
  state.counters["ms_per_merge"] = nanos / 1e6;
  state.counters["entries"] = static_cast<double>(announced);
  if (concatNanos() > 0) state.counters["x_concat"] = nanos / concatNanos();
}
BENCHMARK(BM_CompletionMerge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
