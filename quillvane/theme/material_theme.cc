#include "quillvane/theme/material_theme.h"

#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>

namespace qv {
namespace {

// The component styles shared by every theme. "@T@" is the theme's scope
// class; "{role}" a colour of the scheme, "{role/0.12}" or "{role/name}" the
// same colour at an opacity, "{font}" and "{mono}" the font families.
constexpr std::string_view kComponentCss = R"css(
@T@ {
  background-color: {surface};
  color: {onSurface};
  font-family: {font};
  font-size: 14px;
}
@T@ .qv-scaffold { background-color: {surface}; }
@T@ scrolledwindow, @T@ viewport { background-color: transparent; background-image: none; border: none; box-shadow: none; }

/* App bar */
@T@ .qv-title-bar {
  background-color: {surface};
  min-height: 50px;
  transition: background-color 150ms ease-out;
}
@T@ .qv-title-bar.qv-scrolled-under {
  background-color: {surfaceContainer/scrolledUnder};
  box-shadow: 0 1px 0 {outlineVariant/0.7};
}
@T@ .qv-title { font-size: 18px; font-weight: 600; color: {onSurface}; }

/* Text */
@T@ .qv-headline { font-size: 24px; font-weight: 700; color: {onSurface}; }
@T@ .qv-title-large { font-size: 22px; font-weight: 600; color: {onSurface}; }
@T@ .qv-body { font-size: 14px; color: {onSurface}; }
@T@ .qv-body-secondary { font-size: 14px; color: {onSurfaceVariant}; }
@T@ .qv-muted { font-size: 12px; color: {onSurfaceVariant}; }
@T@ .qv-error-text { font-size: 14px; color: {error}; }
@T@ .qv-live-status { font-size: 12px; font-weight: 500; color: {onSurfaceVariant}; }
@T@ .qv-live-status-observing { color: {primary}; }
@T@ .qv-live-status-attention { color: {error}; }
@T@ .qv-code {
  font-family: {mono};
  font-size: 13px;
  color: {onSurface};
  background-color: {surfaceContainerHigh};
  border: 1px solid {outlineVariant};
  border-radius: 8px;
  padding: 10px 12px;
}
@T@ selection,
@T@ label selection,
@T@ entry selection,
@T@ textview text selection {
  background-color: {primary/selection};
  color: {onSurface};
}

/* Buttons */
@T@ button {
  background-image: none;
  background-color: transparent;
  box-shadow: none;
  text-shadow: none;
  -gtk-icon-shadow: none;
  border: 1px solid transparent;
  border-radius: 20px;
  min-height: 38px;
  padding: 0 22px;
  font-weight: 600;
  color: {primary};
  outline-color: {primary/0.6};
}
@T@ button label, @T@ button image { color: inherit; }
@T@ button.qv-filled { background-color: {primary}; color: {onPrimary}; }
@T@ button.qv-filled:hover { background-color: mix({primary}, {onPrimary}, 0.08); box-shadow: 0 1px 3px {shadow/shadow}; }
@T@ button.qv-filled:active { background-color: mix({primary}, {onPrimary}, 0.14); box-shadow: none; }
@T@ button.qv-outlined { border-color: {outline}; }
@T@ button.qv-tonal { background-color: {secondaryContainer}; color: {onSecondaryContainer}; border-color: transparent; }
@T@ button.qv-text { padding: 0 12px; }
@T@ button.qv-outlined:hover, @T@ button.qv-text:hover { background-color: {primary/hover}; }
@T@ button.qv-outlined:active, @T@ button.qv-text:active { background-color: {primary/pressed}; }
@T@ button:disabled, @T@ button.qv-filled:disabled, @T@ button.qv-outlined:disabled {
  background-color: {onSurface/0.10};
  border-color: transparent;
  color: {onSurface/0.38};
  box-shadow: none;
}
@T@ button.qv-text:disabled { background-color: transparent; }
@T@ button:disabled label { color: {onSurface/0.38}; }
/* The settings menu's tour: the entry it stands on, the framed tracking controls */
@T@ button.qv-tour-current, @T@ button.qv-tour-current:disabled {
  background-color: {primary};
  border-color: {primary};
  color: {onPrimary};
}
@T@ button.qv-tour-current:disabled label, @T@ button.qv-tour-current:disabled image { color: {onPrimary}; }
@T@ .qv-tour-frame {
  background-color: {primaryContainer/0.28};
  border: 2px solid {primary};
  border-radius: 14px;
  padding: 6px;
}

/* Progress */
@T@ progressbar.qv-linear trough {
  min-height: 4px;
  min-width: 40px;
  background-image: none;
  background-color: {primaryContainer};
  border: none;
  border-radius: 2px;
  box-shadow: none;
}
@T@ progressbar.qv-linear progress {
  min-height: 4px;
  background-image: none;
  background-color: {primary};
  border: none;
  border-radius: 2px;
  box-shadow: none;
}
@T@ spinner { color: {primary}; }

/* Cards, dialogs, chips, lists */
@T@ .qv-card {
  background-color: {surfaceContainerLow};
  border: 1px solid {outlineVariant};
  border-radius: 12px;
  padding: 16px;
}
@T@ .qv-card.qv-error-container { background-color: {errorContainer}; color: {onErrorContainer}; border-color: transparent; }
@T@.qv-dialog, @T@ .qv-dialog {
  background-color: {surfaceContainerHigh};
  border: 1px solid {outlineVariant};
  border-radius: 16px;
}
@T@.qv-dialog .qv-dialog-title { font-size: 20px; font-weight: 600; color: {onSurface}; }
@T@ .qv-chip {
  background-color: {surface};
  color: {onSurfaceVariant};
  border: 1px solid {outlineVariant};
  border-radius: 8px;
  padding: 4px 12px;
}
@T@ .qv-primary-text { color: {primary}; }
@T@ button.qv-privacy-tile { padding: 10px 12px; border-radius: 12px; }
@T@ button.qv-privacy-tile.qv-rule-mode { border: 1px solid {primary}; background-color: alpha({primaryContainer}, 0.22); }
@T@ button.qv-chip:checked { background-color: {primaryContainer}; color: {onPrimaryContainer}; border-color: {primary}; }
@T@ .qv-shortcut-row { border: 2px solid transparent; border-radius: 8px; padding: 6px 8px; transition: all 120ms ease-out; }
@T@ .qv-shortcut-row:focus { background-color: alpha({primaryContainer}, 0.35); border-color: {primary}; }
@T@ .qv-keycap { border: 1px solid {outline}; border-radius: 6px; padding: 1px 6px; color: {onSurface}; font-size: 12px; }
@T@ list, @T@ row, @T@ flowbox, @T@ flowboxchild { background-color: transparent; background-image: none; padding: 0; }
@T@ row:hover { background-color: {onSurface/hover}; }
@T@ row:selected { background-color: {secondaryContainer}; color: {onSecondaryContainer}; }
@T@ flowboxchild:hover, @T@ flowboxchild:selected { background-color: transparent; }
@T@ separator { background-color: {outlineVariant}; min-height: 1px; min-width: 1px; }
@T@ image.qv-icon { color: {onSurfaceVariant}; }
@T@ .qv-logo { color: {primary}; }
@T@ .qv-badge {
  background-color: {primaryContainer};
  color: {onPrimaryContainer};
  border-radius: 28px;
  min-width: 56px;
  min-height: 56px;
}
@T@ .qv-badge.qv-badge-error { background-color: {errorContainer}; color: {onErrorContainer}; }
@T@ .qv-badge image { color: inherit; }

/* Expander */
@T@ expander title { color: {onSurface}; font-weight: 600; }
@T@ expander title:hover { color: {primary}; }
@T@ expander arrow { color: {onSurfaceVariant}; min-width: 16px; min-height: 16px; }

/* Switches */
@T@ switch {
  background-image: none;
  background-color: {surfaceContainerHighest};
  border: 2px solid {outline};
  border-radius: 16px;
  box-shadow: none;
}
@T@ switch:checked { background-color: {primary}; border-color: {primary}; }
@T@ switch slider {
  background-image: none;
  background-color: {outline};
  border: none;
  border-radius: 50%;
  box-shadow: none;
  min-width: 20px;
  min-height: 20px;
}
@T@ switch:checked slider { background-color: {onPrimary}; }

/* Text fields: a softly raised, rounded, filled surface; the outline marks
   focus and error. */
@T@ entry.qv-text-field, @T@ .qv-text-field-frame {
  background-image: none;
  background-color: {surfaceContainerHighest};
  color: {onSurface};
  caret-color: {primary};
  border: 1px solid {outlineVariant};
  border-radius: 12px;
  box-shadow: 0 1px 2px {shadow/fieldShadow};
  padding: 10px 14px;
  min-height: 22px;
}
@T@ entry.qv-text-field.qv-dense { padding: 6px 12px; min-height: 18px; }
@T@ entry.qv-text-field:focus, @T@ .qv-text-field-frame.qv-focused {
  border-color: {primary};
  box-shadow: inset 0 0 0 1px {primary}, 0 1px 2px {shadow/fieldShadow};
}
@T@ entry.qv-text-field.error, @T@ .qv-text-field-frame.error {
  border-color: {error};
  box-shadow: inset 0 0 0 1px {error};
}
@T@ .qv-text-field-frame textview,
@T@ .qv-text-field-frame textview text,
@T@ .qv-text-field-frame scrolledwindow {
  background-color: transparent;
  color: {onSurface};
}

/* Snack bars float over the page's bottom edge. */
@T@ .qv-snackbar {
  border-radius: 8px;
  padding: 12px 16px;
  margin: 12px;
  box-shadow: 0 3px 8px {shadow/shadow};
}
@T@ .qv-snackbar label { color: inherit; }

/* Scrollbars */
@T@ scrollbar { background-color: transparent; border: none; }
@T@ scrollbar slider {
  background-color: {onSurface/0.28};
  border: none;
  border-radius: 8px;
  min-width: 6px;
  min-height: 6px;
}
@T@ scrollbar slider:hover { background-color: {onSurface/0.45}; }
)css";

// Opacities that differ between the two brightnesses.
std::map<std::string, double, std::less<>> opacitiesFor(Brightness brightness) {
  bool dark = brightness == Brightness::dark;
  return {
      {"hover", 0.08},
      {"pressed", dark ? 0.16 : 0.12},
      {"selection", dark ? 0.40 : 0.28},
      {"scrolledUnder", dark ? 0.88 : 0.92},
      {"shadow", dark ? 0.50 : 0.22},
      {"fieldShadow", dark ? 0.40 : 0.10},
  };
}

const Rgba& role(const ColorScheme& s, std::string_view name) {
  static const std::map<std::string_view, Rgba ColorScheme::*> kRoles = {
      {"primary", &ColorScheme::primary},
      {"onPrimary", &ColorScheme::onPrimary},
      {"primaryContainer", &ColorScheme::primaryContainer},
      {"onPrimaryContainer", &ColorScheme::onPrimaryContainer},
      {"secondary", &ColorScheme::secondary},
      {"onSecondary", &ColorScheme::onSecondary},
      {"tertiary", &ColorScheme::tertiary},
      {"onTertiary", &ColorScheme::onTertiary},
      {"tertiaryContainer", &ColorScheme::tertiaryContainer},
      {"onTertiaryContainer", &ColorScheme::onTertiaryContainer},
      {"error", &ColorScheme::error},
      {"onError", &ColorScheme::onError},
      {"errorContainer", &ColorScheme::errorContainer},
      {"onErrorContainer", &ColorScheme::onErrorContainer},
      {"surface", &ColorScheme::surface},
      {"onSurface", &ColorScheme::onSurface},
      {"onSurfaceVariant", &ColorScheme::onSurfaceVariant},
      {"surfaceContainerLow", &ColorScheme::surfaceContainerLow},
      {"surfaceContainer", &ColorScheme::surfaceContainer},
      {"surfaceContainerHigh", &ColorScheme::surfaceContainerHigh},
      {"surfaceContainerHighest", &ColorScheme::surfaceContainerHighest},
      {"outline", &ColorScheme::outline},
      {"outlineVariant", &ColorScheme::outlineVariant},
      {"shadow", &ColorScheme::shadow},
  };
  if (name == "secondaryContainer") return s.secondaryContainer ? *s.secondaryContainer : s.secondary;
  if (name == "onSecondaryContainer") return s.onSecondaryContainer ? *s.onSecondaryContainer : s.onSecondary;
  auto found = kRoles.find(name);
  if (found == kRoles.end()) throw std::logic_error("Unknown colour role in the theme CSS: " + std::string(name));
  return s.*(found->second);
}

std::string resolveToken(std::string_view token, const ColorScheme& scheme, const TextStyles& text,
                         const std::map<std::string, double, std::less<>>& opacities) {
  if (token == "font") return text.fontFamily;
  if (token == "mono") return text.monospaceFamily;
  std::size_t slash = token.find('/');
  const Rgba& color = role(scheme, token.substr(0, slash));
  if (slash == std::string_view::npos) return color.css();
  std::string_view opacity = token.substr(slash + 1);
  auto named = opacities.find(opacity);
  double value = named != opacities.end() ? named->second : std::stod(std::string(opacity));
  return color.withOpacity(value).css();
}

std::string expandCss(const std::string& scope, const ColorScheme& scheme, const TextStyles& text) {
  auto opacities = opacitiesFor(scheme.brightness);
  std::string css;
  std::string_view source = kComponentCss;
  std::size_t at = 0;
  while (at < source.size()) {
    std::size_t scopeAt = source.find("@T@", at);
    std::size_t tokenAt = source.find('{', at);
    // A "{" followed by a newline opens a rule block, not a token.
    while (tokenAt != std::string_view::npos && tokenAt + 1 < source.size() &&
           (source[tokenAt + 1] == '\n' || source[tokenAt + 1] == ' ')) {
      tokenAt = source.find('{', tokenAt + 1);
    }
    std::size_t next = std::min(scopeAt, tokenAt);
    if (next == std::string_view::npos) {
      css.append(source.substr(at));
      break;
    }
    css.append(source.substr(at, next - at));
    if (next == scopeAt) {
      css += "." + scope;
      at = next + 3;
    } else {
      std::size_t close = source.find('}', next);
      css += resolveToken(source.substr(next + 1, close - next - 1), scheme, text, opacities);
      at = close + 1;
    }
  }
  return css;
}

std::string shortHash(const std::string& text) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(text));
  return std::string(hex, 8);
}

}  // namespace

