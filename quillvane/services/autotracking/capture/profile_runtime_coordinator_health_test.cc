// The coordinator driving a scripted runtime: health sequences that real
// capture hosts cannot give on demand, the capture gaps they leave in the
// profile's real capture-gaps file, and the log lines and sentences.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/run.h"
#include "quillvane/services/autotracking/capture/errors.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/services/autotracking/capture/shared_preferences_enablement_store.h"
#include "testing/fakes/temp_dir.h"

namespace qv::autotracking::test {
namespace {

using Store = SharedPreferencesAutotrackingEnablementStore;
using tracking::CaptureAgentHealthState;
using tracking::CaptureRuntimeHealthProbe;

class RecordingSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  int count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::vector<std::string> lines;
};

class SteppingClock final : public Clock {
 public:
  Instant now() const override { return at; }
  Instant at = Instant::fromSeconds(1'765'880'400);
};

// Answers as scripted; `onStart` publishes the health a start produces.
class ScriptedRuntime final : public AutotrackingRuntime {
 public:
  Task<void> start() override {
    ++starts;
    if (startFailure) throw std::runtime_error(*startFailure);
    if (healthOnStart) health.add(*healthOnStart);
    co_return;
  }
  Task<void> stop() override {
    ++stops;
    co_return;
  }
  Task<void> gracefulShutdown() override { co_return; }
  Task<void> dispose() override {
    ++disposals;
    co_return;
  }
  Task<void> applyPolicy() override { co_return; }
  EventStream<CaptureRuntimeHealthProbe>& healthChanges() override { return health; }
  tracking::CaptureCapabilities capabilities() override { return {}; }
  std::optional<std::int64_t> protocolVersion() const override { return std::nullopt; }
  std::optional<std::string> hostIntegrationVersion() const override { return std::nullopt; }
  QuillvaneAutotrackingHostIntegrationState integrationState() const override {
    return QuillvaneAutotrackingHostIntegrationState::notRequired;
  }
  Task<QuillvaneAutotrackingPermissionReadiness> readPermissionState() override {
    if (permissionGate) {
      Task<void> waiting = permissionGate->future();
      co_await std::move(waiting);
    }
    co_return QuillvaneAutotrackingPermissionReadiness::notRequired;
  }
  void applyReviewTuning(const QuillvaneAutotrackingTuning&) override {}

  EventStream<CaptureRuntimeHealthProbe> health;
  std::optional<CaptureRuntimeHealthProbe> healthOnStart;
  std::optional<std::string> startFailure;
  // Set: a permission read waits until it is completed.
  std::shared_ptr<Completer<void>> permissionGate;
  int starts = 0;
  int stops = 0;
  int disposals = 0;
};

class ScriptedFactory final : public AutotrackingRuntimeFactory {
 public:
  std::shared_ptr<AutotrackingRuntime> create(std::function<bool()>, std::function<AutotrackingPrivacyPolicy()>,
                                              AutotrackingProfileStorage, QuillvaneAutotrackingTuning) override {
    if (unsupported) throw UnsupportedOperationError(kUnsupportedCollectorMessage);
    auto runtime = std::make_shared<ScriptedRuntime>();
    runtime->healthOnStart = healthOnStart;
    runtime->startFailure = startFailure;
    created.push_back(runtime);
    return runtime;
  }
  ScriptedRuntime& last() { return *created.back(); }

