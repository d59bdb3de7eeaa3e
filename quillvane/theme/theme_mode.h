// Which of an application frame's two themes it shows: the one matching the
// desktop's preference, or always the light or the dark one.
#pragma once

#include "quillvane/theme/color_scheme.h"

namespace qv {

enum class ThemeMode { system, light, dark };

constexpr Brightness resolveBrightness(ThemeMode mode, Brightness system) {
  switch (mode) {
    case ThemeMode::light:
      return Brightness::light;
    case ThemeMode::dark:
      return Brightness::dark;
    case ThemeMode::system:
      break;
  }
  return system;
}

}  // namespace qv
