#include "tracking_kde_wayland/kde_wayland_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "testing/fakes/temp_dir.h"
#include "testing/frames/test_frames.h"
#include "testing/test_paths.h"
#include "tracking_kde_wayland/kde_helper_test_support.h"
#include "tracking_kde_wayland/kde_wayland_screenshot_grabber.h"

namespace qv::tracking {
namespace {

using namespace std::chrono_literals;

using testing_support::fakeHelperDirectory;
using testing_support::readFile;
using testing_support::until;

class KdeHelper : public ::testing::Test {
 protected:
  // A helper over the fake, started in-process with the script in its
  // environment; `timeout` stands in for the 6 s reply time-out.
  std::shared_ptr<KdeWaylandHelper> helperWith(const std::string& script, Duration timeout = 6s) {
    std::ofstream(scriptFile) << script;
    return std::make_shared<KdeWaylandHelper>("quillvane_kde_helper", std::vector<std::string>{},
                                              testing_support::fakeHelperStarter(scriptFile.string()), timeout);
  }

  test::TempDir temp;
  std::filesystem::path scriptFile = temp.file("script");
  std::filesystem::path stdinRecord = temp.file("stdin");
  std::filesystem::path ackRecord = temp.file("acks");
};

TEST_F(KdeHelper, AHelloWithOnlyTheVersionSetsTheVersionAlone) {
  auto helper = helperWith("hello protocol-only\n");
  runTask([&]() -> Task<void> {
    co_await helper->start();
    { std::function<bool()> ready = [&] { return helper->protocolVersion().has_value(); }; co_await until(ready); }
    co_await helper->dispose();
  }());
  EXPECT_EQ(helper->protocolVersion(), 4);
  EXPECT_FALSE(helper->hello().has_value());
}

TEST_F(KdeHelper, AFullHelloSetsTheGrabbersLockCapability) {
  auto helper = helperWith("hello bad\nhello full\n");
  KdeWaylandScreenshotGrabber grabber(helper);
  EXPECT_FALSE(grabber.capabilities().supportsLockTracking);
  EXPECT_EQ(grabber.capabilities().screenshotAvailability, ScreenshotAvailability::available);
  runTask([&]() -> Task<void> {
    co_await helper->start();
    { std::function<bool()> ready = [&] { return helper->hello().has_value(); }; co_await until(ready); }
  }());
  CaptureCapabilities capabilities = grabber.capabilities();
  EXPECT_TRUE(capabilities.supportsLockTracking);
  EXPECT_TRUE(capabilities.requiresExternalHelper);
  EXPECT_TRUE(capabilities.supportsActiveWindowScreenshot);
  EXPECT_FALSE(capabilities.supportsFullscreenTracking);
  EXPECT_EQ(helper->hello()->agentId, "fake-kde-helper");
  runTask(helper->dispose());
}

TEST_F(KdeHelper, BeforeTheHelloControlsGoOutAndCapturesAreRefused) {
  auto helper = helperWith("stdin-record " + stdinRecord.string() + "\n");
  CaptureAgentControlAck ack;
  ScreenshotResult shot;
  runTask([&]() -> Task<void> {
    co_await helper->start();
    ack = co_await helper->control(CaptureAgentControlCommand::healthProbe);
    shot = co_await helper->capture("boot/kde.kwin/1.jpg", "{w1}");
    co_await helper->dispose();
  }());
  EXPECT_TRUE(ack.accepted);
  EXPECT_TRUE(ack.requestId.starts_with("control-")) << ack.requestId;
  EXPECT_TRUE(ack.requestId.ends_with("-1")) << ack.requestId;
  EXPECT_EQ(shot.unavailableReason, ScreenshotUnavailableReason::incompatibleHelper);
  EXPECT_EQ(readFile(stdinRecord), "CONTROL " + ack.requestId + " healthProbe\n");
}

TEST_F(KdeHelper, AnotherProtocolVersionIsIncompatible) {
  auto helper = helperWith("hello version 3\n");
  CaptureAgentControlAck ack;
  runTask([&]() -> Task<void> {
    co_await helper->start();
    { std::function<bool()> ready = [&] { return helper->protocolVersion().has_value(); }; co_await until(ready); }
    ack = co_await helper->control(CaptureAgentControlCommand::policyReload);
    co_await helper->dispose();
  }());
  EXPECT_FALSE(ack.accepted);
  EXPECT_EQ(ack.health, CaptureAgentHealthState::degraded);
  EXPECT_EQ(ack.message, "helper protocol is incompatible");
}

TEST_F(KdeHelper, CapturesAWindowInline) {
  auto helper = helperWith("hello full\n");
  ScreenshotResult shot;
  runTask([&]() -> Task<void> {
    co_await helper->start();
    { std::function<bool()> ready = [&] { return helper->protocolVersion().has_value(); }; co_await until(ready); }
    shot = co_await helper->capture("boot/kde.kwin/1.jpg", "{w1}");
    co_await helper->dispose();
  }());
  ASSERT_TRUE(shot.isCaptured()) << enumName(*shot.unavailableReason);
  EXPECT_EQ(shot.reference->width, 1280);
  EXPECT_EQ(shot.reference->cacheKey, "boot/kde.kwin/1.jpg");
  EXPECT_EQ(shot.bytes, test::realJpeg(1280, 800));
}

TEST_F(KdeHelper, ALateShotFindsNoPendingCapture) {
  auto helper = helperWith("hello full\nsmall-shots\ncapture late\n");
  ScreenshotResult late, next;
  runTask([&]() -> Task<void> {
    co_await helper->start();
    { std::function<bool()> ready = [&] { return helper->protocolVersion().has_value(); }; co_await until(ready); }
    late = co_await helper->capture("boot/kde.kwin/1.jpg", "{w1}");
    // The late reply for key 1 arrives just before this one's.
    next = co_await helper->capture("boot/kde.kwin/2.jpg", "{w2}");
    co_await helper->dispose();
  }());
  EXPECT_EQ(late.unavailableReason, ScreenshotUnavailableReason::helperUnresponsive);
  ASSERT_TRUE(next.isCaptured());
  EXPECT_EQ(next.reference->cacheKey, "boot/kde.kwin/2.jpg");
}

TEST_F(KdeHelper, ASecondCaptureOfOneKeyAnswersTheFirstAndKeepsItsOwnEntry) {
  auto helper = helperWith("hello full\nsmall-shots\ncapture late\n");
  std::vector<ScreenshotResult> both;
  runTask([&]() -> Task<void> {
    co_await helper->start();
    { std::function<bool()> ready = [&] { return helper->protocolVersion().has_value(); }; co_await until(ready); }
    std::vector<Task<ScreenshotResult>> captures;
    captures.push_back(helper->capture("boot/kde.kwin/1.jpg", "{w1}"));
    captures.push_back(helper->capture("boot/kde.kwin/1.jpg", "{w1}"));
    both = co_await whenAll(std::move(captures));
    co_await helper->dispose();
  }());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].unavailableReason, ScreenshotUnavailableReason::helperUnresponsive);
  EXPECT_TRUE(both[1].isCaptured());
}

