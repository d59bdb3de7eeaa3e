// Folders and files that only their owner may read: 0700 and 0600 whatever
// the process's umask. Failures throw FileError.
#pragma once

#include <filesystem>

namespace qv {

inline constexpr unsigned kPrivateDirectoryMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `directory` and every missing parent, each with mode 0700.
// Folders that already exist keep their mode.
void createPrivateDirectories(const std::filesystem::path& directory);

// Creates `file` empty with mode 0600 unless something exists there. Its
// folder must exist. A link at `file` is never followed.
void createPrivateFileIfMissing(const std::filesystem::path& file);

}  // namespace qv
