#include "base/fs/private_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/fs/file_error.h"

namespace qv {

void createPrivateDirectories(const std::filesystem::path& directory) {
  if (directory.empty()) return;
  // The missing folders, innermost first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = directory; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) throw FileError("create the folder", at, ENOTDIR);
      break;
    }
    if (errno != ENOENT) throw FileError("look at", at, errno);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDirectoryMode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: leave its mode
      throw FileError("create the folder", *it, errno);
    }
    // The umask may have taken bits the folder needs.
    if (::chmod(it->c_str(), kPrivateDirectoryMode) != 0) throw FileError("set the mode of", *it, errno);
  }
}

void createPrivateFileIfMissing(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw FileError("create", file, errno);
  }
  const int result = ::fchmod(fd, kPrivateFileMode);
  const int error = errno;
  ::close(fd);
  if (result != 0) throw FileError("set the mode of", file, error);
}

PrivateTemporaryDirectory::PrivateTemporaryDirectory(const std::filesystem::path& parent, const std::string& prefix,
                                                     std::function<void()> leftBehind)
    : left_behind_(std::move(leftBehind)) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw FileError("create a temporary folder in", parent, errno);
  path_ = pattern;
  ::chmod(path_.c_str(), kPrivateDirectoryMode);
}

PrivateTemporaryDirectory::~PrivateTemporaryDirectory() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  if ((error || std::filesystem::exists(path_, error)) && left_behind_) left_behind_();
}

}  // namespace qv
