#include "quillvane/services/profile/profile_preference_session.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "quillvane/services/profile/profile_preference_errors.h"
#include "quillvane/services/profile/profile_preference_snapshot.h"
#include "base/fs/private_paths.h"

namespace qv {
namespace {

void layOver(PreferenceMap& base, const PreferenceMap& over) {
  for (const auto& [key, value] : over) base.insert_or_assign(key, value);
}

std::vector<std::string> keysOf(const PreferenceMap& values) {
  std::vector<std::string> keys;
  for (const auto& entry : values) keys.push_back(entry.first);
  return keys;
}

std::vector<std::string> keysMissingFrom(const PreferenceMap& values, const PreferenceMap& kept) {
  std::vector<std::string> keys;
  for (const auto& entry : values) {
    if (!kept.contains(entry.first)) keys.push_back(entry.first);
  }
  return keys;
}

}  // namespace

ProfilePreferenceSession ProfilePreferenceSession::forDeviceConfiguration(
    const AppConfig* deviceConfiguration, std::shared_ptr<PreferenceStore> preferences) {
  if (deviceConfiguration == nullptr) throw ProfilePreferenceStateError(kDeviceConfigurationNotInitialized);
  return ProfilePreferenceSession(ProfilePathResolver(deviceConfiguration->appLocalDir()),
                                  SharedPreferencesProfilePreferenceStore(std::move(preferences)));
}

Task<void> ProfilePreferenceSession::attach(std::string profileId, bool preferLiveValues) {
  auto step = [paths = paths_, store = store_, gate = gate_, id = std::move(profileId), preferLiveValues]() mutable {
    return attachStep(std::move(paths), std::move(store), gate, std::move(id), preferLiveValues);
  };
  return gate_->enqueue(std::move(step));
}

Task<void> ProfilePreferenceSession::snapshotAndClear(std::string profileId) {
  auto step = [paths = paths_, store = store_, gate = gate_, id = std::move(profileId)]() mutable {
    return snapshotStep(std::move(paths), std::move(store), gate, std::move(id));
  };
  return gate_->enqueue(std::move(step));
}

Task<void> ProfilePreferenceSession::attachStep(ProfilePathResolver paths,
                                                SharedPreferencesProfilePreferenceStore store,
                                                ProfilePreferenceOperationGate* gate, std::string profileId,
                                                bool preferLiveValues) {
  gate->setProfileId(std::nullopt);
  PreferenceMap live = profileBoundValues(store.readAll(), profileId);
  PreferenceMap merged = readPreferenceSnapshot(paths.legacyPreferenceSnapshotFile(profileId), profileId);
  layOver(merged, readPreferenceSnapshot(paths.preferenceSnapshotFile(profileId), profileId));
  if (preferLiveValues) layOver(merged, live);
  // Written before anything is removed: a write that fails part-way then
  // leaves every live value where it was.
  std::vector<std::string> stale = keysMissingFrom(live, merged);
  co_await store.writeAll(std::move(merged));
  co_await store.removeAll(std::move(stale));
  gate->setProfileId(std::move(profileId));
}

Task<void> ProfilePreferenceSession::snapshotStep(ProfilePathResolver paths,
                                                  SharedPreferencesProfilePreferenceStore store,
                                                  ProfilePreferenceOperationGate* gate, std::string profileId) {
  PreferenceMap values = profileBoundValues(store.readAll(), profileId);
  createPrivateDirectories(paths.preferencesDirectory(profileId));
  writePreferenceSnapshot(paths.preferenceSnapshotFile(profileId), values);
  co_await store.removeAll(keysOf(values));
  gate->setProfileId(std::nullopt);
}

}  // namespace qv
