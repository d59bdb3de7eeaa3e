#include "quillvane/screens/tracker/timeline/timeline_identity_colors.h"

#include <algorithm>
#include <cmath>

#include "base/text/unicode_case.h"

namespace qv::timeline {

namespace {

// Decodes valid UTF-8 (what the case mapping hands back) into UTF-16 code
// units, one call per unit.
template <typename Sink>
void forEachUtf16Unit(std::string_view text, Sink&& sink) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = byte;
    std::size_t length = 1;
    if (byte >= 0xF0) {
      cp = byte & 0x07;
      length = 4;
    } else if (byte >= 0xE0) {
      cp = byte & 0x0F;
      length = 3;
    } else if (byte >= 0xC0) {
      cp = byte & 0x1F;
      length = 2;
    }
    if (i + length > text.size()) length = text.size() - i;
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      sink(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      sink(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      sink(static_cast<std::uint16_t>(cp));
    }
  }
}

double hueChannel(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 1.0 / 2) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

std::uint8_t channel(double fraction) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(fraction, 0.0, 1.0) * 255));
}

}  // namespace

std::uint32_t stableIdentityHash(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  forEachUtf16Unit(text, [&](std::uint16_t unit) {
    hash ^= unit;
    hash *= 16777619u;
  });
  return hash;
}

Rgba colorForCategory(std::string_view key, Brightness brightness) {
  const double hue = (stableIdentityHash(toLowerUnicode(key)) % 360) / 360.0;
  const double s = 0.58;
  const double l = brightness == Brightness::dark ? 0.58 : 0.50;
  const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const double p = 2 * l - q;
  return Rgba{channel(hueChannel(p, q, hue + 1.0 / 3)), channel(hueChannel(p, q, hue)),
              channel(hueChannel(p, q, hue - 1.0 / 3)), 255};
}

std::string timelineCategory(const std::string& title) {
  const std::string before = title.substr(0, title.find('@'));
  return before.empty() ? "general" : before;
}

std::string timelineTask(const std::string& title) {
  const std::size_t at = title.find('@');
  return at == std::string::npos ? std::string() : title.substr(at + 1);
}

}  // namespace qv::timeline
