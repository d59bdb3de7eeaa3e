#include "quillvane_schema/dao/users_dao.h"

#include <utility>

#include "base/ids/short_id.h"
#include "crdt/query/statement_builder.h"

namespace qv::schema {
namespace {

constexpr const char* kSelectById = "SELECT * FROM users WHERE id = ?";

}  // namespace

UsersDao::UsersDao(query::QueryDatabase& database, DaoWarningSink warn)
    : database_(database), warn_(std::move(warn)) {}

Task<std::vector<User>> UsersDao::selectUsers(std::string sql, sqlite::Args args) {
  const sqlite::Rows rows = co_await database_.select(std::move(sql), std::move(args));
  co_return readableRows(table_, rows, warn_);
}

Task<UserEntity> UsersDao::addUser(UserEntity user) {
  if (!user.id) user.id = generateShortId();
  query::ColumnValues values;
  values.set("id", query::toSqlValue(*user.id));
  values.set("email", query::toSqlValue(user.email));
  values.set("type", userTypeToSql(user.type));
  if (user.authoritativeCanonicalId) values.set("canonical_id", query::toSqlValue(*user.authoritativeCanonicalId));
  const WriteStatement insert = table_.insertStatement(values, "User " + *user.id);
  co_await database_.insert(insert.sql, insert.args);
  co_return user;
}

Task<bool> UsersDao::updateUser(UserEntity user) {
  const User row = entityToUser(user);
  query::ColumnValues values = row.toColumns();
  values.erase("id");
  table_.validateIntegrity(values, false, "User " + row.id);
  // A soft-deleted user stays as it was deleted.
  const query::SqlStatement update =
      query::updateStatement(table_.description(), values, kLiveRowWithId, sqlite::Args{row.id});
  co_return co_await database_.update(update.sql, update.args) > 0;
}

Task<UserEntity> UsersDao::getUser(std::string id) {
  std::string sql = kSelectById;
  sqlite::Args args{std::move(id)};
  const std::vector<User> users = co_await selectUsers(std::move(sql), std::move(args));
  if (users.empty()) throw NoElementError();
  if (users.size() > 1) throw TooManyElementsError();
  co_return toEntity(users.front());
}

Task<std::optional<UserEntity>> UsersDao::getUserOrNull(std::string id) {
  std::string sql = kSelectById;
  sqlite::Args args{std::move(id)};
  const std::vector<User> users = co_await selectUsers(std::move(sql), std::move(args));
  if (users.empty()) co_return std::nullopt;
  co_return toEntity(users.front());
}

Task<std::vector<UserEntity>> UsersDao::getSystemUsers() {
  sqlite::Args args{userTypeToSql(UserType::system)};
  std::string sql = "SELECT * FROM users WHERE type = ?";
  const std::vector<User> users = co_await selectUsers(std::move(sql), std::move(args));
  std::vector<UserEntity> entities;
  for (const User& user : users) entities.push_back(toEntity(user));
  co_return entities;
}

Task<std::vector<UserEntity>> UsersDao::getIntegrationUsers() {
  sqlite::Args args{userTypeToSql(UserType::integration)};
  std::string sql = "SELECT * FROM users WHERE type = ?";
  const std::vector<User> users = co_await selectUsers(std::move(sql), std::move(args));
  std::vector<UserEntity> entities;
  for (const User& user : users) entities.push_back(toEntity(user));
  co_return entities;
}

Task<std::optional<std::string>> UsersDao::getCanonicalIdForUserId(std::string userId) {
  std::string sql = kSelectById;
  sqlite::Args args{std::move(userId)};
  const std::vector<User> users = co_await selectUsers(std::move(sql), std::move(args));
  if (users.empty()) co_return std::nullopt;
  co_return users.front().canonicalId;
}

Task<std::vector<std::string>> UsersDao::getUserIdsByCanonicalId(std::string canonicalId) {
  sqlite::Args args{std::move(canonicalId), userTypeToSql(UserType::system)};
  std::string sql = "SELECT * FROM users WHERE canonical_id = ? AND type = ? ORDER BY id ASC";
  const std::vector<User> users = co_await selectUsers(std::move(sql), std::move(args));
  std::vector<std::string> ids;
  for (const User& user : users) ids.push_back(user.id);
  co_return ids;
}

Task<std::int64_t> UsersDao::deleteUser(std::string id) {
  std::string sql = std::string("DELETE FROM users WHERE ") + kLiveRowWithId;
  sqlite::Args args{std::move(id)};
  co_return co_await database_.remove(std::move(sql), std::move(args));
}

UserEntity UsersDao::toEntity(const User& row) {
  return UserEntity{.id = row.id, .email = row.email, .type = row.type, .authoritativeCanonicalId = row.canonicalId};
}

User UsersDao::entityToUser(const UserEntity& entity) {
  if (!entity.id) throw DaoArgumentError("A user needs an id here.");
  return User{.id = *entity.id, .email = entity.email, .type = entity.type, .canonicalId = entity.authoritativeCanonicalId};
}

}  // namespace qv::schema
