// The checks the GNOME screenshot driver makes of what the service returns.
#include <gtest/gtest.h>

#include <string>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "testing/frames/jpeg_segments.h"
#include "tracking_gnome_wayland/gnome_screenshot.h"

namespace qv::tracking {
namespace {

using test::bytesOf;
using test::jpeg;
using test::startOfFrame;
using test::startOfScan;

// A source answering what the test scripts; it counts requests and can hold
// its answer until released.
class ScriptedSource final : public GnomeActiveWindowScreenshotSource {
 public:
  GnomeActiveWindowCaptureResponse response;
  bool throws = false;
  int requests = 0;
  int disposals = 0;
  std::optional<Completer<void>> hold;

  Task<GnomeActiveWindowCaptureResponse> capture(std::string /*windowUuid*/, std::string cacheKey) override {
    ++requests;
    last_key = cacheKey;
    if (hold) {
      Task<void> waiting = hold->future();
      co_await std::move(waiting);
    }
    if (throws) throw std::runtime_error("socket gone");
    co_return response;
  }
  Task<void> dispose() override {
    ++disposals;
    co_await sleepFor(Duration::zero());
  }
  std::string last_key;
};

GnomeActiveWindowCaptureResponse frame(const std::string& key, int width, int height, std::string bytes) {
  GnomeActiveWindowCaptureResponse response;
  response.requestId = key;
  response.windowUuid = "w-1";
  response.capturedAt = Instant::fromSeconds(1797494400);
  response.encoding = "JPEG";
  response.bytes = std::move(bytes);
  response.width = width;
  response.height = height;
  return response;
}

using Reason = ScreenshotUnavailableReason;

TEST(GnomeScreenshotDriverTest, AcceptsOnlyFramesThatAgreeWithTheirHeader) {
  const std::string key = "2026/12/17/shot.jpg";
  const std::string vga = jpeg(startOfFrame(640, 480) + startOfScan());
  GnomeActiveWindowCaptureResponse otherWindow = frame(key, 640, 480, vga);
  otherWindow.windowUuid = "w-2";
  GnomeActiveWindowCaptureResponse rateLimited;
  rateLimited.requestId = key;
  rateLimited.unavailableReason = Reason::rateLimited;
  GnomeActiveWindowCaptureResponse png = frame(key, 640, 480, vga);
  png.encoding = "png";
  GnomeActiveWindowCaptureResponse undated = frame(key, 640, 480, vga);
  undated.capturedAt.reset();
  const struct {
    const char* name;
    GnomeActiveWindowCaptureResponse response;
    std::optional<Reason> expected;
  } cases[] = {
      {"agreeing frame", frame(key, 640, 480, vga), std::nullopt},
      {"too wide, header agrees", frame(key, 1281, 720, jpeg(startOfFrame(1281, 720) + startOfScan())),
       Reason::helperFailure},
      {"1280 wide", frame(key, 1280, 720, jpeg(startOfFrame(1280, 720) + startOfScan())), std::nullopt},
      {"header disagrees", frame(key, 640, 480, jpeg(startOfFrame(480, 640) + startOfScan())), Reason::helperFailure},
      {"scan before frame", frame(key, 640, 480, jpeg(startOfScan() + startOfFrame(640, 480))),
       Reason::helperFailure},
      {"another window", otherWindow, Reason::windowGone},
      {"another request", frame("other.jpg", 640, 480, vga), Reason::helperFailure},
      {"service refusal", rateLimited, Reason::rateLimited},
      {"empty bytes", frame(key, 640, 480, ""), Reason::emptyFrame},
      {"not jpeg", png, Reason::helperFailure},
      {"no capture time", undated, Reason::helperFailure},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<ScriptedSource>();
    source->response = c.response;
    auto driver = std::make_shared<GnomeActiveWindowScreenshotDriver>(source);
    const ScreenshotResult result = runTask(driver->capture(key, "w-1"));
    EXPECT_EQ(result.unavailableReason, c.expected) << c.name;
    if (!c.expected) {
      ASSERT_TRUE(result.reference) << c.name;
      EXPECT_EQ(result.reference->cacheKey, key);
      EXPECT_EQ(result.reference->windowUuid, "w-1");
      EXPECT_EQ(result.reference->width, c.response.width);
      EXPECT_EQ(result.bytes, c.response.bytes);
    }
  }
}

TEST(GnomeScreenshotDriverTest, RefusesBadRequestsWithoutAsking) {
  auto source = std::make_shared<ScriptedSource>();
  auto driver = std::make_shared<GnomeActiveWindowScreenshotDriver>(source);
  EXPECT_EQ(runTask(driver->capture(std::string(257, 'k'), "w-1")).unavailableReason, Reason::captureDenied);
  EXPECT_EQ(runTask(driver->capture("../escape.jpg", "w-1")).unavailableReason, Reason::captureDenied);
  EXPECT_EQ(runTask(driver->capture("a.jpg", "")).unavailableReason, Reason::windowGone);
  EXPECT_EQ(source->requests, 0);
  source->response = frame(std::string(256, 'k'), 640, 480, jpeg(startOfFrame(640, 480) + startOfScan()));
  EXPECT_TRUE(runTask(driver->capture(std::string(256, 'k'), "w-1")).isCaptured());
  EXPECT_EQ(source->requests, 1);
  EXPECT_EQ(source->last_key, std::string(256, 'k'));
  source->throws = true;
  EXPECT_EQ(runTask(driver->capture("a.jpg", "w-1")).unavailableReason, Reason::helperFailure);
}

Task<void> disposeDuringCapture(std::shared_ptr<ScriptedSource> source,
                                std::shared_ptr<GnomeActiveWindowScreenshotDriver> driver,
                                std::optional<ScreenshotResult>& result) {
  source->hold.emplace();
  source->response = frame("a.jpg", 640, 480, jpeg(startOfFrame(640, 480) + startOfScan()));
  detach([](std::shared_ptr<GnomeActiveWindowScreenshotDriver> d,
            std::optional<ScreenshotResult>& out) -> Task<void> {
    ScreenshotResult answered = co_await d->capture("a.jpg", "w-1");
    out = answered;
  }(driver, result));
  co_await sleepFor(Duration::zero());
  Task<void> first = driver->disposeAsync();
  co_await std::move(first);
  Task<void> second = driver->disposeAsync();
  co_await std::move(second);
  source->hold->complete();
  for (int i = 0; i < 10 && !result; ++i) co_await sleepFor(Duration::zero());
}

TEST(GnomeScreenshotDriverTest, DisposeDuringACaptureAnswersUnresponsive) {
  auto source = std::make_shared<ScriptedSource>();
  auto driver = std::make_shared<GnomeActiveWindowScreenshotDriver>(source);
  std::optional<ScreenshotResult> result;
  runTask(disposeDuringCapture(source, driver, result));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->unavailableReason, Reason::helperUnresponsive);
  EXPECT_EQ(source->disposals, 1);
  EXPECT_EQ(runTask(driver->capture("a.jpg", "w-1")).unavailableReason, Reason::helperUnresponsive);
  EXPECT_EQ(source->requests, 1);
}

}  // namespace
}  // namespace qv::tracking
