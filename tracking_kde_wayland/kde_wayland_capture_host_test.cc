// The KDE capture host over the real capture writer: the helper executable
// (the fake, a real child), transport detection, the start paths' refusals,
// the attach wait on virtual time, capabilities and integration states.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "base/env/environment.h"
#include "base/process/process_test_support.h"
#include "testing/fakes/spawn_self.h"
#include "tracking_contracts/errors.h"
#include "tracking_kde_wayland/kde_capture_host_test_support.h"

namespace qv::tracking {
namespace {

using testing_support::KdeCaptureHostFixture;
using testing_support::kwinActivation;
using State = CaptureAgentHealthState;
using Transport = KdeWaylandHelperTransport;
using Integration = KdeWaylandHostIntegrationState;

TEST(KdeHelperTransportDetection, SandboxesUseTheServiceOthersOnlyWithItsToken) {
  test::TempDir dir;
  const std::filesystem::path token = dir.file("token");
  auto snapWith = [&](const std::string& name, const std::optional<std::string>& yaml) {
    const std::filesystem::path snap = dir.path() / name;
    std::filesystem::create_directories(snap / "meta");
    if (yaml) std::ofstream(snap / "meta" / "snap.yaml") << *yaml;
    return snap.string();
  };
  const std::string strict = snapWith("strict", "name: quillvane\nconfinement: strict\n");
  const std::string devmode = snapWith("devmode", "name: quillvane\nconfinement: devmode\n");
  const std::string classic = snapWith("classic", "name: quillvane\r\nconfinement:   classic  \r\ngrade: stable\n");
  const std::string commented = snapWith("commented", "# confinement: classic\nconfinement: strict\n");
  const std::string unreadable = snapWith("unreadable", std::nullopt);
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> environment;
    Transport withoutToken;
    Transport withToken;
  };
  const std::vector<Case> cases = {
      {"flatpak", {{"FLATPAK_ID", "org.example.App"}}, Transport::loopback, Transport::loopback},
      {"strict snap", {{"SNAP", strict}}, Transport::loopback, Transport::loopback},
      {"devmode snap", {{"SNAP", devmode}}, Transport::loopback, Transport::loopback},
      {"commented classic", {{"SNAP", commented}}, Transport::loopback, Transport::loopback},
      {"unreadable snap.yaml", {{"SNAP", unreadable}}, Transport::loopback, Transport::loopback},
      {"classic snap", {{"SNAP", classic}}, Transport::subprocess, Transport::loopback},
      {"plain session", {}, Transport::subprocess, Transport::loopback},
      {"empty FLATPAK_ID and SNAP", {{"FLATPAK_ID", ""}, {"SNAP", ""}}, Transport::subprocess, Transport::loopback},
  };
  for (const Case& c : cases) {
    FakeEnvironment environment(c.environment);
    environment.set("HOME", dir.path().string());
    environment.set("QUILLVANE_HOST_INTEGRATION_TOKEN_FILE", token.string());
    std::filesystem::remove(token);
    EXPECT_EQ(detectKdeWaylandHelperTransport(environment), c.withoutToken) << c.name;
    std::ofstream(token) << "secret";
    EXPECT_EQ(detectKdeWaylandHelperTransport(environment), c.withToken) << c.name;
  }
}

TEST(KdeDurationText, WritesHoursMinutesSecondsAndMicroseconds) {
  EXPECT_EQ(kdeDurationText(std::chrono::seconds(10)), "0:00:10.000000");
  EXPECT_EQ(kdeDurationText(std::chrono::hours(1) + std::chrono::minutes(2) + std::chrono::microseconds(3)),
            "1:02:00.000003");
}

// This process's children running the fake helper, zombies included.
// Helper children still running. A killed helper can take a moment to exit
// on a loaded machine, so this waits up to 10 s for the count to reach zero;
// an exited child not yet reaped (a zombie) no longer runs.
int helperChildren() {
  const auto count = [] {
    int running = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, comm, state, ppid;
      if (!(stat >> pid >> comm >> state >> ppid)) continue;
      if (ppid == std::to_string(::getpid()) && comm == "(quillvane_kde_h)" && state != "Z") ++running;
    }
    return running;
  };
  for (int attempt = 0; attempt < 100 && count() > 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return count();
}

class KdeCaptureHostTest : public KdeCaptureHostFixture {};

TEST_F(KdeCaptureHostTest, TheHelperFeedsTheJournalAndTheScreenshotCache) {
  helperScript("hello full\nsmall-shots\nout QUILLVANE_KWIN_EVENT " + kwinActivation("w-1", "quarterly report") +
               "\n");
  makeHost();
  runTask(host->start());
  EXPECT_EQ(runTask(host->healthProbe()).state, State::healthy) << describeSeen();
  EXPECT_EQ(host->integrationState(), Integration::healthy);
  ASSERT_TRUE(host->helperStatus());
  EXPECT_EQ(host->helperStatus()->endpoint, "quillvane_kde_helper");
  EXPECT_EQ(host->helperStatus()->protocolVersion, 4);
  waitFor([this] { return !kdeRows().empty(); });
  const std::vector<RawActivityEvent> rows = kdeRows();
  EXPECT_TRUE(rows[0].eventId.starts_with("kde.kwin:")) << rows[0].eventId;
  EXPECT_EQ(rows[0].bootSessionId, "boot-1");
  EXPECT_EQ(rows[0].subjectWindowTitleRaw, "quarterly report");
  waitFor([this] { return screenshotsCached() >= 1; });

  // A renewed policy is a new session; the shared grabber keeps the helper.
  const std::optional<int> pid = host->helperPid();
  std::vector<CapturePolicyApplicationOutcome> outcomes;
  Subscription listening =
      host->policyOutcomes().listen([&](const CapturePolicyApplicationOutcome& o) { outcomes.push_back(o); });
  EXPECT_EQ(runTask(host->applyPolicy()).state, CapturePolicyApplicationState::pending);
  waitFor([&] { return !outcomes.empty() && outcomes.back().state == CapturePolicyApplicationState::applied; });
  EXPECT_EQ(host->helperPid(), pid);
  EXPECT_TRUE(test::processEndsWithin(*pid, std::chrono::milliseconds(0)) == false);
  EXPECT_EQ(runTask(host->healthProbe()).state, State::healthy);

  runTask(host->stop());
  EXPECT_EQ(seen.back().state, State::stopped);
  EXPECT_FALSE(host->hasDelegate());
  ASSERT_TRUE(pid);
  EXPECT_TRUE(test::processEndsWithin(*pid, std::chrono::milliseconds(5000)));
}

TEST_F(KdeCaptureHostTest, AHelperWithoutHelloIsBlockedAndLeavesNoChild) {
  helperScript("hang\n");
  makeHost();
  runTask(host->start());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, State::blocked);
  const std::string reason = seen.back().failureReason.value_or("");
  EXPECT_TRUE(reason.starts_with("helper start failed: ")) << reason;
  EXPECT_NE(reason.find("helper hello timed out"), std::string::npos) << reason;
  EXPECT_FALSE(host->hasDelegate());
  EXPECT_EQ(host->delegatesCreated(), 0);
  EXPECT_FALSE(host->helperPid());
  EXPECT_EQ(helperChildren(), 0);
  EXPECT_EQ(host->integrationState(), Integration::installable);
}

