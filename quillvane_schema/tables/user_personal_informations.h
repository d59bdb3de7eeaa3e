// Table `user_personal_informations`: the profile fields of one user (e-mail
// and whether it is verified, names), one row per user: the key is
// `user_id`, not `id`. `UserPersonalInformationEntity` is the form the
// account screens pass these fields around in.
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
#include "quillvane_schema/tables/table.h"

namespace qv::schema {

struct UserPersonalInformation {
  std::string id = {};
  std::string userId = {};
  std::optional<std::string> email = {};
  std::int64_t isEmailVerified = 0;  // a plain number here; 1 when verified
  std::optional<std::string> firstName = {};
  std::optional<std::string> lastName = {};
  std::optional<std::string> username = {};

  query::ColumnValues toColumns(bool nullToAbsent = false) const;
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  std::size_t hash() const;

  friend bool operator==(const UserPersonalInformation&, const UserPersonalInformation&) = default;
};

struct UserPersonalInformationsCompanion {
  query::Slot<std::string> id = {};
  query::Slot<std::string> userId = {};
  query::Slot<std::optional<std::string>> email = {};
  query::Slot<std::int64_t> isEmailVerified = {};
  query::Slot<std::optional<std::string>> firstName = {};
  query::Slot<std::optional<std::string>> lastName = {};
  query::Slot<std::optional<std::string>> username = {};
  query::Slot<std::int64_t> rowid = {};  // the layer's row id; never filled here

  query::ColumnValues toColumns() const;
  std::string toString() const;

  friend bool operator==(const UserPersonalInformationsCompanion&, const UserPersonalInformationsCompanion&) = default;
};

class UserPersonalInformations final : public Table<UserPersonalInformation> {
 public:
  static constexpr std::string_view kName = "user_personal_informations";

  UserPersonalInformations();
  UserPersonalInformations createAlias(std::string alias) const;

  using Table<UserPersonalInformation>::validateIntegrity;
  using Table<UserPersonalInformation>::insertStatement;
  void validateIntegrity(const UserPersonalInformationsCompanion& insertable, bool isInserting) const;
  void validateIntegrity(const UserPersonalInformation& insertable, bool isInserting) const;
  WriteStatement insertStatement(const UserPersonalInformationsCompanion& insertable) const;

 private:
  explicit UserPersonalInformations(std::optional<std::string> alias);
  UserPersonalInformation read(const query::RowReader& reader) const override;
};

// A user's profile fields. Equality and hash cover all six fields.
struct UserPersonalInformationEntity {
  std::string userId = {};
  std::string email = {};
  bool isEmailVerified = false;
  std::string firstName = {};
  std::string lastName = {};
  std::string username = {};

  // The fields to replace; a field not given keeps its value (so none can
  // be cleared this way).
  struct Changes {
    std::optional<std::string> userId = std::nullopt;
    std::optional<std::string> email = std::nullopt;
    std::optional<bool> isEmailVerified = std::nullopt;
    std::optional<std::string> firstName = std::nullopt;
    std::optional<std::string> lastName = std::nullopt;
    std::optional<std::string> username = std::nullopt;
  };
  UserPersonalInformationEntity copyWith(const Changes& changes) const;
  std::size_t hash() const;

  friend bool operator==(const UserPersonalInformationEntity&, const UserPersonalInformationEntity&) = default;
};

}  // namespace qv::schema

template <>
struct std::hash<qv::schema::UserPersonalInformation> {
  std::size_t operator()(const qv::schema::UserPersonalInformation& row) const { return row.hash(); }
};

template <>
struct std::hash<qv::schema::UserPersonalInformationEntity> {
  std::size_t operator()(const qv::schema::UserPersonalInformationEntity& entity) const { return entity.hash(); }
};
