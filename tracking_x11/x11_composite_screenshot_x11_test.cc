// Active-window screenshots on the session's Xvfb under the fake window
// manager, through the real capture worker: the pixels come back, the size
// is capped, inactive windows and bad handles are refused, and disposal
// answers a queued capture.
#include "tracking_x11/x11_composite_screenshot.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/ewmh_wm/private_x_server.h"
#include "testing/test_paths.h"

namespace qv::tracking {
namespace {

using Reason = ScreenshotUnavailableReason;

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  std::uint32_t centre() const {
    const std::size_t at = (static_cast<std::size_t>(height / 2) * width + width / 2) * 3;
    return (std::uint32_t(rgb[at]) << 16) | (std::uint32_t(rgb[at + 1]) << 8) | rgb[at + 2];
  }
};

Decoded decode(const std::string& jpeg) {
  Decoded d;
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  EXPECT_EQ(tjDecompressHeader3(decoder, bytes, jpeg.size(), &d.width, &d.height, &subsampling, &colorspace), 0);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(decoder, bytes, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
  tjDestroy(decoder);
  return d;
}

bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0}) {
    const int x = static_cast<int>((a >> shift) & 0xff);
    const int y = static_cast<int>((b >> shift) & 0xff);
    if (std::abs(x - y) > 4) return false;
  }
  return true;
}

std::string hexId(std::uint32_t window) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", window);
  return text;
}

class CompositeScreenshots : public ::testing::Test {
 protected:
  std::shared_ptr<X11ActiveWindowScreenshotDriver> makeDriver() {
    return std::make_shared<X11ActiveWindowScreenshotDriver>(std::make_shared<X11NativeCompositeScreenshotBackend>(
        std::nullopt, qv::testing::buildDirectory() / "tools" / "x11_composite_capture_worker"));
  }
  std::uint32_t addWindow(int width, int height, std::uint32_t pixel, bool activate = true) {
    test::FakeWindowSpec spec;
    spec.width = width;
    spec.height = height;
    spec.pixel = pixel;
    return wm.addWindow(spec, activate);
  }

  test::FakeEwmhWindowManager wm;
};

TEST_F(CompositeScreenshots, TheActiveWindowsOwnPixelsComeBackAsAJpeg) {
  const std::uint32_t window = addWindow(320, 200, 0x3366cc);
  auto driver = makeDriver();
  const ScreenshotResult result = runTask(driver->capture("2026/03/02/a.jpg", hexId(window)));
  ASSERT_TRUE(result.isCaptured()) << enumName(*result.unavailableReason);
  ASSERT_TRUE(result.reference && result.bytes);
  EXPECT_EQ(result.reference->cacheKey, "2026/03/02/a.jpg");
  EXPECT_EQ(result.reference->windowUuid, hexId(window));
  EXPECT_EQ(result.reference->width, 320);
  EXPECT_EQ(result.reference->height, 200);
  EXPECT_EQ(result.reference->eventId, std::nullopt);
  const Decoded picture = decode(*result.bytes);
  EXPECT_EQ(picture.width, 320);
  EXPECT_TRUE(near(picture.centre(), 0x3366cc)) << std::hex << picture.centre();

  // The same window by its decimal handle, and again: a temporary
  // redirection was undone, so the next capture redirects anew.
  const ScreenshotResult again = runTask(driver->capture("k", std::to_string(window)));
  EXPECT_TRUE(again.isCaptured());
}

TEST_F(CompositeScreenshots, TheLongestEdgeIsCappedAt1280) {
  struct Case {
    int width, height, expectedWidth, expectedHeight;
  };
  auto driver = makeDriver();
  for (const Case& c : {Case{2560, 1440, 1280, 720}, Case{1000, 3000, 427, 1280}, Case{1280, 1280, 1280, 1280}}) {
    const std::uint32_t window = addWindow(c.width, c.height, 0x20a040);
    const ScreenshotResult result = runTask(driver->capture("k", hexId(window)));
    ASSERT_TRUE(result.isCaptured()) << c.width << "x" << c.height << " " << enumName(*result.unavailableReason);
    EXPECT_EQ(result.reference->width, c.expectedWidth);
    EXPECT_EQ(result.reference->height, c.expectedHeight);
    const Decoded picture = decode(*result.bytes);
    EXPECT_EQ(picture.width, c.expectedWidth);
    EXPECT_EQ(picture.height, c.expectedHeight);
    EXPECT_TRUE(near(picture.centre(), 0x20a040)) << std::hex << picture.centre();
    wm.destroyWindow(window);
  }
}

TEST_F(CompositeScreenshots, InactiveGoneAndUnreadableWindowsAreRefused) {
  const std::uint32_t background = addWindow(200, 100, 0x101010);
  const std::uint32_t front = addWindow(200, 100, 0xf0f0f0);
  auto driver = makeDriver();
  struct Case {
    std::string uuid;
    Reason expected;
  };
  const std::vector<Case> cases = {
      {hexId(background), Reason::windowGone}, {"", Reason::windowGone},    {"-12", Reason::windowGone},
      {"window", Reason::windowGone},          {"0", Reason::windowGone},   {hexId(wm.rootWindow()), Reason::windowGone},
  };
  for (const auto& c : cases) {
    const ScreenshotResult result = runTask(driver->capture("k", c.uuid));
    ASSERT_FALSE(result.isCaptured()) << c.uuid;
    EXPECT_EQ(result.unavailableReason, c.expected) << c.uuid;
  }
  EXPECT_TRUE(runTask(driver->capture("k", hexId(front))).isCaptured());
  wm.destroyWindow(front);
  EXPECT_EQ(runTask(driver->capture("k", hexId(front))).unavailableReason, Reason::windowGone);
}

