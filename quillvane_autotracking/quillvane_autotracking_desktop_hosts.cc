#include "quillvane_autotracking/quillvane_autotracking_desktop_hosts.h"

#include "tracking_x11/x11_capture_host.h"

namespace qv::autotracking {

QuillvaneAutotrackingDesktopHosts QuillvaneAutotrackingDesktopHosts::builtIn() {
  QuillvaneAutotrackingDesktopHosts hosts;
  hosts.x11 = [](const QuillvaneAutotrackingAppOnlyConfiguration& configuration) {
    QuillvaneAutotrackingCaptureHost made;
    made.host = tracking::X11AppOnlyCaptureRuntimeHost::create(
        configuration.isExplicitlyEnabled, configuration.buildPolicySnapshot, configuration.policySnapshotFile,
        configuration.storageDirectory);
    return made;
  };
  return hosts;
}

}  // namespace qv::autotracking
