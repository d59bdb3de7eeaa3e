// A colour with 8-bit channels and alpha, as the themes and the drawn widgets
// use it; written to CSS as rgba() and handed to Cairo as fractions.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;

  // 0xAARRGGBB, the notation of the product's colour tables.
  static constexpr Rgba fromArgb(std::uint32_t argb) {
    return Rgba{static_cast<std::uint8_t>((argb >> 16) & 0xFF), static_cast<std::uint8_t>((argb >> 8) & 0xFF),
                static_cast<std::uint8_t>(argb & 0xFF), static_cast<std::uint8_t>((argb >> 24) & 0xFF)};
  }
  static constexpr Rgba fromRgb(std::uint32_t rgb) { return fromArgb(0xFF000000u | rgb); }

  constexpr std::uint32_t argb() const {
    return (std::uint32_t{alpha} << 24) | (std::uint32_t{red} << 16) | (std::uint32_t{green} << 8) | blue;
  }
  // The same colour at `opacity` (0..1) of full alpha.
  Rgba withOpacity(double opacity) const;
  // "rgba(r,g,b,a)" for CSS.
  std::string css() const;

  double redFraction() const { return red / 255.0; }
  double greenFraction() const { return green / 255.0; }
  double blueFraction() const { return blue / 255.0; }
  double alphaFraction() const { return alpha / 255.0; }

  constexpr bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba kTransparent = Rgba{0, 0, 0, 0};

// WCAG relative luminance (0..1) of the opaque colour, and the contrast ratio
// (1..21) of two opaque colours.
double relativeLuminance(Rgba color);
double contrastRatio(Rgba a, Rgba b);

}  // namespace qv
