#include "quillvane/screens/tracker/tracker_workspace_key_snapshot.h"

#include <utility>

namespace qv {

bool TrackerWorkspaceKeySnapshot::activateProfile(const ProfileId& profile) {
  if (profile == profile_) return false;
  profile_ = profile;
  keys_.clear();
  ++generation_;
  return true;
}

int TrackerWorkspaceKeySnapshot::beginRefresh(const ProfileId& profile) {
  activateProfile(profile);
  keys_.clear();
  ++generation_;
  return generation_;
}

bool TrackerWorkspaceKeySnapshot::publish(const ProfileId& currentProfile, std::vector<std::string> workspaceIds,
                                          const ProfileId& requestProfile, int requestGeneration) {
  if (requestGeneration != generation_) return false;
  if (requestProfile != profile_) return false;
  if (currentProfile != requestProfile) return false;
  keys_ = std::move(workspaceIds);
  return true;
}

}  // namespace qv
