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

SyncLogSnapshot SyncLogSnapshot::read(const fs::path& syncDirectory, const std::string& nodeId) {
  SyncLogSnapshot snapshot(syncDirectory, nodeId);
  std::optional<std::string> text = readLog(syncDirectory, nodeId);
  if (!text) return snapshot;
  std::size_t start = 0;
  for (std::size_t end = text->find('\n'); end != std::string::npos; end = text->find('\n', start)) {
    snapshot.lastName_ = text->substr(start, end - start);
    snapshot.names_.insert(snapshot.lastName_);
    start = end + 1;
  }
  return snapshot;
}

bool SyncLogSnapshot::contains(const fs::path& file) const { return names_.contains(file.filename().string()); }

crdt::Hlc SyncLogSnapshot::lastSynced() const {
  if (names_.empty()) return crdt::Hlc::zero(nodeId_);
  return changeFileHlc(lastName_);
}

void SyncLogSnapshot::add(const fs::path& file) {
  addToSyncLog(syncDirectory_, file, nodeId_);
  lastName_ = file.filename().string();
  names_.insert(lastName_);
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
  return SyncLogSnapshot::read(syncDirectory, nodeId).contains(file);
}

crdt::Hlc getLastSyncedHlc(const fs::path& syncDirectory, const std::string& nodeId) {
  return SyncLogSnapshot::read(syncDirectory, nodeId).lastSynced();
}

crdt::Hlc getLastSync(const fs::path& syncDirectory, const ModificationMap& grouping, const std::string& nodeId) {
  return getLastSync(SyncLogSnapshot::read(syncDirectory, nodeId), grouping, nodeId);
}

crdt::Hlc getLastSync(const SyncLogSnapshot& log, const ModificationMap& grouping, const std::string& nodeId) {
  crdt::Hlc last = log.lastSynced();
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
