#include "quillvane/synchronization/filesystem/folder_sync_log.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"

namespace qv::folder {
namespace fs = std::filesystem;
namespace {

// Far above any real log: a name is about 100 characters.
constexpr std::size_t kMaxSyncLogBytes = std::size_t{64} << 20;

fs::path logFile(const fs::path& syncDirectory, const std::string& nodeId) {
  return syncDirectory / nodeId / "sync.log";
}

std::optional<std::string> readLog(const fs::path& syncDirectory, const std::string& nodeId) {
  fs::path file = logFile(syncDirectory, nodeId);
  std::error_code error;
  if (!fs::exists(file, error)) return std::nullopt;
  return readRegularFile(file, kMaxSyncLogBytes);
}

bool byClock(const std::pair<crdt::Hlc, fs::path>& a, const std::pair<crdt::Hlc, fs::path>& b) {
  return a.first.compareTo(b.first) < 0;
}

}  // namespace

fs::path syncLogDir(const fs::path& syncDirectory, const std::string& nodeId) {
  fs::path dir = syncDirectory / nodeId;
  std::error_code error;
  if (!fs::is_directory(dir, error)) fs::create_directory(dir);
  return dir;
}

void addToSyncLog(const fs::path& syncDirectory, const fs::path& file, const std::string& nodeId) {
  executeWithSecureBookmark(syncDirectory, [&](const fs::path&) {
    syncLogDir(syncDirectory, nodeId);
    std::ofstream out(logFile(syncDirectory, nodeId), std::ios::app | std::ios::binary);
    out << file.filename().string() << '\n';
    out.flush();
    if (!out) throw FileError("append to", logFile(syncDirectory, nodeId), EIO);
  });
}

bool hasFileInSyncLog(const fs::path& syncDirectory, const fs::path& file, const std::string& nodeId) {
  std::optional<std::string> text = readLog(syncDirectory, nodeId);
  if (!text) return false;
  std::string line = file.filename().string() + "\n";
  // Whole lines only: a name must not match the tail of a longer one.
  return text->starts_with(line) || text->find("\n" + line) != std::string::npos;
}

crdt::Hlc getLastSyncedHlc(const fs::path& syncDirectory, const std::string& nodeId) {
  std::optional<std::string> text = readLog(syncDirectory, nodeId);
  // The piece before the last one of the text split at line breaks.
  std::size_t lastBreak = text ? text->rfind('\n') : std::string::npos;
  if (lastBreak == std::string::npos) return crdt::Hlc::zero(nodeId);
  std::size_t previousBreak = lastBreak == 0 ? std::string::npos : text->rfind('\n', lastBreak - 1);
  std::size_t start = previousBreak == std::string::npos ? 0 : previousBreak + 1;
  return changeFileHlc(text->substr(start, lastBreak - start));
}

crdt::Hlc getLastSync(const fs::path& syncDirectory, const ModificationMap& grouping, const std::string& nodeId) {
  crdt::Hlc last = getLastSyncedHlc(syncDirectory, nodeId);
  if (last.time() != Instant::fromMicros(0)) return last;
  for (const auto& [writer, files] : grouping) {
    if (writer == nodeId && !files.empty()) return files.back().first;
  }
  return last;
}

ModificationMap getModificationMap(const std::vector<fs::path>& changeFiles) {
  std::vector<std::pair<crdt::Hlc, fs::path>> pairs;
  pairs.reserve(changeFiles.size());
  for (const fs::path& file : changeFiles) pairs.emplace_back(changeFileHlc(file), file);
  std::sort(pairs.begin(), pairs.end(), byClock);
  ModificationMap grouping;
  for (auto& pair : pairs) {
    std::string writer = pair.first.nodeId();
    auto it = std::find_if(grouping.begin(), grouping.end(), [&](const auto& entry) { return entry.first == writer; });
    if (it == grouping.end()) it = grouping.insert(grouping.end(), {writer, {}});
    it->second.push_back(std::move(pair));
  }
  for (auto& [writer, files] : grouping) std::sort(files.begin(), files.end(), byClock);
  return grouping;
}

}  // namespace qv::folder
