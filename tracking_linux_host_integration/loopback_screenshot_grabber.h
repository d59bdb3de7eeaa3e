// Loopback screenshots as a screenshot driver: each capture is the client's
// captureActiveWindow. The client belongs to whoever made it; disposing the
// grabber leaves it open for its owner to close.
#pragma once

#include <memory>
#include <string>

#include "tracking_linux_host_integration/linux_host_integration_loopback_client.h"
#include "tracking_platform_interface/capture_driver.h"

namespace qv::tracking {

class LinuxHostIntegrationLoopbackScreenshotGrabber final : public ActiveWindowScreenshotDriver {
 public:
  explicit LinuxHostIntegrationLoopbackScreenshotGrabber(std::shared_ptr<LinuxHostIntegrationLoopbackClient> client)
      : client_(std::move(client)) {}

  Task<ScreenshotResult> capture(std::string cacheKey, std::string windowUuid) override {
    return client_->captureActiveWindow(std::move(cacheKey), std::move(windowUuid));
  }
  void dispose() override {}

 private:
  std::shared_ptr<LinuxHostIntegrationLoopbackClient> client_;
};

}  // namespace qv::tracking
