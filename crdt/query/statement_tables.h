// The tables a statement touches, as the typed SQL layer needs them for its
// change notifications: names lower-cased (SQLite compares table names
// without case), without schema. Text that does not parse touches nothing.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "sql/ast.h"

namespace qv::query {

// The target of an INSERT, UPDATE or DELETE; empty for any other statement.
std::set<std::string> writtenTables(std::string_view sql);
std::set<std::string> writtenTables(const sql::Statement& statement);

// Every table named as a table source anywhere in the statement: FROM
// clauses, joins, sub-selects, common table expressions.
std::set<std::string> readTables(std::string_view sql);

// Whether the text may be a write, judged by its first keyword (INSERT,
// REPLACE, UPDATE, DELETE or WITH), so plain reads need no parse here.
bool mayWrite(std::string_view sql);

std::string lowerTableName(std::string_view name);

}  // namespace qv::query
