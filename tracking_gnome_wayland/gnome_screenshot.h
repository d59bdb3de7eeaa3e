// Active-window screenshots on GNOME Wayland, taken by the host-integration
// service. The driver re-checks what the service returns before a frame
// reaches the screenshot cache: the cache key, the window, the encoding, at
// most 1280 pixels per side, and the JPEG's own frame header against the
// reported size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/completer.h"
#include "base/async/task.h"
#include "base/image/jpeg_header.h"
#include "tracking_contracts/screenshot_records.h"
#include "tracking_linux_host_integration/linux_host_integration_loopback_client.h"
#include "tracking_platform_interface/capture_driver.h"

namespace qv::tracking {

inline constexpr std::size_t kGnomeMaxCacheKeyLength = 256;
inline constexpr std::int64_t kGnomeMaxScreenshotSide = kMaxScreenshotSide;

// What a screenshot source answers: a reason, or the frame fields.
struct GnomeActiveWindowCaptureResponse {
  std::string requestId;  // the cache key
  std::string windowUuid{};
  std::optional<Instant> capturedAt{};
  std::string encoding{};
  std::optional<std::string> bytes{};
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<ScreenshotUnavailableReason> unavailableReason{};
};

class GnomeActiveWindowScreenshotSource {
 public:
  virtual ~GnomeActiveWindowScreenshotSource() = default;
  virtual Task<GnomeActiveWindowCaptureResponse> capture(std::string windowUuid, std::string cacheKey) = 0;
  virtual Task<void> dispose() = 0;
};

// A source over the connection's client (shared, not owned); the connection
// disposes its open sources when it is disposed itself.
class GnomeLoopbackScreenshotSource final : public GnomeActiveWindowScreenshotSource {
 public:
  GnomeLoopbackScreenshotSource(std::shared_ptr<LinuxHostIntegrationLoopbackClient> client,
                                std::function<void(GnomeLoopbackScreenshotSource*)> unregister)
      : client_(std::move(client)), unregister_(std::move(unregister)) {}

  Task<GnomeActiveWindowCaptureResponse> capture(std::string windowUuid, std::string cacheKey) override;
  Task<void> dispose() override;
  bool disposed() const { return disposed_; }

 private:
  std::shared_ptr<LinuxHostIntegrationLoopbackClient> client_;
  std::function<void(GnomeLoopbackScreenshotSource*)> unregister_;
  std::shared_ptr<bool> disposed_flag_ = std::make_shared<bool>(false);
  bool disposed_ = false;
};

class GnomeActiveWindowScreenshotDriver final : public ActiveWindowScreenshotDriver,
                                                public std::enable_shared_from_this<GnomeActiveWindowScreenshotDriver> {
 public:
  explicit GnomeActiveWindowScreenshotDriver(std::shared_ptr<GnomeActiveWindowScreenshotSource> source)
      : source_(std::move(source)) {}

  // Never throws.
  Task<ScreenshotResult> capture(std::string cacheKey, std::string windowUuid) override;
  // Later captures, and one in flight, answer helperUnresponsive.
  void dispose() override;
  // The same disposal as a task: a concurrent call waits for the running
  // source disposal, a later one returns at once.
  Task<void> disposeAsync();

 private:
  std::shared_ptr<GnomeActiveWindowScreenshotSource> source_;
  std::shared_ptr<bool> disposed_ = std::make_shared<bool>(false);
  bool source_disposed_ = false;
  std::optional<Completer<void>> source_disposal_;
};

}  // namespace qv::tracking
