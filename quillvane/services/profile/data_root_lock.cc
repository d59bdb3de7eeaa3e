#include "quillvane/services/profile/data_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/file_error.h"
#include "base/fs/private_paths.h"

namespace qv {

DataRootInUseError::DataRootInUseError(std::filesystem::path dataRoot)
    : std::runtime_error("Quillvane is already running for this data folder (" + dataRoot.string() + ")."),
      data_root_(std::move(dataRoot)) {}

std::unique_ptr<DataRootLock> DataRootLock::acquire(const std::filesystem::path& dataRoot) {
  const std::filesystem::path file = dataRoot / kFileName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) throw FileError("open the lock file", file, errno);
  // flock: the lock belongs to this open file, so even a second lock in the
  // same process is refused.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) throw DataRootInUseError(dataRoot);
    throw FileError("lock", file, error);
  }
  ::fchmod(fd, kPrivateFileMode);
  return std::unique_ptr<DataRootLock>(new DataRootLock(dataRoot, fd));
}

DataRootLock::~DataRootLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv
