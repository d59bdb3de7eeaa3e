#include "quillvane/theme/material_theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/theme/theme_mode.h"
#include "tracking_contracts/regular_expression.h"

namespace qv {
namespace {

// The "on" roles must stay readable on their roles (WCAG AA for body text).
void expectReadable(const ColorScheme& s) {
  struct Pair {
    const char* name;
    Rgba on;
    Rgba role;
  };
  std::vector<Pair> pairs = {
      {"onPrimary/primary", s.onPrimary, s.primary},
      {"onPrimaryContainer/primaryContainer", s.onPrimaryContainer, s.primaryContainer},
      {"onSecondary/secondary", s.onSecondary, s.secondary},
      {"onTertiaryContainer/tertiaryContainer", s.onTertiaryContainer, s.tertiaryContainer},
      {"onError/error", s.onError, s.error},
      {"onSurface/surface", s.onSurface, s.surface},
      {"onSurfaceVariant/surfaceContainerHighest", s.onSurfaceVariant, s.surfaceContainerHighest},
      {"primary/surface", s.primary, s.surface},
      {"onInverseSurface/inverseSurface", *s.onInverseSurface, *s.inverseSurface},
      {"onSecondaryContainer/secondaryContainer", *s.onSecondaryContainer, *s.secondaryContainer},
  };
  for (const Pair& pair : pairs) {
    EXPECT_GE(contrastRatio(pair.on, pair.role), 4.5) << pair.name;
  }
}

double hueOf(Rgba color) {
  double r = color.redFraction();
  double g = color.greenFraction();
  double b = color.blueFraction();
  double max = std::max({r, g, b});
  double min = std::min({r, g, b});
  if (max == min) return 0;
  double hue = max == r ? (g - b) / (max - min) : max == g ? 2 + (b - r) / (max - min) : 4 + (r - g) / (max - min);
  hue *= 60;
  return hue < 0 ? hue + 360 : hue;
}

TEST(MaterialThemeTest, FixedSchemesKeepEveryTextReadable) {
  expectReadable(MaterialTheme::lightScheme());
  expectReadable(MaterialTheme::darkScheme());
  EXPECT_EQ(MaterialTheme::lightScheme().brightness, Brightness::light);
  EXPECT_EQ(MaterialTheme::darkScheme().brightness, Brightness::dark);
}

TEST(MaterialThemeTest, SeedSchemesAreReadableAndKeepTheSeedHue) {
  for (Rgba seed : {Rgba::fromRgb(0xF6A00C), Rgba::fromRgb(0x1565C0), Rgba::fromRgb(0x2E7D32), Rgba::fromRgb(0x9C27B0)}) {
    SCOPED_TRACE(seed.css());
    ColorScheme light = ColorScheme::fromSeed(seed, Brightness::light);
    ColorScheme dark = ColorScheme::fromSeed(seed, Brightness::dark);
    expectReadable(light);
    expectReadable(dark);
    EXPECT_LT(relativeLuminance(dark.surface), relativeLuminance(light.surface));
    EXPECT_GT(relativeLuminance(dark.primary), relativeLuminance(light.primary));
    double difference = std::abs(hueOf(light.primary) - hueOf(seed));
    EXPECT_LT(std::min(difference, 360 - difference), 25) << "primary " << light.primary.css();
  }
}

// Every match of `pattern` in `text` replaced by `replacement`.
std::string replaced(const std::string& text, const tracking::RegularExpression& pattern,
                     std::string_view replacement) {
  std::string result;
  std::size_t kept = 0;
  for (const tracking::RegexMatch& match : pattern.allMatches(text)) {
    result.append(text, kept, match.begin - kept);
    result += replacement;
    kept = match.end;
  }
  result.append(text, kept);
  return result;
}

// Colours written as rgba(...), replaced by one placeholder.
std::string withoutColours(const std::string& css) {
  static const tracking::RegularExpression colour(R"(rgba\([^)]*\))");
  return replaced(css, colour, "COLOUR");
}

// Every occurrence of the theme's class name, taken literally, replaced by one placeholder.
std::string withoutScope(const std::string& css, const std::string& cssClass) {
  if (cssClass.empty()) return css;
  std::string result;
  std::size_t kept = 0;
  for (std::size_t at = css.find(cssClass); at != std::string::npos; at = css.find(cssClass, kept)) {
    result.append(css, kept, at - kept);
    result += "SCOPE";
    kept = at + cssClass.size();
  }
  result.append(css, kept);
  return result;
}

TEST(MaterialThemeTest, LightAndDarkShareOneStructure) {
  MaterialTheme theme;
  AppTheme light = theme.light();
  AppTheme dark = theme.dark();

  EXPECT_NE(light.cssClass, dark.cssClass);
  ASSERT_FALSE(light.cssClass.empty());
  ASSERT_FALSE(dark.cssClass.empty());
  std::string lightShape = withoutScope(withoutColours(light.css), light.cssClass);
  std::string darkShape = withoutScope(withoutColours(dark.css), dark.cssClass);
  EXPECT_EQ(lightShape, darkShape);
  EXPECT_NE(withoutColours(light.css), light.css);
}

TEST(MaterialThemeTest, CssIsScopedAndFullyExpanded) {
  AppTheme light = MaterialTheme().light();
  EXPECT_EQ(light.css.find("@T@"), std::string::npos);
  const tracking::RegularExpression token(R"(\{[a-zA-Z]+(/[a-zA-Z0-9.]+)?\})");
  EXPECT_FALSE(token.search(light.css)) << "token left";
  EXPECT_NE(light.css.find("." + light.cssClass + " button.qv-filled {"), std::string::npos);
  EXPECT_NE(light.css.find(MaterialTheme::lightScheme().primary.css()), std::string::npos);
  EXPECT_NE(light.css.find("Noto Sans"), std::string::npos);
}

TEST(MaterialThemeTest, EqualThemesShareTheirClassAndOthersDoNot) {
  EXPECT_EQ(MaterialTheme().light().cssClass, MaterialTheme().light().cssClass);
  TextStyles other{"\"Cantarell\", sans-serif", "monospace"};
  EXPECT_NE(MaterialTheme(other).light().cssClass, MaterialTheme().light().cssClass);
}

TEST(ThemeModeTest, ModeDecidesAndSystemFollowsTheDesktop) {
  struct Case {
    ThemeMode mode;
    Brightness system;
    Brightness shown;
  };
  std::vector<Case> cases = {
      {ThemeMode::system, Brightness::light, Brightness::light},
      {ThemeMode::system, Brightness::dark, Brightness::dark},
      {ThemeMode::light, Brightness::dark, Brightness::light},
      {ThemeMode::dark, Brightness::light, Brightness::dark},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveBrightness(c.mode, c.system), c.shown);
}

TEST(RgbaTest, ArgbNotationAndCss) {
  Rgba amber = Rgba::fromArgb(0xFFF6A00C);
  EXPECT_EQ(amber, (Rgba{0xF6, 0xA0, 0x0C, 0xFF}));
  EXPECT_EQ(amber.argb(), 0xFFF6A00Cu);
  EXPECT_EQ(amber.css(), "rgba(246,160,12,1)");
  EXPECT_EQ(amber.withOpacity(0.5).css(), "rgba(246,160,12,0.502)");
  EXPECT_NEAR(contrastRatio(Rgba::fromRgb(0x000000), Rgba::fromRgb(0xFFFFFF)), 21.0, 1e-9);
}

}  // namespace
}  // namespace qv
