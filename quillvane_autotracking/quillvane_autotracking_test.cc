// The engine facade as its runtime drives it: the desktop it detects, the
// lazy host, the lifecycle diagnostics and incidents, summaries, policy
// refreshes, review tuning and disposal, over a stand-in capture host.
#include "quillvane_autotracking/quillvane_autotracking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "quillvane_autotracking/facade_test_support.h"
#include "testing/fakes/temp_dir.h"

namespace qv::autotracking {
namespace {

using namespace standin;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tracking::CaptureAgentHealthState;
using Level = QuillvaneAutotrackingDiagnosticLevel;

TEST(QuillvaneAutotrackingPlatformDetectorTest, ReadsTheSessionTypeAndTheCurrentDesktop) {
  struct Case {
    std::map<std::string, std::string, std::less<>> variables;
    QuillvaneAutotrackingPlatform expected;
  };
  const std::vector<Case> cases = {
      {{{"XDG_SESSION_TYPE", "X11"}}, QuillvaneAutotrackingPlatform::linuxX11},
      {{{"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, QuillvaneAutotrackingPlatform::linuxX11},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, QuillvaneAutotrackingPlatform::kdeWayland},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}},
       QuillvaneAutotrackingPlatform::gnomeWayland},
      {{{"XDG_SESSION_TYPE", "Wayland"}, {"XDG_CURRENT_DESKTOP", "gnome:KDE"}}, QuillvaneAutotrackingPlatform::kdeWayland},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "Sway"}}, QuillvaneAutotrackingPlatform::linuxGeneric},
      {{{"XDG_SESSION_TYPE", "wayland"}}, QuillvaneAutotrackingPlatform::linuxGeneric},
      {{{"XDG_SESSION_TYPE", "tty"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, QuillvaneAutotrackingPlatform::linuxGeneric},
      {{}, QuillvaneAutotrackingPlatform::linuxGeneric},
  };
  for (const Case& c : cases) {
    const FakeEnvironment environment(c.variables);
    SCOPED_TRACE(environment.get("XDG_SESSION_TYPE").value_or("<absent>") + " " +
                 environment.get("XDG_CURRENT_DESKTOP").value_or("<absent>"));
    EXPECT_EQ(QuillvaneAutotrackingPlatformDetector::detect(environment), c.expected);
  }
}

TEST(QuillvaneAutotrackingReasonTest, FailureTextsFallInTheirCategories) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"automated tracking is not explicitly enabled", "consent_disabled"},
      {"Capture POLICY is stale", "policy_stale"},
      {"policy expired", "policy_stale"},
      {"capture lease held by other", "lease_unavailable"},
      {"liveness lost", "liveness_lost"},
      {"heartbeat missed", "liveness_lost"},
      {"X11 session unavailable: waylandSession", "session_unavailable"},
      {"X11 capabilities unavailable: no capability", "session_unavailable"},
      {"capture source failed: boom", "source_failure"},
      {"host integration unreachable", "integration_failure"},
      {"helper exited", "integration_failure"},
      {"screen recording permission missing", "permission_required"},
      {"unsupported compositor", "unsupported"},
      {"stopped by user", "intentional"},
      {"graceful exit", "intentional"},
      {"", "none"},
      {std::nullopt, "none"},
      {"disk full", "runtime_failure"},
  };
  for (const auto& [text, category] : cases) {
    SCOPED_TRACE(text.value_or("<absent>"));
    EXPECT_EQ(reasonCategoryOf(text), category);
  }
}

class QuillvaneAutotrackingTest : public ::testing::Test {
 protected:
  QuillvaneAutotrackingTest() {
    configuration.storageDirectory = temp.path();
    configuration.policySnapshotFile = temp.file("capture-policy.json");
    configuration.isExplicitlyEnabled = [this] { return enabled; };
    configuration.diagnosticSink = diagnostics.sink();
  }

