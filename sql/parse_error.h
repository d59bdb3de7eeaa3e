// The error of the SQL tokenizer and parser: where in the text it failed
// (byte offset, and line and column counted from 1) and why.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::sql {

class SqlParseError : public std::runtime_error {
 public:
  // `source` is only read to work out the line and column.
  SqlParseError(std::string_view source, std::size_t offset, const std::string& reason);

  std::size_t offset() const { return offset_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  const std::string& reason() const { return reason_; }

 private:
  struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
  };
  static Position positionOf(std::string_view source, std::size_t offset);
  SqlParseError(Position position, std::size_t offset, const std::string& reason);

  std::size_t offset_;
  std::size_t line_;
  std::size_t column_;
  std::string reason_;
};

}  // namespace qv::sql
