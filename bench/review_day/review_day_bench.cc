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
// frame, 16 ms) and the process's peak resident memory after the size ran.
#include <benchmark/benchmark.h>
#include <glib.h>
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
#include "base/async/sleep.h"
#include "bench/common/heavy_day.h"
#include "bench/common/paired_ratio.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/services/autotracking/autotracking_coordinator_review_test_support.h"
#include "quillvane/services/autotracking/autotracking_review_service.h"
#include "quillvane/services/autotracking/autotracking_review_test_support.h"
#include "quillvane/services/autotracking/coordinator_autotracking_review_source.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_autotracking/review_journal.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "tracking_pipeline/projection/day_projection.h"
#include "tracking_storage/raw_event_journal_store.h"

namespace {

using namespace qv::autotracking;
using qv::Instant;

constexpr char kProfile[] = "p1";
const Instant kDay = qv::Instant::fromSeconds(qv::bench::kDayStart);

double millis(std::chrono::microseconds duration) { return static_cast<double>(duration.count()) / 1000.0; }

// One profile: its capture journal, review store, Epoch store and the
// session's review service over the real source.
class ScriptedDay {
 public:
  explicit ScriptedDay(std::int64_t events) {
    ReviewJournal journal;
    journal.day.events = qv::bench::heavyDay(events);
    importReviewJournal(journal, files());
    qv::runTask(engine_.coordinator->switchProfile(kProfile, engine_.profileDir(kProfile)));

    keys_.signIn("bench-user");
    manager_ = std::shared_ptr<qv::keys::EpochKeyManager>(keys_.newManager());
    qv::schema::EpochEntity epoch;
    epoch.id = "epoch-standup";
    epoch.start = kDay + std::chrono::hours(7);
    epoch.end = epoch.start + std::chrono::minutes(30);
    epoch.title = "Stand-up";
    epoch.userId = "bench-user";
    qv::runTask(database_->epochsDao().addEpoch(std::move(epoch)));
    qv::EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.workspaceFilterBloc = std::make_shared<qv::WorkspaceFilterBloc>();
    collaborators.keyManager = manager_;
    collaborators.privacyService = qv::epochs::EpochPrivacyService::overKeyManager(manager_);
    collaborators.log = log_;
    collaborators.readEncryptionEnabledForTesting = [] { return false; };
    store_ = qv::EpochsBloc::create(std::move(collaborators));
    while (!store_->epochs().hasValue()) qv::runTask(qv::sleepFor(qv::Duration(0)));

    reviewStore_ = std::make_shared<SqliteAutotrackingReviewStore>(
        SqliteAutotrackingReviewStore::databasePathFor(engine_.profileDir(kProfile)));
    service_ = AutotrackingReviewService::create(policy_, std::make_shared<EpochsBlocAutotrackingEpochGateway>(store_),
                                                 kProfile,
                                                 std::make_shared<CoordinatorAutotrackingReviewSource>(engine_.coordinator),
                                                 reviewStore_);
  }
  ~ScriptedDay() {
    service_->dispose();
    reviewStore_->close();
    qv::runTask(engine_.coordinator->shutdownApplication());
    qv::runTask(store_->dispose());
    qv::runTask(database_->close());
  }

  AutotrackingReviewState load() { return qv::runTask(service_->loadDay(asOf(), window())); }
  const AutotrackingReviewOperationTiming& timing() const { return *service_->lastOperationTiming(); }

  // The floor: the journal's replay of the day and its projection alone.
  std::size_t projectAlone() const {
    qv::tracking::RawEventJournalStore journal = qv::tracking::RawEventJournalStore::file(files().rawEventJournal);
    qv::tracking::DayProjectionInput input;
    input.windowStart = window().start();
    input.projectedThrough = window().end();
    input.events = journal.replayWindowWithPredecessor(input.windowStart, input.projectedThrough).events;
    journal.close();
    qv::tracking::DayProjection projection =
        qv::tracking::projectDay(std::move(input), qv::tracking::reviewPresetNamed("balanced"));
    return projection.spans.size();
  }

  static AutotrackingDayWindow window() { return AutotrackingDayWindow(kDay, kDay + std::chrono::hours(24)); }
  static Instant asOf() { return kDay + std::chrono::hours(24); }

 private:
  ReviewStorageFiles files() const { return ReviewStorageFiles::under(engine_.storage(kProfile).root()); }

  test::EngineCoordinatorFixture engine_;
  qv::test::TempDir dir_;
  std::shared_ptr<qv::schema::Database> database_ = qv::schema::Database::withConfig(
      std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>(dir_.file("entries.sqlite")));
  qv::keys::test::KeyManagerWorld keys_{{.database = database_}, std::make_shared<qv::test::InMemorySecureStorage>()};
  std::shared_ptr<qv::keys::EpochKeyManager> manager_;
  std::shared_ptr<qv::AppLogger> log_ =
      std::make_shared<qv::AppLogger>(qv::LogLevel::error, std::make_shared<qv::keys::test::LinesSink>());
  std::shared_ptr<qv::EpochsBloc> store_;
  qv::ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> policy_{
      std::make_shared<const AutotrackingPrivacyPolicy>()};
  std::shared_ptr<SqliteAutotrackingReviewStore> reviewStore_;
  std::shared_ptr<AutotrackingReviewService> service_;
};

// The longest time between two turns of the event loop while it is
// watched: a 1 ms timer notes each turn.
class LoopStallWatch {
 public:
  LoopStallWatch() : last_(std::chrono::steady_clock::now()) {
    source_ = g_timeout_add(1, &LoopStallWatch::tick, this);
  }
  ~LoopStallWatch() { g_source_remove(source_); }
  double longestMs() {
    tick(this);
    return longest_;
  }

 private:
  static gboolean tick(gpointer self) {
    auto* watch = static_cast<LoopStallWatch*>(self);
    const auto now = std::chrono::steady_clock::now();
    watch->longest_ = std::max(watch->longest_, std::chrono::duration<double, std::milli>(now - watch->last_).count());
    watch->last_ = now;
    return G_SOURCE_CONTINUE;
  }

  guint source_ = 0;
  std::chrono::steady_clock::time_point last_;
  double longest_ = 0;
};

double peakResidentMebibytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_DayLoadAgainstProjection(benchmark::State& state) {
  ScriptedDay world(state.range(0));
  if (world.load().status != AutotrackingReviewLoadStatus::ready) {
    state.SkipWithError("the day did not load");
    return;
  }
  qv::bench::PairedRatio ratio;
  double loadMs = 0, projectionMs = 0, stallMs = 0;
  std::int64_t drafts = 0;
  std::size_t suggestions = 0;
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
