// The whole live preference store seen as one map from key to value, for
// moving a profile's values in and out. Holds no state of its own. writeAll
// and removeAll stop at the first failure; what they did until then stays.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/profile/preference_store.h"

namespace qv {

class SharedPreferencesProfilePreferenceStore {
 public:
  explicit SharedPreferencesProfilePreferenceStore(std::shared_ptr<PreferenceStore> preferences)
      : preferences_(std::move(preferences)) {}

  // Every live key with its value.
  PreferenceMap readAll() const { return preferences_->values(); }
  // Every entry in one atomic write; throws
  // ProfilePreferenceStateError("Profile preference hydration write failed.")
  // with the store's error nested, and then nothing was written.
  Task<void> writeAll(PreferenceMap values);
  // Every key in one atomic write; throws
  // ProfilePreferenceStateError("Profile preference removal failed.") with the
  // store's error nested, and then nothing was removed.
  Task<void> removeAll(std::vector<std::string> keys);

 private:
  std::shared_ptr<PreferenceStore> preferences_;
};

}  // namespace qv