  bool unsupported = false;
  std::optional<CaptureRuntimeHealthProbe> healthOnStart;
  std::optional<std::string> startFailure;
  std::vector<std::shared_ptr<ScriptedRuntime>> created;
};

CaptureRuntimeHealthProbe probe(CaptureAgentHealthState state, Instant at, std::optional<std::string> reason = {}) {
  CaptureRuntimeHealthProbe out;
  out.state = state;
  out.at = at;
  out.failureReason = std::move(reason);
  return out;
}

class CoordinatorHealthTest : public ::testing::Test {
 protected:
  CoordinatorHealthTest() {
    std::filesystem::create_directories(dir_.file("prefs"));
    preferences_ = std::make_shared<PreferenceStore>(dir_.file("prefs") / "shared_preferences.json");
    auto prefs = preferences_;
    auto store = std::make_shared<Store>([prefs] { return prefs; });
    auto logger = std::make_shared<AppLogger>(LogLevel::trace, sink_);
    factory_->healthOnStart = probe(CaptureAgentHealthState::healthy, clock_.at);
    coordinator_ = std::make_unique<AutotrackingProfileRuntimeCoordinator>(
        store, store, [] { return QuillvaneAutotrackingPresetConfiguration::defaults(); }, factory_, clock_,
        [logger] { return logger; });
  }
  std::filesystem::path profile(const std::string& id) const { return dir_.file("profiles") / id; }
  std::vector<AutotrackingCaptureGap> gapsOnDisk(const std::string& id) const {
    return readCaptureGaps(AutotrackingProfileStorage::forProfileDirectory(profile(id)).captureGaps());
  }
  void attach(const std::string& id) { runTask(coordinator_->switchProfile(id, profile(id))); }
  void attachCapturing(const std::string& id) {
    attach(id);
    runTask(coordinator_->setCaptureEnabled(true));
  }
  const AutotrackingUiState& state() const { return *coordinator_->state().value(); }
  // Lets queued health follow-ups run.
  void settle() { runTask(coordinator_->setTrackingView(state().view)); }

  qv::test::TempDir dir_;
  std::shared_ptr<PreferenceStore> preferences_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  SteppingClock clock_;
  std::shared_ptr<ScriptedFactory> factory_ = std::make_shared<ScriptedFactory>();
  std::unique_ptr<AutotrackingProfileRuntimeCoordinator> coordinator_;
};

TEST_F(CoordinatorHealthTest, SwitchingCaptureOnStartsTheRuntimeAndItsHealthRunsIt) {
  attachCapturing("a");
  ASSERT_EQ(factory_->created.size(), 1u);
  EXPECT_EQ(factory_->last().starts, 1);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::running);
  EXPECT_EQ(state().permission, AutotrackingPermissionState::notRequired);
  EXPECT_EQ(state().healthObservedAt, clock_.at);
  EXPECT_TRUE(sink_->has("Automated tracking event=runtime.started mode=appOnly"));
  // The directories the runtime writes into exist before it starts.
  EXPECT_TRUE(std::filesystem::is_directory(profile("a") / "autotracking" / "raw"));
  EXPECT_TRUE(std::filesystem::is_directory(profile("a") / "autotracking" / "screenshots"));

  // Switching on again while the runtime exists changes nothing.
  runTask(coordinator_->setCaptureEnabled(true));
  EXPECT_EQ(factory_->created.size(), 1u);

  runTask(coordinator_->setCaptureEnabled(false));
  EXPECT_EQ(factory_->last().stops, 1);
  EXPECT_EQ(factory_->last().disposals, 1);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::disabled);
  EXPECT_TRUE(sink_->has("Automated tracking event=runtime.stopped mode=appOnly reason=intentional"));
  EXPECT_TRUE(gapsOnDisk("a").empty());
}

