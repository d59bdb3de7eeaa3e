// The capability probe against real X servers: the session's Xvfb under the
// fake window manager, and a private Xvfb whose window manager does not list
// the active window as supported.
#include "tracking_x11/x11_capability_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/ewmh_wm/private_x_server.h"
#include "tracking_x11/x11_composite_screenshot.h"
#include "tracking_x11/x11_native_client.h"

namespace qv::tracking {
namespace {

using A = X11SessionAvailability;

X11SessionProbe sessionProbeOn(const std::string& display) {
  auto environment = std::make_shared<FakeEnvironment>();
  environment->set("DISPLAY", display);
  environment->set("XDG_SESSION_TYPE", "x11");
  return X11SessionProbe(environment);
}

std::string sessionDisplay() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr ? display : "";
}

TEST(X11CapabilityProbe, AnEwmhServerWithBothExtensionsSupportsEverythingButLock) {
  test::FakeEwmhWindowManager wm;
  ASSERT_TRUE(X11NativeCompositeScreenshotBackend::isRuntimeAvailable());
  const auto report = X11CapabilityProbe(sessionProbeOn(sessionDisplay())).probe();
  EXPECT_EQ(report.session.availability, A::available);
  EXPECT_EQ(report.capabilities, x11Capabilities(true, true, true));
  EXPECT_TRUE(report.capabilities.supportsWindowTitleTracking);
  EXPECT_EQ(report.capabilities.screenshotAvailability, ScreenshotAvailability::available);
  EXPECT_TRUE(report.screenSaverExtension);
  EXPECT_FALSE(report.logindLock);
  EXPECT_FALSE(report.capabilities.supportsLockTracking);
  EXPECT_TRUE(report.canCaptureEvents());

  const auto withoutLibraries =
      X11CapabilityProbe(sessionProbeOn(sessionDisplay()), {}, [] { return false; }).probe();
  EXPECT_FALSE(withoutLibraries.capabilities.supportsActiveWindowScreenshot);
  EXPECT_EQ(withoutLibraries.capabilities.screenshotAvailability, ScreenshotAvailability::unsupported);
  EXPECT_TRUE(withoutLibraries.capabilities.supportsFocusTracking);
}

TEST(X11CapabilityProbe, AnActiveWindowAtomNotListedAsSupportedGivesNoFocus) {
  test::PrivateXServer server;
  test::FakeEwmhWindowManager wm(server.display());
  ASSERT_NE(wm.atom("_NET_ACTIVE_WINDOW"), 0u);
  const auto listed = X11CapabilityProbe(sessionProbeOn(server.display())).probe();
  EXPECT_TRUE(listed.capabilities.supportsFocusTracking);

  wm.removeProperty(wm.rootWindow(), "_NET_SUPPORTED");
  const auto report = X11CapabilityProbe(sessionProbeOn(server.display())).probe();
  EXPECT_FALSE(report.capabilities.supportsFocusTracking);
  EXPECT_FALSE(report.capabilities.supportsWindowTitleTracking);
  EXPECT_FALSE(report.capabilities.supportsWorkspaceTracking);
  EXPECT_FALSE(report.capabilities.supportsFullscreenTracking);
  // The screen-saver extension alone is still worth capturing.
  EXPECT_TRUE(report.capabilities.supportsIdleTracking);
  EXPECT_TRUE(report.canCaptureEvents());
}

TEST(X11CapabilityProbe, UnavailableSessionsAndDisplaysCaptureNothing) {
  auto wayland = std::make_shared<FakeEnvironment>();
  wayland->set("DISPLAY", sessionDisplay());
  wayland->set("XDG_SESSION_TYPE", "wayland");
  const auto onWayland = X11CapabilityProbe(X11SessionProbe(wayland)).probe();
  EXPECT_EQ(onWayland.session.availability, A::waylandSession);
  EXPECT_EQ(onWayland.capabilities, x11Capabilities(false, false, false));
  EXPECT_FALSE(onWayland.canCaptureEvents());

  // The session check connects, the probe's own client does not.
  const auto refused =
      X11CapabilityProbe(sessionProbeOn(sessionDisplay()), [](const std::string&) { return nullptr; }).probe();
  EXPECT_EQ(refused.session.availability, A::unreachableDisplay);
  EXPECT_EQ(refused.session.display, sessionDisplay());
  EXPECT_FALSE(refused.canCaptureEvents());

  const auto nowhere = X11CapabilityProbe(sessionProbeOn(":4077")).probe();
  EXPECT_EQ(nowhere.session.availability, A::unreachableDisplay);
}

TEST(X11CapabilityReport, MergingTheLifecycleAnswers) {
  X11CapabilityReport report;
  report.capabilities = x11Capabilities(false, true, false);
  report.screenSaverExtension = true;
  const auto merged = _withLifecycleAvailability(report, true, false);
  EXPECT_TRUE(merged.logindLock);
  EXPECT_TRUE(merged.capabilities.supportsLockTracking);
  EXPECT_EQ(merged.capabilities.lifecycleSources, (CaptureLifecycleSourceAvailability{true, true, false}));

  // Only the logind lock: still worth capturing.
  X11CapabilityReport lockOnly;
  lockOnly.capabilities = x11Capabilities(false, false, false);
  EXPECT_FALSE(lockOnly.canCaptureEvents());
  EXPECT_TRUE(_withLifecycleAvailability(lockOnly, true, false).canCaptureEvents());
  lockOnly.session.availability = A::unreachableDisplay;
  EXPECT_FALSE(_withLifecycleAvailability(lockOnly, true, true).canCaptureEvents());
}

}  // namespace
}  // namespace qv::tracking
