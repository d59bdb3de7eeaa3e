// One keystroke of the title input against an index of 20k Epoch titles and
// 2k issue-tracker strings: the ranked query on a rebuilt index (cold) and on
// a built one (warm), the whole keystroke as the input runs it (query, list,
// inline choice and navigation memory), and as the baseline a plain
// case-insensitive substring scan of the same titles. Each result reports
// its ratio to the scan ("x_scan"); the warm query's target is under 10 ms.
//
// The Epoch store's answer to the same keystrokes, its entry database file
// holding the same 20k titles, all in its published window, and its
// issue-tracker data the same strings; each query runs through the coherent
// presentation gate. Cold: the first query after new data (index rebuilt
// from the published Epochs and their statistics). Warm: a built index and
// a full answer cache, so every keystroke is searched. Cached: keystrokes
// asked before.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/text/unicode_case.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/title_autocomplete/autocomplete_entry.h"
#include "quillvane/services/title_autocomplete/completion_choice.h"
#include "quillvane/services/title_autocomplete/title_ranking.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace {

using BenchClock = std::chrono::steady_clock;

constexpr int kEpochs = 20000;
constexpr int kIntegrations = 2000;

// The prefixes typed on the way to one title, one keystroke each.
const std::vector<std::string> kKeystrokes = {"f", "fi", "fix", "fix ", "fix l", "fix lo", "fix log", "abc@fix lo"};

// A fixed linear congruential sequence, so every run sees the same titles.
class Sequence {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[next() % items.size()];
  }

 private:
  std::uint64_t state_ = 20261216;
};

struct Corpus {
  std::vector<std::string> epochTitles;
  std::vector<std::string> integrations;
  std::vector<qv::AutocompleteEntry> epochEntries;
  std::vector<std::string> lowerValues;  // for the scan
};

const Corpus& corpus() {
  static const Corpus built = [] {
    const std::vector<std::string> words = {
        "fix",    "login",   "layout",  "review", "meeting", "planning", "deploy",  "release", "bug",   "report",
        "design", "sync",    "api",     "client", "server",  "timeline", "export",  "import",  "docs",  "tests",
        "crash",  "startup", "profile", "keys",   "backup",  "invoice",  "call",    "email",   "draft", "notes",
        "Café",   "Überblick", "résumé", "naïve",  "onboarding", "retro",  "standup", "support", "triage", "spike"};
    std::vector<std::string> keys;
    for (int i = 0; i < 120; ++i) keys.push_back(std::string(1, static_cast<char>('A' + i % 26)) + "BC" + std::to_string(i));
    keys.push_back("ABC");
    Sequence sequence;
    auto phrase = [&](int count) {
      std::string text;
      for (int i = 0; i < count; ++i) {
        if (i) text += ' ';
        text += sequence.pick(words);
      }
      return text;
    };
    Corpus corpus;
    // Titles repeat the way a user's do: a pool of 6k distinct ones, some
    // without a category.
    std::vector<std::string> pool;
    for (int i = 0; i < 6000; ++i) {
      pool.push_back(i % 10 == 0 ? phrase(2) : sequence.pick(keys) + "@" + phrase(2 + static_cast<int>(sequence.next() % 4)));
    }
    std::map<std::string, int> counts;
    for (int i = 0; i < kEpochs; ++i) {
      corpus.epochTitles.push_back(sequence.pick(pool));
      ++counts[corpus.epochTitles.back()];
    }
    int greatest = 1;
    for (const auto& [title, count] : counts) greatest = std::max(greatest, count);
    const std::vector<double> recencies = {1.0, 0.9, 0.7, 0.5, 0.3, 0.1};
    for (int i = 0; i < kEpochs; ++i) {
      const auto& title = corpus.epochTitles[i];
      const double frequency = greatest == 1 ? 0.5 : static_cast<double>(counts[title]) / greatest;
      corpus.epochEntries.push_back(qv::epochToEntry(title, "epoch-" + std::to_string(i), frequency, sequence.pick(recencies)));
    }
    for (int i = 0; i < kIntegrations; ++i) {
      corpus.integrations.push_back(sequence.pick(keys) + "-" + std::to_string(i) + "@" + phrase(3));
    }
    for (const auto& title : corpus.epochTitles) corpus.lowerValues.push_back(qv::toLowerUnicode(title));
    for (const auto& text : corpus.integrations) corpus.lowerValues.push_back(qv::toLowerUnicode(text));
    return corpus;
  }();
  return built;
}

