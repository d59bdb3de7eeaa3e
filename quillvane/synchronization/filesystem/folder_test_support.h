// Small pieces the folder tests share: a temporary folder that removes itself,
// a logger that keeps its lines, and a changeset of one row.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/hlc.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/sync/sync_data_structure.h"

namespace qv::folder::fixture {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-folder-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class LinesSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(std::string_view text) const {
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct RecordingLog {
  std::shared_ptr<LinesSink> sink = std::make_shared<LinesSink>();
  std::shared_ptr<AppLogger> logger = std::make_shared<AppLogger>(LogLevel::trace, sink);
};

inline schema::SyncDataStructure oneRowContainer(const crdt::Hlc& hlc, std::string id = "u1") {
  using namespace std::string_literals;
  crdt::ChangesetRow row = {{"id", std::move(id)},         {"name", "Ada"s},
                            {"is_deleted", std::int64_t{0}}, {"hlc", hlc},
                            {"node_id", hlc.nodeId()},      {"modified", hlc.toString()}};
  return schema::SyncDataStructure(schema::kSyncSchemaVersion, {{"users", {row}}});
}

}  // namespace qv::folder::fixture