  std::shared_ptr<QuillvaneAutotracking> makeFacade() {
    return QuillvaneAutotracking::withHostFactory(configuration, hosts.factory());
  }
  void run(Task<void> task) { runTask(std::move(task)); }
  StandInCaptureHost& host() { return *hosts.host; }

  qv::test::TempDir temp;
  bool enabled = true;
  QuillvaneAutotrackingAppOnlyConfiguration configuration;
  RecordedDiagnostics diagnostics;
  StandInHostFactory hosts;
};

TEST_F(QuillvaneAutotrackingTest, NothingIsBuiltAtConstructionAndReadsThatNeedNoHostBuildNone) {
  auto facade = makeFacade();
  EXPECT_EQ(*hosts.builds, 0);
  EXPECT_EQ(facade->helperStatus(), std::nullopt);
  EXPECT_EQ(facade->hostIntegrationState(), QuillvaneAutotrackingHostIntegrationState::notRequired);
  const auto probe = runTask(facade->healthProbe());
  EXPECT_EQ(probe.state, CaptureAgentHealthState::stopped);
  EXPECT_EQ(*hosts.builds, 0);
  facade->capabilities();
  facade->capabilities();
  EXPECT_EQ(*hosts.builds, 1);
  EXPECT_TRUE(facade->hasHost());
}

TEST_F(QuillvaneAutotrackingTest, AStartThatIsNotEnabledPublishesOneBlockedProbeAndLeavesTheHostAlone) {
  enabled = false;
  auto facade = makeFacade();
  std::vector<tracking::CaptureRuntimeHealthProbe> published;
  Subscription listening = facade->healthChanges().listen([&](const auto& probe) { published.push_back(probe); });
  run(facade->start());
  EXPECT_EQ(host().starts, 0);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].state, CaptureAgentHealthState::blocked);
  EXPECT_EQ(published[0].failureReason, "automated tracking is not explicitly enabled");
  EXPECT_THAT(diagnostics.lines(Level::info),
              ElementsAre("runtime.start_requested mode=appOnly",
                          "runtime.blocked mode=appOnly reason=consent_disabled incident=runtime-1"));
}

TEST_F(QuillvaneAutotrackingTest, HealthyAfterBlockedRecoversTheIncidentAndTheNextDegradedOpensAnother) {
  enabled = false;
  auto facade = makeFacade();
  run(facade->start());
  enabled = true;
  run(facade->start());
  host().announce(StandInCaptureHost::stateProbe(CaptureAgentHealthState::degraded, "capture source failed: gone"));
  host().announce(StandInCaptureHost::stateProbe(CaptureAgentHealthState::blocked, "helper exited"));
  host().announce(StandInCaptureHost::stateProbe(CaptureAgentHealthState::degraded, "capture lease lost"));
  host().announce(StandInCaptureHost::stateProbe(CaptureAgentHealthState::healthy));
  EXPECT_THAT(diagnostics.lines(Level::info),
              ElementsAre("runtime.start_requested mode=appOnly",
                          "runtime.blocked mode=appOnly reason=consent_disabled incident=runtime-1",
                          "runtime.start_requested mode=appOnly", "runtime.recovered mode=appOnly incident=runtime-1",
                          "runtime.unexpected_stop mode=appOnly reason=source_failure incident=runtime-2",
                          "runtime.blocked mode=appOnly reason=integration_failure incident=runtime-2",
                          "runtime.liveness_lost mode=appOnly reason=lease_unavailable incident=runtime-2",
                          "runtime.recovered mode=appOnly incident=runtime-2"));
}

TEST_F(QuillvaneAutotrackingTest, AStopDuringStopIsIntentionalAndOutsideItCarriesItsCategory) {
  auto facade = makeFacade();
  run(facade->start());
  run(facade->stop());
  EXPECT_THAT(diagnostics.named("runtime.stop_requested"), ElementsAre("runtime.stop_requested mode=appOnly reason=intentional"));
  EXPECT_THAT(diagnostics.named("runtime.stopped"), ElementsAre("runtime.stopped mode=appOnly reason=intentional"));
  EXPECT_THAT(diagnostics.named("runtime.started"), ElementsAre("runtime.started mode=appOnly"));

  run(facade->start());
  host().announce(StandInCaptureHost::stateProbe(CaptureAgentHealthState::stopped, "capture source failed: eof"));
  EXPECT_THAT(diagnostics.named("runtime.stopped"),
              ElementsAre("runtime.stopped mode=appOnly reason=intentional",
                          "runtime.stopped mode=appOnly reason=source_failure"));
  EXPECT_EQ(runTask(facade->healthProbe()).state, CaptureAgentHealthState::stopped);
}

