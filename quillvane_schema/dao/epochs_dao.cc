#include "quillvane_schema/dao/epochs_dao.h"

#include <algorithm>
#include <utility>

#include "base/ids/short_id.h"
#include "crdt/query/deleted_rows_mode.h"
#include "quillvane_schema/dao/project_key.h"

namespace qv::schema {
namespace {

// The declared columns only: the row reader needs no more, and the CRDT
// columns (clock texts) would be copied out of SQLite for every row read.
std::string selectDeclaredColumns() {
  std::string sql = "SELECT ";
  bool first = true;
  for (const query::ColumnDescription& column : Epochs().columns()) {
    if (!std::exchange(first, false)) sql += ", ";
    sql += '"' + column.name + '"';
  }
  return sql + " FROM epochs";
}

const std::string& selectAll() {
  static const std::string sql = selectDeclaredColumns();
  return sql;
}

constexpr const char* kRecentOrder = " ORDER BY start DESC, \"end\" DESC, id DESC LIMIT ?";
// Live or soft-deleted: the maintenance writes rewrite every stored row.
constexpr const char* kAnyRowWithId = "\"id\" = ?";

std::string idForMessage(const EpochEntity& entity) { return entity.id.value_or("(new)"); }

std::int64_t recentLimit(std::int64_t limit) { return limit > 0 ? limit : 1; }

constexpr const char* kSealedRow =
    " WHERE is_encrypted = 1 AND encrypted_payload IS NOT NULL AND encrypted_payload <> ''"
    " AND dek_id IS NOT NULL AND dek_id <> '' AND visibility = ?";

// The condition after kSealedRow and its arguments.
std::string scopeCondition(const EncryptedRowScope& scope, sqlite::Args& args) {
  args.emplace_back(std::in_place_type<std::string>, scope.visibility);
  if (scope.visibility == "team") {
    args.emplace_back(std::in_place_type<std::string>, scope.workspaceId.value_or(""));
    return " AND workspace_id = ?";
  }
  std::string in;
  for (const std::string& owner : scope.ownerIds) {
    in += in.empty() ? "?" : ", ?";
    args.emplace_back(std::in_place_type<std::string>, owner);
  }
  if (in.empty()) return " AND 0";
  return " AND workspace_id IS NULL AND user_id IN (" + in + ")";
}

}  // namespace

void EpochWriteValidator::validate(const EpochEntity& entity) {
  if (!entity.isEncrypted && entity.encryptedPayload) {
    throw DaoStateError("Plaintext epoch write cannot carry encryptedPayload (epoch " + idForMessage(entity) + ").");
  }
}

EpochsDao::EpochsDao(query::QueryDatabase& database, DaoWarningSink warn)
    : database_(database), warn_(std::move(warn)) {}

// --- Reads

Task<std::vector<Epoch>> EpochsDao::selectEpochs(std::string sql, sqlite::Args args) {
  const sqlite::Rows rows = co_await database_.select(std::move(sql), std::move(args));
  co_return readableRows(table_, rows, warn_);
}

Task<std::vector<Epoch>> EpochsDao::getEpochs() {
  std::string sql = selectAll() + " ORDER BY id ASC";
  co_return co_await selectEpochs(std::move(sql));
}

Task<std::vector<Epoch>> EpochsDao::getEpochsIncludingDeleted() {
  std::string sql = selectAll() + " ORDER BY id ASC";
  co_await database_.ensureOpen();
  co_return co_await query::queryDeleted(selectEpochs(std::move(sql)));
}

Task<Epoch> EpochsDao::getEpoch(std::string id) {
  std::string sql = selectAll() + " WHERE id = ?";
  sqlite::Args args{std::move(id)};
  const sqlite::Rows rows = co_await database_.select(std::move(sql), std::move(args));
  std::optional<Epoch> epoch = firstReadableRow(table_, rows, warn_);
  if (!epoch) throw NoElementError();
  co_return std::move(*epoch);
}

query::SqlStatement EpochsDao::recentEpochsQuery(std::int64_t limit) {
  return {selectAll() + kRecentOrder, sqlite::Args{recentLimit(limit)}};
}

query::SqlStatement EpochsDao::runningEpochsQuery() {
  return {selectAll() + " WHERE \"end\" IS NULL ORDER BY id ASC", {}};
}

query::SqlStatement EpochsDao::newestSealedStartQuery(const EncryptedRowScope& scope, std::string dekId) {
  sqlite::Args args;
  std::string sql = std::string("SELECT start FROM epochs") + kSealedRow + scopeCondition(scope, args) +
                    " AND dek_id = ? ORDER BY start DESC LIMIT 1";
  args.emplace_back(std::in_place_type<std::string>, std::move(dekId));
  return {std::move(sql), std::move(args)};
}

query::SqlStatement EpochsDao::rowSealedUnderQuery(const EncryptedRowScope& scope, std::string dekId) {
  sqlite::Args args;
  std::string sql =
      std::string("SELECT id FROM epochs") + kSealedRow + scopeCondition(scope, args) + " AND dek_id = ? LIMIT 1";
  args.emplace_back(std::in_place_type<std::string>, std::move(dekId));
  return {std::move(sql), std::move(args)};
}

query::SqlStatement EpochsDao::idsSealedUnderQuery(const EncryptedRowScope& scope, std::string dekId,
                                                   Instant start) {
  sqlite::Args args;
  std::string sql =
      std::string("SELECT id FROM epochs") + kSealedRow + scopeCondition(scope, args) + " AND dek_id = ? AND start = ?";
  args.emplace_back(std::in_place_type<std::string>, std::move(dekId));
  args.emplace_back(std::in_place_type<std::int64_t>, start.seconds());
  return {std::move(sql), std::move(args)};
}

Task<std::vector<Epoch>> EpochsDao::getRecentEpochs(std::int64_t limit) {
  query::SqlStatement query = recentEpochsQuery(limit);
  co_return co_await selectEpochs(std::move(query.sql), std::move(query.args));
}

query::WatchedQuery<std::vector<Epoch>> EpochsDao::watchRecentEpochs(std::int64_t limit) {
  // The watch may outlive this DAO: the mapper keeps its own copies.
  auto map = [table = table_, warn = warn_](const sqlite::Rows& rows) { return readableRows(table, rows, warn); };
  query::SqlStatement query = recentEpochsQuery(limit);
  return query::WatchedQuery<std::vector<Epoch>>(database_, std::move(query.sql), std::move(query.args),
                                                 std::move(map));
}

Task<std::vector<Epoch>> EpochsDao::getRunningEpochs() {
  query::SqlStatement query = runningEpochsQuery();
  co_return co_await selectEpochs(std::move(query.sql), std::move(query.args));
}

Task<std::optional<Instant>> EpochsDao::getNewestSealedStart(EncryptedRowScope scope, std::string dekId) {
  query::SqlStatement query = newestSealedStartQuery(scope, std::move(dekId));
  const sqlite::Rows rows = co_await database_.select(std::move(query.sql), std::move(query.args));
  if (rows.empty()) co_return std::nullopt;
  co_return Instant::fromSeconds(rows.front().getInt("start"));
}

Task<bool> EpochsDao::hasRowSealedUnder(EncryptedRowScope scope, std::string dekId) {
  query::SqlStatement query = rowSealedUnderQuery(scope, std::move(dekId));
  const sqlite::Rows rows = co_await database_.select(std::move(query.sql), std::move(query.args));
  co_return !rows.empty();
}

Task<std::vector<std::string>> EpochsDao::getIdsSealedUnder(EncryptedRowScope scope, std::string dekId,
                                                            Instant start) {
  query::SqlStatement query = idsSealedUnderQuery(scope, std::move(dekId), start);
  const sqlite::Rows rows = co_await database_.select(std::move(query.sql), std::move(query.args));
  std::vector<std::string> ids;
  for (const sqlite::Row& row : rows) ids.push_back(row.getText("id"));
  co_return ids;
}

Task<std::vector<Epoch>> EpochsDao::getIntersectingEpochs(Instant instant) {
  std::string sql = selectAll() + " WHERE start <= ? AND (\"end\" IS NULL OR \"end\" >= ?) ORDER BY id ASC";
  const std::int64_t seconds = storedSeconds(instant);
  sqlite::Args args{seconds, seconds};
  co_return co_await selectEpochs(std::move(sql), std::move(args));
}

Task<std::vector<Epoch>> EpochsDao::getEpochsInRange(TimeRange range) {
  std::string sql = selectAll() + " WHERE start <= ? AND \"end\" >= ? ORDER BY id ASC";
  sqlite::Args args{storedSeconds(range.end), storedSeconds(range.start)};
  co_return co_await selectEpochs(std::move(sql), std::move(args));
}

// --- Writes

Task<EpochEntity> EpochsDao::addEpoch(EpochEntity entity) {
  EpochEntity sanitized = sanitizeForEncryption(std::move(entity));
  EpochWriteValidator::validate(sanitized);
  if (!sanitized.id) sanitized.id = generateShortId();
  WriteStatement insert = insertStatement(entityToEpoch(sanitized));
  co_await database_.insert(std::move(insert.sql), std::move(insert.args));
  co_return sanitized;
}

WriteStatement EpochsDao::insertStatement(const Epoch& row) {
  const query::ColumnValues values = table_.description().prepareInsert(row.toColumns(), "Epoch " + row.id);
  const bool sameColumns =
      !insertSql_.empty() && std::equal(values.begin(), values.end(), insertColumns_.begin(), insertColumns_.end(),
                                        [](const query::ColumnValues::Entry& entry, const std::string& column) {
                                          return entry.first == column;
                                        });
  if (!sameColumns) {
    WriteStatement insert = schema::insertStatement(table_.actualTableName(), values);
    insertSql_ = insert.sql;
    insertColumns_.clear();
    for (const auto& [column, value] : values) insertColumns_.push_back(column);
    return insert;
  }
  WriteStatement insert{insertSql_, {}};
  insert.args.reserve(values.size());
  for (const auto& [column, value] : values) insert.args.push_back(value);
  return insert;
}

Task<bool> EpochsDao::updateEpoch(EpochEntity entity) {
  co_return co_await replaceEpoch(std::move(entity), kLiveRowWithId);
}

Task<bool> EpochsDao::updateEpochKeepingDeletion(EpochEntity entity) {
  co_return co_await replaceEpoch(std::move(entity), kAnyRowWithId);
}

// The update sets no is_deleted, so the CRDT layer keeps the row's own.
Task<bool> EpochsDao::replaceEpoch(EpochEntity entity, const char* where) {
  const EpochEntity sanitized = sanitizeForEncryption(std::move(entity));
  EpochWriteValidator::validate(sanitized);
  const Epoch row = entityToEpoch(sanitized);
  table_.validateIntegrity(row, false);
  query::ColumnValues values = row.toColumns();
  values.erase("id");
  const query::SqlStatement update =
      query::updateStatement(table_.description(), values, where, sqlite::Args{row.id});
  co_return co_await database_.update(update.sql, update.args) > 0;
}

Task<std::int64_t> EpochsDao::remove(EpochEntity entity) {
  if (!entity.id) co_return 0;
  std::string sql = std::string("DELETE FROM epochs WHERE ") + kLiveRowWithId;
  sqlite::Args args{std::move(*entity.id)};
  co_return co_await database_.remove(std::move(sql), std::move(args));
}

// --- Mapping

EpochEntity EpochsDao::toEntity(const Epoch& row) {
  return EpochEntity{
      .id = row.id,
      .start = row.start,
      .end = row.end,
      .title = row.title,
      .body = row.body.value_or(""),
      .category = row.category.value_or(""),
      .projectKey = row.projectKey,
      .projectKeyCanonical = row.projectKeyCanonical,
      .userId = row.userId,
      .isEncrypted = row.isEncrypted,
      .encryptedPayload = row.encryptedPayload,
      .dekId = row.dekId,
      .payloadHash = row.payloadHash,
      .visibility = row.visibility,
      .workspaceId = row.workspaceId,
      .isBillable = row.isBillable,
  };
}

EpochEntity EpochsDao::toEntity(Epoch&& row) {
  return EpochEntity{
      .id = std::move(row.id),
      .start = row.start,
      .end = row.end,
      .title = std::move(row.title),
      .body = std::move(row.body).value_or(""),
      .category = std::move(row.category).value_or(""),
      .projectKey = std::move(row.projectKey),
      .projectKeyCanonical = std::move(row.projectKeyCanonical),
      .userId = std::move(row.userId),
      .isEncrypted = row.isEncrypted,
      .encryptedPayload = std::move(row.encryptedPayload),
      .dekId = std::move(row.dekId),
      .payloadHash = std::move(row.payloadHash),
      .visibility = std::move(row.visibility),
      .workspaceId = std::move(row.workspaceId),
      .isBillable = row.isBillable,
  };
}

Epoch EpochsDao::entityToEpoch(const EpochEntity& entity) {
  return Epoch{
      .id = entity.id ? *entity.id : generateShortId(),
      .start = entity.start,
      .end = entity.end,
      .title = entity.title,
      .body = entity.body,
      .category = entity.category,
      .projectKey = entity.projectKey,
      .projectKeyCanonical = entity.projectKeyCanonical,
      .userId = entity.userId,
      .isEncrypted = entity.isEncrypted,
      .encryptedPayload = entity.encryptedPayload,
      .dekId = entity.dekId,
      .payloadHash = entity.payloadHash,
      .visibility = entity.visibility,
      .workspaceId = entity.workspaceId,
      .isBillable = entity.isBillable,
  };
}

EpochEntity EpochsDao::computeProjectKeys(EpochEntity entity) {
  entity.projectKey = extractProjectKey(entity.title);
  entity.projectKeyCanonical =
      entity.projectKey ? std::optional<std::string>(canonicalizeProjectKey(*entity.projectKey)) : std::nullopt;
  return entity;
}

EpochEntity EpochsDao::sanitizeForEncryption(EpochEntity entity) {
  EpochEntity keyed = computeProjectKeys(std::move(entity));
  if (!keyed.isEncrypted) return keyed;
  if (!keyed.encryptedPayload) {
    throw DaoArgumentError("encryptedPayload must be set when isEncrypted is true for epoch " + idForMessage(keyed));
  }
  keyed.title.clear();
  keyed.body.clear();
  keyed.category.clear();
  return keyed;
}

}  // namespace qv::schema
