#include "quillvane_schema/dao/user_personal_information_dao.h"

#include <utility>

#include "base/ids/short_id.h"
#include "crdt/query/statement_builder.h"

namespace qv::schema {

UserPersonalInformationDao::UserPersonalInformationDao(query::QueryDatabase& database, DaoWarningSink warn)
    : database_(database), warn_(std::move(warn)) {}

Task<std::optional<UserPersonalInformationEntity>> UserPersonalInformationDao::getUserPersonalInformation(
    std::string userId) {
  std::string sql = "SELECT * FROM user_personal_informations WHERE user_id = ?";
  sqlite::Args args{std::move(userId)};
  const sqlite::Rows rows = co_await database_.select(std::move(sql), std::move(args));
  std::optional<UserPersonalInformation> row = firstReadableRow(table_, rows, warn_);
  if (!row) co_return std::nullopt;
  co_return toEntity(*row);
}

Task<void> UserPersonalInformationDao::insertOrUpdateUserPersonalInformation(UserPersonalInformationEntity entity) {
  const UserPersonalInformation row = entityToUserPersonalInformation(entity);
  const query::ColumnValues values = row.toColumns();
  table_.validateIntegrity(values, true, "UserPersonalInformation " + row.id);
  const query::OnConflict overwrite{{"user_id"}, query::OnConflict::Action::DoUpdate};
  const query::SqlStatement upsert = query::upsertStatement(table_.description(), values, overwrite);
  co_await database_.insert(upsert.sql, upsert.args);
}

// The texts a row may hold as NULL (written by an older version or a peer)
// read as empty: the entity has no "absent" for them.
UserPersonalInformationEntity UserPersonalInformationDao::toEntity(const UserPersonalInformation& row) {
  return UserPersonalInformationEntity{
      .userId = row.userId,
      .email = row.email.value_or(""),
      .isEmailVerified = row.isEmailVerified != 0,
      .firstName = row.firstName.value_or(""),
      .lastName = row.lastName.value_or(""),
      .username = row.username.value_or(""),
  };
}

UserPersonalInformation UserPersonalInformationDao::entityToUserPersonalInformation(
    const UserPersonalInformationEntity& entity) {
  return UserPersonalInformation{
      .id = generateShortId(),
      .userId = entity.userId,
      .email = entity.email,
      .isEmailVerified = entity.isEmailVerified ? 1 : 0,
      .firstName = entity.firstName,
      .lastName = entity.lastName,
      .username = entity.username,
  };
}

}  // namespace qv::schema
