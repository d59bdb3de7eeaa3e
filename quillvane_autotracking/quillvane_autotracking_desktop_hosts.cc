#include "quillvane_autotracking/quillvane_autotracking_desktop_hosts.h"

#include <string>

#include "base/env/environment.h"
#include "tracking_gnome_wayland/gnome_capture_host.h"
#include "tracking_kde_wayland/kde_wayland_capture_host.h"
#include "tracking_x11/x11_capture_host.h"

namespace qv::autotracking {
namespace {

// Often enough that the review never mistakes work in one window for a gap.
Duration reobservationInterval(const QuillvaneAutotrackingAppOnlyConfiguration& configuration) {
  return tracking::ForegroundReobservation::intervalForTrackerGap(configuration.tuning.trackerInactiveGapThreshold());
}

}  // namespace

QuillvaneAutotrackingDesktopHosts QuillvaneAutotrackingDesktopHosts::builtIn() {
  QuillvaneAutotrackingDesktopHosts hosts;
  hosts.x11 = [](const QuillvaneAutotrackingAppOnlyConfiguration& configuration) {
    QuillvaneAutotrackingCaptureHost made;
    made.host = tracking::X11AppOnlyCaptureRuntimeHost::create(
        configuration.isExplicitlyEnabled, configuration.buildPolicySnapshot, configuration.policySnapshotFile,
        configuration.storageDirectory, reobservationInterval(configuration));
    return made;
  };
  hosts.gnomeWayland = [](const QuillvaneAutotrackingAppOnlyConfiguration& configuration) {
    tracking::GnomeCaptureHostOptions options;
    options.reobserveEvery = reobservationInterval(configuration);
    auto host = tracking::GnomeAppOnlyCaptureRuntimeHost::create(
        configuration.isExplicitlyEnabled, configuration.buildPolicySnapshot, configuration.policySnapshotFile,
        configuration.storageDirectory, std::move(options));
    QuillvaneAutotrackingCaptureHost made;
    made.host = host;
    // Weak: the facade owns the host; the name outlives nothing.
    made.integrationStateName = [weak = std::weak_ptr<tracking::GnomeAppOnlyCaptureRuntimeHost>(host)] {
      auto alive = weak.lock();
      return alive ? std::string(enumName(alive->integrationState())) : std::string();
    };
    return made;
  };
  hosts.kdeWayland = [](const QuillvaneAutotrackingAppOnlyConfiguration& configuration) {
    tracking::KdeCaptureHostOptions options;
    options.transport = tracking::detectKdeWaylandHelperTransport(SystemEnvironment());
    options.reobserveEvery = reobservationInterval(configuration);
    auto host = tracking::KdeWaylandAppOnlyCaptureRuntimeHost::create(
        configuration.isExplicitlyEnabled, configuration.buildPolicySnapshot, configuration.policySnapshotFile,
        configuration.storageDirectory, std::move(options));
    QuillvaneAutotrackingCaptureHost made;
    made.host = host;
    made.integrationStateName = [weak = std::weak_ptr<tracking::KdeWaylandAppOnlyCaptureRuntimeHost>(host)] {
      auto alive = weak.lock();
      return alive ? std::string(enumName(alive->integrationState())) : std::string();
    };
    return made;
  };
  return hosts;
}

}  // namespace qv::autotracking
