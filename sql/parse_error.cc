#include "sql/parse_error.h"

#include <algorithm>

namespace qv::sql {
namespace {

std::string describe(std::size_t line, std::size_t column, const std::string& reason) {
  return "SQL parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": " + reason;
}

}  // namespace

SqlParseError::SqlParseError(std::string_view source, std::size_t offset, const std::string& reason)
    : SqlParseError(positionOf(source, offset), offset, reason) {}

SqlParseError::SqlParseError(Position position, std::size_t offset, const std::string& reason)
    : std::runtime_error(describe(position.line, position.column, reason)),
      offset_(offset),
      line_(position.line),
      column_(position.column),
      reason_(reason) {}

SqlParseError::Position SqlParseError::positionOf(std::string_view source, std::size_t offset) {
  Position position;
  const std::size_t end = std::min(offset, source.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (source[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
}

}  // namespace qv::sql
