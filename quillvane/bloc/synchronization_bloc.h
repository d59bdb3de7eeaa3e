// SynchronizationBloc: the session's sync state holder. The sync engine
// and its settings are not in the application yet, so what it holds today
// is the one answer the Epoch store needs of it: whether Epoch data
// protection is switched on. Without sync, that is the profile's
// "quillvane_encryption_enabled_v1" preference alone.
#pragma once

#include <memory>

namespace qv {

class PreferenceStore;

inline constexpr char kEncryptionEnabledPreference[] = "quillvane_encryption_enabled_v1";

class SynchronizationBloc {
 public:
  explicit SynchronizationBloc(std::shared_ptr<PreferenceStore> preferences);

  // True when the preference is true; otherwise whether any sync is on
  // (none can be yet).
  bool isEncryptionEnabled() const;
  // Whether HTTP or folder sync is on; neither exists in this build.
  bool isAnySyncEnabled() const { return false; }

 private:
  std::shared_ptr<PreferenceStore> preferences_;
};

}  // namespace qv