TEST_F(CoordinatorHealthTest, AFailedStartLeavesNoRuntimeAndASecondEnableStartsAgain) {
  factory_->startFailure = "X11 session unavailable: no logind session";
  attachCapturing("a");
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::blocked);
  EXPECT_EQ(state().message,
            "Capture remains blocked because the current X11 session could not be verified. Check that you are in an "
            "active local X11 desktop session, then use Check again.");
  EXPECT_EQ(factory_->last().disposals, 1);
  EXPECT_TRUE(sink_->has("Automated tracking event=runtime.terminal_failure mode=appOnly reason=initialization_failure"));
  ASSERT_EQ(gapsOnDisk("a").size(), 1u);
  EXPECT_EQ(gapsOnDisk("a")[0].reason, AutotrackingCaptureGapReason::initializationFailed);
  EXPECT_FALSE(gapsOnDisk("a")[0].endedAt);

  factory_->startFailure.reset();
  clock_.at += std::chrono::seconds(5);
  runTask(coordinator_->setCaptureEnabled(true));
  EXPECT_EQ(factory_->created.size(), 2u);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::running);
  // Reaching running closes the gap.
  ASSERT_EQ(gapsOnDisk("a").size(), 1u);
  EXPECT_EQ(gapsOnDisk("a")[0].endedAt, clock_.at);
  EXPECT_EQ(state().captureGaps, gapsOnDisk("a"));
}

TEST_F(CoordinatorHealthTest, AnUnsupportedSessionIsUnavailableWithItsSentenceAndAGap) {
  factory_->unsupported = true;
  attachCapturing("a");
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::unavailable);
  EXPECT_EQ(state().integration, AutotrackingIntegrationState::unsupported);
  EXPECT_EQ(state().message, "Automated tracking is unavailable in this environment.");
  EXPECT_TRUE(sink_->has("Automated tracking event=runtime.terminal_failure mode=appOnly reason=unsupported"));
  ASSERT_EQ(state().captureGaps.size(), 1u);
  EXPECT_EQ(state().captureGaps[0].reason, AutotrackingCaptureGapReason::initializationFailed);
}

TEST_F(CoordinatorHealthTest, DisablingAnUnstartedRuntimeLogsNoStop) {
  factory_->startFailure = "boom";
  attachCapturing("a");
  runTask(coordinator_->setCaptureEnabled(false));
  EXPECT_EQ(sink_->count("Automated tracking event=runtime.stop"), 0);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::disabled);
}

TEST_F(CoordinatorHealthTest, ChangingProfileLeavesAnOpenGapInTheOldOneClosedWhenItRunsAgain) {
  attachCapturing("a");
  clock_.at += std::chrono::seconds(10);
  const Instant leftAt = clock_.at;
  attach("b");
  EXPECT_EQ(state().profileId, "b");
  EXPECT_TRUE(state().captureGaps.empty());
  EXPECT_EQ(factory_->created[0]->stops, 1);
  ASSERT_EQ(gapsOnDisk("a").size(), 1u);
  EXPECT_EQ(gapsOnDisk("a")[0].reason, AutotrackingCaptureGapReason::profileChanged);
  EXPECT_EQ(gapsOnDisk("a")[0].startedAt, leftAt);
  EXPECT_FALSE(gapsOnDisk("a")[0].endedAt);
  EXPECT_TRUE(sink_->has("Automated tracking event=runtime.stopped mode=appOnly reason=profileChanged"));

  clock_.at += std::chrono::seconds(10);
  attach("a");
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::running);
  ASSERT_EQ(gapsOnDisk("a").size(), 1u);
  EXPECT_EQ(gapsOnDisk("a")[0].endedAt, clock_.at);
}

