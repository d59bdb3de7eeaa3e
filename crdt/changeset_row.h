// One row of a changeset as it travels between nodes: its columns in order,
// each a SQLite value or, under "hlc" once parsed, a clock value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/hlc.h"
#include "sql/value.h"

namespace qv::crdt {

using ChangesetValue =
    std::variant<std::monostate, std::int64_t, double, std::string, sql::Blob, Hlc>;

using ChangesetRow = std::vector<std::pair<std::string, ChangesetValue>>;

// A value as error texts show it: null, numbers, texts unquoted, clock values
// in their text form, blobs as [1, 2, 3].
std::string displayValue(const ChangesetValue& value);
// {name: value, ...} in the row's column order.
std::string displayRow(const ChangesetRow& row);

}  // namespace qv::crdt
