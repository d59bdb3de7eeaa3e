#include "tracking_gnome_wayland/gnome_screenshot.h"

#include <cctype>

#include "base/async/detach.h"
#include "base/image/jpeg_header.h"

#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv::tracking {
namespace {

GnomeActiveWindowCaptureResponse refused(const std::string& cacheKey, ScreenshotUnavailableReason reason) {
  GnomeActiveWindowCaptureResponse response;
  response.requestId = cacheKey;
  response.unavailableReason = reason;
  return response;
}

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Task<GnomeActiveWindowCaptureResponse> GnomeLoopbackScreenshotSource::capture(std::string windowUuid,
                                                                               std::string cacheKey) {
  if (disposed_) co_return refused(cacheKey, ScreenshotUnavailableReason::helperUnresponsive);
  // The client outlives this call through the local copy; the flag tells
  // whether the source was disposed while the request ran.
  auto client = client_;
  auto disposed = disposed_flag_;
  Task<ScreenshotResult> capturing = client->captureActiveWindow(cacheKey, windowUuid);
  const ScreenshotResult result = co_await std::move(capturing);
  if (*disposed) co_return refused(cacheKey, ScreenshotUnavailableReason::helperUnresponsive);
  if (!result.unavailableReason && result.reference && result.bytes) {
    GnomeActiveWindowCaptureResponse response;
    response.requestId = cacheKey;
    response.windowUuid = result.reference->windowUuid;
    response.capturedAt = result.reference->capturedAt;
    response.encoding = "jpeg";
    response.bytes = result.bytes;
    response.width = result.reference->width.value_or(0);
    response.height = result.reference->height.value_or(0);
    co_return response;
  }
  co_return refused(cacheKey, result.unavailableReason.value_or(ScreenshotUnavailableReason::unknown));
}

Task<void> GnomeLoopbackScreenshotSource::dispose() {
  if (disposed_) co_return;
  disposed_ = true;
  *disposed_flag_ = true;
  if (auto unregister = std::exchange(unregister_, {})) unregister(this);
}

Task<ScreenshotResult> GnomeActiveWindowScreenshotDriver::capture(std::string cacheKey, std::string windowUuid) {
  using Reason = ScreenshotUnavailableReason;
  if (*disposed_) co_return ScreenshotResult::unavailable(Reason::helperUnresponsive);
  if (windowUuid.empty()) co_return ScreenshotResult::unavailable(Reason::windowGone);
  if (cacheKey.size() > kGnomeMaxCacheKeyLength || !isValidScreenshotCacheKey(cacheKey)) {
    co_return ScreenshotResult::unavailable(Reason::captureDenied);
  }
  auto source = source_;
  auto disposed = disposed_;
  GnomeActiveWindowCaptureResponse response;
  try {
    Task<GnomeActiveWindowCaptureResponse> capturing = source->capture(windowUuid, cacheKey);
    response = co_await std::move(capturing);
  } catch (...) {
    if (*disposed) co_return ScreenshotResult::unavailable(Reason::helperUnresponsive);
    co_return ScreenshotResult::unavailable(Reason::helperFailure);
  }
  if (*disposed) co_return ScreenshotResult::unavailable(Reason::helperUnresponsive);
  if (response.requestId != cacheKey) co_return ScreenshotResult::unavailable(Reason::helperFailure);
  if (response.unavailableReason) co_return ScreenshotResult::unavailable(*response.unavailableReason);
  if (response.windowUuid != windowUuid) co_return ScreenshotResult::unavailable(Reason::windowGone);
  if (!response.bytes || response.bytes->empty()) co_return ScreenshotResult::unavailable(Reason::emptyFrame);
  const auto inRange = [](std::int64_t side) { return side >= 1 && side <= kGnomeMaxScreenshotSide; };
  const auto dimensions = jpegFrameSize(*response.bytes);
  if (lowerCased(response.encoding) != "jpeg" || !inRange(response.width) || !inRange(response.height) ||
      !dimensions || dimensions->first != response.width || dimensions->second != response.height ||
      !response.capturedAt) {
    co_return ScreenshotResult::unavailable(Reason::helperFailure);
  }
  ScreenshotReference reference;
  reference.cacheKey = cacheKey;
  reference.capturedAt = *response.capturedAt;
  reference.windowUuid = windowUuid;
  reference.width = response.width;
  reference.height = response.height;
  co_return ScreenshotResult::captured(std::move(reference), *response.bytes);
}

void GnomeActiveWindowScreenshotDriver::dispose() {
  *disposed_ = true;
  if (source_disposed_ || source_disposal_) return;
  source_disposal_.emplace();
  auto self = shared_from_this();
  auto source = source_;
  Task<void> disposing = [](std::shared_ptr<GnomeActiveWindowScreenshotDriver> driver,
                            std::shared_ptr<GnomeActiveWindowScreenshotSource> source) -> Task<void> {
    try {
      Task<void> running = source->dispose();
      co_await std::move(running);
    } catch (...) {
      // A source that cannot be released is no longer asked either way.
    }
    driver->source_disposed_ = true;
    driver->source_disposal_->complete();
  }(self, source);
  detach(std::move(disposing));
}

Task<void> GnomeActiveWindowScreenshotDriver::disposeAsync() {
  dispose();
  if (source_disposed_) co_return;
  Task<void> running = source_disposal_->future();
  co_await std::move(running);
}

}  // namespace qv::tracking
