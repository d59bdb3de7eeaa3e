// The review service's day load of a heavy day: a journal of focus changes
// that the engine materializes into 400 drafts (the precise preset), read through the real
// review source, the runtime coordinator (capture off) and the engine facade
// over the profile's stores, and laid over a review store holding the
// history of 1 or 16 days (a record for every suggestion of each day, every
// tenth dismissed), beside an Epoch store of one Epoch a day.
//
// Each load's own timing splits it: the materialization phases
// ("materialize_lifecycle_source", "materialize_source") against the rest of
// the load, the review's own time. Reported: the median per-load ratio of
// the review's own time to the materialization of the same load
// ("review_vs_materialization"), floor 1, at both histories; beside it the
// mean of each of the review's own phases and of the time outside them.
#include <benchmark/benchmark.h>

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

namespace {

using namespace qv::autotracking;
using qv::Instant;

constexpr char kProfile[] = "p1";
constexpr int kHistoryDays = 16;
// The loaded day is the last of the history's days.
const Instant kFirstDay = qv::Instant::fromSeconds(1'767'225'600);  // 2026-01-01T00:00:00Z
constexpr int kLoadedDay = kHistoryDays - 1;
// Focus changes of the loaded day: 800 over 08:00 to 21:20, an app for every
// two of them, so the engine makes about 400 drafts.
constexpr int kEvents = 800;
const char* const kApps[] = {"org.kde.kate", "org.kde.konsole", "org.mozilla.firefox",
                             "org.kde.okular", "org.kde.dolphin", "org.gnome.Music"};

Instant dayStart(int day) { return kFirstDay + std::chrono::hours(24 * day); }

qv::tracking::RawActivityEvent focus(int index) {
  qv::tracking::RawActivityEvent e;
  e.eventId = "linux.x11:" + std::to_string(index);
  e.collectorKey = "linux.x11";
  e.collectorSequence = index + 1;
  e.bootSessionId = "boot-1";
  e.observedAt = dayStart(kLoadedDay) + std::chrono::hours(8) + std::chrono::seconds(60 * index);
  e.recordedAt = e.observedAt;
  e.normalizationRulesetVersion = "normalization.v2";
  e.eventType = qv::tracking::CollectorEventType::focusChanged;
  const std::string app = kApps[(index / 2) % 6];
  e.subjectAppId = app;
  e.subjectAppNameRaw = app;
  e.subjectWindowTitleRaw = app + " window " + std::to_string(index % 3);
  e.normalizedSubjectFingerprint = "app:" + app;
  return e;
}

double millis(std::chrono::microseconds duration) { return static_cast<double>(duration.count()) / 1000.0; }

// One profile: its capture journal, review store, Epoch store and the
// session's review service over the real source.
class HeavyDay {
 public:
  explicit HeavyDay(int historyDays) {
    ReviewJournal journal;
    for (int i = 0; i < kEvents; ++i) journal.day.events.push_back(focus(i));
    importReviewJournal(journal, ReviewStorageFiles::under(engine_.storage(kProfile).root()));
    qv::runTask(engine_.coordinator->switchProfile(kProfile, engine_.profileDir(kProfile)));
    // Precise keeps each app's stretch a draft of its own; the default preset
    // would cluster the whole day into one.
    qv::runTask(engine_.coordinator->changeReviewPreset(asOf(), {}, QuillvaneAutotrackingReviewPresetId::precise, {},
                                                        dayStart(kLoadedDay)));

    keys_.signIn("bench-user");
    manager_ = std::shared_ptr<qv::keys::EpochKeyManager>(keys_.newManager());
    for (int day = 0; day < kHistoryDays; ++day) {
      qv::schema::EpochEntity epoch;
      epoch.id = "epoch-" + std::to_string(day);
      epoch.start = dayStart(day) + std::chrono::hours(7);
      epoch.end = epoch.start + std::chrono::minutes(30);
      epoch.title = "Stand-up";
      epoch.userId = "bench-user";
      qv::runTask(database_->epochsDao().addEpoch(std::move(epoch)));
    }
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
    fillHistory(historyDays);
  }
  ~HeavyDay() {
    service_->dispose();
    reviewStore_->close();
    qv::runTask(engine_.coordinator->shutdownApplication());
    qv::runTask(store_->dispose());
    qv::runTask(database_->close());
  }

  AutotrackingReviewState load() { return qv::runTask(service_->loadDay(asOf(), window())); }
  const AutotrackingReviewOperationTiming& timing() const { return *service_->lastOperationTiming(); }
  std::size_t suggestions() const { return shown_; }
  std::size_t records() const { return records_; }

  static AutotrackingDayWindow window() {
    return AutotrackingDayWindow(dayStart(kLoadedDay), dayStart(kLoadedDay + 1));
  }
  static Instant asOf() { return dayStart(kLoadedDay + 1); }

 private:
  // A record for every suggestion of the loaded day, under its own id; for
  // each earlier day of the history the same records moved to that day.
  void fillHistory(int historyDays) {
    const AutotrackingReviewState first = load();
    if (first.status != AutotrackingReviewLoadStatus::ready) throw std::runtime_error("the heavy day did not load");
    shown_ = first.suggestions.size();
    reviewStore_->writeTransaction([&](AutotrackingReviewWriteTransaction& transaction) {
      for (int back = 0; back < historyDays; ++back) {
        const auto shift = std::chrono::hours(24 * back);
        for (std::size_t i = 0; i < first.suggestions.size(); ++i) {
          const AutotrackingReviewSpan& span = first.suggestions[i];
          const std::string id = back == 0 ? span.id : span.id + ":day-" + std::to_string(back);
          const AutotrackingStoredSuggestion record =
              review_test::suggestion(span.sourceSessionId + (back == 0 ? "" : ":" + std::to_string(back)),
                                      span.start - shift, span.end - shift)
                  .copyWith({.dismissed = i % 10 == 0,
                             .sourceCoverage = CapturedCoverage{review_test::captured(
                                 ("linux.x11:" + std::to_string(i) + ":" + std::to_string(back)).c_str(),
                                 span.start - shift, span.end - shift)}});
          transaction.putDecision(id, record);
          ++records_;
        }
      }
    });
    // The first load over the history refreshes the day's records once.
    load();
  }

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
  std::size_t shown_ = 0;
  std::size_t records_ = 0;
};

bool isMaterialization(const std::string& phase) {
  return phase == "materialize_source" || phase == "materialize_lifecycle_source";
}

void BM_HeavyDayLoadReviewVsMaterialization(benchmark::State& state) {
  HeavyDay world(static_cast<int>(state.range(0)));
  qv::bench::PairedRatio ratio;
  double totalMs = 0, materializationMs = 0;
  // The review's own phases, to attribute its time.
  std::map<std::string, double> phaseMs;
  std::int64_t drafts = 0;
  for (auto _ : state) {
    const AutotrackingReviewState loaded = world.load();
    if (loaded.status != AutotrackingReviewLoadStatus::ready) {
      state.SkipWithError("the heavy day did not load");
      break;
    }
    const AutotrackingReviewOperationTiming& timing = world.timing();
    double materialization = 0;
    for (const auto& [phase, duration] : timing.phases) {
      if (isMaterialization(phase)) materialization += millis(duration);
      if (!isMaterialization(phase) && phase.find('.') == std::string::npos) phaseMs[phase] += millis(duration);
    }
    for (const auto& [name, value] : timing.counters) {
      if (name == "materialize_source.drafts") drafts = value;
    }
    const double total = millis(timing.total);
    state.SetIterationTime(total / 1000.0);
    totalMs += total;
    materializationMs += materialization;
    ratio.add(total - materialization, materialization);
  }
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["load_ms"] = totalMs / runs;
  state.counters["materialization_ms"] = materializationMs / runs;
  state.counters["review_ms"] = (totalMs - materializationMs) / runs;
  double phasesMs = 0;
  for (const auto& [phase, ms] : phaseMs) {
    state.counters[phase + "_ms"] = ms / runs;
    phasesMs += ms;
  }
  state.counters["unphased_review_ms"] = (totalMs - materializationMs - phasesMs) / runs;
  state.counters["drafts"] = static_cast<double>(drafts);
  state.counters["suggestions"] = static_cast<double>(world.suggestions());
  state.counters["history_records"] = static_cast<double>(world.records());
  ratio.report(state, "review_vs_materialization", 1.0);
}

// 1x and 16x history.
BENCHMARK(BM_HeavyDayLoadReviewVsMaterialization)
    ->Arg(1)
    ->Arg(kHistoryDays)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
