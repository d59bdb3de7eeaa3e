#include "quillvane/services/workspaces/workspace_color_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>

namespace qv {
namespace {

// 32-bit FNV-1a of the UTF-8 bytes: fixed by the text alone, unlike
// std::hash, which may differ between builds.
std::uint32_t stableHash(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return hash;
}

std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

}  // namespace

int WorkspaceColorUtils::hueOf(std::string_view text) {
  // Read as signed and take the absolute value in 64 bits, so INT32_MIN
  // cannot overflow.
  const auto signedHash = static_cast<std::int32_t>(stableHash(text));
  return static_cast<int>(std::llabs(static_cast<long long>(signedHash)) % 360);
}

Rgba WorkspaceColorUtils::deriveColor(std::string_view text, bool isDark) {
  return rgbFromHsl(hueOf(text), 0.7, isDark ? 0.6 : 0.4);
}

Rgba rgbFromHsl(double hue, double saturation, double lightness) {
  const double chroma = (1.0 - std::fabs(2.0 * lightness - 1.0)) * saturation;
  const double sector = std::fmod(hue, 360.0) / 60.0;
  const double second = chroma * (1.0 - std::fabs(std::fmod(sector, 2.0) - 1.0));
  double r = 0, g = 0, b = 0;
  if (sector < 1) {
    r = chroma, g = second;
  } else if (sector < 2) {
    r = second, g = chroma;
  } else if (sector < 3) {
    g = chroma, b = second;
  } else if (sector < 4) {
    g = second, b = chroma;
  } else if (sector < 5) {
    r = second, b = chroma;
  } else {
    r = chroma, b = second;
  }
  const double match = lightness - chroma / 2.0;
  return Rgba{channel(r + match), channel(g + match), channel(b + match), 255};
}

}  // namespace qv
