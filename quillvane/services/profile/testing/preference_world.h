// One data root with its live preference store, an operation gate of its own
// and a preference session over both, for tests of profile preferences. Tasks
// run on a virtual scheduler, so nothing here touches the GLib loop.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "base/fs/atomic_file.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_preference_operation_gate.h"
#include "quillvane/services/profile/profile_preference_session.h"
#include "quillvane/services/profile/shared_preferences_profile_preference_store.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

inline const std::string kProfileA = "p_0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kProfileB = "p_7c9e6679-7425-40de-944b-e07fc1f90ae7";

class PreferenceWorld {
 public:
  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler, std::move(task));
  }

  // The live store as the next start of the program reads it.
  void restart() {
    preferences = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir.path()));
    session = makeSession();
  }

  std::filesystem::path snapshotFile(const std::string& profileId) const {
    return paths.preferenceSnapshotFile(profileId);
  }
  std::filesystem::path legacyFile(const std::string& profileId) const {
    return paths.legacyPreferenceSnapshotFile(profileId);
  }
  void writeSnapshot(const std::filesystem::path& file, const std::string& text) const {
    std::filesystem::create_directories(file.parent_path());
    writeFileAtomically(file, text);
  }

  VirtualScheduler scheduler;
  TempDir dir;
  ProfilePathResolver paths{dir.path()};
  std::shared_ptr<PreferenceStore> preferences = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir.path()));
  ProfilePreferenceOperationGate gate;
  ProfilePreferenceSession session = makeSession();

 private:
  ProfilePreferenceSession makeSession() {
    return ProfilePreferenceSession(paths, SharedPreferencesProfilePreferenceStore(preferences), gate);
  }
};

}  // namespace qv::test
