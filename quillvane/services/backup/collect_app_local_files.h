// Gathers a directory's regular files into backup file entries, recursively,
// without following or including symbolic links, sorted by relative path in
// UTF-16 code-unit order. Runs its file work off the loop.
#pragma once

#include <filesystem>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/backup/desktop_state_backup_payload.h"

namespace qv::backup {

// An empty list when the directory does not exist. Throws
// std::filesystem::filesystem_error when listing or reading fails, and
// BackupStateError for a file that would lie outside the directory.
Task<std::vector<BackupFileEntry>> collectAppLocalFiles(std::filesystem::path directory);

// The same, on the calling thread.
std::vector<BackupFileEntry> collectFiles(const std::filesystem::path& directory);

}  // namespace qv::backup
