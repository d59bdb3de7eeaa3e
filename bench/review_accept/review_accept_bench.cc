// One acceptance of a suggestion end to end (checks, the preparation in the
// review store, the Epoch written through the gateway into the real Epoch
// store on its entry database file, the finalization and the republished
// day), timed in rounds beside saveCompletedEpoch of the same Epoch on the
// same store: the floor of what writing the Epoch costs. Both on files in a
// temporary directory, encryption off for both, the day loaded (untimed)
// before each acceptance. Reported: the median pair ratio (target: within
// 4x).
//
// Then the same on scripted days read through the real review source (bench/
// common/scripted_review_day.h): one acceptance of the longest suggestion of
// a heavy day of 20k events beside a bare saveCompletedEpoch in the same run,
// and one of the single suggestion of a 5,000-span session, with the size of
// the accepted decision's stored document ("document_bytes", target under
// 1 MB). Beside them the reload of the day that follows each acceptance on
// the timeline ("reload_after_accept_ms"): the timeline shows the accepted
// Epoch once the acceptance ends, before the reload does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/time/iso8601.h"
#include "bench/common/heavy_day.h"
#include "bench/common/paired_ratio.h"
#include "bench/common/scripted_review_day.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/review_source_test_support.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace {

using namespace qv::autotracking;
using BenchClock = std::chrono::steady_clock;

const qv::Instant kDay = qv::parseIso8601("2026-03-10T00:00:00.000Z");
const char kInterpretation[] = "{\"version\":1}";

double millisSince(BenchClock::time_point started) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - started).count();
}

// The day's one draft: round n's ten minutes.
class OneDraftSource final : public review_test::AutotrackingReviewSourceWithoutEdits {
 public:
  std::string reviewInterpretation() const override { return kInterpretation; }
  std::optional<qv::Instant> automatedControlSince() const override { return std::nullopt; }
  qv::Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override {
    co_return nullptr;
  }
  qv::Task<AutotrackingSanitizedReviewSnapshot> materialize(qv::Instant, std::vector<AutotrackingCommittedSpan>,
                                                            AutotrackingDayWindow, std::set<std::string>) override {
    AutotrackingSanitizedReviewSnapshot snapshot;
    AutotrackingSanitizedSuggestion draft;
    draft.id = "draft-" + std::to_string(round);
    draft.sourceSessionId = "session-" + std::to_string(round);
    draft.title = "Writing the quarterly report";
    draft.startAt = kDay + std::chrono::minutes(20 * round);
    draft.endAt = draft.startAt + std::chrono::minutes(10);
    draft.confidence = 0.8;
    draft.localProvenance = "{\"description\":\"Writing\"}";
    draft.capturedCoverage = {ReviewSourceCoverage{"ev-" + std::to_string(round), draft.startAt, draft.endAt}};
    snapshot.suggestions = {draft};
    snapshot.freshness = AutotrackingProjectionFreshness{kDay, kDay};
    co_return snapshot;
  }
  qv::Task<AutotrackingSummarySnapshot> summarize(qv::Instant, std::vector<AutotrackingCommittedSpan>,
                                                  AutotrackingSummaryWindow) override {
    co_return AutotrackingSummarySnapshot{};
  }
  const std::optional<AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const override {
    return diagnostics_;
  }
  std::int64_t round = 0;

 private:
  std::optional<AutotrackingReviewSourceMaterializationDiagnostics> diagnostics_;
};

class World {
 public:
  World() {
    manager_ = std::shared_ptr<qv::keys::EpochKeyManager>(keys_.newManager());
    qv::EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.workspaceFilterBloc = std::make_shared<qv::WorkspaceFilterBloc>();
    collaborators.keyManager = manager_;
    collaborators.privacyService = qv::epochs::EpochPrivacyService::overKeyManager(manager_);
    collaborators.log = std::make_shared<qv::AppLogger>(qv::LogLevel::error, std::make_shared<qv::keys::test::LinesSink>());
    collaborators.readEncryptionEnabledForTesting = [] { return false; };
    collaborators.currentUserId = []() -> qv::Task<std::string> { co_return "bench-user"; };
    epochs_ = qv::EpochsBloc::create(std::move(collaborators));
    reviewStore_ = std::make_shared<SqliteAutotrackingReviewStore>(
        SqliteAutotrackingReviewStore::databasePathFor(dir_.path()));
    service_ = AutotrackingReviewService::create(policy_, std::make_shared<EpochsBlocAutotrackingEpochGateway>(epochs_),
                                                 "bench-profile", source_, reviewStore_);
  }
  ~World() {
    service_->dispose();
    reviewStore_->close();
    qv::runTask(epochs_->dispose());
    qv::runTask(database_->close());
  }

  double accept(std::int64_t round) {
    source_->round = round;
    const AutotrackingDayWindow window(kDay, kDay + std::chrono::hours(24));
    const AutotrackingReviewState state = qv::runTask(service_->loadDay(window.end(), window));
    const std::string id = state.suggestions.at(0).id;
    const auto started = BenchClock::now();
    qv::runTask(service_->acceptSuggestion(id));
    return millisSince(started);
  }

  // The same Epoch, ten minutes later in the round's slot.
  double saveCompleted(std::int64_t round) {
    qv::schema::EpochEntity epoch;
    epoch.id = "floor-" + std::to_string(round);
    epoch.start = kDay + std::chrono::minutes(20 * round + 10);
    epoch.end = epoch.start + std::chrono::minutes(10);
    epoch.userId = "bench-user";
    epoch.title = "Writing the quarterly report";
    epoch.body = "";
    const auto started = BenchClock::now();
    qv::runTask(epochs_->saveCompletedEpoch(std::move(epoch)));
    return millisSince(started);
  }

