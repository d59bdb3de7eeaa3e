#include "quillvane/services/profile/shared_preferences_profile_preference_store.h"

#include <exception>
#include <utility>

#include "quillvane/services/profile/profile_preference_errors.h"

namespace qv {
namespace {

Task<void> setTyped(PreferenceStore& preferences, std::string key, PreferenceValue value) {
  return std::visit(
      [&](auto&& held) -> Task<void> {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::string>) return preferences.setString(std::move(key), std::move(held));
        if constexpr (std::is_same_v<Held, bool>) return preferences.setBool(std::move(key), held);
        if constexpr (std::is_same_v<Held, std::int64_t>) return preferences.setInt(std::move(key), held);
        if constexpr (std::is_same_v<Held, double>) return preferences.setDouble(std::move(key), held);
        if constexpr (std::is_same_v<Held, std::vector<std::string>>) {
          return preferences.setStringList(std::move(key), std::move(held));
        }
      },
      std::move(value));
}

}  // namespace

Task<void> SharedPreferencesProfilePreferenceStore::writeAll(PreferenceMap values) {
  for (auto& entry : values) {
    try {
      co_await setTyped(*preferences_, entry.first, std::move(entry.second));
    } catch (const PreferenceStoreError&) {
      std::throw_with_nested(ProfilePreferenceStateError(kHydrationWriteFailed));
    }
  }
}

Task<void> SharedPreferencesProfilePreferenceStore::removeAll(std::vector<std::string> keys) {
  for (std::string& key : keys) {
    try {
      co_await preferences_->remove(std::move(key));
    } catch (const PreferenceStoreError&) {
      std::throw_with_nested(ProfilePreferenceStateError(kPreferenceRemovalFailed));
    }
  }
}

}  // namespace qv
