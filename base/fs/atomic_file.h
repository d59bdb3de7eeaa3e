// Whole-file reads and crash-safe replacement of a file: a reader, even after a
// crash or power loss, sees either the old content or the new, never a mix.
// Failures throw FileError.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// Writes `bytes` to a temporary file in the target's directory, syncs it,
// renames it over `path` and syncs the directory. On failure the target keeps
// its old content and the temporary file is removed. The file gets `mode`.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600);

// The same for a file that must never be replaced once it exists: the
// complete temporary file is renamed into place only when nothing is there
// yet. An existing target keeps its content and throws FileError with
// EEXIST. A crash leaves either no target or the whole file.
void writeFileAtomicallyNoReplace(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

std::string readFile(const std::filesystem::path& path);

// Reads a file another program may have put in place of ours: it must be a
// regular file of at most `maxBytes`, reached without following a symbolic
// link at its name. It is opened without blocking, so a FIFO or a device
// there is refused instead of hanging or streaming without end. Everything
// else throws FileError (ELOOP for a link, EINVAL for another kind of file,
// EFBIG for one that is too long).
std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

// fsync of the directory itself, so that a file created, renamed or removed
// in it survives a crash; an empty path is the current directory.
void syncDirectory(const std::filesystem::path& directory);

}  // namespace qv