TEST_F(QuillvaneAutotrackingTest, StopAndGracefulShutdownBeforeAnyStartDoNothing) {
  auto facade = makeFacade();
  run(facade->stop());
  run(facade->gracefulShutdown());
  EXPECT_EQ(*hosts.builds, 0);
  EXPECT_THAT(*diagnostics.events, IsEmpty());
}

TEST_F(QuillvaneAutotrackingTest, GracefulShutdownAnnouncesItselfOnlyWhenCaptureWasNotStopped) {
  auto facade = makeFacade();
  run(facade->start());
  run(facade->gracefulShutdown());
  run(facade->gracefulShutdown());
  EXPECT_EQ(host().gracefulShutdowns, 2);
  EXPECT_THAT(diagnostics.named("runtime.stop_requested"),
              ElementsAre("runtime.stop_requested mode=appOnly reason=graceful_shutdown"));
  EXPECT_THAT(diagnostics.named("runtime.stopped"), ElementsAre("runtime.stopped mode=appOnly reason=intentional"));
}

TEST_F(QuillvaneAutotrackingTest, AFailingStopKeepsTheLastProbeAndRethrows) {
  auto facade = makeFacade();
  run(facade->start());
  host().stopFailure = "stop refused";
  EXPECT_THROW(run(facade->stop()), std::runtime_error);
  EXPECT_EQ(runTask(facade->healthProbe()).state, CaptureAgentHealthState::healthy);
  // The flag was cleared: a later stopped probe is not intentional.
  host().announce(StandInCaptureHost::stateProbe(CaptureAgentHealthState::stopped, "disk full"));
  EXPECT_THAT(diagnostics.named("runtime.stopped"), ElementsAre("runtime.stopped mode=appOnly reason=runtime_failure"));
}

TEST_F(QuillvaneAutotrackingTest, AFailingHostStartIsReportedAsTerminalAndRethrownUnchanged) {
  auto facade = makeFacade();
  host().startFailure = "capture lease held by someone";
  try {
    run(facade->start());
    FAIL() << "start did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "capture lease held by someone");
  }
  EXPECT_THAT(diagnostics.named("runtime.terminal_failure"),
              ElementsAre("runtime.terminal_failure mode=appOnly reason=lease_unavailable"));
}

TEST_F(QuillvaneAutotrackingTest, TheFirstProbeAlwaysSummarizesThenEveryHundredObserved) {
  auto facade = makeFacade();
  run(facade->start());
  for (std::int64_t observed : {1, 99, 100, 150, 199, 200}) {
    host().announce(StandInCaptureHost::stateProbe(CaptureAgentHealthState::healthy, std::nullopt, observed));
  }
  EXPECT_THAT(diagnostics.named("runtime.health_summary"),
              ElementsAre("runtime.health_summary mode=appOnly health=healthy reason=none leaseHeld=false observed=0 "
                          "appended=0 duplicates=0 screenshotCacheWrites=0",
                          "runtime.health_summary mode=appOnly health=healthy reason=none leaseHeld=false observed=100 "
                          "appended=0 duplicates=0 screenshotCacheWrites=0",
                          "runtime.health_summary mode=appOnly health=healthy reason=none leaseHeld=false observed=200 "
                          "appended=0 duplicates=0 screenshotCacheWrites=0"));
  // Progress is traced whenever a counter moved.
  EXPECT_EQ(diagnostics.named("capture.pipeline_progress").size(), 6u);
  EXPECT_EQ(diagnostics.named("capture.pipeline_progress").front(),
            "capture.pipeline_progress observed=1 normalizedAppended=0 duplicates=0 screenshotCacheWrites=0");
}

