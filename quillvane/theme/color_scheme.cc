#include "quillvane/theme/color_scheme.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qv {
namespace {

// CIE L*a*b* under D65: its lightness L* is the "tone" of a palette entry, so
// equal tones give equal contrast whatever the hue.
struct Lab {
  double l = 0;
  double a = 0;
  double b = 0;
};

constexpr double kWhiteX = 0.95047;
constexpr double kWhiteY = 1.0;
constexpr double kWhiteZ = 1.08883;
constexpr double kDelta = 6.0 / 29.0;

double linearized(double channel) {
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double delinearized(double channel) {
  return channel <= 0.0031308 ? 12.92 * channel : 1.055 * std::pow(channel, 1.0 / 2.4) - 0.055;
}

double labF(double t) {
  return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3 * kDelta * kDelta) + 4.0 / 29.0;
}

double labFInverse(double t) { return t > kDelta ? t * t * t : 3 * kDelta * kDelta * (t - 4.0 / 29.0); }

Lab toLab(Rgba color) {
  double r = linearized(color.redFraction());
  double g = linearized(color.greenFraction());
  double b = linearized(color.blueFraction());
  double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  double fx = labF(x / kWhiteX);
  double fy = labF(y / kWhiteY);
  double fz = labF(z / kWhiteZ);
  return Lab{116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// Linear sRGB of a Lab colour; channels outside 0..1 mean out of gamut.
struct LinearRgb {
  double r = 0;
  double g = 0;
  double b = 0;
  bool inGamut() const {
    constexpr double kSlack = 1e-7;
    return r >= -kSlack && r <= 1 + kSlack && g >= -kSlack && g <= 1 + kSlack && b >= -kSlack && b <= 1 + kSlack;
  }
};

LinearRgb toLinear(const Lab& lab) {
  double fy = (lab.l + 16) / 116;
  double fx = fy + lab.a / 500;
  double fz = fy - lab.b / 200;
  double x = kWhiteX * labFInverse(fx);
  double y = kWhiteY * labFInverse(fy);
  double z = kWhiteZ * labFInverse(fz);
  return LinearRgb{3.2404542 * x - 1.5371385 * y - 0.4985314 * z, -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
                   0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

std::uint8_t channelByte(double linear) {
  double value = delinearized(std::clamp(linear, 0.0, 1.0));
  return static_cast<std::uint8_t>(std::lround(value * 255));
}

// One hue at one colourfulness, at any tone from 0 (black) to 100 (white).
class TonalPalette {
 public:
  TonalPalette(double hueRadians, double chroma) : hue_(hueRadians), chroma_(chroma) {}

  // Where the wanted chroma lies outside sRGB at this tone, the most
  // colourful colour inside it, so the tone (and so the contrast) is kept.
  Rgba tone(double tone) const {
    auto at = [&](double chroma) {
      return toLinear(Lab{tone, chroma * std::cos(hue_), chroma * std::sin(hue_)});
    };
    double low = 0;
    double high = chroma_;
    if (!at(high).inGamut()) {
      for (int step = 0; step < 40; ++step) {
        double mid = (low + high) / 2;
        (at(mid).inGamut() ? low : high) = mid;
      }
      high = low;
    }
    LinearRgb rgb = at(high);
    return Rgba{channelByte(rgb.r), channelByte(rgb.g), channelByte(rgb.b), 255};
  }

 private:
  double hue_;
  double chroma_;
};

struct Palettes {
  TonalPalette primary;
  TonalPalette secondary;
  TonalPalette tertiary;
  TonalPalette neutral;
  TonalPalette neutralVariant;
  TonalPalette error;
};

Palettes palettesFor(Rgba seed) {
  Lab lab = toLab(seed);
  double hue = std::atan2(lab.b, lab.a);
  double chroma = std::hypot(lab.a, lab.b);
  constexpr double kSixtyDegrees = std::numbers::pi / 3;
  constexpr double kErrorHue = 40.0 * std::numbers::pi / 180;
  return Palettes{TonalPalette(hue, std::max(chroma, 40.0)), TonalPalette(hue, 16),
                  TonalPalette(hue + kSixtyDegrees, 28),     TonalPalette(hue, 4),
                  TonalPalette(hue, 8),                      TonalPalette(kErrorHue, 80)};
}

}  // namespace

ColorScheme ColorScheme::fromSeed(Rgba seed, Brightness brightness) {
  Palettes p = palettesFor(seed);
  ColorScheme s;
  s.brightness = brightness;
  bool light = brightness == Brightness::light;
  // Tones of the usual light and dark role assignment.
  auto pick = [light](double lightTone, double darkTone) { return light ? lightTone : darkTone; };
  s.primary = p.primary.tone(pick(40, 80));
  s.onPrimary = p.primary.tone(pick(100, 20));
  s.primaryContainer = p.primary.tone(pick(90, 30));
  s.onPrimaryContainer = p.primary.tone(pick(10, 90));
  s.inversePrimary = p.primary.tone(pick(80, 40));
  s.secondary = p.secondary.tone(pick(40, 80));
  s.onSecondary = p.secondary.tone(pick(100, 20));
  s.secondaryContainer = p.secondary.tone(pick(90, 30));
  s.onSecondaryContainer = p.secondary.tone(pick(10, 90));
  s.tertiary = p.tertiary.tone(pick(40, 80));
  s.onTertiary = p.tertiary.tone(pick(100, 20));
  s.tertiaryContainer = p.tertiary.tone(pick(90, 30));
  s.onTertiaryContainer = p.tertiary.tone(pick(10, 90));
  s.error = p.error.tone(pick(40, 80));
  s.onError = p.error.tone(pick(100, 20));
  s.errorContainer = p.error.tone(pick(90, 30));
  s.onErrorContainer = p.error.tone(pick(10, 90));
  s.surface = p.neutral.tone(pick(98, 6));
  s.onSurface = p.neutral.tone(pick(10, 90));
  s.onSurfaceVariant = p.neutralVariant.tone(pick(30, 80));
  s.surfaceContainerLowest = p.neutral.tone(pick(100, 4));
  s.surfaceContainerLow = p.neutral.tone(pick(96, 10));
  s.surfaceContainer = p.neutral.tone(pick(94, 12));
  s.surfaceContainerHigh = p.neutral.tone(pick(92, 17));
  s.surfaceContainerHighest = p.neutral.tone(pick(90, 22));
  s.inverseSurface = p.neutral.tone(pick(20, 90));
  s.onInverseSurface = p.neutral.tone(pick(95, 20));
  s.outline = p.neutralVariant.tone(pick(50, 60));
  s.outlineVariant = p.neutralVariant.tone(pick(80, 30));
  s.shadow = Rgba{0, 0, 0, 255};
  return s;
}

}  // namespace qv
