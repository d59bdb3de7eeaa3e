#include "quillvane_autotracking/pattern_contribution_workspace.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "quillvane_autotracking/pattern_contribution_projection.h"

namespace qv::autotracking {
namespace fs = std::filesystem;
namespace {

constexpr char kLockFileName[] = "lock";

bool isOwnPlainDirectory(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid();
}

// A live workspace keeps an exclusive lock on its lock file.
bool isHeld(const fs::path& directory) {
  const int fd = ::open((directory / kLockFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace

fs::path PatternContributionWorkspace::systemTemporaryRoot() { return fs::path(g_get_tmp_dir()); }

void PatternContributionWorkspace::sweepStale(const fs::path& root) {
  std::error_code error;
  std::vector<fs::path> stale;
  for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPatternContributionDirectoryPrefix)) continue;
    if (isOwnPlainDirectory(entry.path()) && !isHeld(entry.path())) stale.push_back(entry.path());
  }
  for (const fs::path& path : stale) fs::remove_all(path, error);
}

PatternContributionWorkspace::PatternContributionWorkspace(const fs::path& temporaryRoot) {
  const fs::path root = temporaryRoot.empty() ? systemTemporaryRoot() : temporaryRoot;
  sweepStale(root);
  std::string pattern = (root / (std::string(kPatternContributionDirectoryPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + pattern);
  }
  directory_ = pattern;
  lock_fd_ = ::open((directory_ / kLockFileName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) {
    const int cause = errno;
    if (lock_fd_ >= 0) ::close(lock_fd_);
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
    throw std::system_error(cause, std::generic_category(), "Cannot lock " + directory_.string());
  }
}

PatternContributionWorkspace::~PatternContributionWorkspace() {
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
  ::close(lock_fd_);
}

}  // namespace qv::autotracking
