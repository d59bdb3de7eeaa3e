// AutotrackingProfileStorage: the one layout of a profile's automatic-tracking
// directory (the storage root), so that the runtime factory, the session
// set-up and the coordinator agree on every path. Deleting the root clears
// all captured activity, screenshots, review state and capture gaps.
#pragma once

#include <filesystem>
#include <utility>

namespace qv::autotracking {

class AutotrackingProfileStorage {
 public:
  explicit AutotrackingProfileStorage(std::filesystem::path root) : root_(std::move(root)) {}
  // The storage root of a profile: "autotracking" inside its directory.
  static AutotrackingProfileStorage forProfileDirectory(const std::filesystem::path& profileDirectory) {
    return AutotrackingProfileStorage(profileDirectory / "autotracking");
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path rawJournal() const { return root_ / "raw" / "events.sqlite"; }
  std::filesystem::path projection() const { return root_ / "review" / "projection.sqlite"; }
  std::filesystem::path corrections() const { return root_ / "review" / "corrections.sqlite"; }
  std::filesystem::path reviewState() const { return root_ / "review" / "state.sqlite"; }
  std::filesystem::path screenshots() const { return root_ / "screenshots"; }
  std::filesystem::path screenshotIndex() const { return root_ / "screenshots" / "index.sqlite"; }
  std::filesystem::path policy() const { return root_ / "capture-policy.json"; }
  std::filesystem::path captureGaps() const { return root_ / "capture-gaps.json"; }

 private:
  std::filesystem::path root_;
};

}  // namespace qv::autotracking
