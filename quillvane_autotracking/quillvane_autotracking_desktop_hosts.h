// The capture hosts this build can give each Linux desktop family. The
// facade calls a host factory the first time it needs its host, never at
// construction, so a factory may read the system (the KDE one detects its
// helper transport then). A family without a factory has no capture host in
// this build; the runtime factory treats its sessions as unsupported.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quillvane_autotracking/quillvane_autotracking_configuration.h"
#include "tracking_runtime/observable_capture_runtime_host.h"

namespace qv::autotracking {

struct QuillvaneAutotrackingCaptureHost {
  std::shared_ptr<tracking::ObservableCaptureRuntimeHost> host;
  // The name of the host's integration state ("installable", "healthy",
  // ...); empty for a host without one, as on X11.
  std::function<std::string()> integrationStateName;
};

// Every host takes the same four values of the configuration:
// isExplicitlyEnabled, buildPolicySnapshot, policySnapshotFile and
// storageDirectory, and the interval of its re-observations from the tuning's
// tracker gap; it reads nothing else of it.
using QuillvaneAutotrackingHostFactory =
    std::function<QuillvaneAutotrackingCaptureHost(const QuillvaneAutotrackingAppOnlyConfiguration&)>;

struct QuillvaneAutotrackingDesktopHosts {
  QuillvaneAutotrackingHostFactory x11;
  QuillvaneAutotrackingHostFactory gnomeWayland;
  QuillvaneAutotrackingHostFactory kdeWayland;

  // The X11, GNOME Wayland and KDE Wayland capture hosts (KDE over the
  // transport detected when the host is first needed).
  static QuillvaneAutotrackingDesktopHosts builtIn();
};

}  // namespace qv::autotracking
