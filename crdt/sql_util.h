// Placeholder handling shared by the write executors and the query layer.
// The text functions look only at SQL code: string literals, quoted names
// and comments are copied untouched, so no value text is ever rewritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/ast.h"

namespace qv::crdt {

class SqlUtil {
 public:
  SqlUtil() = delete;

  // True when the code holds a "$" followed by digits that is not preceded by
  // a backslash (nor part of a name).
  static bool usesPostgresPlaceholders(std::string_view sql);
  // Every such "$N" becomes "?N".
  static std::string normalizePostgresPlaceholders(std::string_view sql);
  // Every "?N" in the code becomes "$N".
  static std::string denormalizePostgresPlaceholders(std::string_view sql);

  // Numbers the positional placeholders in order of appearance: the k-th of
  // them ("?" and "?N" alike) that is a bare "?" becomes "?k"; "?N" keeps its
  // number; named parameters are left alone. Answers the highest number any
  // positional placeholder now carries (0 when there is none).
  static std::int64_t transformAutomaticExplicit(sql::Statement& statement);
  // The same on text, without printing: only each bare "?" changes. Text
  // that does not parse as one statement is answered unchanged.
  static std::string transformAutomaticExplicitSql(std::string_view sql);

  // The name in double quotes, every double quote inside it doubled.
  static std::string quoteIdentifier(std::string_view name);
};

}  // namespace qv::crdt
