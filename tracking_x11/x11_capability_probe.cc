#include "tracking_x11/x11_capability_probe.h"

#include <algorithm>

#include "tracking_x11/x11_composite_screenshot.h"
#include "tracking_x11/x11_native_client.h"

namespace qv::tracking {
namespace {

bool publishesActiveWindow(X11NativeClient& client) {
  const std::uint32_t active = client.atom("_NET_ACTIVE_WINDOW");
  if (active == 0) return false;
  const auto supported = client.readCardinals(client.rootWindow(), "_NET_SUPPORTED");
  return std::find(supported.begin(), supported.end(), active) != supported.end();
}

}  // namespace

bool X11CapabilityReport::canCaptureEvents() const {
  return session.availability == X11SessionAvailability::available &&
         (capabilities.supportsFocusTracking || capabilities.supportsIdleTracking ||
          capabilities.supportsLockTracking);
}

CaptureCapabilities x11Capabilities(bool focus, bool idle, bool screenshot) {
  CaptureCapabilities capabilities;
  capabilities.supportsFocusTracking = focus;
  capabilities.supportsWindowTitleTracking = focus;
  capabilities.supportsWorkspaceTracking = focus;
  capabilities.supportsFullscreenTracking = focus;
  capabilities.supportsIdleTracking = idle;
  capabilities.supportsActiveWindowScreenshot = screenshot;
  capabilities.screenshotAvailability =
      screenshot ? ScreenshotAvailability::available : ScreenshotAvailability::unsupported;
  return capabilities;
}

X11CapabilityReport _withLifecycleAvailability(const X11CapabilityReport& report, bool lock, bool suspendResume) {
  X11CapabilityReport merged = report;
  merged.logindLock = lock;
  merged.capabilities.supportsLockTracking = lock;
  merged.capabilities.lifecycleSources = CaptureLifecycleSourceAvailability{
      .idle = report.capabilities.supportsIdleTracking, .lock = lock, .suspendResume = suspendResume};
  return merged;
}

X11CapabilityProbe::X11CapabilityProbe(std::optional<X11SessionProbe> sessionProbe, X11ClientOpener openClient,
                                       std::function<bool()> screenshotRuntimeAvailable)
    : session_probe_(sessionProbe ? std::move(*sessionProbe) : X11SessionProbe()),
      open_client_(openClient ? std::move(openClient)
                              : X11ClientOpener([](const std::string& display) {
                                  return X11NativeClient::tryOpen(display);
                                })),
      screenshot_runtime_available_(screenshotRuntimeAvailable
                                        ? std::move(screenshotRuntimeAvailable)
                                        : std::function<bool()>(&X11NativeCompositeScreenshotBackend::isRuntimeAvailable)) {}

X11CapabilityReport X11CapabilityProbe::probe() const {
  X11CapabilityReport report;
  report.session = session_probe_.probe();
  report.capabilities = x11Capabilities(false, false, false);
  if (report.session.availability != X11SessionAvailability::available) return report;
  std::unique_ptr<X11NativeClient> client;
  try {
    client = open_client_(report.session.display.value_or(""));
  } catch (...) {
  }
  if (!client) {
    report.session.availability = X11SessionAvailability::unreachableDisplay;
    return report;
  }
  struct CloseOnExit {
    X11NativeClient& client;
    ~CloseOnExit() { client.close(); }
  } closer{*client};
  const bool focus = publishesActiveWindow(*client);
  const bool idle = client->hasExtension("MIT-SCREEN-SAVER");
  const bool composite = client->hasExtension("Composite");
  const bool screenshot = composite && screenshot_runtime_available_();
  report.capabilities = x11Capabilities(focus, idle, screenshot);
  report.screenSaverExtension = idle;
  return report;
}

}  // namespace qv::tracking
