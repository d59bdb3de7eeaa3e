// Gathers a directory's regular files into backup file entries, recursively,
// without following or including symbolic links, sorted by relative path in
// UTF-16 code-unit order. Runs its file work off the loop.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/backup/desktop_state_backup_payload.h"

namespace qv::backup {

struct CollectedFiles {
  std::vector<BackupFileEntry> entries;
  // One note per file left out because its path is not valid UTF-8 (a
  // backup document cannot carry it), naming it with its odd bytes escaped.
  std::vector<std::string> skipped;
};

// Empty when the directory does not exist. Throws
// std::filesystem::filesystem_error when listing or reading fails, and
// BackupStateError for a file that would lie outside the directory.
Task<CollectedFiles> collectAppLocalFiles(std::filesystem::path directory);

// The same, on the calling thread.
CollectedFiles collectFiles(const std::filesystem::path& directory);

// `text` with every byte outside printable ASCII written as \xNN.
std::string escapedFileName(std::string_view text);

}  // namespace qv::backup
