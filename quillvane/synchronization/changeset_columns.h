// Reading the columns of a changeset row the way the sync rules compare
// them: by the value's text, an absent value or an empty text counting as
// absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crdt/changeset_row.h"

namespace qv::synchronization {

// The column's value, or none when the row has no such column.
const crdt::ChangesetValue* columnValue(const crdt::ChangesetRow& row, std::string_view column);
// The value's text form: integers in decimal, clock values in their text
// form; none for null, an absent column or an empty text.
std::optional<std::string> columnText(const crdt::ChangesetRow& row, std::string_view column);
// Whether the column holds the integer 1 (SQLite's true).
bool isTrueFlag(const crdt::ChangesetRow& row, std::string_view column);
// A soft-deleted row: `is_deleted` is true.
inline bool isDeletedRow(const crdt::ChangesetRow& row) { return isTrueFlag(row, "is_deleted"); }

// A value as JSON: clock values and blobs as their text, null as null.
nlohmann::json valueJson(const crdt::ChangesetValue& value);
// {column: value, ...} in the row's column order.
nlohmann::json rowJson(const crdt::ChangesetRow& row);

}  // namespace qv::synchronization
