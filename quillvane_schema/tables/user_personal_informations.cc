#include "quillvane_schema/tables/user_personal_informations.h"

#include <memory>
#include <utility>

#include "quillvane_schema/tables/column_spec.h"
#include "quillvane_schema/tables/row_names.h"
#include "quillvane_schema/tables/value_format.h"

namespace qv::schema {
namespace {

using query::SqlType;

std::shared_ptr<const query::TableDescription> personalInformationsDescription() {
  static const auto description = std::make_shared<const query::TableDescription>(
      std::string(UserPersonalInformations::kName),
      std::vector<query::ColumnDescription>{
          ColumnSpec("id", "id", SqlType::Text).clientDefault(shortIdDefault),
          ColumnSpec("user_id", "userId", SqlType::Text).constraint("REFERENCES users (id)"),
          ColumnSpec("email", "email", SqlType::Text).nullable(),
          ColumnSpec("is_email_verified", "isEmailVerified", SqlType::Integer).sqlDefault("0"),
          ColumnSpec("first_name", "firstName", SqlType::Text).nullable(),
          ColumnSpec("last_name", "lastName", SqlType::Text).nullable(),
          ColumnSpec("username", "username", SqlType::Text).nullable(),
      },
      std::vector<std::string>{"user_id"});
  return description;
}

}  // namespace

query::ColumnValues UserPersonalInformation::toColumns(bool nullToAbsent) const {
  query::ColumnValues values;
  values.set("id", query::toSqlValue(id));
  values.set("user_id", query::toSqlValue(userId));
  detail::addColumn(values, "email", email, nullToAbsent);
  values.set("is_email_verified", query::toSqlValue(isEmailVerified));
  detail::addColumn(values, "first_name", firstName, nullToAbsent);
  detail::addColumn(values, "last_name", lastName, nullToAbsent);
  detail::addColumn(values, "username", username, nullToAbsent);
  return values;
}

nlohmann::ordered_json UserPersonalInformation::toJson() const {
  using detail::jsonValue;
  nlohmann::ordered_json json;
  json["id"] = jsonValue(id);
  json["userId"] = jsonValue(userId);
  json["email"] = jsonValue(email);
  json["isEmailVerified"] = jsonValue(isEmailVerified);
  json["firstName"] = jsonValue(firstName);
  json["lastName"] = jsonValue(lastName);
  json["username"] = jsonValue(username);
  return json;
}

std::string UserPersonalInformation::toString() const {
  return detail::TextForm("UserPersonalInformation")
      .field("id", id)
      .field("userId", userId)
      .field("email", email)
      .field("isEmailVerified", isEmailVerified)
      .field("firstName", firstName)
      .field("lastName", lastName)
      .field("username", username)
      .str();
}

std::size_t UserPersonalInformation::hash() const {
  return detail::hashFields(id, userId, email, isEmailVerified, firstName, lastName, username);
}

query::ColumnValues UserPersonalInformationsCompanion::toColumns() const {
  query::ColumnValues values;
  values.add("id", id);
  values.add("user_id", userId);
  values.add("email", email);
  values.add("is_email_verified", isEmailVerified);
  values.add("first_name", firstName);
  values.add("last_name", lastName);
  values.add("username", username);
  values.add("rowid", rowid);
  return values;
}

std::string UserPersonalInformationsCompanion::toString() const {
  return detail::TextForm("UserPersonalInformationsCompanion")
      .slot("id", id)
      .slot("userId", userId)
      .slot("email", email)
      .slot("isEmailVerified", isEmailVerified)
      .slot("firstName", firstName)
      .slot("lastName", lastName)
      .slot("username", username)
      .slot("rowid", rowid)
      .str();
}

UserPersonalInformations::UserPersonalInformations() : UserPersonalInformations(std::nullopt) {}

UserPersonalInformations::UserPersonalInformations(std::optional<std::string> alias)
    : Table<UserPersonalInformation>(personalInformationsDescription(), std::move(alias)) {}

UserPersonalInformations UserPersonalInformations::createAlias(std::string alias) const {
  return UserPersonalInformations(std::move(alias));
}

void UserPersonalInformations::validateIntegrity(const UserPersonalInformationsCompanion& insertable,
                                                 bool isInserting) const {
  validateIntegrity(insertable.toColumns(), isInserting, rowName("UserPersonalInformationsCompanion", insertable.id));
}

void UserPersonalInformations::validateIntegrity(const UserPersonalInformation& insertable, bool isInserting) const {
  validateIntegrity(insertable.toColumns(true), isInserting, rowName("UserPersonalInformation", insertable.id));
}

WriteStatement UserPersonalInformations::insertStatement(const UserPersonalInformationsCompanion& insertable) const {
  return insertStatement(insertable.toColumns(), rowName("UserPersonalInformationsCompanion", insertable.id));
}

UserPersonalInformation UserPersonalInformations::read(const query::RowReader& row) const {
  UserPersonalInformation info;
  info.id = row.text("id");
  info.userId = row.text("user_id");
  info.email = row.optionalText("email");
  info.isEmailVerified = row.integer("is_email_verified");
  info.firstName = row.optionalText("first_name");
  info.lastName = row.optionalText("last_name");
  info.username = row.optionalText("username");
  return info;
}

UserPersonalInformationEntity UserPersonalInformationEntity::copyWith(const Changes& changes) const {
  UserPersonalInformationEntity copy = *this;
  if (changes.userId) copy.userId = *changes.userId;
  if (changes.email) copy.email = *changes.email;
  if (changes.isEmailVerified) copy.isEmailVerified = *changes.isEmailVerified;
  if (changes.firstName) copy.firstName = *changes.firstName;
  if (changes.lastName) copy.lastName = *changes.lastName;
  if (changes.username) copy.username = *changes.username;
  return copy;
}

std::size_t UserPersonalInformationEntity::hash() const {
  return detail::hashFields(userId, email, isEmailVerified, firstName, lastName, username);
}

}  // namespace qv::schema