TEST_F(KdeHelper, RefusesFieldsThatWouldInjectALine) {
  auto helper = helperWith("hello full\nstdin-record " + stdinRecord.string() + "\n");
  ScreenshotResult newlineKey, blankKey, badUuid, controlUuid;
  bool blankAck = true, newlineAck = true, longAck = true, goodAck = false;
  runTask([&]() -> Task<void> {
    co_await helper->start();
    { std::function<bool()> ready = [&] { return helper->protocolVersion().has_value(); }; co_await until(ready); }
    newlineKey = co_await helper->capture("boot/1.jpg\nCONTROL x gracefulShutdown", "{w1}");
    blankKey = co_await helper->capture("boot/a b.jpg", "{w1}");
    badUuid = co_await helper->capture("boot/1.jpg", "{w1} inline\nACK_EVENT x");
    controlUuid = co_await helper->capture("boot/1.jpg", "{w1}\x01");
    blankAck = co_await helper->acknowledgeDurableEvent("lock 1");
    newlineAck = co_await helper->acknowledgeDurableEvent("lock\n1");
    longAck = co_await helper->acknowledgeDurableEvent(std::string(257, 'a'));
    goodAck = co_await helper->acknowledgeDurableEvent("lock-1");
    { std::function<bool()> ready = [&] { return !readFile(stdinRecord).empty(); }; co_await until(ready); }
    co_await helper->dispose();
  }());
  EXPECT_EQ(newlineKey.unavailableReason, ScreenshotUnavailableReason::captureDenied);
  EXPECT_EQ(blankKey.unavailableReason, ScreenshotUnavailableReason::captureDenied);
  EXPECT_EQ(badUuid.unavailableReason, ScreenshotUnavailableReason::windowGone);
  EXPECT_EQ(controlUuid.unavailableReason, ScreenshotUnavailableReason::windowGone);
  EXPECT_FALSE(blankAck);
  EXPECT_FALSE(newlineAck);
  EXPECT_FALSE(longAck);
  EXPECT_TRUE(goodAck);
  EXPECT_EQ(readFile(stdinRecord), "ACK_EVENT lock-1\n");
}

