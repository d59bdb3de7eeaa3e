#include "quillvane/services/profile/shared_preferences_profile_preference_store.h"

#include <exception>
#include <utility>

#include "quillvane/services/profile/profile_preference_errors.h"

namespace qv {

// One atomic write for the whole set: sixty keys cost one rewrite, not sixty.
Task<void> SharedPreferencesProfilePreferenceStore::writeAll(PreferenceMap values) {
  try {
    co_await preferences_->apply(std::move(values));
  } catch (const PreferenceStoreError&) {
    std::throw_with_nested(ProfilePreferenceStateError(kHydrationWriteFailed));
  }
}

Task<void> SharedPreferencesProfilePreferenceStore::removeAll(std::vector<std::string> keys) {
  try {
    co_await preferences_->apply({}, std::move(keys));
  } catch (const PreferenceStoreError&) {
    std::throw_with_nested(ProfilePreferenceStateError(kPreferenceRemovalFailed));
  }
}

}  // namespace qv
