// Active-window screenshots through the Composite extension: the window's
// own contents, never the screen's, and only while it is the active window.
// The native work runs in a worker process (x11_composite_capture_worker)
// with its own display connection, one capture at a time in the whole
// process: Xlib's error handler is process-wide, and trapping errors in the
// application itself would swap the handler of GTK's display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "tracking_contracts/collector_metadata.h"
#include "tracking_contracts/screenshot_records.h"
#include "tracking_platform_interface/capture_driver.h"

namespace qv::tracking {

// How the window's pixmap was had: `existing` when a compositing manager
// had the window redirected already (left as it was), `temporary` when the
// capture redirected it and undid that afterwards.
enum class X11CompositeRedirectionPath { existing, temporary };
template <>
struct EnumNames<X11CompositeRedirectionPath> {
  static constexpr std::string_view typeName = "X11CompositeRedirectionPath";
  static constexpr std::array<std::string_view, 2> names = {"existing", "temporary"};
};

struct X11CompositeCapture {
  std::uint64_t windowId = 0;
  std::string jpeg;
  Instant capturedAt{};
  int width = 0;
  int height = 0;
  std::optional<X11CompositeRedirectionPath> path{};
};

struct X11CompositeCaptureOutcome {
  std::optional<X11CompositeCapture> capture{};
  std::optional<ScreenshotUnavailableReason> reason{};
};

class X11CompositeScreenshotBackend {
 public:
  virtual ~X11CompositeScreenshotBackend() = default;
  virtual Task<X11CompositeCaptureOutcome> capture(std::uint64_t windowId) = 0;
  virtual void dispose() = 0;
};

// The worker's output: "reason <name>" or "capture <window> <width>
// <height> <microseconds> <path>" and the JPEG bytes. Anything else is a
// helperFailure.
X11CompositeCaptureOutcome parseX11CaptureWorkerOutput(const std::string& output);

class X11NativeCompositeScreenshotBackend final : public X11CompositeScreenshotBackend {
 public:
  // `displayName` none: the worker's DISPLAY. `workerPath` empty: the worker
  // beside the running program, else in ../tools from it.
  explicit X11NativeCompositeScreenshotBackend(std::optional<std::string> displayName,
                                               std::filesystem::path workerPath = {});

  // Whether libX11 (with XGetImage) and libXcomposite (with the naming and
  // redirection calls) can be loaded.
  static bool isRuntimeAvailable();
  static std::filesystem::path defaultWorkerPath();

  Task<X11CompositeCaptureOutcome> capture(std::uint64_t windowId) override;
  void dispose() override { state_->closed = true; }

 private:
  struct State {
    bool closed = false;
  };
  std::optional<std::string> display_name_;
  std::filesystem::path worker_path_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class X11ActiveWindowScreenshotDriver final : public ActiveWindowScreenshotDriver {
 public:
  explicit X11ActiveWindowScreenshotDriver(std::shared_ptr<X11CompositeScreenshotBackend> backend);

  ScreenshotAvailability availability() const { return ScreenshotAvailability::available; }
  // Never fails: every failure is a result with an unavailable reason.
  Task<ScreenshotResult> capture(std::string cacheKey, std::string windowUuid) override;
  // Once: later and running captures answer unavailable.
  void dispose() override;

 private:
  struct State {
    bool disposed = false;
    std::int64_t generation = 0;
  };
  std::shared_ptr<X11CompositeScreenshotBackend> backend_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qv::tracking