TEST_F(CoordinatorHealthTest, HealthyDegradedHealthyOpensAndClosesOneIncidentAndOneGap) {
  attachCapturing("a");
  ScriptedRuntime& runtime = factory_->last();
  CaptureRuntimeHealthProbe lost = probe(CaptureAgentHealthState::degraded, clock_.at, "capture lease lost");
  const Instant heartbeat = clock_.at - std::chrono::seconds(3);
  lost.lease.leaseHeartbeatAt = heartbeat;
  runtime.health.add(lost);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::degraded);
  EXPECT_EQ(state().message, "Automated tracking lost its runtime lease. Check again.");
  EXPECT_FALSE(state().healthObservedAt);
  settle();
  EXPECT_TRUE(sink_->has(
      "Automated tracking event=runtime.liveness_lost mode=appOnly reason=lease_unavailable incident=desktop-1"));
  ASSERT_EQ(gapsOnDisk("a").size(), 1u);
  EXPECT_EQ(gapsOnDisk("a")[0].reason, AutotrackingCaptureGapReason::livenessLost);
  EXPECT_EQ(gapsOnDisk("a")[0].startedAt, heartbeat);

  // The same state again adds no health change and no runtime line.
  runtime.health.add(lost);
  settle();
  EXPECT_EQ(sink_->count("Automated tracking event=runtime.liveness_lost"), 1);
  EXPECT_EQ(gapsOnDisk("a").size(), 1u);

  clock_.at += std::chrono::seconds(30);
  runtime.health.add(probe(CaptureAgentHealthState::healthy, clock_.at));
  settle();
  EXPECT_TRUE(sink_->has("Automated tracking event=runtime.recovered mode=appOnly incident=desktop-1"));
  EXPECT_TRUE(sink_->has("Automated tracking event=capture_gap.closed mode=appOnly reason=livenessLost"));
  EXPECT_EQ(gapsOnDisk("a")[0].endedAt, clock_.at);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::running);

  runtime.health.add(probe(CaptureAgentHealthState::blocked, clock_.at, "X11 session unavailable: locked out"));
  EXPECT_TRUE(sink_->has(
      "Automated tracking event=runtime.blocked mode=appOnly reason=session_unavailable incident=desktop-2"));
  EXPECT_TRUE(sink_->has("Automated tracking event=state.changed lifecycle=running->blocked health=healthy->blocked"));
}

TEST_F(CoordinatorHealthTest, ARunThatFoundItsPredecessorKilledRecordsTheClosedGapOnce) {
  const Instant lastEvidence = clock_.at - std::chrono::minutes(25);
  CaptureRuntimeHealthProbe found = probe(CaptureAgentHealthState::healthy, clock_.at);
  found.interruptedSince = lastEvidence;
  found.interruptedUntil = clock_.at;
  factory_->healthOnStart = found;
  attachCapturing("a");
  settle();
  ASSERT_EQ(gapsOnDisk("a").size(), 1u);
  EXPECT_EQ(gapsOnDisk("a")[0].reason, AutotrackingCaptureGapReason::livenessLost);
  EXPECT_EQ(gapsOnDisk("a")[0].startedAt, lastEvidence);
  EXPECT_EQ(gapsOnDisk("a")[0].endedAt, found.at);
  EXPECT_EQ(state().captureGaps, gapsOnDisk("a"));
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::running);

  // Every later probe of the run carries it; the gap is recorded once.
  clock_.at += std::chrono::seconds(5);
  found.at = clock_.at;
  factory_->last().health.add(found);
  settle();
  EXPECT_EQ(gapsOnDisk("a").size(), 1u);
}

TEST_F(CoordinatorHealthTest, ResetLeavesOneClosedLocalDataResetGap) {
  attachCapturing("a");
  std::ofstream(profile("a") / "autotracking" / "raw" / "events.sqlite") << "old";
  runTask(coordinator_->resetLocalData());
  EXPECT_FALSE(std::filesystem::exists(profile("a") / "autotracking" / "raw" / "events.sqlite"));
  ASSERT_EQ(state().captureGaps.size(), 1u);
  EXPECT_EQ(state().captureGaps[0].reason, AutotrackingCaptureGapReason::localDataReset);
  EXPECT_TRUE(state().captureGaps[0].endedAt);
  EXPECT_EQ(gapsOnDisk("a"), state().captureGaps);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::running);
}

