#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"

#include <utility>

#include "base/ids/short_id.h"
#include "crdt/query/statement_builder.h"

namespace qv::schema {

EpochWorklogSyncDao::EpochWorklogSyncDao(query::QueryDatabase& database, DaoWarningSink warn)
    : database_(database), warn_(std::move(warn)) {}

Task<EpochWorklogSyncEntity> EpochWorklogSyncDao::addEpochWorklogSync(EpochWorklogSyncEntity entity) {
  EpochWorklogSyncEntity sanitized = sanitizeForEncryption(std::move(entity));
  if (!sanitized.id) sanitized.id = generateShortId();
  const EpochWorklogSync row = entityToEpochWorklogSync(sanitized);
  const WriteStatement insert = table_.insertStatement(row.toColumns(), "EpochWorklogSync " + row.id);
  co_await database_.insert(insert.sql, insert.args);
  co_return sanitized;
}

Task<bool> EpochWorklogSyncDao::updateEpochWorklogSync(EpochWorklogSyncEntity entity) {
  const EpochWorklogSync row = entityToEpochWorklogSync(sanitizeForEncryption(std::move(entity)));
  query::ColumnValues values = row.toColumns();
  values.erase("id");
  table_.validateIntegrity(values, false, "EpochWorklogSync " + row.id);
  const query::SqlStatement update =
      query::updateStatement(table_.description(), values, kLiveRowWithId, sqlite::Args{row.id});
  co_return co_await database_.update(update.sql, update.args) > 0;
}

Task<std::int64_t> EpochWorklogSyncDao::removeEpochWorklogSync(EpochWorklogSyncEntity entity) {
  const EpochWorklogSync row = entityToEpochWorklogSync(entity);
  std::string sql = std::string("DELETE FROM epoch_worklog_syncs WHERE ") + kLiveRowWithId;
  sqlite::Args args{row.id};
  co_return co_await database_.remove(std::move(sql), std::move(args));
}

Task<std::optional<EpochWorklogSyncEntity>> EpochWorklogSyncDao::getWorklogByEpochId(std::string epochId) {
  std::string sql = "SELECT * FROM epoch_worklog_syncs WHERE epoch_id = ?";
  sqlite::Args args{std::move(epochId)};
  const sqlite::Rows rows = co_await database_.select(std::move(sql), std::move(args));
  const std::vector<EpochWorklogSync> records = readableRows(table_, rows, warn_);
  if (records.empty()) co_return std::nullopt;
  if (records.size() > 1) throw TooManyElementsError();
  co_return toEntity(records.front());
}

Task<std::vector<EpochWorklogSyncEntity>> EpochWorklogSyncDao::getUnsyncedWorklogs() {
  std::string sql = "SELECT * FROM epoch_worklog_syncs WHERE sync_type = ? AND sync_timestamp IS NULL";
  sqlite::Args args{syncTypeToSql(SyncType::jira)};
  const sqlite::Rows rows = co_await database_.select(std::move(sql), std::move(args));
  std::vector<EpochWorklogSyncEntity> entities;
  for (const EpochWorklogSync& record : readableRows(table_, rows, warn_)) entities.push_back(toEntity(record));
  co_return entities;
}

EpochWorklogSyncEntity EpochWorklogSyncDao::toEntity(const EpochWorklogSync& row) {
  return EpochWorklogSyncEntity{
      .id = row.id,
      .epochId = row.epochId,
      .worklogId = row.worklogId,
      .syncTimestamp = row.syncTimestamp,
      .title = row.title,
      .comment = row.comment,
      .timeSpent = row.timeSpent,
      .syncType = row.syncType,
      .isEncrypted = row.isEncrypted,
      .encryptedPayload = row.encryptedPayload,
      .dekId = row.dekId,
      .payloadHash = row.payloadHash,
  };
}

EpochWorklogSync EpochWorklogSyncDao::entityToEpochWorklogSync(const EpochWorklogSyncEntity& entity) {
  if (!entity.id) throw DaoArgumentError("A worklog record needs an id here.");
  return EpochWorklogSync{
      .id = *entity.id,
      .epochId = entity.epochId,
      .worklogId = entity.worklogId,
      .syncTimestamp = entity.syncTimestamp,
      .title = entity.title,
      .comment = entity.comment,
      .timeSpent = entity.timeSpent,
      .syncType = entity.syncType,
      .isEncrypted = entity.isEncrypted,
      .encryptedPayload = entity.encryptedPayload,
      .dekId = entity.dekId,
      .payloadHash = entity.payloadHash,
  };
}

EpochWorklogSyncEntity EpochWorklogSyncDao::sanitizeForEncryption(EpochWorklogSyncEntity entity) {
  if (!entity.isEncrypted) return entity;
  if (!entity.encryptedPayload) {
    throw DaoArgumentError("encryptedPayload must be set when isEncrypted is true for worklog " +
                           entity.id.value_or("(new)"));
  }
  entity.title.clear();
  entity.comment.clear();
  return entity;
}

}  // namespace qv::schema
