// One process per data folder. The registry's write chain and the live
// preference file are kept per process, so a second process on the same data
// folder would overwrite the first one's changes. The first set-up takes an
// advisory lock on a file in the data folder and holds it until the process
// ends; a second process fails with DataRootInUseError before it reads or
// writes anything there. The kernel drops the lock with the process, also
// after a crash, so no stale lock is ever left behind.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace qv {

class DataRootInUseError : public std::runtime_error {
 public:
  explicit DataRootInUseError(std::filesystem::path dataRoot);
  const std::filesystem::path& dataRoot() const { return data_root_; }

 private:
  std::filesystem::path data_root_;
};

class DataRootLock {
 public:
  static constexpr const char* kFileName = "quillvane.lock";

  // Takes the lock, creating the lock file (mode 0600) when missing. Throws
  // DataRootInUseError when another holder has it, FileError otherwise.
  static std::unique_ptr<DataRootLock> acquire(const std::filesystem::path& dataRoot);

  ~DataRootLock();
  DataRootLock(const DataRootLock&) = delete;
  DataRootLock& operator=(const DataRootLock&) = delete;

  const std::filesystem::path& dataRoot() const { return data_root_; }

 private:
  DataRootLock(std::filesystem::path dataRoot, int fd) : data_root_(std::move(dataRoot)), fd_(fd) {}

  std::filesystem::path data_root_;
  int fd_;
};

}  // namespace qv