TEST_F(CoordinatorHealthTest, AFailingGapWriteStillStopsAndDisposesTheRuntime) {
  attachCapturing("a");
  ScriptedRuntime& runtime = factory_->last();
  // The gaps file cannot be replaced: a directory stands in its place.
  std::filesystem::create_directories(profile("a") / "autotracking" / "capture-gaps.json" / "x");
  EXPECT_ANY_THROW(runTask(coordinator_->detach(AutotrackingCaptureGapReason::profileChanged)));
  EXPECT_EQ(runtime.stops, 1);
  EXPECT_EQ(runtime.disposals, 1);
  // The profile stays attached without a runtime, and a later enable starts one.
  EXPECT_EQ(state().profileId, "a");
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::degraded);
  std::filesystem::remove_all(profile("a") / "autotracking" / "capture-gaps.json");
  runTask(coordinator_->setCaptureEnabled(true));
  EXPECT_EQ(factory_->created.size(), 2u);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::running);
}

TEST_F(CoordinatorHealthTest, ShutdownKeepsTheViewAndDetachGivesList) {
  attachCapturing("a");
  runTask(coordinator_->setTrackingView(TrackingView::timeline));
  runTask(coordinator_->shutdownApplication());
  EXPECT_EQ(state(), AutotrackingUiState::noProfile(TrackingView::timeline));
  EXPECT_EQ(factory_->last().disposals, 1);
  // Shutting down is no gap: capture was not lost, the program ended.
  EXPECT_TRUE(gapsOnDisk("a").empty());
}

TEST_F(CoordinatorHealthTest, AFollowUpQueuedBehindADetachWritesNothing) {
  attachCapturing("a");
  ScriptedRuntime& runtime = factory_->last();
  runtime.permissionGate = std::make_shared<Completer<void>>();
  // The runtime loses its liveness while a permission refresh waits and a
  // detach is queued behind it: the gap follow-up comes after the detach.
  auto loseLiveness = [&]() -> Task<void> {
    runtime.health.add(probe(CaptureAgentHealthState::degraded, clock_.at, "heartbeat missed"));
    runtime.permissionGate->complete();
    co_return;
  };
  std::vector<Task<void>> steps;
  steps.push_back(coordinator_->refreshPermissionState());
  steps.push_back(coordinator_->detach(AutotrackingCaptureGapReason::profileChanged));
  steps.push_back(loseLiveness());
  runTask(whenAll(std::move(steps)));
  // A later step runs after the follow-up.
  runTask(coordinator_->shutdownApplication());

  EXPECT_TRUE(sink_->has(
      "Automated tracking event=runtime.liveness_lost mode=appOnly reason=liveness_lost incident=desktop-1"));
  EXPECT_EQ(state(), AutotrackingUiState::noProfile());
  ASSERT_EQ(gapsOnDisk("a").size(), 1u);
  EXPECT_EQ(gapsOnDisk("a")[0].reason, AutotrackingCaptureGapReason::profileChanged);
  EXPECT_EQ(sink_->count("Automated tracking event=capture_gap.opened mode=appOnly reason=livenessLost"), 0);
}

TEST_F(CoordinatorHealthTest, AStartClosesEveryOpenGapAtOnceNamingEachReasonOnce) {
  const Instant earlier = clock_.at - std::chrono::hours(2);
  const Instant closedAt = clock_.at - std::chrono::hours(3);
  const AutotrackingProfileStorage storage = AutotrackingProfileStorage::forProfileDirectory(profile("a"));
  std::filesystem::create_directories(storage.root());
  writeCaptureGaps(storage.captureGaps(),
                   {{closedAt - std::chrono::hours(1), closedAt, AutotrackingCaptureGapReason::failedPreflight},
                    {earlier, std::nullopt, AutotrackingCaptureGapReason::profileChanged},
                    {earlier + std::chrono::minutes(5), std::nullopt, AutotrackingCaptureGapReason::livenessLost},
                    {earlier + std::chrono::minutes(9), std::nullopt, AutotrackingCaptureGapReason::profileChanged}});
  attachCapturing("a");
  EXPECT_EQ(sink_->count("Automated tracking event=capture_gap.closed"), 1);
  EXPECT_TRUE(sink_->has("Automated tracking event=capture_gap.closed mode=appOnly reason=profileChanged,livenessLost"));
  const std::vector<AutotrackingCaptureGap> gaps = gapsOnDisk("a");
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_EQ(gaps[0].endedAt, closedAt) << "a closed gap keeps its end";
  for (std::size_t i = 1; i < gaps.size(); ++i) EXPECT_EQ(gaps[i].endedAt, clock_.at) << i;
  EXPECT_EQ(gaps[2].reason, AutotrackingCaptureGapReason::livenessLost);
  EXPECT_EQ(state().captureGaps, gaps);
}

