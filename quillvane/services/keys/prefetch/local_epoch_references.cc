#include "quillvane/services/keys/prefetch/local_epoch_references.h"

#include <utility>
#include <variant>

namespace qv::keys {

Task<bool> hasLocalEpochReferences(schema::Database& database, std::string scope,
                                   std::optional<std::string> workspaceId, std::string dekId) {
  std::string sql =
      "SELECT COUNT(*) AS ref_count FROM epochs WHERE dek_id = ? AND visibility = ? AND is_deleted = 0 "
      "AND is_encrypted = 1 AND ";
  sqlite::Args args{std::move(dekId)};
  if (scope == "workspace") {
    sql += "workspace_id = ?";
    args.emplace_back(std::string("team"));
    args.emplace_back(workspaceId.value_or(""));
  } else {
    sql += "(workspace_id IS NULL OR workspace_id = '')";
    args.emplace_back(std::string("private"));
  }
  const sqlite::Rows rows = co_await database.connection().select(std::move(sql), std::move(args));
  if (rows.empty()) co_return false;
  const sqlite::Value& count = rows.front()["ref_count"];
  if (const auto* whole = std::get_if<std::int64_t>(&count)) co_return *whole > 0;
  if (const auto* real = std::get_if<double>(&count)) co_return static_cast<std::int64_t>(*real) > 0;
  co_return false;
}

HasLocalEpochReferences localEpochReferencesIn(std::shared_ptr<schema::Database> database) {
  return [database = std::move(database)](std::string scope, std::optional<std::string> workspaceId,
                                          std::string dekId) -> Task<bool> {
    return hasLocalEpochReferences(*database, std::move(scope), std::move(workspaceId), std::move(dekId));
  };
}

}  // namespace qv::keys
