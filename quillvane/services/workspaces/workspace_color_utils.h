// The colour that identifies a workspace wherever it is drawn: a hue taken
// from a stable hash of the workspace id, so one id has one hue in every
// theme and on every machine; only the lightness follows the theme.
#pragma once

#include <string_view>

#include "quillvane/theme/rgba.h"

namespace qv {

class WorkspaceColorUtils {
 public:
  static Rgba deriveColor(std::string_view text, bool isDark);
  // The hue in degrees (0..359) deriveColor uses for `text`.
  static int hueOf(std::string_view text);
};

// HSL (hue in degrees, saturation and lightness 0..1) to opaque RGB.
Rgba rgbFromHsl(double hue, double saturation, double lightness);

}  // namespace qv
