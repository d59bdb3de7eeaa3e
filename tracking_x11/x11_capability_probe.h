// What the X server and window manager can report: the EWMH active window,
// the screen-saver extension's idle time, and composite screenshots. The
// host merges the logind lock and sleep availability in afterwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tracking_contracts/collector_metadata.h"
#include "tracking_x11/x11_session_probe.h"

namespace qv::tracking {

class X11NativeClient;

struct X11CapabilityReport {
  X11SessionProbeResult session{};
  CaptureCapabilities capabilities{};
  bool screenSaverExtension = false;
  bool logindLock = false;

  bool canCaptureEvents() const;
  bool operator==(const X11CapabilityReport&) const = default;
};

// The collector capabilities from the three answers of the probe.
CaptureCapabilities x11Capabilities(bool focus, bool idle, bool screenshot);

// The report with the logind lock and sleep answers merged in.
X11CapabilityReport _withLifecycleAvailability(const X11CapabilityReport& report, bool lock, bool suspendResume);

using X11ClientOpener = std::function<std::unique_ptr<X11NativeClient>(const std::string& displayName)>;

class X11CapabilityProbe {
 public:
  // Unset members: the environment probe of the process, the real client and
  // the screenshot libraries' check.
  explicit X11CapabilityProbe(std::optional<X11SessionProbe> sessionProbe = std::nullopt,
                              X11ClientOpener openClient = {}, std::function<bool()> screenshotRuntimeAvailable = {});

  // Synchronous; the client it opens is closed on every path.
  X11CapabilityReport probe() const;

 private:
  X11SessionProbe session_probe_;
  X11ClientOpener open_client_;
  std::function<bool()> screenshot_runtime_available_;
};

}  // namespace qv::tracking