TEST_F(KdeCaptureHostTest, AnIncompatibleHelperIsBlocked) {
  helperScript("hello version 3\n");
  makeHost();
  runTask(host->start());
  EXPECT_EQ(seen.back().state, State::blocked);
  EXPECT_EQ(seen.back().failureReason, "helper protocol 3 is incompatible");
  EXPECT_EQ(host->delegatesCreated(), 0);
}

TEST_F(KdeCaptureHostTest, AKilledHelperIsStartedAgainOnceAndCaptureGoesOn) {
  helperScript("hello full\nsmall-shots\nerr about to serve\nout QUILLVANE_KWIN_EVENT " + kwinActivation("w-1") +
               "\n");
  makeHost();
  runTask(host->start());
  waitFor([this] { return kdeRows().size() >= 1; });
  const std::optional<int> first = host->helperPid();
  ASSERT_TRUE(first);
  ::kill(*first, SIGKILL);
  waitFor([this] { return sawFailure(State::degraded, "helper process exited (exitCode=137 stderr=about to serve"); });
  waitFor([&] { return host->delegatesCreated() == 2 && host->hasDelegate(); });
  EXPECT_EQ(delays, (std::vector<Duration>{std::chrono::seconds(2)}));
  ASSERT_TRUE(host->helperPid());
  EXPECT_NE(host->helperPid(), first);
  // The new writer observes the new helper's event (journaled once: the
  // same source event id).
  waitFor([this] { return !seen.empty() && seen.back().state == State::healthy && seen.back().observed >= 1; });
  EXPECT_EQ(kdeRows().size(), 1u);
  EXPECT_EQ(host->delegatesCreated(), 2);
}

