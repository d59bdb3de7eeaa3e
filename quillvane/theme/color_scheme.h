// The colour roles a theme draws every component from, for one brightness.
// The optional roles may be missing from a scheme; the components that use
// them say what they fall back to.
#pragma once

#include <optional>

#include "quillvane/theme/rgba.h"

namespace qv {

enum class Brightness { light, dark };

struct ColorScheme {
  Brightness brightness = Brightness::light;

  Rgba primary;
  Rgba onPrimary;
  Rgba primaryContainer;
  Rgba onPrimaryContainer;
  Rgba inversePrimary;

  Rgba secondary;
  Rgba onSecondary;
  std::optional<Rgba> secondaryContainer;
  std::optional<Rgba> onSecondaryContainer;

  Rgba tertiary;
  Rgba onTertiary;
  Rgba tertiaryContainer;
  Rgba onTertiaryContainer;

  Rgba error;
  Rgba onError;
  Rgba errorContainer;
  Rgba onErrorContainer;

  Rgba surface;
  Rgba onSurface;
  Rgba onSurfaceVariant;
  Rgba surfaceContainerLowest;
  Rgba surfaceContainerLow;
  Rgba surfaceContainer;
  Rgba surfaceContainerHigh;
  Rgba surfaceContainerHighest;
  std::optional<Rgba> inverseSurface;
  std::optional<Rgba> onInverseSurface;

  Rgba outline;
  Rgba outlineVariant;
  Rgba shadow;

  // A complete scheme whose roles are tones of palettes derived from one seed
  // colour: its hue and colourfulness carry into every role, and each
  // "on" colour stays readable on its role.
  static ColorScheme fromSeed(Rgba seed, Brightness brightness);
};

}  // namespace qv
