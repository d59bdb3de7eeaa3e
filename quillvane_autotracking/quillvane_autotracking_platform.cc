#include "quillvane_autotracking/quillvane_autotracking_platform.h"

#include <array>
#include <string>

#include "base/text/unicode_case.h"

namespace qv::autotracking {
namespace {

constexpr std::array<std::string_view, 7> kPlatformNames = {"kdeWayland", "gnomeWayland", "linuxX11", "linuxGeneric",
                                                            "macos",      "windows",      "unsupported"};

std::string lowerCaseVariable(const Environment& environment, std::string_view name) {
  return toLowerUnicode(environment.get(name).value_or(""));
}

}  // namespace

std::string_view nameOf(QuillvaneAutotrackingPlatform platform) {
  return kPlatformNames[static_cast<std::size_t>(platform)];
}

QuillvaneAutotrackingPlatform QuillvaneAutotrackingPlatformDetector::detect(const Environment& environment) {
  const std::string sessionType = lowerCaseVariable(environment, "XDG_SESSION_TYPE");
  if (sessionType == "x11") return QuillvaneAutotrackingPlatform::linuxX11;
  if (sessionType != "wayland") return QuillvaneAutotrackingPlatform::linuxGeneric;
  const std::string desktop = lowerCaseVariable(environment, "XDG_CURRENT_DESKTOP");
  if (desktop.find("kde") != std::string::npos) return QuillvaneAutotrackingPlatform::kdeWayland;
  if (desktop.find("gnome") != std::string::npos) return QuillvaneAutotrackingPlatform::gnomeWayland;
  return QuillvaneAutotrackingPlatform::linuxGeneric;
}

}  // namespace qv::autotracking