 private:
  qv::test::TempDir dir_;
  std::shared_ptr<qv::schema::Database> database_ = qv::schema::Database::withConfig(
      std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>((dir_.path() / "entries.sqlite").string()));
  qv::keys::test::KeyManagerWorld keys_{{.database = database_}, std::make_shared<qv::test::InMemorySecureStorage>()};
  std::shared_ptr<qv::keys::EpochKeyManager> manager_;
  std::shared_ptr<qv::EpochsBloc> epochs_;
  qv::ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> policy_{
      std::make_shared<const AutotrackingPrivacyPolicy>()};
  std::shared_ptr<OneDraftSource> source_ = std::make_shared<OneDraftSource>();
  std::shared_ptr<SqliteAutotrackingReviewStore> reviewStore_;
  std::shared_ptr<AutotrackingReviewService> service_;
};

void BM_AcceptanceBesideSaveCompletedEpoch(benchmark::State& state) {
  World world;
  qv::bench::PairedRatio ratio;
  double acceptMs = 0, floorMs = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    const double floor = world.saveCompleted(round);
    const double accepted = world.accept(round);
    ratio.add(accepted, floor);
    acceptMs += accepted;
    floorMs += floor;
    ++round;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["accept_ms"] = acceptMs / runs;
  state.counters["save_completed_ms"] = floorMs / runs;
  ratio.report(state, "accept_vs_save_completed", 4.0);
}

// 60 rounds fit the day's 20-minute slots.
BENCHMARK(BM_AcceptanceBesideSaveCompletedEpoch)->Unit(benchmark::kMillisecond)->Iterations(60);

// The longest suggestion of the day loaded now.
std::string longestSuggestion(const AutotrackingReviewState& state) {
  const AutotrackingReviewSpan* longest = nullptr;
  for (const auto& span : state.suggestions) {
    if (!longest || span.end - span.start > longest->end - longest->start) longest = &span;
  }
  return longest ? longest->id : std::string();
}

// The bytes of the accepted decision's row as the review store wrote it.
std::int64_t storedDocumentBytes(qv::bench::ScriptedDay& world, const std::string& suggestionId) {
  qv::sqlite::Connection db = qv::sqlite::Connection::open(world.reviewStoreFile());
  const auto row = db.queryOne("SELECT length(decision_json) AS bytes FROM review_decisions WHERE suggestion_id = ?",
                               {suggestionId});
  const std::int64_t bytes = row ? row->getInt("bytes") : -1;
  db.close();
  return bytes;
}

// range(0): 0 the heavy day of 20k events, 1 the 5,000-span session.
void BM_AcceptOnAScriptedDay(benchmark::State& state) {
  const bool session = state.range(0) == 1;
  const qv::Instant day = qv::Instant::fromSeconds(qv::bench::kDayStart);
  qv::bench::ScriptedDay world(session ? qv::bench::longSession(5'000) : qv::bench::heavyDay(20'000), day);
  qv::bench::PairedRatio ratio;
  double acceptMs = 0, floorMs = 0;
  std::int64_t bytes = 0, round = 0;
  // The acceptance's own phases, to attribute its time.
  std::map<std::string, double> phaseMs;
  double reloadMs = 0;
  AutotrackingReviewState loaded = qv::runTask(world.service().loadDay(world.asOf(), world.window()));
  for (auto _ : state) {
    const std::string id = longestSuggestion(loaded);
    if (id.empty()) {
      state.SkipWithError("nothing to accept");
      return;
    }
    qv::schema::EpochEntity epoch;
    epoch.id = "floor-" + std::to_string(round);
    epoch.start = day + std::chrono::minutes(10 * round);
    epoch.end = epoch.start + std::chrono::minutes(5);
    epoch.userId = "bench-user";
    epoch.title = "Writing the quarterly report";
    auto started = BenchClock::now();
    qv::runTask(world.epochs().saveCompletedEpoch(std::move(epoch)));
    const double floor = millisSince(started);
    started = BenchClock::now();
    qv::runTask(world.service().acceptSuggestion(id));
    const double accepted = millisSince(started);
    for (const auto& [phase, duration] : world.service().lastOperationTiming()->phases) {
      phaseMs[phase] += static_cast<double>(duration.count()) / 1000.0;
    }
    bytes = storedDocumentBytes(world, id);
    // The reload that follows every acceptance on the timeline, which shows
    // the accepted Epoch before it ends.
    started = BenchClock::now();
    loaded = qv::runTask(world.service().loadDay(world.asOf(), world.window()));
    reloadMs += millisSince(started);
    ratio.add(accepted, floor);
    acceptMs += accepted;
    floorMs += floor;
    ++round;
  }
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["accept_ms"] = acceptMs / runs;
  state.counters["save_completed_ms"] = floorMs / runs;
  state.counters["document_bytes"] = static_cast<double>(bytes);
  state.counters["reload_after_accept_ms"] = reloadMs / runs;
  for (const auto& [phase, ms] : phaseMs) state.counters[phase + "_ms"] = ms / runs;
  ratio.report(state, "accept_vs_save_completed", 4.0);
}

// The Epochs of the floor go before 06:00, where the scripted days are empty.
// The session has one suggestion to accept.
BENCHMARK(BM_AcceptOnAScriptedDay)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AcceptOnAScriptedDay)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
