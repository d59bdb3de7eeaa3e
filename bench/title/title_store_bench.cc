// Title suggestions as the Epoch store answers them, over an entry database
// file of 10k Epochs all in the published window (and 1k issue-tracker
// strings): each query runs through the coherent presentation gate.
// Cold: the first query after new data, which rebuilds the index from the
// published Epochs and their statistics. Warm: a built index whose answer
// cache is full, so every keystroke is searched. Cached: keystrokes asked
// before. Each reports its ratio ("x_search") to ranking the same keystrokes
// on the same index without the store, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/title_autocomplete/autocomplete_entry.h"
#include "quillvane/services/title_autocomplete/title_ranking.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace {

using BenchClock = std::chrono::steady_clock;
using qv::schema::EpochEntity;

constexpr int kEpochs = 10000;
constexpr int kIntegrations = 1000;
const std::vector<std::string> kKeystrokes = {"f", "fi", "fix", "fix ", "fix l", "fix lo", "fix log", "abc3@fix lo"};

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

std::string phrase(Sequence& sequence, int words) {
  static const std::vector<std::string> vocabulary = {
      "fix",    "login",  "layout", "review",   "meeting", "planning", "deploy", "release", "bug",    "report",
      "design", "sync",   "api",    "timeline", "export",  "import",   "docs",   "tests",   "crash",  "profile",
      "Café",   "résumé", "naïve",  "retro",    "standup", "support",  "triage", "spike",   "invoice", "notes"};
  std::string text;
  for (int i = 0; i < words; ++i) text += (i ? " " : "") + sequence.pick(vocabulary);
  return text;
}

