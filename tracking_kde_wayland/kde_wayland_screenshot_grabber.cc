#include "tracking_kde_wayland/kde_wayland_screenshot_grabber.h"

#include "base/async/detach.h"

namespace qv::tracking {

Task<ScreenshotResult> KdeWaylandScreenshotGrabber::capture(std::string cacheKey, std::string windowUuid) {
  std::shared_ptr<KdeWaylandHelper> helper = helper_;
  Task<ScreenshotResult> shot = helper->capture(std::move(cacheKey), std::move(windowUuid));
  ScreenshotResult result = co_await std::move(shot);
  co_return result;
}

void KdeWaylandScreenshotGrabber::dispose() {
  if (disposed_) return;
  disposed_ = true;
  detach(helper_->dispose(), [](std::exception_ptr) {});
}

CaptureCapabilities KdeWaylandScreenshotGrabber::capabilities() const {
  CaptureCapabilities capabilities;
  capabilities.supportsFocusTracking = true;
  capabilities.supportsWindowTitleTracking = true;
  capabilities.supportsIdleTracking = true;
  capabilities.supportsWorkspaceTracking = true;
  capabilities.supportsUrlTracking = true;
  capabilities.requiresExternalHelper = true;
  capabilities.supportsActiveWindowScreenshot = true;
  std::optional<CaptureAgentHello> hello = helper_->hello();
  capabilities.supportsLockTracking = hello && hello->capabilities.supportsLockTracking;
  std::optional<std::int64_t> version = helper_->protocolVersion();
  capabilities.screenshotAvailability = !version || *version == kKdeHelperProtocolVersion
                                            ? ScreenshotAvailability::available
                                            : ScreenshotAvailability::unsupported;
  return capabilities;
}

}  // namespace qv::tracking