const qv::ColumnTextSearch& warmIndex() {
  static const qv::ColumnTextSearch search = qv::buildTitleSearch(corpus().epochEntries, corpus().integrations);
  return search;
}

double& scanNanos() {
  static double nanos = 0;
  return nanos;
}

void report(benchmark::State& state, BenchClock::time_point start, std::int64_t queries) {
  const double nanos = std::chrono::duration<double, std::nano>(BenchClock::now() - start).count() / queries;
  state.counters["ms_per_query"] = nanos / 1e6;
  if (scanNanos() > 0) state.counters["x_scan"] = nanos / scanNanos();
}

// The baseline: every title lower-cased once, each keystroke a find() in all.
void BM_PlainSubstringScan(benchmark::State& state) {
  const auto& values = corpus().lowerValues;
  std::int64_t queries = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    for (const auto& keystroke : kKeystrokes) {
      std::vector<const std::string*> found;
      for (const auto& value : values) {
        if (value.find(keystroke) != std::string::npos) found.push_back(&value);
      }
      benchmark::DoNotOptimize(found.data());
      ++queries;
    }
  }
  const double nanos = std::chrono::duration<double, std::nano>(BenchClock::now() - start).count() / queries;
  scanNanos() = nanos;
  state.counters["ms_per_query"] = nanos / 1e6;
}
BENCHMARK(BM_PlainSubstringScan)->Unit(benchmark::kMillisecond);

void BM_TitleQueryWarm(benchmark::State& state) {
  const auto& search = warmIndex();
  std::int64_t queries = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    for (const auto& keystroke : kKeystrokes) {
      auto titles = qv::rankTitles(search, qv::escapeTitleQuery(keystroke));
      benchmark::DoNotOptimize(titles.data());
      ++queries;
    }
  }
  report(state, start, queries);
}
BENCHMARK(BM_TitleQueryWarm)->Unit(benchmark::kMillisecond);

// What the input does with one answer besides asking for it.
void BM_TitleKeystrokeWarm(benchmark::State& state) {
  const auto& search = warmIndex();
  std::int64_t queries = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    qv::NavigationMemory memory;
    for (const auto& keystroke : kKeystrokes) {
      const auto titles = qv::rankTitles(search, qv::escapeTitleQuery(keystroke));
      for (const auto& title : titles) memory.remember(title);
      const auto list = qv::takeTitleSuggestions(titles, keystroke);
      auto chosen = qv::selectBestInlineSuggestion(list, keystroke, qv::toLowerUnicode(keystroke));
      benchmark::DoNotOptimize(chosen.data());
      ++queries;
    }
  }
  report(state, start, queries);
}
BENCHMARK(BM_TitleKeystrokeWarm)->Unit(benchmark::kMillisecond);

// The first query after the store published a new Epoch list.
void BM_TitleQueryCold(benchmark::State& state) {
  std::int64_t queries = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    const auto search = qv::buildTitleSearch(corpus().epochEntries, corpus().integrations);
    auto titles = qv::rankTitles(search, qv::escapeTitleQuery("fix"));
    benchmark::DoNotOptimize(titles.data());
    ++queries;
  }
  report(state, start, queries);
}
BENCHMARK(BM_TitleQueryCold)->Unit(benchmark::kMillisecond);

// --- The Epoch store

