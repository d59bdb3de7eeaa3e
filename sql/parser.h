// Recursive-descent parser for the SQLite dialect into the tree of sql/ast.h.
// It keeps no state between calls. Every failure is a SqlParseError: unknown
// syntax, text after the statement, or nesting deeper than kMaxParseDepth.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "sql/ast.h"
#include "sql/parse_error.h"

namespace qv::sql {

// Nesting of expressions, sub-selects and chained operators beyond this is
// refused, so that no text can exhaust the stack of the parser, the printer
// or the tree's own copy and destruction.
inline constexpr int kMaxParseDepth = 200;

// One statement, optionally followed by one ";". Anything else after it,
// apart from white space and comments, is an error.
std::unique_ptr<Statement> parseStatement(std::string_view sql);

// A script of statements separated by ";"; empty statements are skipped.
std::vector<Statement> parseStatements(std::string_view sql);

// One expression and nothing after it.
Expr parseExpression(std::string_view sql);

}  // namespace qv::sql
