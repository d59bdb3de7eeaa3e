#include "quillvane_schema/tables/users.h"

#include <memory>
#include <utility>

#include "quillvane_schema/tables/column_spec.h"
#include "quillvane_schema/tables/row_names.h"
#include "quillvane_schema/tables/value_format.h"

namespace qv::schema {
namespace {

using query::SqlType;

std::shared_ptr<const query::TableDescription> usersDescription() {
  static const auto description = std::make_shared<const query::TableDescription>(
      std::string(Users::kName),
      std::vector<query::ColumnDescription>{
          ColumnSpec("id", "id", SqlType::Text).clientDefault(shortIdDefault),
          ColumnSpec("email", "email", SqlType::Text),
          ColumnSpec("type", "type", SqlType::Text).sqlDefault("'system'").converted(),
          ColumnSpec("canonical_id", "canonicalId", SqlType::Text).nullable(),
      },
      std::vector<std::string>{"id"});
  return description;
}

std::string typeSlotText(const query::Slot<UserType>& type) {
  return type.present() ? "Value(" + std::string(userTypeName(type.value())) + ")" : "Value.absent()";
}

}  // namespace

query::ColumnValues User::toColumns(bool nullToAbsent) const {
  query::ColumnValues values;
  values.set("id", query::toSqlValue(id));
  values.set("email", query::toSqlValue(email));
  values.set("type", userTypeToSql(type));
  detail::addColumn(values, "canonical_id", canonicalId, nullToAbsent);
  return values;
}

nlohmann::ordered_json User::toJson() const {
  using detail::jsonValue;
  nlohmann::ordered_json json;
  json["id"] = jsonValue(id);
  json["email"] = jsonValue(email);
  json["type"] = std::string(userTypeName(type));
  json["canonicalId"] = jsonValue(canonicalId);
  return json;
}

std::string User::toString() const {
  return detail::TextForm("User")
      .field("id", id)
      .field("email", email)
      .field("type", userTypeName(type))
      .field("canonicalId", canonicalId)
      .str();
}

std::size_t User::hash() const {
  return detail::hashFields(id, email, static_cast<std::int64_t>(type), canonicalId);
}

query::ColumnValues UsersCompanion::toColumns() const {
  query::ColumnValues values;
  values.add("id", id);
  values.add("email", email);
  values.add("type", type, userTypeToSql);
  values.add("canonical_id", canonicalId);
  values.add("rowid", rowid);
  return values;
}

std::string UsersCompanion::toString() const {
  return detail::TextForm("UsersCompanion")
      .slot("id", id)
      .slot("email", email)
      .raw("type", typeSlotText(type))
      .slot("canonicalId", canonicalId)
      .slot("rowid", rowid)
      .str();
}

Users::Users() : Users(std::nullopt) {}

Users::Users(std::optional<std::string> alias) : Table<User>(usersDescription(), std::move(alias)) {}

Users Users::createAlias(std::string alias) const { return Users(std::move(alias)); }

void Users::validateIntegrity(const UsersCompanion& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(), isInserting, rowName("UsersCompanion", insertable.id));
}

void Users::validateIntegrity(const User& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(true), isInserting, rowName("User", insertable.id));
}

WriteStatement Users::insertStatement(const UsersCompanion& insertable) const {
  return insertStatement(insertable.toColumns(), rowName("UsersCompanion", insertable.id));
}

User Users::read(const query::RowReader& row) const {
  User user;
  user.id = row.text("id");
  user.email = row.text("email");
  user.type = row.enumeration<UserType>("type", userTypeFromName);
  user.canonicalId = row.optionalText("canonical_id");
  return user;
}

}  // namespace qv::schema
