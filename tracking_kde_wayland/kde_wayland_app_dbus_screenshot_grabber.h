// Screenshots of the KDE helper application as a screenshot driver: each
// capture is the client's CaptureActiveWindow. The client belongs to whoever
// made it; disposing the grabber leaves it unchanged.
#pragma once

#include <memory>
#include <string>

#include "tracking_kde_wayland/kde_wayland_helper_app_dbus_client.h"
#include "tracking_platform_interface/capture_driver.h"

namespace qv::tracking {

class KdeWaylandAppDbusScreenshotGrabber final : public ActiveWindowScreenshotDriver {
 public:
  explicit KdeWaylandAppDbusScreenshotGrabber(std::shared_ptr<KdeWaylandHelperAppDbusClient> client)
      : client_(std::move(client)) {}

  Task<ScreenshotResult> capture(std::string cacheKey, std::string windowUuid) override {
    return client_->captureActiveWindow(std::move(cacheKey), std::move(windowUuid));
  }
  void dispose() override {}

 private:
  std::shared_ptr<KdeWaylandHelperAppDbusClient> client_;
};

}  // namespace qv::tracking
