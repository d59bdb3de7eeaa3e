// The screenshot driver over the KDE helper: captures go to the helper,
// and its capabilities follow the helper's hello.
#pragma once

#include <memory>

#include "tracking_contracts/collector_metadata.h"
#include "tracking_kde_wayland/kde_wayland_helper.h"
#include "tracking_platform_interface/capture_driver.h"

namespace qv::tracking {

class KdeWaylandScreenshotGrabber : public ActiveWindowScreenshotDriver {
 public:
  explicit KdeWaylandScreenshotGrabber(std::shared_ptr<KdeWaylandHelper> helper) : helper_(std::move(helper)) {}

  Task<ScreenshotResult> capture(std::string cacheKey, std::string windowUuid) override;
  // Ends the helper; its owner notices the exit and starts a new one.
  void dispose() override;
  CaptureCapabilities capabilities() const;

 private:
  std::shared_ptr<KdeWaylandHelper> helper_;
  bool disposed_ = false;
};

}  // namespace qv::tracking
