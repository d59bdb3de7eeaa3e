// Prints the tree of sql/ast.h back to SQLite text with the same meaning.
// Keywords are upper case; names are quoted when they were quoted in the
// source or are not plain; parentheses are added wherever precedence needs
// them and kept wherever the source had them.
#pragma once

#include <string>
#include <string_view>

#include "sql/ast.h"

namespace qv::sql {

std::string printStatement(const Statement& statement);
std::string printSelect(const Select& select);
std::string printExpr(const Expr& expr);

// The name in double quotes, every double quote inside it doubled.
std::string quoteIdentifier(std::string_view name);

// The text in single quotes, every single quote inside it doubled.
std::string quoteString(std::string_view text);

// [A-Za-z_][A-Za-z0-9_]* and not an SQL keyword: such a name needs no quotes.
bool isPlainIdentifier(std::string_view name);

}  // namespace qv::sql