const char* kLockDelivery =
    R"(delivery lock-1 {"kind":"screenLocked","observedAt":"2026-12-17T08:00:05Z","state":"locked",)"
    R"("lifecycleOrder":1,"bootSessionId":"boot-1","lifecycleDeliveryId":"lock-1"})";

TEST_F(KdeCaptureHostTest, ALockDeliveryIsJournaledOnceAndAcknowledgedOnce) {
  const std::filesystem::path acks = temp.file("acks");
  helperScript("hello full\nsmall-shots\nack-record " + acks.string() + "\n" + kLockDelivery + "\n");
  makeHost();
  runTask(host->start());
  waitFor([&] { return testing_support::readFile(acks) == "ACK_EVENT lock-1\n"; });
  // The writer repeats its last event id on every screenshot tick (a few a
  // second here); none of them sends the acknowledgement again.
  runTask(sleepFor(std::chrono::milliseconds(1500)));
  EXPECT_EQ(testing_support::readFile(acks), "ACK_EVENT lock-1\n");
  const std::vector<RawActivityEvent> rows = kdeRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].eventId, "kde.kwin:delivery:lock-1");
  EXPECT_EQ(rows[0].eventType, CollectorEventType::screenLocked);
  EXPECT_EQ(runTask(host->healthProbe()).state, State::healthy);
}

TEST_F(KdeCaptureHostTest, ARefusedLockDeliveryDegradesTheRunWithItsReason) {
  const std::filesystem::path acks = temp.file("acks");
  // A lock carrying a desktop: the sanitizer refuses subject data on it.
  helperScript("hello full\nack-record " + acks.string() + "\n" +
               R"(delivery lock-2 {"kind":"screenLocked","observedAt":"2026-12-17T08:00:05Z","state":"locked",)"
               R"("lifecycleOrder":1,"bootSessionId":"boot-1","lifecycleDeliveryId":"lock-2","currentDesktop":2})" +
               "\n");
  makeHost();
  runTask(host->start());
  waitFor([this] { return sawFailure(State::degraded, "lifecycle envelopes must not contain subject data"); });
  EXPECT_TRUE(sawFailure(State::degraded, "capture source failed: ")) << describeSeen();
  EXPECT_EQ(runTask(host->healthProbe()).state, State::degraded);
  EXPECT_TRUE(kdeRows().empty());
  EXPECT_EQ(testing_support::readFile(acks), "");
}

TEST_F(KdeCaptureHostTest, ALockOfAnotherBootDegradesTheRun) {
  helperScript("hello full\n" +
               std::string(R"(delivery lock-3 {"kind":"screenLocked","observedAt":"2026-12-17T08:00:05Z",)") +
               R"("state":"locked","lifecycleOrder":1,"bootSessionId":"boot-2","lifecycleDeliveryId":"lock-3"})" +
               "\n");
  makeHost();
  runTask(host->start());
  waitFor([this] { return sawFailure(State::degraded, "lifecycle observation belongs to another boot"); });
  EXPECT_TRUE(kdeRows().empty());
}

TEST_F(KdeCaptureHostTest, HostileFramesAreRefusedAndARealOneIsCached) {
  struct Case {
    const char* shots;
    std::size_t cached;
  };
  const Case cases[] = {{"png", 0}, {"huge", 0}, {"truncated", 0}, {"real", 0}, {"window", 1}};
  for (const Case& c : cases) {
    // Each frame is reported as 1280 x 800: "real" (640 x 480) lies.
    helperScript("hello full\nshots " + std::string(c.shots) + "\nout QUILLVANE_KWIN_EVENT " + kwinActivation("w-1") +
                 "\n");
    makeHost();
    runTask(host->start());
    EXPECT_EQ(cachedAfterFirstCapture(), c.cached) << c.shots;
  }
}

