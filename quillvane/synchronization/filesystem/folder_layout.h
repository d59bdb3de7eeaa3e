// Where things lie in the shared folder: the sync directory "quillvane_sync"
// under the chosen root (or the root itself when it already has that name),
// change files named by the base 32 form of their writer's clock value, and
// one node directory per device. A "log_" directory is the unencrypted layout
// of an earlier version; listing a folder that holds one refuses it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/hlc.h"

namespace qv {
class AppLogger;
}

namespace qv::folder {

inline constexpr std::string_view kSyncDirectoryName = "quillvane_sync";

std::filesystem::path syncPath(const std::filesystem::path& root);

// Creates the directory and its parents; a failure is logged
// "Error creating directory: <error>" and thrown again.
std::filesystem::path openDirectory(const std::filesystem::path& path, AppLogger& log);

// Files of the directory whose names do not begin with "." (links followed),
// sorted by name. Throws SyncCompatibilityException "unencrypted sync log
// found" when a "log_" directory is there; other failures are logged
// "Error reading directory: <error>" and thrown again.
std::vector<std::filesystem::path> getSyncFiles(const std::filesystem::path& dir, AppLogger& log);
// Every subdirectory, sorted by name; none for a directory that does not
// exist. The same refusal and failures as getSyncFiles.
std::vector<std::filesystem::path> getLogDirs(const std::filesystem::path& dir, AppLogger& log);

// The change file name of a clock value, and the clock value of a change
// file (its base name); the latter throws FormatException or HlcFormatError.
std::string changeFileName(const crdt::Hlc& hlc);
crdt::Hlc changeFileHlc(const std::filesystem::path& file);
// Whether a file's base name is the name of a change file; a sharing
// service's conflict copy or a note left in the folder is not.
bool isChangeFileName(const std::filesystem::path& file);

// Every access to the folder runs inside this. On this platform it only runs
// the operation; it stays so that the access points are marked in one way.
template <class Operation>
decltype(auto) executeWithSecureBookmark(const std::filesystem::path& path, Operation&& operation) {
  return std::forward<Operation>(operation)(path);
}

}  // namespace qv::folder
