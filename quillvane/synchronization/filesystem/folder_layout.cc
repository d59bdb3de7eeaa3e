#include "quillvane/synchronization/filesystem/folder_layout.h"

#include <algorithm>
#include <system_error>

#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/sync/hlc_base32.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::folder {
namespace fs = std::filesystem;
namespace {

struct Listing {
  std::vector<fs::path> files;
  std::vector<fs::path> directories;
};

Listing listOneLevel(const fs::path& dir, AppLogger& log) {
  Listing listing;
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (entry.is_directory()) {
        if (name.starts_with("log_")) throw schema::SyncCompatibilityException("unencrypted sync log found");
        listing.directories.push_back(entry.path());
      } else if (entry.is_regular_file()) {
        listing.files.push_back(entry.path());
      }
    }
  } catch (const fs::filesystem_error& error) {
    log.error(std::string("Error reading directory: ") + error.what());
    throw;
  }
  std::sort(listing.files.begin(), listing.files.end());
  std::sort(listing.directories.begin(), listing.directories.end());
  return listing;
}

}  // namespace

fs::path syncPath(const fs::path& root) {
  std::string last;
  for (const fs::path& segment : root) {
    std::string text = segment.string();
    if (!text.empty() && text != "/") last = text;
  }
  if (last == kSyncDirectoryName) return root;
  return root / kSyncDirectoryName;
}

fs::path openDirectory(const fs::path& path, AppLogger& log) {
  try {
    fs::create_directories(path);
  } catch (const fs::filesystem_error& error) {
    log.error(std::string("Error creating directory: ") + error.what());
    throw;
  }
  return path;
}

std::vector<fs::path> getSyncFiles(const fs::path& dir, AppLogger& log) {
  Listing listing = listOneLevel(dir, log);
  std::vector<fs::path> files;
  for (fs::path& file : listing.files) {
    if (!file.filename().string().starts_with(".")) files.push_back(std::move(file));
  }
  return files;
}

std::vector<fs::path> getLogDirs(const fs::path& dir, AppLogger& log) {
  std::error_code error;
  if (!fs::exists(dir, error)) return {};
  return listOneLevel(dir, log).directories;
}

std::string changeFileName(const crdt::Hlc& hlc) { return schema::encodeHlc(hlc); }

crdt::Hlc changeFileHlc(const fs::path& file) { return schema::decodeHlc(file.filename().string()); }

bool isChangeFileName(const fs::path& file) {
  try {
    changeFileHlc(file);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qv::folder
