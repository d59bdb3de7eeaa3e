#include "quillvane/local_meta_db/meta_tables.h"

#include <memory>
#include <utility>

#include "quillvane_schema/tables/column_spec.h"
#include "quillvane_schema/tables/value_format.h"

namespace qv {
namespace {

using query::SqlType;
using schema::ColumnSpec;
namespace detail = schema::detail;

std::shared_ptr<const query::TableDescription> wrapCursorsDescription() {
  static const auto description = std::make_shared<const query::TableDescription>(
      std::string(WrapCursors::kName),
      std::vector<query::ColumnDescription>{
          ColumnSpec("scope", "scope", SqlType::Text),
          ColumnSpec("workspace_id", "workspaceId", SqlType::Text).nullable(),
          ColumnSpec("cursor", "cursor", SqlType::Text),
          ColumnSpec("updated_at", "updatedAt", SqlType::Integer),
      },
      std::vector<std::string>{"scope", "workspace_id"}, false);
  return description;
}

std::shared_ptr<const query::TableDescription> prefetchQueueDescription() {
  static const auto description = std::make_shared<const query::TableDescription>(
      std::string(DekPrefetchQueue::kName),
      std::vector<query::ColumnDescription>{
          ColumnSpec("scope", "scope", SqlType::Text),
          ColumnSpec("workspace_id", "workspaceId", SqlType::Text).nullable(),
          ColumnSpec("dek_id", "dekId", SqlType::Text),
          ColumnSpec("priority", "priority", SqlType::Integer).sqlDefault("0"),
          ColumnSpec("enqueued_at", "enqueuedAt", SqlType::Integer),
          ColumnSpec("last_attempt_at", "lastAttemptAt", SqlType::Integer).nullable(),
          ColumnSpec("next_attempt_at", "nextAttemptAt", SqlType::Integer).nullable(),
          ColumnSpec("failure_count", "failureCount", SqlType::Integer).sqlDefault("0"),
          ColumnSpec("last_error", "lastError", SqlType::Text).nullable(),
      },
      std::vector<std::string>{"scope", "workspace_id", "dek_id"}, false);
  return description;
}

std::string rowName(std::string_view className, const std::string& scope, const std::optional<std::string>& key) {
  return std::string(className) + " (scope " + scope + ", key " + key.value_or("not given") + ")";
}

}  // namespace

// --- WrapCursor

query::ColumnValues WrapCursor::toColumns(bool nullToAbsent) const {
  query::ColumnValues values;
  values.set("scope", query::toSqlValue(scope));
  detail::addColumn(values, "workspace_id", workspaceId, nullToAbsent);
  values.set("cursor", query::toSqlValue(cursor));
  values.set("updated_at", query::toSqlValue(updatedAt));
  return values;
}

nlohmann::ordered_json WrapCursor::toJson() const {
  using detail::jsonValue;
  nlohmann::ordered_json json;
  json["scope"] = jsonValue(scope);
  json["workspaceId"] = jsonValue(workspaceId);
  json["cursor"] = jsonValue(cursor);
  json["updatedAt"] = jsonValue(updatedAt);
  return json;
}

std::string WrapCursor::toString() const {
  return detail::TextForm("WrapCursor")
      .field("scope", scope)
      .field("workspaceId", workspaceId)
      .field("cursor", cursor)
      .field("updatedAt", updatedAt)
      .str();
}

std::size_t WrapCursor::hash() const { return detail::hashFields(scope, workspaceId, cursor, updatedAt); }

WrapCursors::WrapCursors() : schema::Table<WrapCursor>(wrapCursorsDescription(), std::nullopt) {}

void WrapCursors::validateIntegrity(const WrapCursor& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(true), isInserting, rowName("WrapCursor", insertable.scope, std::nullopt));
}

WrapCursor WrapCursors::read(const query::RowReader& row) const {
  return {row.text("scope"), row.optionalText("workspace_id"), row.text("cursor"), row.integer("updated_at")};
}

// --- DekPrefetchQueueData

query::ColumnValues DekPrefetchQueueData::toColumns(bool nullToAbsent) const {
  query::ColumnValues values;
  values.set("scope", query::toSqlValue(scope));
  detail::addColumn(values, "workspace_id", workspaceId, nullToAbsent);
  values.set("dek_id", query::toSqlValue(dekId));
  values.set("priority", query::toSqlValue(priority));
  values.set("enqueued_at", query::toSqlValue(enqueuedAt));
  detail::addColumn(values, "last_attempt_at", lastAttemptAt, nullToAbsent);
  detail::addColumn(values, "next_attempt_at", nextAttemptAt, nullToAbsent);
  values.set("failure_count", query::toSqlValue(failureCount));
  detail::addColumn(values, "last_error", lastError, nullToAbsent);
  return values;
}