TEST(CoordinatorTexts, ReasonCategories) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Policy expired", "policy_stale"},
      {"policy invalid", "runtime_failure"},
      {"", "none"},
      {"capture lease lost", "lease_unavailable"},
      {"heartbeat missed", "liveness_lost"},
      {"X11 session unavailable: no session", "session_unavailable"},
      {"X11 capabilities unavailable: no XRes", "session_unavailable"},
      {"foreground source failed", "source_failure"},
      {"helper exited", "integration_failure"},
      {"permission missing", "permission_required"},
      {"Unsupported operation: x", "unsupported"},
  };
  for (const auto& [text, category] : cases) {
    EXPECT_EQ(AutotrackingProfileRuntimeCoordinator::reasonCategory(text), category) << text;
  }
  EXPECT_EQ(AutotrackingProfileRuntimeCoordinator::reasonCategory(std::nullopt), "none");
}

TEST(CoordinatorTexts, SafeMessagesNeverPassRawText) {
  using C = AutotrackingProfileRuntimeCoordinator;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Unsupported operation: x", "Automated tracking is unavailable in this environment."},
      {"X11 capabilities unavailable: none", "Capture remains blocked because X11 capture capabilities could not be "
                                             "verified. Check the desktop session and use Check again."},
      {"access denied", "Automated tracking needs an operating-system permission."},
      {"policy write failed", "The automated tracking privacy policy needs attention."},
      {"capture lease lost", "Automated tracking lost its runtime lease. Check again."},
      {"heartbeat missed", "Automated tracking lost its liveness signal. Check again."},
      {"host went away", "The platform integration needs attention. Check again."},
      {"did not stop", "Automated capture did not stop cleanly. Check again before relying on capture."},
      {"/secret/path: EIO", "Automated tracking needs attention. Check again or return later."},
      {"capture policy publication failed: capture folder name is not valid UTF-8: /home/caf\\xE9/autotracking",
       "Automated tracking cannot store its data in /home/caf\\xE9/autotracking because the folder's name is not "
       "valid UTF-8. Give the folder a UTF-8 name, then use Check again."},
  };
  for (const auto& [text, sentence] : cases) EXPECT_EQ(C::safeRuntimeMessage(text, false), sentence) << text;
  EXPECT_EQ(C::safeRuntimeMessage("", false), std::nullopt);
  const std::string unproven = "X11 session unavailable: unprovenSessionIdentity";
  EXPECT_EQ(C::safeRuntimeMessage(unproven, false)->rfind("Capture remains blocked because the current X11", 0), 0u);
  EXPECT_NE(C::safeRuntimeMessage(unproven, true)->find("\nsudo snap connect quillvane:login-session-observe\n"),
            std::string::npos);
}

TEST(CoordinatorTexts, SnapIsTheQuillvaneSnapWithAPath) {
  EXPECT_TRUE(runsAsQuillvaneSnap(FakeEnvironment({{"SNAP_NAME", "quillvane"}, {"SNAP", "/snap/q/1"}})));
  EXPECT_FALSE(runsAsQuillvaneSnap(FakeEnvironment({{"SNAP_NAME", "quillvane"}, {"SNAP", ""}})));
  EXPECT_FALSE(runsAsQuillvaneSnap(FakeEnvironment({{"SNAP_NAME", "other"}, {"SNAP", "/snap/q/1"}})));
}

}  // namespace
}  // namespace qv::autotracking::test
