#include "quillvane_schema/dao/content_key_dao.h"

#include <utility>

#include "crdt/query/statement_builder.h"

namespace qv::schema {
namespace {

// An owner is filled in once: a key that has one keeps it, and a
// soft-deleted key is not changed behind its deletion.
constexpr const char* kSetOwnerOnce =
    "UPDATE content_keys SET %s = ? WHERE id = ? AND domain = ? AND (%s IS NULL OR %s = '') AND is_deleted = 0";

std::string ownerUpdate(const std::string& column) {
  std::string sql = kSetOwnerOnce;
  for (std::size_t at = sql.find("%s"); at != std::string::npos; at = sql.find("%s", at)) {
    sql.replace(at, 2, column);
  }
  return sql;
}

}  // namespace

ContentKeyDao::ContentKeyDao(query::QueryDatabase& database, const Clock& clock, DaoWarningSink warn)
    : database_(database), clock_(clock), warn_(std::move(warn)) {}

Task<std::vector<ContentKey>> ContentKeyDao::selectKeys(std::string sql, sqlite::Args args) {
  const sqlite::Rows rows = co_await database_.select(std::move(sql), std::move(args));
  co_return readableRows(table_, rows, warn_);
}

Task<ContentKey> ContentKeyDao::addContentKey(std::string domain, std::string id, ContentKeyOptions options) {
  const ContentKey row{
      .id = id,
      .domain = std::move(domain),
      .scopeId = std::nullopt,
      .createdAt = options.createdAt.value_or(clock_.now()),
      .workspaceId = std::move(options.workspaceId),
      .userId = std::move(options.userId),
  };
  const query::ColumnValues values = row.toColumns();
  table_.validateIntegrity(values, true, "ContentKey " + id);
  const query::OnConflict keepStored{{"id"}, query::OnConflict::Action::DoNothing};
  const query::SqlStatement insert = query::upsertStatement(table_.description(), values, keepStored);
  co_await database_.insert(insert.sql, insert.args);
  std::optional<ContentKey> stored = co_await getContentKey(id);
  if (!stored) throw DaoStateError("Failed to insert content key " + id);
  co_return std::move(*stored);
}

Task<std::optional<ContentKey>> ContentKeyDao::getContentKey(std::string id) {
  std::string sql = "SELECT * FROM content_keys WHERE id = ?";
  sqlite::Args args{std::move(id)};
  const sqlite::Rows rows = co_await database_.select(std::move(sql), std::move(args));
  co_return firstReadableRow(table_, rows, warn_);
}

Task<std::int64_t> ContentKeyDao::updateContentKeyUserId(std::string dekId, std::optional<std::string> userId) {
  std::string sql = ownerUpdate("user_id");
  sqlite::Args args{query::toSqlValue(userId), std::move(dekId), std::string(kPersonalDomain)};
  co_return co_await database_.update(std::move(sql), std::move(args));
}

Task<std::int64_t> ContentKeyDao::updateContentKeyWorkspaceId(std::string dekId,
                                                              std::optional<std::string> workspaceId) {
  std::string sql = ownerUpdate("workspace_id");
  sqlite::Args args{query::toSqlValue(workspaceId), std::move(dekId), std::string(kWorkspaceDomain)};
  co_return co_await database_.update(std::move(sql), std::move(args));
}

Task<std::vector<ContentKey>> ContentKeyDao::getLocalPersonalContentKeys() {
  std::string sql = "SELECT * FROM content_keys WHERE domain = ? ORDER BY created_at DESC";
  sqlite::Args args{std::string(kPersonalDomain)};
  co_return co_await selectKeys(std::move(sql), std::move(args));
}

Task<std::vector<ContentKey>> ContentKeyDao::getWorkspaceContentKeys(std::string workspaceId) {
  std::string sql = "SELECT * FROM content_keys WHERE domain = ? AND workspace_id = ? ORDER BY created_at DESC";
  sqlite::Args args{std::string(kWorkspaceDomain), std::move(workspaceId)};
  co_return co_await selectKeys(std::move(sql), std::move(args));
}

}  // namespace qv::schema