nlohmann::ordered_json DekPrefetchQueueData::toJson() const {
  using detail::jsonValue;
  nlohmann::ordered_json json;
  json["scope"] = jsonValue(scope);
  json["workspaceId"] = jsonValue(workspaceId);
  json["dekId"] = jsonValue(dekId);
  json["priority"] = jsonValue(priority);
  json["enqueuedAt"] = jsonValue(enqueuedAt);
  json["lastAttemptAt"] = jsonValue(lastAttemptAt);
  json["nextAttemptAt"] = jsonValue(nextAttemptAt);
  json["failureCount"] = jsonValue(failureCount);
  json["lastError"] = jsonValue(lastError);
  return json;
}

std::string DekPrefetchQueueData::toString() const {
  return detail::TextForm("DekPrefetchQueueData")
      .field("scope", scope)
      .field("workspaceId", workspaceId)
      .field("dekId", dekId)
      .field("priority", priority)
      .field("enqueuedAt", enqueuedAt)
      .field("lastAttemptAt", lastAttemptAt)
      .field("nextAttemptAt", nextAttemptAt)
      .field("failureCount", failureCount)
      .field("lastError", lastError)
      .str();
}

std::size_t DekPrefetchQueueData::hash() const {
  return detail::hashFields(scope, workspaceId, dekId, priority, enqueuedAt, lastAttemptAt, nextAttemptAt,
                            failureCount, lastError);
}

// --- DekPrefetchQueueCompanion

query::ColumnValues DekPrefetchQueueCompanion::toColumns() const {
  query::ColumnValues values;
  values.add("scope", scope);
  values.add("workspace_id", workspaceId);
  values.add("dek_id", dekId);
  values.add("priority", priority);
  values.add("enqueued_at", enqueuedAt);
  values.add("last_attempt_at", lastAttemptAt);
  values.add("next_attempt_at", nextAttemptAt);
  values.add("failure_count", failureCount);
  values.add("last_error", lastError);
  return values;
}

std::string DekPrefetchQueueCompanion::toString() const {
  return detail::TextForm("DekPrefetchQueueCompanion")
      .slot("scope", scope)
      .slot("workspaceId", workspaceId)
      .slot("dekId", dekId)
      .slot("priority", priority)
      .slot("enqueuedAt", enqueuedAt)
      .slot("lastAttemptAt", lastAttemptAt)
      .slot("nextAttemptAt", nextAttemptAt)
      .slot("failureCount", failureCount)
      .slot("lastError", lastError)
      .str();
}

// --- DekPrefetchQueue

DekPrefetchQueue::DekPrefetchQueue()
    : schema::Table<DekPrefetchQueueData>(prefetchQueueDescription(), std::nullopt) {}

void DekPrefetchQueue::validateIntegrity(const DekPrefetchQueueCompanion& insertable, bool isInserting) const {
  const std::string scope = insertable.scope.valueOr("not given");
  const std::optional<std::string> key =
      insertable.dekId.present() ? std::optional<std::string>(insertable.dekId.value()) : std::nullopt;
  validateIntegrity(insertable.toColumns(), isInserting, rowName("DekPrefetchQueueCompanion", scope, key));
}

void DekPrefetchQueue::validateIntegrity(const DekPrefetchQueueData& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(true), isInserting,
                    rowName("DekPrefetchQueueData", insertable.scope, insertable.dekId));
}

schema::WriteStatement DekPrefetchQueue::insertStatement(const DekPrefetchQueueCompanion& insertable) const {
  validateIntegrity(insertable, true);
  return schema::insertStatement(actualTableName(), insertable.toColumns());
}

DekPrefetchQueueData DekPrefetchQueue::read(const query::RowReader& row) const {
  DekPrefetchQueueData entry;
  entry.scope = row.text("scope");
  entry.workspaceId = row.optionalText("workspace_id");
  entry.dekId = row.text("dek_id");
  entry.priority = row.integer("priority");
  entry.enqueuedAt = row.integer("enqueued_at");
  entry.lastAttemptAt = row.optionalInteger("last_attempt_at");
  entry.nextAttemptAt = row.optionalInteger("next_attempt_at");
  entry.failureCount = row.integer("failure_count");
  entry.lastError = row.optionalText("last_error");
  return entry;
}

}  // namespace qv
