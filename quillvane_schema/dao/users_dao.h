// UsersDao: the data access of table `users` (the signed-in account's system
// user, its aliases and the issue-tracker users), mapped to UserEntity with
// `canonical_id` as the authoritative canonical id. Reads see live rows only
// and leave out, with a warning, a stored row that cannot be read (an
// unknown type name). The database must outlive the DAO and its tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "crdt/query/query_database.h"
#include "quillvane_schema/dao/dao_support.h"
#include "quillvane_schema/tables/users.h"

namespace qv::schema {

class UsersDao {
 public:
  explicit UsersDao(query::QueryDatabase& database, DaoWarningSink warn = {});

  // The entity with the id used (a new short id when it had none); the
  // database's constraint error for an id already stored.
  Task<UserEntity> addUser(UserEntity user);
  // Whether a live row with the id was replaced; a soft-deleted row is left
  // alone and reports false. DaoArgumentError without id.
  Task<bool> updateUser(UserEntity user);
  // NoElementError without a live row, TooManyElementsError with several.
  Task<UserEntity> getUser(std::string id);
  Task<std::optional<UserEntity>> getUserOrNull(std::string id);
  Task<std::vector<UserEntity>> getSystemUsers();
  Task<std::vector<UserEntity>> getIntegrationUsers();
  // None for an unknown user and for one without canonical id.
  Task<std::optional<std::string>> getCanonicalIdForUserId(std::string userId);
  // Ids of the live system users with that canonical id, ascending.
  Task<std::vector<std::string>> getUserIdsByCanonicalId(std::string canonicalId);
  // The number of rows marked deleted; 0, with nothing written, for a row
  // already deleted.
  Task<std::int64_t> deleteUser(std::string id);

  static UserEntity toEntity(const User& row);
  // DaoArgumentError without id.
  static User entityToUser(const UserEntity& entity);

 private:
  Task<std::vector<User>> selectUsers(std::string sql, sqlite::Args args);

  query::QueryDatabase& database_;
  DaoWarningSink warn_;
  Users table_;
};

}  // namespace qv::schema
