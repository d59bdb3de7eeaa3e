#include "quillvane/startup/startup_failure_detail.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "engine/channel.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/startup/startup_failure_category.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Where the set-up keeps its list of local profiles.
constexpr char kRegistryKey[] = "quillvane_local_profile_registry_v1";
constexpr std::string_view kRegistryMessagePrefix = "Invalid profile registry";

bool isFolder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

bool isThere(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// The folder a failed creation happened in: a temporary file or a folder
// that was never made is not something the user can find.
fs::path existingFolderOf(fs::path path) {
  while (!path.empty() && !isThere(path) && path.has_parent_path() && path.parent_path() != path) {
    path = path.parent_path();
  }
  return path;
}

std::string reasonOf(int errorNumber) { return std::strerror(errorNumber); }

bool isReadFailure(std::string_view what) {
  return what.starts_with("Could not read") || what.starts_with("Could not open \"");
}

// An atomic write fails in the target's folder: the temporary file is made
// and renamed there.
bool failsInTheFolder(std::string_view what) {
  return what.starts_with("Could not create a temporary file") || what.starts_with("Could not replace");
}

// `operation` is the error's text, which says what was tried.
std::string fileFailure(const fs::path& failed, int errorNumber, std::string_view operation) {
  const bool reading = isReadFailure(operation);
  const fs::path target = failsInTheFolder(operation) ? failed.parent_path() : failed;
  const fs::path path = reading ? target : existingFolderOf(target);
  const bool folder = isFolder(path);
  const std::string named = std::string(folder ? "the folder " : "the file ") + path.string();
  const std::string reason = " (" + reasonOf(errorNumber) + ").";
  if (reading) return "Quillvane cannot read " + named + reason;
  return std::string("Quillvane cannot write ") + (folder ? "to " : "") + named + reason;
}

bool holdsJsonObject(const fs::path& file) {
  try {
    const nlohmann::json document = nlohmann::json::parse(readFile(file), nullptr, false);
    return document.is_object();
  } catch (const FileError&) {
    // Unreadable is not damaged; the read itself names that failure.
    return true;
  }
}

// The JSON files the set-up reads from the data folder, in the order it reads them.
std::vector<fs::path> storedJsonFiles(const fs::path& dataRoot) {
  std::vector<fs::path> files = {dataRoot / "shared_preferences.json",
                                 dataRoot / ".profile-migration" / "legacy-root-import.complete",
                                 dataRoot / ".profile-migration" / "legacy-root-import.json"};
  std::error_code error;
  for (fs::directory_iterator profile(dataRoot / "profiles", error), end; !error && profile != end;
       profile.increment(error)) {
    files.push_back(profile->path() / "prefs" / "state.json");
    files.push_back(profile->path() / "prefs" / "legacy.json");
  }
  return files;
}

std::optional<std::string> damagedFile(const fs::path& dataRoot) {
  for (const fs::path& file : storedJsonFiles(dataRoot)) {
    if (isThere(file) && !holdsJsonObject(file)) {
      return "The file " + file.string() + " is damaged: it does not hold what Quillvane stored there.";
    }
  }
  return std::nullopt;
}

std::optional<std::string> describe(const std::exception_ptr& error, const std::optional<fs::path>& dataRoot) {
  try {
    std::rethrow_exception(error);
  } catch (const FileError& e) {
    return fileFailure(e.path(), e.errorNumber(), e.what());
  } catch (const fs::filesystem_error& e) {
    return fileFailure(e.path1(), e.code().value(), "");
  } catch (const platform::PlatformException& e) {
    if (isUnreadableAnswer(e)) {
      return std::string("An item Quillvane keeps in your desktop keyring is damaged: Quillvane cannot read it.");
    }
    return std::nullopt;
  } catch (const PreferenceStoreError&) {
    // Its own read failures carry no path; what is left is a damaged file.
    if (dataRoot) return damagedFile(*dataRoot);
    return std::nullopt;
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).starts_with(kRegistryMessagePrefix)) {
      return std::string("The list of local profiles in your desktop keyring (") + kRegistryKey +
             ") is damaged: Quillvane cannot read it.";
    }
  } catch (...) {
  }
  // Stored data of the wrong form: find the file that holds it.
  if (dataRoot && startupFailureCategory(error) == "invalid_state") return damagedFile(*dataRoot);
  return std::nullopt;
}

}  // namespace

bool isUnreadableAnswer(const platform::PlatformException& error) {
  return error.code() == engine::kCodecError || error.code() == platform::kInvalidResult;
}

std::optional<std::string> startupFailureDetail(const std::exception_ptr& error,
                                                const std::optional<std::filesystem::path>& dataRoot) noexcept {
  if (!error) return std::nullopt;
  try {
    return describe(error, dataRoot);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qv