TEST_F(CompositeScreenshots, DisposalAnswersQueuedCapturesAndDriversTakeTurns) {
  const std::uint32_t window = addWindow(320, 200, 0x3366cc);
  auto first = makeDriver();
  auto second = makeDriver();
  std::vector<ScreenshotResult> results = runTask([](auto first, auto second, std::string uuid)
                                                      -> Task<std::vector<ScreenshotResult>> {
    std::vector<Task<ScreenshotResult>> captures;
    captures.push_back(first->capture("a", uuid));
    captures.push_back(second->capture("b", uuid));
    captures.push_back([](auto second) -> Task<ScreenshotResult> {
      // The second capture waits behind the first one now.
      second->dispose();
      co_return ScreenshotResult::unavailable(Reason::unknown);
    }(second));
    Task<std::vector<ScreenshotResult>> all = whenAll(std::move(captures));
    co_return co_await std::move(all);
  }(first, second, hexId(window)));
  EXPECT_TRUE(results[0].isCaptured());
  EXPECT_EQ(results[1].unavailableReason, Reason::helperUnresponsive);
  EXPECT_EQ(runTask(second->capture("c", hexId(window))).unavailableReason, Reason::captureDenied);
  EXPECT_TRUE(runTask(first->capture("d", hexId(window))).isCaptured());
}

TEST(X11CaptureWorkerOutput, OnlyWellFormedOutputIsACapture) {
  EXPECT_EQ(parseX11CaptureWorkerOutput("reason emptyFrame\n").reason, Reason::emptyFrame);
  EXPECT_EQ(parseX11CaptureWorkerOutput("reason whatever\n").reason, Reason::unknown);
  EXPECT_EQ(parseX11CaptureWorkerOutput("").reason, Reason::helperFailure);
  EXPECT_EQ(parseX11CaptureWorkerOutput("capture 12 x\n").reason, Reason::helperFailure);
  const auto parsed = parseX11CaptureWorkerOutput("capture 42 10 20 1772442000000000\nJPEG");
  ASSERT_TRUE(parsed.capture);
  EXPECT_EQ(parsed.capture->windowId, 42u);
  EXPECT_EQ(parsed.capture->width, 10);
  EXPECT_EQ(parsed.capture->height, 20);
  EXPECT_EQ(parsed.capture->capturedAt, Instant::fromSeconds(1772442000));
  EXPECT_EQ(parsed.capture->jpeg, "JPEG");
  EXPECT_EQ(parsed.capture->path, std::nullopt);
  EXPECT_EQ(parseX11CaptureWorkerOutput("capture 42 10 20 1 existing\nJPEG").capture->path,
            X11CompositeRedirectionPath::existing);
}

// On a server of the test's own: a compositing manager's redirection of
// every top-level window must not disturb other tests' screenshots.
class RedirectedWindowScreenshots : public ::testing::Test {
 protected:
  X11CompositeCaptureOutcome capture(std::uint32_t window) {
    X11NativeCompositeScreenshotBackend backend(server.display(),
                                                qv::testing::buildDirectory() / "tools" / "x11_composite_capture_worker");
    return runTask(backend.capture(window));
  }
  std::uint32_t addWindow(std::uint32_t pixel) {
    test::FakeWindowSpec spec;
    spec.pixel = pixel;
    return wm.addWindow(spec);
  }

  test::PrivateXServer server;
  test::FakeEwmhWindowManager wm{server.display()};
};

TEST_F(RedirectedWindowScreenshots, AWindowTheManagerRedirectedIsCapturedAsItIsAndStaysRedirected) {
  const std::uint32_t before = addWindow(0xc03020);
  wm.redirectSubwindows();
  const std::uint32_t after = addWindow(0x2050d0);
  struct Case {
    std::uint32_t window;
    std::uint32_t pixel;
  };
  for (const Case& c : {Case{before, 0xc03020}, Case{after, 0x2050d0}}) {
    wm.activate(c.window);
    const X11CompositeCaptureOutcome outcome = capture(c.window);
    ASSERT_TRUE(outcome.capture) << enumName(outcome.reason.value_or(Reason::unknown));
    EXPECT_EQ(outcome.capture->path, X11CompositeRedirectionPath::existing);
    // Under manual redirection nothing reaches the screen: these pixels can
    // only have come from the window's own pixmap.
    EXPECT_TRUE(near(decode(outcome.capture->jpeg).centre(), c.pixel)) << std::hex << c.pixel;
    EXPECT_TRUE(wm.isRedirected(c.window));
  }
}

TEST_F(RedirectedWindowScreenshots, OtherwiseTheCaptureRedirectsForItselfAndUndoesIt) {
  const std::uint32_t window = addWindow(0x30a050);
  ASSERT_FALSE(wm.isRedirected(window));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const X11CompositeCaptureOutcome outcome = capture(window);
    ASSERT_TRUE(outcome.capture) << enumName(outcome.reason.value_or(Reason::unknown));
    EXPECT_EQ(outcome.capture->path, X11CompositeRedirectionPath::temporary);
    EXPECT_TRUE(near(decode(outcome.capture->jpeg).centre(), 0x30a050));
    EXPECT_FALSE(wm.isRedirected(window)) << attempt;
  }
  // A refused capture leaves nothing redirected either.
  wm.clearActive();
  EXPECT_EQ(capture(window).reason, Reason::windowGone);
  EXPECT_FALSE(wm.isRedirected(window));
}

}  // namespace
}  // namespace qv::tracking
