// SynchronizationBloc: the session's sync state holder. The sync engine
// and its settings are not in the application yet, so what it holds today
// is the one answer the Epoch store needs of it: whether Epoch data
// protection is switched on. Without sync, that is the profile's
// "quillvane_encryption_enabled_v1" preference alone.
#pragma once

#include <memory>
#include <stdexcept>

namespace qv {

class PreferenceStore;

inline constexpr char kEncryptionEnabledPreference[] = "quillvane_encryption_enabled_v1";

// The protection setting cannot be told: no preference store, or a stored
// value that is not a boolean. Writers fail closed on it.
class EncryptionSettingUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SynchronizationBloc {
 public:
  explicit SynchronizationBloc(std::shared_ptr<PreferenceStore> preferences);

  // True when the preference is true, false when it is false or was never
  // set; otherwise whether any sync is on (none can be yet).
  // EncryptionSettingUnreadable without a preference store or for a stored
  // value of another type ("true", 1, null).
  bool isEncryptionEnabled() const;
  // Whether HTTP or folder sync is on; neither exists in this build.
  bool isAnySyncEnabled() const { return false; }

 private:
  std::shared_ptr<PreferenceStore> preferences_;
  // The file held a value the store does not keep (null, an object) when
  // it was read; it counts until a boolean is stored.
  bool illTypedAtLoad_ = false;
};

}  // namespace qv
