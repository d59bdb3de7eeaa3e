// Folders and files that only their owner may read: 0700 and 0600 whatever
// the process's umask. Failures throw FileError.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace qv {

inline constexpr unsigned kPrivateDirectoryMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `directory` and every missing parent, each with mode 0700.
// Folders that already exist keep their mode.
void createPrivateDirectories(const std::filesystem::path& directory);

// Creates `file` empty with mode 0600 unless something exists there. Its
// folder must exist. A link at `file` is never followed.
void createPrivateFileIfMissing(const std::filesystem::path& file);

// A fresh directory below `parent` named `prefix` and six random characters,
// 0700, removed with everything in it when the scope ends, whatever happened
// in it. `leftBehind` is called when something could not be removed.
class PrivateTemporaryDirectory {
 public:
  PrivateTemporaryDirectory(const std::filesystem::path& parent, const std::string& prefix,
                            std::function<void()> leftBehind = nullptr);
  PrivateTemporaryDirectory(const PrivateTemporaryDirectory&) = delete;
  PrivateTemporaryDirectory& operator=(const PrivateTemporaryDirectory&) = delete;
  ~PrivateTemporaryDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::function<void()> left_behind_;
};

}  // namespace qv