TEST_F(KdeCaptureHostTest, AHelperThatKeepsExitingIsStartedAgainFurtherApart) {
  helperScript("hello full\nexit-now 3\n");
  makeHost();
  runTask(host->start());
  waitFor([this] { return delays.size() >= 9; });
  const std::vector<Duration> expected = {std::chrono::seconds(2),   std::chrono::seconds(4),
                                          std::chrono::seconds(8),   std::chrono::seconds(16),
                                          std::chrono::seconds(32),  std::chrono::seconds(64),
                                          std::chrono::seconds(128), std::chrono::seconds(256),
                                          std::chrono::minutes(5)};
  EXPECT_EQ(std::vector<Duration>(delays.begin(), delays.begin() + 9), expected);
  EXPECT_TRUE(sawFailure(State::degraded, "helper process exited (exitCode=3); next start in 0:00:04.000000"))
      << describeSeen();
  runTask(host->stop());
}

// The program of the case below: a host with a running helper, whose pid
// it writes to a file before it waits to be killed.
TEST_F(KdeCaptureHostTest, ProgramKilledWithItsHelperRunning) {
  const char* shared = std::getenv("QV_KDE_KILLED_PROGRAM_DIR");
  if (shared == nullptr) GTEST_SKIP() << "run by AKilledProgramLeavesNoHelperRunning";
  helperScript("hello full\nhang\n");
  makeHost();
  runTask(host->start());
  ASSERT_TRUE(host->helperPid());
  std::ofstream(std::filesystem::path(shared) / "helper-pid") << *host->helperPid() << "\n";
  runTask(sleepFor(std::chrono::hours(1)));
}

TEST_F(KdeCaptureHostTest, AKilledProgramLeavesNoHelperRunning) {
  const pid_t program = test::spawnSelfCase("KdeCaptureHostTest.ProgramKilledWithItsHelperRunning",
                                            {"QV_KDE_KILLED_PROGRAM_DIR=" + temp.path().string()});
  ASSERT_GT(program, 0);
  const std::filesystem::path pidFile = temp.file("helper-pid");
  waitFor([&] { return testing_support::readFile(pidFile).ends_with("\n"); });
  const int helper = std::stoi(testing_support::readFile(pidFile));
  ::kill(program, SIGKILL);
  int status = 0;
  ::waitpid(program, &status, 0);
  EXPECT_TRUE(test::processEndsWithin(helper, std::chrono::milliseconds(10000))) << "helper " << helper;
}

TEST_F(KdeCaptureHostTest, StartingTwiceCreatesOneWriter) {
  helperScript("hello full\n");
  makeHost();
  runTask([this]() -> Task<void> {
    std::vector<Task<void>> starts;
    starts.push_back(host->start());
    starts.push_back(host->start());
    co_await whenAll(std::move(starts));
    co_await host->start();
  }());
  EXPECT_EQ(host->delegatesCreated(), 1);
  EXPECT_TRUE(host->hasDelegate());
}

TEST_F(KdeCaptureHostTest, NotEnabledIsBlockedAndCreatesNothing) {
  enabled = false;
  makeHost();
  runTask(host->start());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, State::blocked);
  EXPECT_EQ(seen[0].failureReason, "automated tracking is not explicitly enabled");
  EXPECT_EQ(host->delegatesCreated(), 0);
  EXPECT_FALSE(host->helperPid());
}

TEST_F(KdeCaptureHostTest, APolicyWithoutAWriterIsRejectedAndNotPublished) {
  makeHost();
  std::vector<CapturePolicyApplicationOutcome> outcomes;
  Subscription listening =
      host->policyOutcomes().listen([&](const CapturePolicyApplicationOutcome& o) { outcomes.push_back(o); });
  const CapturePolicyApplicationOutcome outcome = runTask(host->applyPolicy());
  EXPECT_EQ(outcome.state, CapturePolicyApplicationState::rejected);
  EXPECT_EQ(outcome.failureReason, "runtime is not running");
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(seen.empty());
}

TEST_F(KdeCaptureHostTest, DisposeEndsTheHostForGood) {
  makeHost();
  Task<void> first = host->dispose();
  Task<void> second = host->dispose();
  runTask(std::move(first));
  runTask(std::move(second));
  EXPECT_THROW(runTask(host->start()), StateError);
  EXPECT_THROW(runTask(host->applyPolicy()), StateError);
}

