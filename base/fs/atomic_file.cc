#include "base/fs/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/fs/atomic_file_hooks.h"
#include "base/fs/file_error.h"

namespace qv {
namespace {

fs_testing::BeforeRenameHook& beforeRenameHook() {
  static fs_testing::BeforeRenameHook hook;
  return hook;
}

std::filesystem::path directoryOf(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw FileError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A temporary file that is removed unless it was moved over its target.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& target) {
    std::string pattern =
        (directoryOf(target) / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw FileError("create a temporary file for", target, errno);
    path_ = name.data();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  void close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw FileError("close", path_, errno);
  }
  void renameOver(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throw FileError("replace", target, errno);
    path_.clear();
  }
  // Where the file system cannot rename without replacing (some network
  // and FUSE file systems), a hard link does the same: it fails on an
  // existing name.
  void renameIfAbsent(const std::filesystem::path& target) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      path_.clear();
      return;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) throw FileError("create", target, error);
    if (::link(path_.c_str(), target.c_str()) != 0) throw FileError("create", target, errno);
    ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace

void fs_testing::setBeforeRenameHook(BeforeRenameHook hook) { beforeRenameHook() = std::move(hook); }

namespace {

// The whole content, synced, in a temporary sibling ready to be renamed.
void writeTemporary(TemporaryFile& temporary, std::string_view bytes, mode_t mode) {
  writeAll(temporary.fd(), bytes, temporary.path());
  if (::fchmod(temporary.fd(), mode) != 0) throw FileError("set the mode of", temporary.path(), errno);
  if (::fsync(temporary.fd()) != 0) throw FileError("sync", temporary.path(), errno);
  temporary.close();
  if (beforeRenameHook()) beforeRenameHook()(temporary.path());
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  TemporaryFile temporary(path);
  writeTemporary(temporary, bytes, mode);
  temporary.renameOver(path);
  syncDirectory(directoryOf(path));
}

void writeFileAtomicallyNoReplace(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  TemporaryFile temporary(path);
  writeTemporary(temporary, bytes, mode);
  temporary.renameIfAbsent(path);
  syncDirectory(directoryOf(path));
}

void syncDirectory(const std::filesystem::path& directory) {
  const std::filesystem::path target = directory.empty() ? std::filesystem::path(".") : directory;
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw FileError("open the directory", target, errno);
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (result != 0) throw FileError("sync the directory", target, error);
}

namespace {

// Reads to the end, or throws once more than `maxBytes` came.
std::string readOpenFile(int fd, const std::filesystem::path& path, std::size_t maxBytes) {
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw FileError("read", path, error);
    }
    content.append(buffer, static_cast<std::size_t>(count));
    if (content.size() > maxBytes) {
      ::close(fd);
      throw FileError("read", path, EFBIG);
    }
  }
  ::close(fd);
  return content;
}

}  // namespace

std::string readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError("open", path, errno);
  return readOpenFile(fd, path, std::string().max_size());
}

std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw FileError("open", path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    throw FileError("inspect", path, error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw FileError("read a regular file at", path, EINVAL);
  }
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    ::close(fd);
    throw FileError("read", path, EFBIG);
  }
  // The size may still grow while it is read; the bound holds regardless.
  return readOpenFile(fd, path, maxBytes);
}

}  // namespace qv
