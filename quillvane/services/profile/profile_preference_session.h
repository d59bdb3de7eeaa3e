// Moves one profile's preferences in and out of the live preference store:
// attach loads the profile's saved values, snapshotAndClear saves the live
// values to the profile's "state.json" and removes them. Only keys the
// inventory binds to the profile move; device-wide keys are never touched.
// Both run as one step on the operation gate. The steps keep copies of what
// they need, so a session may be dropped while they are queued.
#pragma once

#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/config/app_config.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_preference_operation_gate.h"
#include "quillvane/services/profile/shared_preferences_profile_preference_store.h"

namespace qv {

class ProfilePreferenceSession {
 public:
  ProfilePreferenceSession(ProfilePathResolver paths, SharedPreferencesProfilePreferenceStore store,
                           ProfilePreferenceOperationGate& gate = ProfilePreferenceOperationGate::shared())
      : paths_(std::move(paths)), store_(std::move(store)), gate_(&gate) {}

  // Over the device configuration's data root and the shared gate. Throws
  // ProfilePreferenceStateError("Device app configuration is not initialized.")
  // when `deviceConfiguration` is null.
  static ProfilePreferenceSession forDeviceConfiguration(const AppConfig* deviceConfiguration,
                                                         std::shared_ptr<PreferenceStore> preferences);

  const ProfilePathResolver& paths() const { return paths_; }

  // The profile's "legacy.json" values, its "state.json" values over them and,
  // when preferLiveValues, the bound live values over both become the live
  // values; then the gate is bound to the profile. The merged values are
  // written before any stale live key is removed, so a failed write loses no
  // live value. A failure leaves the gate without a profile. Throws the JSON
  // reader's error, ProfilePreferenceFormatError, FileError or
  // ProfilePreferenceStateError.
  Task<void> attach(std::string profileId, bool preferLiveValues);

  // Writes the bound live values to "state.json" (atomically; a failure before
  // the rename keeps the previous snapshot and the live values), removes them
  // from the live store and leaves the gate without a profile.
  Task<void> snapshotAndClear(std::string profileId);

 private:
  static Task<void> attachStep(ProfilePathResolver paths, SharedPreferencesProfilePreferenceStore store,
                               ProfilePreferenceOperationGate* gate, std::string profileId, bool preferLiveValues);
  static Task<void> snapshotStep(ProfilePathResolver paths, SharedPreferencesProfilePreferenceStore store,
                                 ProfilePreferenceOperationGate* gate, std::string profileId);

  ProfilePathResolver paths_;
  SharedPreferencesProfilePreferenceStore store_;
  ProfilePreferenceOperationGate* gate_;
};

}  // namespace qv