TEST_F(KdeHelper, AnAckOnAClosedPipeIsFalse) {
  auto helper = helperWith("hello full\nexit-now 3\n");
  bool acked = true;
  std::optional<int> code;
  runTask([&]() -> Task<void> {
    co_await helper->start();
    code = co_await helper->exitCode();
    acked = co_await helper->acknowledgeDurableEvent("lock-1");
    co_await helper->dispose();
  }());
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(acked);
}

TEST_F(KdeHelper, AControlOnAClosedPipeIsRefusedAtOnce) {
  auto helper = helperWith("hello full\nexit-now 3\n");
  CaptureAgentControlAck ack;
  runTask([&]() -> Task<void> {
    co_await helper->start();
    co_await helper->exitCode();
    ack = co_await helper->control(CaptureAgentControlCommand::gracefulShutdown);
    co_await helper->dispose();
  }());
  EXPECT_FALSE(ack.accepted);
  // Not "control request timed out" after the 6 s reply time-out.
  EXPECT_EQ(ack.message, "helper process is not running");
}

TEST_F(KdeHelper, KeepsTheLastErrorLinesCut) {
  auto helper = helperWith("err " + std::string(300, 'e') + "\nerr-repeat 25 line\nerr   \nexit-now 1\n");
  runTask([&]() -> Task<void> {
    co_await helper->start();
    co_await helper->exitCode();
    { std::function<bool()> ready = [&] { return helper->recentStderrLines().size() == 20 && helper->recentStderrLines().back() == "line 25"; }; co_await until(ready); }
    co_await helper->dispose();
  }());
  std::vector<std::string> lines = helper->recentStderrLines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "line 6");
  std::string expected = "exitCode=1 stderr=line 6";
  for (int i = 7; i <= 25; ++i) expected += " | line " + std::to_string(i);
  EXPECT_EQ(helper->exitDiagnostic(1), expected);

  auto single = helperWith("err " + std::string(300, 'e') + "\nexit-now 0\n");
  runTask([&]() -> Task<void> {
    co_await single->start();
    { std::function<bool()> ready = [&] { return !single->recentStderrLines().empty(); }; co_await until(ready); }
    co_await single->dispose();
  }());
  EXPECT_EQ(single->recentStderrLines(), (std::vector<std::string>{std::string(240, 'e') + "\xE2\x80\xA6"}));
}

