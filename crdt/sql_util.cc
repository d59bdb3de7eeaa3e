#include "crdt/sql_util.h"

#include <algorithm>
#include <vector>

#include "sql/parser.h"
#include "sql/printer.h"

namespace qv::crdt {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The index just past the literal, quoted name or comment starting at i, or
// i itself when none starts there. Unterminated ones run to the end.
std::size_t skipNonCode(std::string_view sql, std::size_t i) {
  const char c = sql[i];
  auto closeAt = [&](char close) {
    std::size_t j = i + 1;
    while (j < sql.size()) {
      if (sql[j] == close) {
        // A doubled quote stays inside; brackets have no escape.
        if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return sql.size();
  };
  switch (c) {
    case '\'':
    case '"':
    case '`': return closeAt(c);
    case '[': return closeAt(']');
    case '-':
      if (i + 1 < sql.size() && sql[i + 1] == '-') {
        const std::size_t end = sql.find('\n', i);
        return end == std::string_view::npos ? sql.size() : end + 1;
      }
      return i;
    case '/':
      if (i + 1 < sql.size() && sql[i + 1] == '*') {
        const std::size_t end = sql.find("*/", i + 2);
        return end == std::string_view::npos ? sql.size() : end + 2;
      }
      return i;
    default: return i;
  }
}

// Calls fn(i) for every character of code, with sql[i] that character.
template <class Fn>
void forEachCodeChar(std::string_view sql, Fn&& fn) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const std::size_t next = skipNonCode(sql, i);
    if (next != i) {
      i = next;
      continue;
    }
    fn(i);
    ++i;
  }
}

bool isPostgresPlaceholderAt(std::string_view sql, std::size_t i) {
  if (sql[i] != '$' || i + 1 >= sql.size() || !isDigit(sql[i + 1])) return false;
  return i == 0 || (sql[i - 1] != '\\' && !isNameChar(sql[i - 1]));
}

bool isNumberedPlaceholderAt(std::string_view sql, std::size_t i) {
  return sql[i] == '?' && i + 1 < sql.size() && isDigit(sql[i + 1]);
}

std::string replaceWhere(std::string_view sql, bool (*matches)(std::string_view, std::size_t),
                         char replacement) {
  std::string result(sql);
  forEachCodeChar(sql, [&](std::size_t i) {
    if (matches(sql, i)) result[i] = replacement;
  });
  return result;
}

// The positional placeholders of a statement, in order of appearance.
class PositionalPlaceholders : public sql::Visitor {
 public:
  static std::vector<sql::Placeholder*> of(sql::Statement& statement) {
    PositionalPlaceholders collector;
    sql::walk(statement, collector);
    auto& found = collector.found_;
    // The walk follows the printed order; the source offsets follow the text
    // even where the two differ ("LIMIT a, b" prints as LIMIT b OFFSET a).
    const bool allPlaced = std::all_of(found.begin(), found.end(), [](const sql::Placeholder* p) {
      return p->offset != sql::Placeholder::kNoOffset;
    });
    if (allPlaced) {
      std::stable_sort(found.begin(), found.end(),
                       [](const sql::Placeholder* a, const sql::Placeholder* b) { return a->offset < b->offset; });
    }
    return std::move(found);
  }

  bool visitExpr(sql::Expr& expr) override {
    if (auto* placeholder = expr.as<sql::Placeholder>()) {
      if (placeholder->kind == sql::PlaceholderKind::Anonymous ||
          placeholder->kind == sql::PlaceholderKind::Numbered) {
        found_.push_back(placeholder);
      }
    }
    return true;
  }

 private:
  std::vector<sql::Placeholder*> found_;
};

}  // namespace

bool SqlUtil::usesPostgresPlaceholders(std::string_view sql) {
  bool found = false;
  forEachCodeChar(sql, [&](std::size_t i) { found = found || isPostgresPlaceholderAt(sql, i); });
  return found;
}

std::string SqlUtil::normalizePostgresPlaceholders(std::string_view sql) {
  return replaceWhere(sql, isPostgresPlaceholderAt, '?');
}

std::string SqlUtil::denormalizePostgresPlaceholders(std::string_view sql) {
  return replaceWhere(sql, isNumberedPlaceholderAt, '$');
}

std::int64_t SqlUtil::transformAutomaticExplicit(sql::Statement& statement) {
  std::int64_t position = 0;
  std::int64_t highest = 0;
  for (sql::Placeholder* placeholder : PositionalPlaceholders::of(statement)) {
    ++position;
    if (placeholder->kind == sql::PlaceholderKind::Anonymous) {
      placeholder->kind = sql::PlaceholderKind::Numbered;
      placeholder->number = position;
    }
    highest = std::max(highest, placeholder->number);
  }
  return highest;
}

std::string SqlUtil::transformAutomaticExplicitSql(std::string_view sql) {
  std::unique_ptr<sql::Statement> statement;
  try {
    statement = sql::parseStatement(sql);
  } catch (const sql::SqlParseError&) {
    return std::string(sql);
  }
  std::string result;
  result.reserve(sql.size() + 16);
  std::size_t copied = 0;
  std::int64_t position = 0;
  for (const sql::Placeholder* placeholder : PositionalPlaceholders::of(*statement)) {
    ++position;
    if (placeholder->kind != sql::PlaceholderKind::Anonymous) continue;
    if (placeholder->offset == sql::Placeholder::kNoOffset) return std::string(sql);
    const std::size_t after = placeholder->offset + 1;
    result.append(sql.substr(copied, after - copied));
    result += std::to_string(position);
    copied = after;
  }
  result.append(sql.substr(copied));
  return result;
}

std::string SqlUtil::quoteIdentifier(std::string_view name) { return sql::quoteIdentifier(name); }

}  // namespace qv::crdt