// The entry database file, a store showing all of it, and the same index
// built without the store.
class World {
 public:
  World() {
    Sequence sequence;
    std::vector<std::string> pool;
    for (int i = 0; i < 3000; ++i) {
      pool.push_back(i % 10 == 0 ? phrase(sequence, 2)
                                 : "ABC" + std::to_string(i % 40) + "@" + phrase(sequence, 2 + static_cast<int>(sequence.next() % 3)));
    }
    std::function<qv::Task<void>()> fill = [&]() -> qv::Task<void> {
      const qv::Instant base = qv::Instant::fromSeconds(1'760'000'000);
      for (int i = 0; i < kEpochs; ++i) {
        EpochEntity epoch;
        epoch.id = "e" + std::to_string(i);
        epoch.start = base + std::chrono::minutes(10 * i);
        epoch.end = epoch.start + std::chrono::minutes(5);
        epoch.title = sequence.pick(pool);
        epoch.userId = "bench-user";
        co_await database_->epochsDao().addEpoch(std::move(epoch));
      }
    };
    qv::runTask(database_->connection().transaction(fill));
    for (int i = 0; i < kIntegrations; ++i) {
      integrationStrings_.push_back("ABC" + std::to_string(i % 40) + "-" + std::to_string(i) + "@" + phrase(sequence, 3));
    }
    integrations_->setData(integrationStrings_);

    keys_.signIn("bench-user");
    manager_ = std::shared_ptr<qv::keys::EpochKeyManager>(keys_.newManager());
    qv::EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.integrationDataRepository = integrations_;
    collaborators.workspaceFilterBloc = std::make_shared<qv::WorkspaceFilterBloc>();
    collaborators.keyManager = manager_;
    collaborators.privacyService = qv::epochs::EpochPrivacyService::overKeyManager(manager_);
    collaborators.log = std::make_shared<qv::AppLogger>(qv::LogLevel::error, std::make_shared<qv::keys::test::LinesSink>());
    store_ = qv::EpochsBloc::create(std::move(collaborators));
    store_->setEpochWindowLimit(kEpochs);
    while (!store_->epochs().hasValue() || store_->epochs().value().size() < static_cast<std::size_t>(kEpochs)) {
      qv::runTask(qv::sleepFor(qv::Duration(0)));
    }
    std::vector<qv::AutocompleteEntry> entries;
    for (const EpochEntity& epoch : store_->epochs().value()) {
      entries.push_back(qv::epochToEntry(epoch.title, epoch.id, store_->getTaskFrequency(epoch.title),
                                         store_->getTaskRecency(epoch.title)));
    }
    search_.emplace(qv::buildTitleSearch(std::move(entries), integrationStrings_));
  }
  ~World() {
    qv::runTask(store_->dispose());
    qv::runTask(database_->close());
  }

  qv::EpochsBloc& store() { return *store_; }
  const qv::ColumnTextSearch& search() const { return *search_; }
  // New issue-tracker data (the same texts): the index is rebuilt on the
  // next query and the cache emptied.
  void announce() { integrations_->setData(integrationStrings_); }

 private:
  qv::test::TempDir dir_;
  std::shared_ptr<qv::schema::Database> database_ = qv::schema::Database::withConfig(
      std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(dir_.file("entries.sqlite")));
  qv::keys::test::KeyManagerWorld keys_{{.database = database_}, std::make_shared<qv::test::InMemorySecureStorage>()};
  std::shared_ptr<qv::keys::EpochKeyManager> manager_;
  std::shared_ptr<qv::IntegrationDataRepository> integrations_ = std::make_shared<qv::IntegrationDataRepository>();
  std::vector<std::string> integrationStrings_;
  std::shared_ptr<qv::EpochsBloc> store_;
  std::optional<qv::ColumnTextSearch> search_;
};

World& world() {
  static World built;
  return built;
}

double& searchNanos() {
  static double nanos = 0;
  return nanos;
}

void report(benchmark::State& state, BenchClock::time_point start, std::int64_t queries) {
  const double nanos = std::chrono::duration<double, std::nano>(BenchClock::now() - start).count() / queries;
  state.counters["ms_per_query"] = nanos / 1e6;
  if (searchNanos() > 0) state.counters["x_search"] = nanos / searchNanos();
}

// The baseline: the ranked search on the built index, no store around it.
void BM_RankOnTheSameIndex(benchmark::State& state) {
  const qv::ColumnTextSearch& search = world().search();
  std::int64_t queries = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    for (const auto& keystroke : kKeystrokes) {
      auto titles = qv::rankTitles(search, qv::escapeTitleQuery(keystroke));
      benchmark::DoNotOptimize(titles.data());
      ++queries;
    }
  }
  searchNanos() = std::chrono::duration<double, std::nano>(BenchClock::now() - start).count() / queries;
  state.counters["ms_per_query"] = searchNanos() / 1e6;
}
BENCHMARK(BM_RankOnTheSameIndex)->Unit(benchmark::kMillisecond);

void BM_StoreTitleQueryWarm(benchmark::State& state) {
  qv::EpochsBloc& store = world().store();
  world().announce();
  // A full cache takes no more queries: every keystroke below is searched.
  for (int i = 0; store.cachedTitleQueryCount() < 100; ++i) qv::runTask(store.taskTitlesAutocomplete("filler " + std::to_string(i)));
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
BENCHMARK(BM_StoreTitleQueryWarm)->Unit(benchmark::kMillisecond);

void BM_StoreTitleQueryCached(benchmark::State& state) {
  qv::EpochsBloc& store = world().store();
  world().announce();
  for (const auto& keystroke : kKeystrokes) qv::runTask(store.taskTitlesAutocomplete(keystroke));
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
BENCHMARK(BM_StoreTitleQueryCached)->Unit(benchmark::kMillisecond);

// The first keystroke after new data: index rebuilt, then searched.
void BM_StoreTitleQueryCold(benchmark::State& state) {
  qv::EpochsBloc& store = world().store();
  std::int64_t queries = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    world().announce();
    auto titles = qv::runTask(store.taskTitlesAutocomplete("fix"));
    benchmark::DoNotOptimize(titles.data());
    ++queries;
  }
  report(state, start, queries);
}
BENCHMARK(BM_StoreTitleQueryCold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
