// Clock order for stored clock texts inside SQL. The text form does not sort
// as text within one millisecond (".250Z" is earlier than ".250431Z" but
// sorts after it), so every comparison of `hlc` or `modified` in SQL goes
// through this collation: `modified COLLATE hlc_order > ?1`.
#pragma once

#include <string_view>

#include "sql/sqlite/connection.h"

namespace qv::crdt {

inline constexpr std::string_view kHlcCollation = "hlc_order";

// Negative, zero or positive as Hlc::compareTo on the parsed texts. Texts that
// are not clock texts sort before every clock text, among themselves by
// bytes, so the order stays total. Never throws.
int compareHlcTexts(std::string_view a, std::string_view b);

// Registers kHlcCollation on the connection.
void registerHlcCollation(sqlite::Connection& connection);

}  // namespace qv::crdt
