#include "quillvane_schema/tables/epochs.h"

#include <memory>
#include <utility>

#include "quillvane_schema/tables/column_spec.h"
#include "quillvane_schema/tables/row_names.h"
#include "quillvane_schema/tables/value_format.h"

namespace qv::schema {
namespace {

using query::SqlType;

std::shared_ptr<const query::TableDescription> epochsDescription() {
  static const auto description = std::make_shared<const query::TableDescription>(
      std::string(Epochs::kName),
      std::vector<query::ColumnDescription>{
          ColumnSpec("id", "id", SqlType::Text).clientDefault(shortIdDefault),
          ColumnSpec("start", "start", SqlType::Integer).clientDefault(currentTimeDefault),
          ColumnSpec("end", "end", SqlType::Integer).nullable(),
          ColumnSpec("title", "title", SqlType::Text),
          ColumnSpec("body", "body", SqlType::Text).nullable(),
          ColumnSpec("category", "category", SqlType::Text).nullable(),
          ColumnSpec("project_key", "projectKey", SqlType::Text).nullable(),
          ColumnSpec("project_key_canonical", "projectKeyCanonical", SqlType::Text).nullable(),
          ColumnSpec("user_id", "userId", SqlType::Text),
          ColumnSpec("is_encrypted", "isEncrypted", SqlType::Integer).sqlDefault("0").converted(),
          ColumnSpec("encrypted_payload", "encryptedPayload", SqlType::Text).nullable(),
          ColumnSpec("dek_id", "dekId", SqlType::Text).nullable(),
          ColumnSpec("payload_hash", "payloadHash", SqlType::Text).nullable(),
          ColumnSpec("visibility", "visibility", SqlType::Text).sqlDefault("'private'"),
          ColumnSpec("workspace_id", "workspaceId", SqlType::Text).nullable(),
          ColumnSpec("is_billable", "isBillable", SqlType::Integer).nullable().converted(),
      },
      std::vector<std::string>{"id"});
  return description;
}

}  // namespace

// --- Epoch

Epoch Epoch::copyWith(const Changes& changes) const {
  Epoch copy = *this;
  if (changes.id) copy.id = *changes.id;
  if (changes.userId) copy.userId = *changes.userId;
  if (changes.category.present()) copy.category = changes.category.value();
  return copy;
}

query::ColumnValues Epoch::toColumns(bool nullToAbsent) const {
  query::ColumnValues values;
  values.set("id", query::toSqlValue(id));
  values.set("start", query::toSqlValue(start));
  detail::addColumn(values, "end", end, nullToAbsent);
  values.set("title", query::toSqlValue(title));
  detail::addColumn(values, "body", body, nullToAbsent);
  detail::addColumn(values, "category", category, nullToAbsent);
  detail::addColumn(values, "project_key", projectKey, nullToAbsent);
  detail::addColumn(values, "project_key_canonical", projectKeyCanonical, nullToAbsent);
  values.set("user_id", query::toSqlValue(userId));
  values.set("is_encrypted", query::toSqlValue(isEncrypted));
  detail::addColumn(values, "encrypted_payload", encryptedPayload, nullToAbsent);
  detail::addColumn(values, "dek_id", dekId, nullToAbsent);
  detail::addColumn(values, "payload_hash", payloadHash, nullToAbsent);
  values.set("visibility", query::toSqlValue(visibility));
  detail::addColumn(values, "workspace_id", workspaceId, nullToAbsent);
  detail::addColumn(values, "is_billable", isBillable, nullToAbsent);
  return values;
}

nlohmann::ordered_json Epoch::toJson() const {
  using detail::jsonValue;
  nlohmann::ordered_json json;
  json["id"] = jsonValue(id);
  json["start"] = jsonValue(start);
  json["end"] = jsonValue(end);
  json["title"] = jsonValue(title);
  json["body"] = jsonValue(body);
  json["category"] = jsonValue(category);
  json["projectKey"] = jsonValue(projectKey);
  json["projectKeyCanonical"] = jsonValue(projectKeyCanonical);
  json["userId"] = jsonValue(userId);
  json["isEncrypted"] = jsonValue(isEncrypted);
  json["encryptedPayload"] = jsonValue(encryptedPayload);
  json["dekId"] = jsonValue(dekId);
  json["payloadHash"] = jsonValue(payloadHash);
  json["visibility"] = jsonValue(visibility);
  json["workspaceId"] = jsonValue(workspaceId);
  json["isBillable"] = jsonValue(isBillable);
  return json;
}

std::string Epoch::toString() const {
  return detail::TextForm("Epoch")
      .field("id", id)
      .field("start", start)
      .field("end", end)
      .field("title", title)
      .field("body", body)
      .field("category", category)
      .field("projectKey", projectKey)
      .field("projectKeyCanonical", projectKeyCanonical)
      .field("userId", userId)
      .field("isEncrypted", isEncrypted)
      .field("encryptedPayload", encryptedPayload)
      .field("dekId", dekId)
      .field("payloadHash", payloadHash)
      .field("visibility", visibility)
      .field("workspaceId", workspaceId)
      .field("isBillable", isBillable)
      .str();
}

std::size_t Epoch::hash() const {
  return detail::hashFields(id, start, end, title, body, category, projectKey, projectKeyCanonical, userId,
                            isEncrypted, encryptedPayload, dekId, payloadHash, visibility, workspaceId, isBillable);
}

// --- EpochsCompanion

query::ColumnValues EpochsCompanion::toColumns() const {
  query::ColumnValues values;
  values.add("id", id);
  values.add("start", start);
  values.add("end", end);
  values.add("title", title);
  values.add("body", body);
  values.add("category", category);
  values.add("project_key", projectKey);
  values.add("project_key_canonical", projectKeyCanonical);
  values.add("user_id", userId);
  values.add("is_encrypted", isEncrypted);
  values.add("encrypted_payload", encryptedPayload);
  values.add("dek_id", dekId);
  values.add("payload_hash", payloadHash);
  values.add("visibility", visibility);
  values.add("workspace_id", workspaceId);
  values.add("is_billable", isBillable);
  values.add("rowid", rowid);
  return values;
}

std::string EpochsCompanion::toString() const {
  return detail::TextForm("EpochsCompanion")
      .slot("id", id)
      .slot("start", start)
      .slot("end", end)
      .slot("title", title)
      .slot("body", body)
      .slot("category", category)
      .slot("projectKey", projectKey)
      .slot("projectKeyCanonical", projectKeyCanonical)
      .slot("userId", userId)
      .slot("isEncrypted", isEncrypted)
      .slot("encryptedPayload", encryptedPayload)
      .slot("dekId", dekId)
      .slot("payloadHash", payloadHash)
      .slot("visibility", visibility)
      .slot("workspaceId", workspaceId)
      .slot("isBillable", isBillable)
      .slot("rowid", rowid)
      .str();
}

// --- Epochs

Epochs::Epochs() : Epochs(std::nullopt) {}

Epochs::Epochs(std::optional<std::string> alias) : Table<Epoch>(epochsDescription(), std::move(alias)) {}

Epochs Epochs::createAlias(std::string alias) const { return Epochs(std::move(alias)); }

void Epochs::validateIntegrity(const EpochsCompanion& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(), isInserting, rowName("EpochsCompanion", insertable.id));
}

