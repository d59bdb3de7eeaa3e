// How the entry tables store values SQLite has no type for: booleans as
// INTEGER 1 or 0 (BoolIntConverter of the query layer; any non-zero integer
// reads as true) and the enumerations UserType and SyncType by their names,
// compared exactly on reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crdt/query/column_values.h"

namespace qv::schema {

using query::BoolIntConverter;

// The kind of a row of `users`: the person who tracks, or an issue-tracker
// account.
enum class UserType { system, integration };

// The issue tracker a worklog record belongs to.
enum class SyncType { jira };

std::string_view userTypeName(UserType type);
// Nothing for a name that is not exactly a value's name.
std::optional<UserType> userTypeFromName(std::string_view name);

std::string_view syncTypeName(SyncType type);
std::optional<SyncType> syncTypeFromName(std::string_view name);

// Column values of the enumerations: their names.
inline sql::Value userTypeToSql(UserType type) { return sql::Value(std::string(userTypeName(type))); }
inline sql::Value syncTypeToSql(SyncType type) { return sql::Value(std::string(syncTypeName(type))); }

}  // namespace qv::schema