TEST_F(QuillvaneAutotrackingTest, ASummaryCarriesTheLeaseHeartbeatWhenThereIsOne) {
  auto facade = makeFacade();
  host().onStart.lease.leaseHeld = true;
  host().onStart.lease.leaseHeartbeatAt = Instant::fromMillis(1'700'000'000'123);
  run(facade->start());
  EXPECT_EQ(diagnostics.named("runtime.health_summary").front(),
            "runtime.health_summary mode=appOnly health=healthy reason=none leaseHeld=true "
            "leaseHeartbeatAt=2023-11-14T22:13:20.123Z observed=0 appended=0 duplicates=0 screenshotCacheWrites=0");
}

TEST_F(QuillvaneAutotrackingTest, APolicyRefreshSummarizesThePolicyFileOnlyWhenItsInstantsAreTexts) {
  auto facade = makeFacade();
  host().outcome = {tracking::CapturePolicyApplicationState::rejected, "runtime is not running"};
  std::vector<tracking::CapturePolicyApplicationOutcome> forwarded;
  Subscription listening = facade->policyOutcomes().listen([&](const auto& outcome) { forwarded.push_back(outcome); });

  writeFileAtomically(configuration.policySnapshotFile,
                      R"({"generatedAt":"2026-01-02T03:04:05+01:00","expiresAt":"2026-01-02T04:04:05.5Z"})");
  const auto outcome = runTask(facade->applyPolicy());
  EXPECT_EQ(outcome.state, tracking::CapturePolicyApplicationState::rejected);
  writeFileAtomically(configuration.policySnapshotFile, R"({"generatedAt":1767323045,"expiresAt":"2026-01-02T04:04:05Z"})");
  runTask(facade->applyPolicy());
  writeFileAtomically(configuration.policySnapshotFile, "not json");
  runTask(facade->applyPolicy());
  EXPECT_THAT(diagnostics.lines(Level::debug),
              ::testing::Contains("policy.refresh mode=appOnly outcome=rejected policyGeneratedAt=2026-01-02T02:04:05.000Z "
                                  "policyExpiresAt=2026-01-02T04:04:05.500Z"));
  EXPECT_THAT(diagnostics.named("policy.refresh"),
              ElementsAre(::testing::StartsWith("policy.refresh mode=appOnly outcome=rejected policyGeneratedAt="),
                          "policy.refresh mode=appOnly outcome=rejected",
                          "policy.refresh mode=appOnly outcome=rejected"));
  EXPECT_EQ(forwarded.size(), 3u);
}

