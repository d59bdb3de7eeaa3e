// UserPersonalInformationDao: the data access of table
// `user_personal_informations`, one profile record per user id. A write
// replaces every column of the user's record (a fresh row id each time) and
// revives a soft-deleted one. Reads see live rows only; NULL texts read as
// empty texts. The database must outlive the DAO and its tasks.
#pragma once

#include <optional>
#include <string>

#include "base/async/task.h"
#include "crdt/query/query_database.h"
#include "quillvane_schema/dao/dao_support.h"
#include "quillvane_schema/tables/user_personal_informations.h"

namespace qv::schema {

class UserPersonalInformationDao {
 public:
  explicit UserPersonalInformationDao(query::QueryDatabase& database, DaoWarningSink warn = {});

  Task<std::optional<UserPersonalInformationEntity>> getUserPersonalInformation(std::string userId);
  Task<void> insertOrUpdateUserPersonalInformation(UserPersonalInformationEntity entity);

  static UserPersonalInformationEntity toEntity(const UserPersonalInformation& row);
  // Draws a new short id on every call.
  static UserPersonalInformation entityToUserPersonalInformation(const UserPersonalInformationEntity& entity);

 private:
  query::QueryDatabase& database_;
  DaoWarningSink warn_;
  UserPersonalInformations table_;
};

}  // namespace qv::schema
