#include "quillvane_schema/tables/epoch_worklog_syncs.h"

#include <memory>
#include <utility>

#include "quillvane_crypto/errors.h"
#include "quillvane_schema/tables/column_spec.h"
#include "quillvane_schema/tables/row_names.h"
#include "quillvane_schema/tables/value_format.h"

namespace qv::schema {
namespace {

using query::SqlType;

std::shared_ptr<const query::TableDescription> worklogSyncsDescription() {
  static const auto description = std::make_shared<const query::TableDescription>(
      std::string(EpochWorklogSyncs::kName),
      std::vector<query::ColumnDescription>{
          ColumnSpec("id", "id", SqlType::Text).clientDefault(shortIdDefault),
          ColumnSpec("epoch_id", "epochId", SqlType::Text),
          ColumnSpec("worklog_id", "worklogId", SqlType::Text).nullable(),
          ColumnSpec("sync_timestamp", "syncTimestamp", SqlType::Integer).nullable(),
          ColumnSpec("title", "title", SqlType::Text),
          ColumnSpec("comment", "comment", SqlType::Text),
          ColumnSpec("time_spent", "timeSpent", SqlType::Integer),
          ColumnSpec("sync_type", "syncType", SqlType::Text).converted(),
          ColumnSpec("is_encrypted", "isEncrypted", SqlType::Integer).sqlDefault("0").converted(),
          ColumnSpec("encrypted_payload", "encryptedPayload", SqlType::Text).nullable(),
          ColumnSpec("dek_id", "dekId", SqlType::Text).nullable(),
          ColumnSpec("payload_hash", "payloadHash", SqlType::Text).nullable(),
      },
      std::vector<std::string>{"id"});
  return description;
}

std::string payloadText(const nlohmann::json& json, const char* member) {
  const auto found = json.find(member);
  if (found == json.end() || found->is_null()) return "";
  if (!found->is_string()) {
    throw crypto::FormatError(std::string("Invalid worklog payload: \"") + member + "\" is not a text");
  }
  return found->get<std::string>();
}

}  // namespace

// --- EpochWorklogSync

query::ColumnValues EpochWorklogSync::toColumns(bool nullToAbsent) const {
  query::ColumnValues values;
  values.set("id", query::toSqlValue(id));
  values.set("epoch_id", query::toSqlValue(epochId));
  detail::addColumn(values, "worklog_id", worklogId, nullToAbsent);
  detail::addColumn(values, "sync_timestamp", syncTimestamp, nullToAbsent);
  values.set("title", query::toSqlValue(title));
  values.set("comment", query::toSqlValue(comment));
  values.set("time_spent", query::toSqlValue(timeSpent));
  values.set("sync_type", syncTypeToSql(syncType));
  values.set("is_encrypted", query::toSqlValue(isEncrypted));
  detail::addColumn(values, "encrypted_payload", encryptedPayload, nullToAbsent);
  detail::addColumn(values, "dek_id", dekId, nullToAbsent);
  detail::addColumn(values, "payload_hash", payloadHash, nullToAbsent);
  return values;
}

nlohmann::ordered_json EpochWorklogSync::toJson() const {
  using detail::jsonValue;
  nlohmann::ordered_json json;
  json["id"] = jsonValue(id);
  json["epochId"] = jsonValue(epochId);
  json["worklogId"] = jsonValue(worklogId);
  json["syncTimestamp"] = jsonValue(syncTimestamp);
  json["title"] = jsonValue(title);
  json["comment"] = jsonValue(comment);
  json["timeSpent"] = jsonValue(timeSpent);
  json["syncType"] = std::string(syncTypeName(syncType));
  json["isEncrypted"] = jsonValue(isEncrypted);
  json["encryptedPayload"] = jsonValue(encryptedPayload);
  json["dekId"] = jsonValue(dekId);
  json["payloadHash"] = jsonValue(payloadHash);
  return json;
}

std::string EpochWorklogSync::toString() const {
  return detail::TextForm("EpochWorklogSync")
      .field("id", id)
      .field("epochId", epochId)
      .field("worklogId", worklogId)
      .field("syncTimestamp", syncTimestamp)
      .field("title", title)
      .field("comment", comment)
      .field("timeSpent", timeSpent)
      .field("syncType", syncTypeName(syncType))
      .field("isEncrypted", isEncrypted)
      .field("encryptedPayload", encryptedPayload)
      .field("dekId", dekId)
      .field("payloadHash", payloadHash)
      .str();
}

std::size_t EpochWorklogSync::hash() const {
  return detail::hashFields(id, epochId, worklogId, syncTimestamp, title, comment, timeSpent,
                            static_cast<std::int64_t>(syncType), isEncrypted, encryptedPayload, dekId, payloadHash);
}

// --- EpochWorklogSyncsCompanion

query::ColumnValues EpochWorklogSyncsCompanion::toColumns() const {
  query::ColumnValues values;
  values.add("id", id);
  values.add("epoch_id", epochId);
  values.add("worklog_id", worklogId);
  values.add("sync_timestamp", syncTimestamp);
  values.add("title", title);
  values.add("comment", comment);
  values.add("time_spent", timeSpent);
  values.add("sync_type", syncType, syncTypeToSql);
  values.add("is_encrypted", isEncrypted);
  values.add("encrypted_payload", encryptedPayload);
  values.add("dek_id", dekId);
  values.add("payload_hash", payloadHash);
  values.add("rowid", rowid);
  return values;
}

std::string EpochWorklogSyncsCompanion::toString() const {
  const std::string syncTypeText =
      syncType.present() ? "Value(" + std::string(syncTypeName(syncType.value())) + ")" : "Value.absent()";
  return detail::TextForm("EpochWorklogSyncsCompanion")
      .slot("id", id)
      .slot("epochId", epochId)
      .slot("worklogId", worklogId)
      .slot("syncTimestamp", syncTimestamp)
      .slot("title", title)
      .slot("comment", comment)
      .slot("timeSpent", timeSpent)
      .raw("syncType", syncTypeText)
      .slot("isEncrypted", isEncrypted)
      .slot("encryptedPayload", encryptedPayload)
      .slot("dekId", dekId)
      .slot("payloadHash", payloadHash)
      .slot("rowid", rowid)
      .str();
}

// --- EpochWorklogSyncs

EpochWorklogSyncs::EpochWorklogSyncs() : EpochWorklogSyncs(std::nullopt) {}

EpochWorklogSyncs::EpochWorklogSyncs(std::optional<std::string> alias)
    : Table<EpochWorklogSync>(worklogSyncsDescription(), std::move(alias)) {}

EpochWorklogSyncs EpochWorklogSyncs::createAlias(std::string alias) const {
  return EpochWorklogSyncs(std::move(alias));
}

void EpochWorklogSyncs::validateIntegrity(const EpochWorklogSyncsCompanion& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(), isInserting, rowName("EpochWorklogSyncsCompanion", insertable.id));
}

