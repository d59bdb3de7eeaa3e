#include "quillvane/app/theme_mode_preference.h"

namespace qv {

ThemeMode themeModeFromPreference(const std::optional<std::string>& stored) {
  if (stored == "light") return ThemeMode::light;
  if (stored == "dark") return ThemeMode::dark;
  return ThemeMode::system;
}

std::string_view themeModeName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return "light";
    case ThemeMode::dark:
      return "dark";
    case ThemeMode::system:
      break;
  }
  return "system";
}

ThemeMode ThemeModePreference::load() const {
  if (!store_) return ThemeMode::system;
  return themeModeFromPreference(store_->getString(kThemeModePreferenceKey));
}

Task<void> ThemeModePreference::store(ThemeMode mode) {
  if (!store_) co_return;
  std::string key = kThemeModePreferenceKey;
  std::string value(themeModeName(mode));
  co_await store_->setString(std::move(key), std::move(value));
}

}  // namespace qv