TextStyles TextStyles::notoSans() {
  return TextStyles{"\"Noto Sans\", \"Cantarell\", \"Inter\", \"Roboto\", \"DejaVu Sans\", sans-serif",
                    "\"Noto Sans Mono\", \"DejaVu Sans Mono\", \"Liberation Mono\", monospace"};
}

TextStyles TextStyles::platformDefault() {
  return TextStyles{"inherit", "\"DejaVu Sans Mono\", \"Liberation Mono\", monospace"};
}

MaterialTheme::MaterialTheme(TextStyles textStyles) : textStyles_(std::move(textStyles)) {}

AppTheme MaterialTheme::light() const { return themeFor(lightScheme(), "material-light"); }

AppTheme MaterialTheme::dark() const { return themeFor(darkScheme(), "material-dark"); }

AppTheme MaterialTheme::themeFor(const ColorScheme& scheme, const std::string& name) const {
  // The class is derived from the CSS itself, so equal themes share it.
  std::string probe = expandCss("qv-theme", scheme, textStyles_);
  std::string cssClass = "qv-theme-" + name + "-" + shortHash(probe);
  return AppTheme{cssClass, scheme, expandCss(cssClass, scheme, textStyles_)};
}

// A warm amber scheme, the colour of the window's caption buttons.
ColorScheme MaterialTheme::lightScheme() {
  ColorScheme s;
  s.brightness = Brightness::light;
  s.primary = Rgba::fromRgb(0x855300);
  s.onPrimary = Rgba::fromRgb(0xFFFFFF);
  s.primaryContainer = Rgba::fromRgb(0xFFDDB8);
  s.onPrimaryContainer = Rgba::fromRgb(0x2A1700);
  s.inversePrimary = Rgba::fromRgb(0xFFB95F);
  s.secondary = Rgba::fromRgb(0x715A41);
  s.onSecondary = Rgba::fromRgb(0xFFFFFF);
  s.secondaryContainer = Rgba::fromRgb(0xFCDDBC);
  s.onSecondaryContainer = Rgba::fromRgb(0x281805);
  s.tertiary = Rgba::fromRgb(0x53643E);
  s.onTertiary = Rgba::fromRgb(0xFFFFFF);
  s.tertiaryContainer = Rgba::fromRgb(0xD6EABA);
  s.onTertiaryContainer = Rgba::fromRgb(0x121F03);
  s.error = Rgba::fromRgb(0xBA1A1A);
  s.onError = Rgba::fromRgb(0xFFFFFF);
  s.errorContainer = Rgba::fromRgb(0xFFDAD6);
  s.onErrorContainer = Rgba::fromRgb(0x410002);
  s.surface = Rgba::fromRgb(0xFFF8F4);
  s.onSurface = Rgba::fromRgb(0x211A13);
  s.onSurfaceVariant = Rgba::fromRgb(0x51453A);
  s.surfaceContainerLowest = Rgba::fromRgb(0xFFFFFF);
  s.surfaceContainerLow = Rgba::fromRgb(0xFFF1E6);
  s.surfaceContainer = Rgba::fromRgb(0xFBEBDF);
  s.surfaceContainerHigh = Rgba::fromRgb(0xF5E5DA);
  s.surfaceContainerHighest = Rgba::fromRgb(0xEFE0D4);
  s.inverseSurface = Rgba::fromRgb(0x372F27);
  s.onInverseSurface = Rgba::fromRgb(0xFDEEE3);
  s.outline = Rgba::fromRgb(0x837469);
  s.outlineVariant = Rgba::fromRgb(0xD5C3B5);
  s.shadow = Rgba::fromRgb(0x000000);
  return s;
}

