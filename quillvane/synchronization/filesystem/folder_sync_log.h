// What a node keeps in its node directory besides its keys: "sync.log", the
// names of the other nodes' change files it has merged, one per line, only
// ever appended. From it and the change files come the point this node last
// synced to and the change files grouped by writer.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crdt/hlc.h"

namespace qv::folder {

// Writer node id -> (clock value, file), each list in ascending clock order;
// writers in the order of their oldest file.
using ModificationMap = std::vector<std::pair<std::string, std::vector<std::pair<crdt::Hlc, std::filesystem::path>>>>;

// This node's sync log as read once, so that a pass over thousands of change
// files does not read the log again for each; what the pass merges is added
// to the file and to the snapshot alike. Only complete lines count.
class SyncLogSnapshot {
 public:
  static SyncLogSnapshot read(const std::filesystem::path& syncDirectory, const std::string& nodeId);

  bool contains(const std::filesystem::path& file) const;
  // As getLastSyncedHlc.
  crdt::Hlc lastSynced() const;
  // Appends the file's name to the log (creating the node directory) and
  // remembers it.
  void add(const std::filesystem::path& file);

 private:
  SyncLogSnapshot(std::filesystem::path syncDirectory, std::string nodeId)
      : syncDirectory_(std::move(syncDirectory)), nodeId_(std::move(nodeId)) {}

  std::filesystem::path syncDirectory_;
  std::string nodeId_;
  std::unordered_set<std::string> names_;
  std::string lastName_;
};

// The node directory, created when missing (the sync directory must exist).
std::filesystem::path syncLogDir(const std::filesystem::path& syncDirectory, const std::string& nodeId);

void addToSyncLog(const std::filesystem::path& syncDirectory, const std::filesystem::path& file,
                  const std::string& nodeId);
bool hasFileInSyncLog(const std::filesystem::path& syncDirectory, const std::filesystem::path& file,
                      const std::string& nodeId);

// The clock value of the log's last complete line; the node's zero value
// when there is no log or no complete line (a lone name without its line
// break counts as none: addToSyncLog always ends a name with one).
crdt::Hlc getLastSyncedHlc(const std::filesystem::path& syncDirectory, const std::string& nodeId);
// getLastSyncedHlc, except that a node that never merged anything but has
// change files of its own starts after its newest one.
crdt::Hlc getLastSync(const std::filesystem::path& syncDirectory, const ModificationMap& grouping,
                      const std::string& nodeId);
crdt::Hlc getLastSync(const SyncLogSnapshot& log, const ModificationMap& grouping, const std::string& nodeId);

// Throws FormatException or HlcFormatError for a name that is no clock value.
ModificationMap getModificationMap(const std::vector<std::filesystem::path>& changeFiles);

}  // namespace qv::folder