// An entry database file of the corpus's Epoch titles and a store showing
// all of them.
class StoreWorld {
 public:
  StoreWorld() {
    std::function<qv::Task<void>()> fill = [this]() -> qv::Task<void> {
      const qv::Instant base = qv::Instant::fromSeconds(1'760'000'000);
      const auto& titles = corpus().epochTitles;
      for (std::size_t i = 0; i < titles.size(); ++i) {
        qv::schema::EpochEntity epoch;
        epoch.id = "e" + std::to_string(i);
        epoch.start = base + std::chrono::minutes(10 * static_cast<int>(i));
        epoch.end = epoch.start + std::chrono::minutes(5);
        epoch.title = titles[i];
        epoch.userId = "bench-user";
        co_await database_->epochsDao().addEpoch(std::move(epoch));
      }
    };
    qv::runTask(database_->connection().transaction(fill));
    integrations_->updateJira(corpus().integrations);
    keys_.signIn("bench-user");
    manager_ = std::shared_ptr<qv::keys::EpochKeyManager>(keys_.newManager());
    qv::EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.integrationDataRepository = integrations_;
    collaborators.workspaceFilterBloc = std::make_shared<qv::WorkspaceFilterBloc>();
    collaborators.keyManager = manager_;
    collaborators.privacyService = qv::epochs::EpochPrivacyService::overKeyManager(manager_);
    collaborators.log =
        std::make_shared<qv::AppLogger>(qv::LogLevel::error, std::make_shared<qv::keys::test::LinesSink>());
    store_ = qv::EpochsBloc::create(std::move(collaborators));
    store_->setEpochWindowLimit(kEpochs);
    while (!store_->epochs().hasValue() || store_->epochs().value().size() < static_cast<std::size_t>(kEpochs)) {
      qv::runTask(qv::sleepFor(qv::Duration(0)));
    }
  }
  ~StoreWorld() {
    qv::runTask(store_->dispose());
    qv::runTask(database_->close());
  }

  qv::EpochsBloc& store() { return *store_; }
  // The same issue-tracker texts announced again: the next query rebuilds
  // the index, and the cache is emptied.
  void announce() { integrations_->updateJira(corpus().integrations); }

 private:
  qv::test::TempDir dir_;
  std::shared_ptr<qv::schema::Database> database_ = qv::schema::Database::withConfig(
      std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(dir_.file("entries.sqlite")));
  qv::keys::test::KeyManagerWorld keys_{{.database = database_}, std::make_shared<qv::test::InMemorySecureStorage>()};
  std::shared_ptr<qv::keys::EpochKeyManager> manager_;
  std::shared_ptr<qv::IntegrationDataRepository> integrations_ = std::make_shared<qv::IntegrationDataRepository>();
  std::shared_ptr<qv::EpochsBloc> store_;
};

StoreWorld& storeWorld() {
  static StoreWorld built;
  return built;
}

void askStoreEachKeystroke(benchmark::State& state) {
  qv::EpochsBloc& store = storeWorld().store();
  std::int64_t queries = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    for (const auto& keystroke : kKeystrokes) {
      auto titles = qv::runTask(store.taskTitlesAutocomplete(keystroke));
      benchmark::DoNotOptimize(titles.data());
      ++queries;
    }
  }
  report(state, start, queries);
}

void BM_StoreTitleQueryWarm(benchmark::State& state) {
  qv::EpochsBloc& store = storeWorld().store();
  storeWorld().announce();
  // A full cache takes no more queries: every keystroke is searched.
  for (int i = 0; store.cachedTitleQueryCount() < 100; ++i) {
    qv::runTask(store.taskTitlesAutocomplete("filler " + std::to_string(i)));
  }
  askStoreEachKeystroke(state);
}
BENCHMARK(BM_StoreTitleQueryWarm)->Unit(benchmark::kMillisecond);

void BM_StoreTitleQueryCached(benchmark::State& state) {
  qv::EpochsBloc& store = storeWorld().store();
  storeWorld().announce();
  for (const auto& keystroke : kKeystrokes) qv::runTask(store.taskTitlesAutocomplete(keystroke));
  askStoreEachKeystroke(state);
}
BENCHMARK(BM_StoreTitleQueryCached)->Unit(benchmark::kMillisecond);

void BM_StoreTitleQueryCold(benchmark::State& state) {
  qv::EpochsBloc& store = storeWorld().store();
  std::int64_t queries = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    storeWorld().announce();
    auto titles = qv::runTask(store.taskTitlesAutocomplete("fix"));
    benchmark::DoNotOptimize(titles.data());
    ++queries;
  }
  report(state, start, queries);
}
BENCHMARK(BM_StoreTitleQueryCold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
