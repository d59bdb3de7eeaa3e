// The errors of the typed SQL layer: a result row that cannot become a row
// value, and a write refused before any SQL ran.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::query {

// A column of a result row is missing, NULL where a value is needed, of
// another SQL type, or not a value of its enumeration. The query that read
// the row fails with it.
class RowDecodeError : public std::runtime_error {
 public:
  RowDecodeError(std::string table, std::string column, const std::string& reason)
      : std::runtime_error("Cannot read column \"" + column + "\" of table \"" + table + "\": " + reason),
        table_(std::move(table)),
        column_(std::move(column)) {}

  const std::string& table() const { return table_; }
  const std::string& column() const { return column_; }

 private:
  std::string table_;
  std::string column_;
};

// Verification refused a write; nothing was written. Lists each failing
// field by its field name with the reason.
class InvalidDataException : public std::invalid_argument {
 public:
  struct Failure {
    std::string field;
    std::string reason;
  };

  InvalidDataException(const std::string& row, std::vector<Failure> failures)
      : std::invalid_argument(describe(row, failures)), failures_(std::move(failures)) {}

  const std::vector<Failure>& failures() const { return failures_; }

 private:
  static std::string describe(const std::string& row, const std::vector<Failure>& failures) {
    std::string text = "Invalid data for " + row + ":";
    for (const Failure& failure : failures) text += " " + failure.field + ": " + failure.reason + ";";
    text.back() = '.';
    return text;
  }

  std::vector<Failure> failures_;
};

}  // namespace qv::query
