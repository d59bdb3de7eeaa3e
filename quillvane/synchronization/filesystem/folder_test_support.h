// Small pieces the folder tests share: a logger that keeps its lines and a
// container of one row.
#pragma once

#include <memory>
#include <string>

#include "crdt/hlc.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/sync/sync_data_structure.h"
#include "testing/fakes/temp_dir.h"

namespace qv::folder::fixture {

using TempFolder = qv::test::TempDir;

struct RecordingLog {
  std::shared_ptr<qv::test::RecordingSink> sink = std::make_shared<qv::test::RecordingSink>();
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
