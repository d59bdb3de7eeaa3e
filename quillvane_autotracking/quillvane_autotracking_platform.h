// What the desktop session offers automatic tracking, read from
// "XDG_SESSION_TYPE" and "XDG_CURRENT_DESKTOP". Stateless.
#pragma once

#include <string_view>

#include "base/env/environment.h"

namespace qv::autotracking {

enum class QuillvaneAutotrackingPlatform { kdeWayland, gnomeWayland, linuxX11, linuxGeneric, macos, windows, unsupported };
enum class QuillvaneAutotrackingLinuxWaylandPlatform { kde, gnome };

std::string_view nameOf(QuillvaneAutotrackingPlatform platform);

struct QuillvaneAutotrackingPlatformDetector {
  // "x11" in any case is linuxX11; "wayland" is kdeWayland when the current
  // desktop names KDE (checked first), gnomeWayland when it names GNOME,
  // else linuxGeneric; every other session type, absent included, is
  // linuxGeneric.
  static QuillvaneAutotrackingPlatform detect(const Environment& environment);
};

}  // namespace qv::autotracking
