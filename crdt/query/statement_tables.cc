#include "crdt/query/statement_tables.h"

#include <array>
#include <memory>
#include <variant>

#include "crdt/text_cache.h"
#include "sql/parse_error.h"
#include "sql/parser.h"

namespace qv::query {
namespace {

std::unique_ptr<sql::Statement> tryParse(std::string_view sql) {
  try {
    return sql::parseStatement(sql);
  } catch (const sql::SqlParseError&) {
    return nullptr;
  }
}

class TableCollector final : public sql::Visitor {
 public:
  explicit TableCollector(std::set<std::string>& tables) : tables_(tables) {}

  bool visitTableSource(sql::TableSource& source) override {
    if (const auto* table = std::get_if<sql::TableRef>(&source)) tables_.insert(lowerTableName(table->name.name.name));
    return true;
  }

 private:
  std::set<std::string>& tables_;
};

// The first word of the text after white space, comments and parentheses.
std::string firstKeyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && ((sql[i] >= 'a' && sql[i] <= 'z') || (sql[i] >= 'A' && sql[i] <= 'Z'))) {
    char c = sql[i++];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    word += c;
  }
  return word;
}

}  // namespace

std::string lowerTableName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::set<std::string> writtenTables(const sql::Statement& statement) {
  if (const auto* insert = statement.as<sql::Insert>()) return {lowerTableName(insert->table.name.name)};
  if (const auto* update = statement.as<sql::Update>()) return {lowerTableName(update->table.name.name)};
  if (const auto* remove = statement.as<sql::Delete>()) return {lowerTableName(remove->table.name.name)};
  return {};
}

std::set<std::string> writtenTables(std::string_view sql) {
  static crdt::TextCache<std::set<std::string>> cache;
  return cache.get(sql, [](std::string_view text) {
    std::unique_ptr<sql::Statement> statement = tryParse(text);
    return statement ? writtenTables(*statement) : std::set<std::string>{};
  });
}

std::set<std::string> readTables(std::string_view sql) {
  std::set<std::string> tables;
  std::unique_ptr<sql::Statement> statement = tryParse(sql);
  if (!statement) return tables;
  TableCollector collector(tables);
  sql::walk(*statement, collector);
  return tables;
}

bool mayWrite(std::string_view sql) {
  static constexpr std::array<std::string_view, 5> kWriteWords = {"INSERT", "REPLACE", "UPDATE", "DELETE", "WITH"};
  const std::string word = firstKeyword(sql);
  for (std::string_view candidate : kWriteWords) {
    if (word == candidate) return true;
  }
  return false;
}

}  // namespace qv::query
