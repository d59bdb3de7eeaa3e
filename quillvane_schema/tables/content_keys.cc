#include "quillvane_schema/tables/content_keys.h"

#include <memory>
#include <utility>

#include "quillvane_schema/tables/column_spec.h"
#include "quillvane_schema/tables/row_names.h"
#include "quillvane_schema/tables/value_format.h"

namespace qv::schema {
namespace {

using query::SqlType;

std::shared_ptr<const query::TableDescription> contentKeysDescription() {
  static const auto description = std::make_shared<const query::TableDescription>(
      std::string(ContentKeys::kName),
      std::vector<query::ColumnDescription>{
          ColumnSpec("id", "id", SqlType::Text).clientDefault(shortIdDefault),
          ColumnSpec("domain", "domain", SqlType::Text),
          ColumnSpec("scope_id", "scopeId", SqlType::Text).nullable(),
          ColumnSpec("created_at", "createdAt", SqlType::Integer).clientDefault(currentTimeDefault),
          ColumnSpec("workspace_id", "workspaceId", SqlType::Text).nullable(),
          ColumnSpec("user_id", "userId", SqlType::Text).nullable(),
      },
      std::vector<std::string>{"id"});
  return description;
}

}  // namespace

query::ColumnValues ContentKey::toColumns(bool nullToAbsent) const {
  query::ColumnValues values;
  values.set("id", query::toSqlValue(id));
  values.set("domain", query::toSqlValue(domain));
  detail::addColumn(values, "scope_id", scopeId, nullToAbsent);
  values.set("created_at", query::toSqlValue(createdAt));
  detail::addColumn(values, "workspace_id", workspaceId, nullToAbsent);
  detail::addColumn(values, "user_id", userId, nullToAbsent);
  return values;
}

nlohmann::ordered_json ContentKey::toJson() const {
  using detail::jsonValue;
  nlohmann::ordered_json json;
  json["id"] = jsonValue(id);
  json["domain"] = jsonValue(domain);
  json["scopeId"] = jsonValue(scopeId);
  json["createdAt"] = jsonValue(createdAt);
  json["workspaceId"] = jsonValue(workspaceId);
  json["userId"] = jsonValue(userId);
  return json;
}

std::string ContentKey::toString() const {
  return detail::TextForm("ContentKey")
      .field("id", id)
      .field("domain", domain)
      .field("scopeId", scopeId)
      .field("createdAt", createdAt)
      .field("workspaceId", workspaceId)
      .field("userId", userId)
      .str();
}

std::size_t ContentKey::hash() const { return detail::hashFields(id, domain, scopeId, createdAt, workspaceId, userId); }

query::ColumnValues ContentKeysCompanion::toColumns() const {
  query::ColumnValues values;
  values.add("id", id);
  values.add("domain", domain);
  values.add("scope_id", scopeId);
  values.add("created_at", createdAt);
  values.add("workspace_id", workspaceId);
  values.add("user_id", userId);
  values.add("rowid", rowid);
  return values;
}

std::string ContentKeysCompanion::toString() const {
  return detail::TextForm("ContentKeysCompanion")
      .slot("id", id)
      .slot("domain", domain)
      .slot("scopeId", scopeId)
      .slot("createdAt", createdAt)
      .slot("workspaceId", workspaceId)
      .slot("userId", userId)
      .slot("rowid", rowid)
      .str();
}

ContentKeys::ContentKeys() : ContentKeys(std::nullopt) {}

ContentKeys::ContentKeys(std::optional<std::string> alias)
    : Table<ContentKey>(contentKeysDescription(), std::move(alias)) {}

ContentKeys ContentKeys::createAlias(std::string alias) const { return ContentKeys(std::move(alias)); }

void ContentKeys::validateIntegrity(const ContentKeysCompanion& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(), isInserting, rowName("ContentKeysCompanion", insertable.id));
}

void ContentKeys::validateIntegrity(const ContentKey& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(true), isInserting, rowName("ContentKey", insertable.id));
}

WriteStatement ContentKeys::insertStatement(const ContentKeysCompanion& insertable) const {
  return insertStatement(insertable.toColumns(), rowName("ContentKeysCompanion", insertable.id));
}

ContentKey ContentKeys::read(const query::RowReader& row) const {
  ContentKey key;
  key.id = row.text("id");
  key.domain = row.text("domain");
  key.scopeId = row.optionalText("scope_id");
  key.createdAt = row.instant("created_at");
  key.workspaceId = row.optionalText("workspace_id");
  key.userId = row.optionalText("user_id");
  return key;
}

}  // namespace qv::schema
