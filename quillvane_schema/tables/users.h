// Table `users`: the profile's users, the person who tracks (type system) and
// the accounts of connected issue trackers (type integration), with the
// account's canonical principal id once known. `UserEntity` is the form the
// account state holders and the data access pass a user around in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crdt/query/column_values.h"
#include "crdt/query/slot.h"
#include "quillvane_schema/tables/converters.h"
#include "quillvane_schema/tables/table.h"

namespace qv::schema {

struct User {
  std::string id = {};
  std::string email = {};
  UserType type = UserType::system;
  std::optional<std::string> canonicalId = {};

  query::ColumnValues toColumns(bool nullToAbsent = false) const;
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  std::size_t hash() const;

  friend bool operator==(const User&, const User&) = default;
};

struct UsersCompanion {
  query::Slot<std::string> id = {};
  query::Slot<std::string> email = {};
  query::Slot<UserType> type = {};
  query::Slot<std::optional<std::string>> canonicalId = {};
  query::Slot<std::int64_t> rowid = {};  // the layer's row id; never filled here

  query::ColumnValues toColumns() const;
  std::string toString() const;

  friend bool operator==(const UsersCompanion&, const UsersCompanion&) = default;
};

class Users final : public Table<User> {
 public:
  static constexpr std::string_view kName = "users";

  Users();
  Users createAlias(std::string alias) const;

  using Table<User>::validateIntegrity;
  using Table<User>::insertStatement;
  void validateIntegrity(const UsersCompanion& insertable, bool isInserting) const;
  void validateIntegrity(const User& insertable, bool isInserting) const;
  WriteStatement insertStatement(const UsersCompanion& insertable) const;

 private:
  explicit Users(std::optional<std::string> alias);
  User read(const query::RowReader& reader) const override;
};

// A user as the application sees it: no id until stored; the row's
// `canonical_id` is its authoritative canonical id.
struct UserEntity {
  std::optional<std::string> id = {};
  std::string email = {};
  UserType type = UserType::system;
  std::optional<std::string> authoritativeCanonicalId = {};

  friend bool operator==(const UserEntity&, const UserEntity&) = default;
};

}  // namespace qv::schema

template <>
struct std::hash<qv::schema::User> {
  std::size_t operator()(const qv::schema::User& row) const { return row.hash(); }
};