void Epochs::validateIntegrity(const Epoch& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(true), isInserting, rowName("Epoch", insertable.id));
}

WriteStatement Epochs::insertStatement(const EpochsCompanion& insertable) const {
  return insertStatement(insertable.toColumns(), rowName("EpochsCompanion", insertable.id));
}

Epoch Epochs::read(const query::RowReader& row) const {
  Epoch epoch;
  epoch.id = row.text("id");
  epoch.start = row.instant("start");
  epoch.end = row.optionalInstant("end");
  epoch.title = row.text("title");
  epoch.body = row.optionalText("body");
  epoch.category = row.optionalText("category");
  epoch.projectKey = row.optionalText("project_key");
  epoch.projectKeyCanonical = row.optionalText("project_key_canonical");
  epoch.userId = row.text("user_id");
  epoch.isEncrypted = row.boolean("is_encrypted");
  epoch.encryptedPayload = row.optionalText("encrypted_payload");
  epoch.dekId = row.optionalText("dek_id");
  epoch.payloadHash = row.optionalText("payload_hash");
  epoch.visibility = row.text("visibility");
  epoch.workspaceId = row.optionalText("workspace_id");
  epoch.isBillable = row.optionalBoolean("is_billable");
  return epoch;
}

}  // namespace qv::schema