TEST_F(QuillvaneAutotrackingTest, DisposeTearsDownOnceAndLaterCallsFail) {
  auto facade = makeFacade();
  run(facade->start());
  Task<void> first = facade->dispose();
  Task<void> second = facade->dispose();
  run(std::move(first));
  run(std::move(second));
  run(facade->dispose());
  EXPECT_EQ(host().disposals, 1);
  const auto disposedError = [](auto&& call) {
    try {
      call();
    } catch (const tracking::StateError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(disposedError([&] { run(facade->start()); }), "Quillvane autotracking facade is disposed");
  EXPECT_EQ(disposedError([&] { runTask(facade->applyPolicy()); }), "Quillvane autotracking facade is disposed");
  EXPECT_EQ(disposedError([&] { facade->capabilities(); }), "Quillvane autotracking facade is disposed");
  EXPECT_EQ(disposedError([&] { facade->applyReviewTuning(QuillvaneAutotrackingTuning()); }),
            "Quillvane autotracking facade is disposed");
  // The host's later announcements no longer reach anyone.
  const std::size_t before = diagnostics.events->size();
  host().announce(StandInCaptureHost::stateProbe(CaptureAgentHealthState::degraded, "late"));
  EXPECT_EQ(diagnostics.events->size(), before);
}

TEST_F(QuillvaneAutotrackingTest, ASinkThatThrowsNeverChangesAnOutcome) {
  configuration.diagnosticSink = [](const QuillvaneAutotrackingDiagnosticEvent&) { throw std::runtime_error("sink"); };
  auto facade = makeFacade();
  run(facade->start());
  run(facade->stop());
  EXPECT_EQ(host().stops, 1);
}

TEST_F(QuillvaneAutotrackingTest, ReviewTuningTakesTheReviewFieldsOnlyAndIncludesOpenSessions) {
  QuillvaneAutotrackingTuning::Fields base;
  base.screenshotMinInterval = std::chrono::seconds(90);
  configuration.tuning = QuillvaneAutotrackingTuning(base);
  auto facade = makeFacade();
  EXPECT_EQ(facade->reviewTuning(), configuration.tuning);

  QuillvaneAutotrackingTuning::Fields review;
  review.reviewPresetId = QuillvaneAutotrackingReviewPresetId::precise;
  review.reviewClusterMode = QuillvaneAutotrackingReviewClusterMode::singleObject;
  review.minimumUsefulDuration = std::chrono::seconds(900);
  review.screenshotMinInterval = std::chrono::seconds(30);
  facade->applyReviewTuning(QuillvaneAutotrackingTuning(review));
  const QuillvaneAutotrackingTuning& applied = facade->reviewTuning();
  EXPECT_EQ(applied.reviewPresetId(), QuillvaneAutotrackingReviewPresetId::precise);
  EXPECT_EQ(applied.reviewClusterMode(), QuillvaneAutotrackingReviewClusterMode::singleObject);
  EXPECT_TRUE(applied.reviewIncludeOpenSessions());
  EXPECT_EQ(applied.minimumUsefulDuration(), std::chrono::seconds(900));
  EXPECT_EQ(applied.screenshotMinInterval(), std::chrono::seconds(90));
  EXPECT_EQ(facade->configuration().tuning.screenshotMinInterval(), std::chrono::seconds(90));
}

TEST_F(QuillvaneAutotrackingTest, HostIntegrationStateIsTheHostsOnceItExists) {
  hosts.integrationState = "installable";
  auto facade = makeFacade();
  EXPECT_EQ(facade->hostIntegrationState(), QuillvaneAutotrackingHostIntegrationState::notRequired);
  facade->capabilities();
  EXPECT_EQ(facade->hostIntegrationState(), QuillvaneAutotrackingHostIntegrationState::installable);
}

TEST_F(QuillvaneAutotrackingTest, ADesktopWithoutAHostInThisBuildIsUnsupported) {
  QuillvaneAutotrackingDesktopHosts hostsOfBuild = QuillvaneAutotrackingDesktopHosts::builtIn();
  EXPECT_TRUE(static_cast<bool>(hostsOfBuild.x11));
  EXPECT_TRUE(static_cast<bool>(hostsOfBuild.gnomeWayland));
  EXPECT_TRUE(static_cast<bool>(hostsOfBuild.kdeWayland));
  // Every family of this build has its host; one left without stands for a
  // build that lacks it.
  hostsOfBuild.kdeWayland = nullptr;
  try {
    QuillvaneAutotracking::linuxWaylandAppOnly(configuration, QuillvaneAutotrackingLinuxWaylandPlatform::kde,
                                               hostsOfBuild);
    ADD_FAILURE() << "built a facade without a host";
  } catch (const UnsupportedOperationError& error) {
    EXPECT_STREQ(error.what(),
                 "Unsupported operation: This Linux session does not expose a supported app-only collector.");
  }
  hostsOfBuild.gnomeWayland = hosts.factory();
  auto facade = QuillvaneAutotracking::linuxWaylandAppOnly(configuration, QuillvaneAutotrackingLinuxWaylandPlatform::gnome,
                                                           hostsOfBuild);
  run(facade->start());
  EXPECT_EQ(host().starts, 1);
}

}  // namespace
}  // namespace qv::autotracking
