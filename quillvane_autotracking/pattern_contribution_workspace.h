// The private scratch directory of one pattern contribution: it holds a
// projection with window titles and URLs, so it is created 0700 under the
// temporary directory, locked while in use, and removed with everything in
// it when the workspace ends. Creating one first sweeps this user's
// directories of earlier contributions that nobody holds any more (a crash
// leaves them behind).
#pragma once

#include <filesystem>

namespace qv::autotracking {

class PatternContributionWorkspace {
 public:
  // `temporaryRoot` empty: the system's temporary directory. Throws
  // std::system_error when the directory cannot be made.
  explicit PatternContributionWorkspace(const std::filesystem::path& temporaryRoot = {});
  PatternContributionWorkspace(const PatternContributionWorkspace&) = delete;
  PatternContributionWorkspace& operator=(const PatternContributionWorkspace&) = delete;
  ~PatternContributionWorkspace();

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path projectionFile() const { return directory_ / "projection.sqlite"; }

  // Removes the unheld contribution directories of this user under `root`.
  static void sweepStale(const std::filesystem::path& root);
  static std::filesystem::path systemTemporaryRoot();

 private:
  std::filesystem::path directory_;
  int lock_fd_ = -1;
};

}  // namespace qv::autotracking