void EpochWorklogSyncs::validateIntegrity(const EpochWorklogSync& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(true), isInserting, rowName("EpochWorklogSync", insertable.id));
}

WriteStatement EpochWorklogSyncs::insertStatement(const EpochWorklogSyncsCompanion& insertable) const {
  return insertStatement(insertable.toColumns(), rowName("EpochWorklogSyncsCompanion", insertable.id));
}

EpochWorklogSync EpochWorklogSyncs::read(const query::RowReader& row) const {
  EpochWorklogSync record;
  record.id = row.text("id");
  record.epochId = row.text("epoch_id");
  record.worklogId = row.optionalText("worklog_id");
  record.syncTimestamp = row.optionalInstant("sync_timestamp");
  record.title = row.text("title");
  record.comment = row.text("comment");
  record.timeSpent = row.integer("time_spent");
  record.syncType = row.enumeration<SyncType>("sync_type", syncTypeFromName);
  record.isEncrypted = row.boolean("is_encrypted");
  record.encryptedPayload = row.optionalText("encrypted_payload");
  record.dekId = row.optionalText("dek_id");
  record.payloadHash = row.optionalText("payload_hash");
  return record;
}

// --- EpochWorklogSyncPayload

nlohmann::ordered_json EpochWorklogSyncPayload::toJson() const {
  nlohmann::ordered_json json;
  json["v"] = 1;
  json["title"] = title;
  json["comment"] = comment;
  return json;
}

EpochWorklogSyncPayload EpochWorklogSyncPayload::fromJson(const nlohmann::json& json) {
  return {payloadText(json, "title"), payloadText(json, "comment")};
}

}  // namespace qv::schema
