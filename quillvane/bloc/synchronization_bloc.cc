#include "quillvane/bloc/synchronization_bloc.h"

#include <utility>

#include "quillvane/services/profile/preference_store.h"

namespace qv {

SynchronizationBloc::SynchronizationBloc(std::shared_ptr<PreferenceStore> preferences)
    : preferences_(std::move(preferences)) {}

bool SynchronizationBloc::isEncryptionEnabled() const {
  if (preferences_ && preferences_->getBool(kEncryptionEnabledPreference).value_or(false)) return true;
  return false;
}

}  // namespace qv