ColorScheme MaterialTheme::darkScheme() {
  ColorScheme s;
  s.brightness = Brightness::dark;
  s.primary = Rgba::fromRgb(0xFFB95F);
  s.onPrimary = Rgba::fromRgb(0x472A00);
  s.primaryContainer = Rgba::fromRgb(0x653E00);
  s.onPrimaryContainer = Rgba::fromRgb(0xFFDDB8);
  s.inversePrimary = Rgba::fromRgb(0x855300);
  s.secondary = Rgba::fromRgb(0xDFC2A2);
  s.onSecondary = Rgba::fromRgb(0x3F2D17);
  s.secondaryContainer = Rgba::fromRgb(0x57432B);
  s.onSecondaryContainer = Rgba::fromRgb(0xFCDDBC);
  s.tertiary = Rgba::fromRgb(0xBACEA0);
  s.onTertiary = Rgba::fromRgb(0x263514);
  s.tertiaryContainer = Rgba::fromRgb(0x3C4C28);
  s.onTertiaryContainer = Rgba::fromRgb(0xD6EABA);
  s.error = Rgba::fromRgb(0xFFB4AB);
  s.onError = Rgba::fromRgb(0x690005);
  s.errorContainer = Rgba::fromRgb(0x93000A);
  s.onErrorContainer = Rgba::fromRgb(0xFFDAD6);
  s.surface = Rgba::fromRgb(0x18120C);
  s.onSurface = Rgba::fromRgb(0xEEE0D5);
  s.onSurfaceVariant = Rgba::fromRgb(0xD5C3B5);
  s.surfaceContainerLowest = Rgba::fromRgb(0x130D07);
  s.surfaceContainerLow = Rgba::fromRgb(0x211A13);
  s.surfaceContainer = Rgba::fromRgb(0x251E17);
  s.surfaceContainerHigh = Rgba::fromRgb(0x302821);
  s.surfaceContainerHighest = Rgba::fromRgb(0x3B332B);
  s.inverseSurface = Rgba::fromRgb(0xEEE0D5);
  s.onInverseSurface = Rgba::fromRgb(0x372F27);
  s.outline = Rgba::fromRgb(0x9E8E81);
  s.outlineVariant = Rgba::fromRgb(0x51453A);
  s.shadow = Rgba::fromRgb(0x000000);
  return s;
}

}  // namespace qv
