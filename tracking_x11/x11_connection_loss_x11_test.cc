// A lost X server under running sources: the process lives on and each
// source's stream fails with its read error (this process has no GTK).
#include <gtest/gtest.h>

#include "base/async/virtual_scheduler.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/ewmh_wm/private_x_server.h"
#include "tracking_x11/x11_capture_driver.h"
#include "tracking_x11/x11_foreground.h"
#include "tracking_x11/x11_lifecycle.h"
#include "tracking_x11/x11_source_test_support.h"

namespace qv::tracking {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// DISPLAY names another server for one scope.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display) {
    if (const char* current = std::getenv("DISPLAY")) saved_ = current;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~ScopedDisplay() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
    else unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(X11ConnectionLoss, TheDriverStreamFailsWithTheReadErrorsAndTheProcessLives) {
  test::PrivateXServer server;
  ScopedDisplay display(server.display());
  auto wm = std::make_unique<test::FakeEwmhWindowManager>();
  wm->addWindow({});
  VirtualScheduler scheduler;
  ScopedScheduler use(scheduler);
  auto foreground = std::make_shared<X11EwmhForegroundSnapshotReader>();
  auto lifecycle = std::make_shared<X11SystemLifecycleSnapshotReader>(std::make_shared<FakeEnvironment>());
  X11CaptureDriver driver(mergeX11EventStreams({X11ForegroundEventSource(foreground, scheduler.clock()).events(),
                                                X11LifecycleEventSource(lifecycle, scheduler.clock()).events()}),
                          "boot");
  Recorded<CollectorEventEnvelope> out;
  SourceSubscription subscription =
      driver.events(NormalizationPolicy{.captureEventDepth = CaptureEventDepth::full})->listen(out.listener());
  scheduler.runUntilIdle();
  ASSERT_EQ(out.values.size(), 1u);
  EXPECT_TRUE(out.errors.empty());

  server.kill();
  scheduler.advance(3s);
  EXPECT_EQ(out.errors, (std::vector<std::string>{"X11 foreground read failed: x-connection-lost",
                                                  "X11 lifecycle read failed: x-connection-lost"}));
  EXPECT_TRUE(out.done);
  // Closing what is left of the connections is safe too.
  foreground->dispose();
  lifecycle->close();
}

TEST(X11ConnectionLoss, TheClientAnswersEveryLaterCallWithTheSameError) {
  test::PrivateXServer server;
  auto client = X11NativeClient::tryOpen(server.display());
  ASSERT_TRUE(client);
  server.kill();
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      client->readWindow(client->rootWindow(), "_NET_ACTIVE_WINDOW");
      FAIL() << "read from a dead server";
    } catch (const X11ClientError& error) {
      EXPECT_EQ(error.code(), "x-connection-lost");
    }
  }
  EXPECT_THROW(client->hasExtension("MIT-SCREEN-SAVER"), X11ClientError);
  client->close();
}

}  // namespace
}  // namespace qv::tracking