TEST_F(KdeCaptureHostTest, CapabilitiesBeforeAnyStart) {
  makeHost();
  CaptureCapabilities subprocess = host->currentCapabilities();
  EXPECT_TRUE(subprocess.supportsActiveWindowScreenshot);
  EXPECT_EQ(subprocess.screenshotAvailability, ScreenshotAvailability::available);
  EXPECT_TRUE(subprocess.supportsIdleTracking);
  EXPECT_FALSE(subprocess.supportsLockTracking);

  KdeCaptureHostOptions loopback;
  loopback.transport = Transport::loopback;
  auto other = KdeWaylandAppOnlyCaptureRuntimeHost::create([] { return true; }, nullptr, {}, {}, loopback);
  CaptureCapabilities remote = other->currentCapabilities();
  EXPECT_FALSE(remote.supportsActiveWindowScreenshot);
  EXPECT_EQ(remote.screenshotAvailability, ScreenshotAvailability::unavailable);
  EXPECT_FALSE(remote.lifecycleSources.idle);
  EXPECT_TRUE(remote.supportsFocusTracking);
}

TEST_F(KdeCaptureHostTest, AHelperApplicationThatCannotBeCalledIsAnActivationFailure) {
  KdeCaptureHostOptions options;
  options.transport = Transport::appDbus;
  options.appDbus.gdbusExecutable = "/nonexistent/gdbus";
  makeHost(options);
  runTask(host->start());
  EXPECT_EQ(seen.back().state, State::blocked);
  const std::string reason = seen.back().failureReason.value_or("");
  EXPECT_TRUE(reason.starts_with("helper app D-Bus interface unavailable: gdbus call failed: ")) << reason;
  EXPECT_TRUE(host->helperStatus()->failure->starts_with("gdbus call failed: "));
  EXPECT_EQ(host->helperStatus()->endpoint, std::string(kDefaultKdeHelperAppBusName) + " /App");
  EXPECT_EQ(host->integrationState(), Integration::activationFailed);
}

// An event source whose monitor never settles and never delivers.
class NeverAttaching final : public KdeWaylandHelperAppDbusEventSource {
 public:
  using KdeWaylandHelperAppDbusEventSource::KdeWaylandHelperAppDbusEventSource;
  Subscription listenEvents(Listener) override { return Subscription(); }
  Task<void> monitorSettled() override {
    co_await never.future();
  }
  Completer<void> never;
};

TEST(KdeCaptureHostAttach, AMonitorNotAttachedWithinTenSecondsBlocks) {
  test::TempDir temp;
  const std::filesystem::path storage = temp.path() / "autotracking";
  VirtualScheduler scheduler;
  KdeCaptureHostOptions options;
  options.transport = Transport::appDbus;
  options.clock = &scheduler.clock();
  // gdbus cannot be held on virtual time; its hello is given as printed.
  options.appDbus.runCommand = [](std::vector<std::string>) -> Task<GdbusCommandResult> {
    co_return GdbusCommandResult{0, "('{\"protocolVersion\":4}',)", ""};
  };
  std::shared_ptr<NeverAttaching> source;
  options.appDbusEventSource = [&source](std::shared_ptr<KdeWaylandHelperAppDbusClient> client) {
    source = std::make_shared<NeverAttaching>(std::move(client));
    return source;
  };
  auto host = KdeWaylandAppOnlyCaptureRuntimeHost::create(
      [] { return true; },
      [storage](Instant generatedAt, Instant expiresAt) {
        return test::scriptedCapturePolicy(storage, generatedAt, expiresAt);
      },
      storage / "capture-policy.json", storage, options);
  std::vector<CaptureRuntimeHealthProbe> seen;
  Subscription published = host->healthChanges().listen([&](const CaptureRuntimeHealthProbe& p) { seen.push_back(p); });
  const Instant began = scheduler.now();
  runTaskVirtual(scheduler, host->start());
  EXPECT_EQ(scheduler.now() - began, std::chrono::seconds(10));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, State::blocked);
  EXPECT_EQ(seen.back().failureReason, "gdbus monitor did not attach within 0:00:10.000000");
  EXPECT_EQ(host->helperStatus()->failure, "gdbus monitor did not attach within 0:00:10.000000");
  EXPECT_FALSE(host->hasDelegate());
  runTaskVirtual(scheduler, host->dispose());
}

}  // namespace
}  // namespace qv::tracking
