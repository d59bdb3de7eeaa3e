// The stored theme mode: device-wide key "quillvane_theme_mode_v1" with the
// values "system", "light" and "dark"; anything else reads as system.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/theme/theme_mode.h"

namespace qv {

inline constexpr char kThemeModePreferenceKey[] = "quillvane_theme_mode_v1";

ThemeMode themeModeFromPreference(const std::optional<std::string>& stored);
std::string_view themeModeName(ThemeMode mode);

class ThemeModePreference {
 public:
  // Without a store every read is system and writes are dropped.
  explicit ThemeModePreference(std::shared_ptr<PreferenceStore> store) : store_(std::move(store)) {}

  ThemeMode load() const;
  Task<void> store(ThemeMode mode);

 private:
  std::shared_ptr<PreferenceStore> store_;
};

}  // namespace qv
