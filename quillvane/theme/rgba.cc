#include "quillvane/theme/rgba.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv {
namespace {

double linearized(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

}  // namespace

Rgba Rgba::withOpacity(double opacity) const {
  Rgba result = *this;
  result.alpha = static_cast<std::uint8_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * alpha));
  return result;
}

std::string Rgba::css() const {
  char text[48];
  std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.3g)", red, green, blue, alphaFraction());
  return text;
}

double relativeLuminance(Rgba color) {
  return 0.2126 * linearized(color.redFraction()) + 0.7152 * linearized(color.greenFraction()) +
         0.0722 * linearized(color.blueFraction());
}

double contrastRatio(Rgba a, Rgba b) {
  double la = relativeLuminance(a);
  double lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace qv
