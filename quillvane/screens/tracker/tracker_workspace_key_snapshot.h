// TrackerWorkspaceKeySnapshot: which workspaces have their team keys on this
// device, for the profile the tracker shows. Every profile change and every
// refresh raises the generation and empties the set, so only the newest
// refresh, started and finished under the same profile, can fill it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

class TrackerWorkspaceKeySnapshot {
 public:
  using ProfileId = std::optional<std::string>;

  // Whether the profile changed (the set is then empty).
  bool activateProfile(const ProfileId& profile);
  // The generation a later publish must carry.
  int beginRefresh(const ProfileId& profile);
  // Whether the set was taken: only for the newest refresh, when the
  // profile is still the one it started under.
  bool publish(const ProfileId& currentProfile, std::vector<std::string> workspaceIds, const ProfileId& requestProfile,
               int requestGeneration);

  const ProfileId& profile() const { return profile_; }
  int generation() const { return generation_; }
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  ProfileId profile_;
  int generation_ = 0;
  std::vector<std::string> keys_;
};

}  // namespace qv
