// Whole-file reads and crash-safe replacement of a file: a reader, even after a
// crash or power loss, sees either the old content or the new, never a mix.
// Failures throw FileError.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// Writes `bytes` to a temporary file in the target's directory, syncs it,
// renames it over `path` and syncs the directory. On failure the target keeps
// its old content and the temporary file is removed. The file gets `mode`.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600);

std::string readFile(const std::filesystem::path& path);

}  // namespace qv
