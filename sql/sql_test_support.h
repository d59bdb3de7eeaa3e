// Test-only helpers of the parser and printer tests: the checked-in test data,
// the round-trip check, and an in-memory SQLite database with the entry
// schema against which printed statements are prepared.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser.h"
#include "sql/printer.h"
#include "sql/sqlite/connection.h"
#include "testing/test_paths.h"

namespace qv::sql::testing {

inline std::string readTestData(std::string_view name) {
  const std::string path = qv::testing::sourceDirectory().string() + "/sql/testdata/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The corpus holds one statement per line.
inline std::vector<std::string> corpusStatements() {
  std::vector<std::string> statements;
  std::istringstream lines(readTestData("corpus.sql"));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) statements.push_back(line);
  }
  return statements;
}

// Parses, prints, parses the printed text again and prints that. Answers
// what went wrong, or nothing: the two trees are equal and the second
// printing is the first one again. Fails the test when `sql` does not parse.
inline std::string roundTripFailure(std::string_view sql, std::string* printed = nullptr) {
  std::unique_ptr<Statement> first;
  try {
    first = parseStatement(sql);
  } catch (const SqlParseError& e) {
    return std::string("does not parse: ") + e.what();
  }
  const std::string text = printStatement(*first);
  if (printed) *printed = text;
  std::unique_ptr<Statement> second;
  try {
    second = parseStatement(text);
  } catch (const SqlParseError& e) {
    return "printed text does not parse: " + text + "\n" + e.what();
  }
  if (!(*first == *second)) return "trees differ after printing: " + text;
  const std::string again = printStatement(*second);
  if (again != text) return "printing is not stable:\n" + text + "\n" + again;
  return "";
}

// An in-memory database with the entry schema (and the meta tables).
class SchemaDatabase {
 public:
  SchemaDatabase() : db_(qv::sqlite::Connection::openInMemory()) {
    db_.executeScript(readTestData("schema_v6.sql"));
  }

  // SQLite's message when it cannot prepare the text as one statement, else
  // nothing. The native call takes every kind of placeholder.
  std::string prepareError(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_.raw(), sql.data(), static_cast<int>(sql.size()), &statement, &tail);
    std::string error = rc == SQLITE_OK ? "" : sqlite3_errmsg(db_.raw());
    sqlite3_finalize(statement);
    if (error.empty() && std::string_view(tail).find_first_not_of(" \t\n;") != std::string_view::npos) {
      error = "text after the statement";
    }
    return error;
  }

  void execute(std::string_view sql) { db_.execute(sql); }

 private:
  qv::sqlite::Connection db_;
};

}  // namespace qv::sql::testing