const std::string kLockedLine =
    "out kwin: QUILLVANE_KWIN_EVENT {\"kind\":\"screenLocked\",\"observedAt\":\"2024-01-02T03:04:05Z\","
    "\"state\":\"locked\",\"lifecycleOrder\":1,\"bootSessionId\":\"boot-1\",\"lifecycleDeliveryId\":\"lock-1\"}\n";

// Runs the helper until `done` holds for the KWin events it published.
std::vector<KdeWaylandSourceEvent> eventsUntil(std::shared_ptr<KdeWaylandHelper> helper,
                                               std::function<bool(const std::vector<KdeWaylandSourceEvent>&)> done) {
  std::vector<KdeWaylandSourceEvent> events;
  Subscription listening = helper->listenEvents([&](const StreamItem<KdeWaylandSourceEvent>& item) {
    if (item.event) events.push_back(*item.event);
  });
  runTask([&]() -> Task<void> {
    co_await helper->start();
    { std::function<bool()> ready = [&] { return done(events); }; co_await until(ready); }
    co_await helper->dispose();
  }());
  return events;
}

TEST_F(KdeHelper, PublishesKwinEventsAndDropsBadLines) {
  auto helper = helperWith(
      "out QUILLVANE_KWIN_EVENT {\"kind\":\"bogus\",\"observedAt\":\"2024-01-02T03:04:05Z\"}\n"
      "out QUILLVANE_SHOT_RESULT {\"reqId\":\"nobody/1.jpg\",\"status\":\"captured\"}\n"
      "out QUILLVANE_CONTROL_ACK [1]\n"
      "out Notes | org.kde.kate | kate | 77 | 2\n" + kLockedLine);
  std::vector<KdeWaylandSourceEvent> events = eventsUntil(helper, [](const auto& seen) { return seen.size() == 2; });
  EXPECT_EQ(events[0].windowId, "org.kde.kate:77");
  EXPECT_EQ(events[1].deliveryId, "lock-1");
}

TEST_F(KdeHelper, DropsLinesOverTheirLimitsAndReadsOn) {
  auto helper = helperWith("err " + std::string(kKdeHelperErrorLineLimit + 1, 'e') + "\nerr " +
                           std::string(kKdeHelperErrorLineLimit, 'f') + "\nerr after\nout " +
                           std::string(kKdeHelperOutputLineLimit + 1, 'o') + "\n" + kLockedLine);
  std::vector<KdeWaylandSourceEvent> events = eventsUntil(
      helper, [&](const auto& seen) { return seen.size() == 1 && helper->recentStderrLines().size() == 2; });
  EXPECT_EQ(events[0].deliveryId, "lock-1");
  // The line exactly at the limit is kept (cut for the ring), the longer one is not.
  std::vector<std::string> lines = helper->recentStderrLines();
  EXPECT_EQ(lines[0].substr(0, 3), "fff");
  EXPECT_EQ(lines[1], "after");
}

Task<void> controlInto(std::shared_ptr<KdeWaylandHelper> helper, std::optional<CaptureAgentControlAck>& out) {
  out = co_await helper->control(CaptureAgentControlCommand::gracefulShutdown);
}

Task<void> captureInto(std::shared_ptr<KdeWaylandHelper> helper, std::optional<ScreenshotResult>& out) {
  out = co_await helper->capture("boot/1.jpg", "{w1}");
}

TEST_F(KdeHelper, DisposeAnswersPendingRequestsAndReapsTheChild) {
  auto helper = helperWith("hello full\ncontrol none\ncapture none\nignore-term\nhang\n");
  std::optional<CaptureAgentControlAck> ack;
  std::optional<ScreenshotResult> shot;
  int pid = 0;
  runTask([&]() -> Task<void> {
    co_await helper->start();
    pid = *helper->pid();
    { std::function<bool()> ready = [&] { return helper->protocolVersion().has_value(); }; co_await until(ready); }
    detach(controlInto(helper, ack));
    detach(captureInto(helper, shot));
    co_await sleepFor(50ms);
    co_await helper->dispose();
    { std::function<bool()> ready = [&] { return ack.has_value() && shot.has_value(); }; co_await until(ready); }
  }());
  EXPECT_FALSE(ack->accepted);
  EXPECT_EQ(ack->health, CaptureAgentHealthState::stopped);
  EXPECT_EQ(ack->message, "helper process stopped");
  EXPECT_EQ(shot->unavailableReason, ScreenshotUnavailableReason::helperUnresponsive);
  // Killed after ignoring the terminate signal, and reaped: no /proc entry.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  CaptureAgentControlAck after = runTask(helper->control(CaptureAgentControlCommand::healthProbe));
  EXPECT_EQ(after.message, "helper process is not running");
  EXPECT_FALSE(runTask(helper->acknowledgeDurableEvent("lock-1")));
}

