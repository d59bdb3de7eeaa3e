#include "quillvane/bloc/synchronization_bloc.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/fs/atomic_file.h"
#include "quillvane/services/profile/preference_store.h"

namespace qv {
namespace {

// The preference store drops members of shapes it does not hold, so a
// null stored under the key is seen only in the file itself.
bool fileHoldsUntypedValue(const PreferenceStore& preferences) {
  try {
    const nlohmann::json document = nlohmann::json::parse(readFile(preferences.file()), nullptr, false);
    return document.is_object() && document.contains(kEncryptionEnabledPreference);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

SynchronizationBloc::SynchronizationBloc(std::shared_ptr<PreferenceStore> preferences)
    : preferences_(std::move(preferences)) {
  if (preferences_ && !preferences_->containsKey(kEncryptionEnabledPreference)) {
    illTypedAtLoad_ = fileHoldsUntypedValue(*preferences_);
  }
}

bool SynchronizationBloc::isEncryptionEnabled() const {
  if (!preferences_) throw EncryptionSettingUnreadable("No preference store holds the protection setting.");
  if (preferences_->containsKey(kEncryptionEnabledPreference)) {
    const std::optional<bool> enabled = preferences_->getBool(kEncryptionEnabledPreference);
    if (!enabled) throw EncryptionSettingUnreadable("The stored protection setting is not a boolean.");
    if (*enabled) return true;
  } else if (illTypedAtLoad_) {
    throw EncryptionSettingUnreadable("The stored protection setting is not a boolean.");
  }
  return isAnySyncEnabled();
}

}  // namespace qv