TEST(KdeHelperPath, UsesOnlyAbsolutePathEntries) {
  test::TempDir temp;
  std::filesystem::create_directory(temp.file("bin"));
  std::string program = (temp.file("bin") / "quillvane_kde_helper").string();
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  struct Case {
    std::string path;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"bin", std::nullopt},
      {":/nowhere", std::nullopt},
      {"::" + temp.file("bin").string(), program},
      {"/nowhere:" + temp.file("bin").string() + "/", temp.file("bin").string() + "//quillvane_kde_helper"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> found = findHelperExecutable("quillvane_kde_helper", c.path.c_str());
    if (c.found && found) {
      EXPECT_TRUE(std::filesystem::equivalent(*found, *c.found)) << c.path;
    } else {
      EXPECT_EQ(found, c.found) << c.path;
    }
  }
  EXPECT_EQ(findHelperExecutable("quillvane_kde_helper", nullptr), std::nullopt);
  std::filesystem::current_path(previous);
}

TEST_F(KdeHelper, StartsByNameThroughPathWithOnlyTheEnvironmentItNeeds) {
  const std::filesystem::path names = temp.file("environment");
  std::ofstream(scriptFile) << "env-record " << names.string() << "\nhello full\n";
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (fakeHelperDirectory().string() + ":" + oldPath).c_str(), 1);
  setenv("QV_TEST_SECRET_TOKEN", "not for the helper", 1);
  KdeWaylandHelper helper("quillvane_kde_helper", {scriptFile.string()});
  runTask([&]() -> Task<void> {
    co_await helper.start();
    { std::function<bool()> ready = [&] { return helper.hello().has_value(); }; co_await until(ready); }
    co_await helper.dispose();
  }());
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("QV_TEST_SECRET_TOKEN");
  EXPECT_EQ(helper.protocolVersion(), 4);
  std::set<std::string> seen;
  std::ifstream file(names);
  for (std::string name; std::getline(file, name);) seen.insert(name);
  EXPECT_TRUE(seen.contains("PATH"));
  EXPECT_FALSE(seen.contains("QV_TEST_SECRET_TOKEN"));
  for (const std::string& name : seen) {
    EXPECT_NE(std::find_if(std::begin(kKdeHelperEnvironment), std::end(kKdeHelperEnvironment),
                           [&](const char* allowed) { return name == allowed; }),
              std::end(kKdeHelperEnvironment))
        << name;
  }
}

TEST_F(KdeHelper, ACaptureOnAClosedPipeIsAnsweredAtOnce) {
  // An hour's reply time-out: only the failed write can end the wait.
  auto helper = helperWith("hello full\nclose-input\nhang\n", std::chrono::hours(1));
  ScreenshotResult shot;
  runTask([&]() -> Task<void> {
    co_await helper->start();
    { std::function<bool()> ready = [&] { return helper->hello().has_value(); }; co_await until(ready); }
    co_await sleepFor(std::chrono::milliseconds(50));
    shot = co_await helper->capture("day/1", "w-1");
    co_await helper->dispose();
  }());
  EXPECT_EQ(shot.unavailableReason, ScreenshotUnavailableReason::helperUnresponsive);
}

}  // namespace
}  // namespace qv::tracking
