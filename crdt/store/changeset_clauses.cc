#include "crdt/store/changeset_clauses.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include "crdt/sql_util.h"
#include "crdt/statement_rewriter.h"
#include "crdt/store/hlc_collation.h"
#include "sql/parser.h"
#include "sql/printer.h"

namespace qv::crdt {
namespace {

sql::Expr column(std::string_view name) {
  sql::ColumnRef ref;
  ref.column.name = std::string(name);
  return ref;
}

sql::Expr placeholder(std::int64_t number) {
  sql::Placeholder p;
  p.kind = sql::PlaceholderKind::Numbered;
  p.number = number;
  return p;
}

sql::Expr binary(sql::BinaryOp op, sql::Expr left, sql::Expr right) {
  sql::Binary b;
  b.op = op;
  b.left = std::move(left);
  b.right = std::move(right);
  return b;
}

sql::Expr inClockOrder(sql::Expr operand) {
  sql::Collate collate;
  collate.operand = std::move(operand);
  collate.collation.name = std::string(kHlcCollation);
  return collate;
}

sql::Expr parenthesized(sql::Expr expr) {
  expr.parenthesized = true;
  return expr;
}

// Text bounds that hold exactly the clock texts later than the cursor, so
// that an index on `modified` serves the read. Within one millisecond P the
// text order is not the clock order: "PZ-..." (no microseconds) is earlier
// than every "Pddd..." and sorts after them, so the millisecond is split:
//   cursor "PZ-...":   modified > cursor OR P0 <= modified < P:
//   cursor "Pddd...":  cursor < modified < PZ OR modified > P~
// ("~" follows every character a clock text has at that place). None for a
// cursor of another shape.
struct TextBounds {
  sql::Expr condition;
  Args args;
};

std::optional<TextBounds> textBoundsAfter(const std::string& cursor, std::int64_t& next) {
  constexpr std::size_t kMilli = 23;
  if (cursor.size() <= kMilli || cursor[4] != '-' || cursor[10] != 'T' || cursor[19] != '.') return std::nullopt;
  const std::string milli = cursor.substr(0, kMilli);
  const char form = cursor[kMilli];
  auto compare = [&next](sql::BinaryOp op) { return binary(op, column(kModifiedColumn), placeholder(next++)); };
  TextBounds bounds;
  if (form == 'Z') {
    sql::Expr later = compare(sql::BinaryOp::Greater);
    sql::Expr from = compare(sql::BinaryOp::GreaterEq);
    sql::Expr to = compare(sql::BinaryOp::Less);
    bounds.condition = binary(sql::BinaryOp::Or, std::move(later),
                              parenthesized(binary(sql::BinaryOp::And, std::move(from), std::move(to))));
    bounds.args = {cursor, milli + "0", milli + ":"};
  } else if (form >= '0' && form <= '9') {
    sql::Expr from = compare(sql::BinaryOp::Greater);
    sql::Expr to = compare(sql::BinaryOp::Less);
    sql::Expr laterMilli = compare(sql::BinaryOp::Greater);
    bounds.condition = binary(sql::BinaryOp::Or,
                              parenthesized(binary(sql::BinaryOp::And, std::move(from), std::move(to))),
                              std::move(laterMilli));
    bounds.args = {cursor, milli + "Z", milli + "~"};
  } else {
    return std::nullopt;
  }
  bounds.condition.parenthesized = true;
  return bounds;
}

}  // namespace

BaseQuery addChangesetClauses(const BaseQuery& base, const std::optional<std::string>& onlyNodeId,
                              const std::optional<std::string>& modifiedAfter) {
  const bool dollars = SqlUtil::usesPostgresPlaceholders(base.sql);
  std::unique_ptr<sql::Statement> statement =
      sql::parseStatement(dollars ? SqlUtil::normalizePostgresPlaceholders(base.sql) : base.sql);
  auto* select = statement->as<sql::Select>();
  if (select == nullptr || !select->compounds.empty() || select->core.isValues) {
    throw std::invalid_argument("A changeset base query must be one plain SELECT: " + base.sql);
  }
  const std::int64_t highest = SqlUtil::transformAutomaticExplicit(*statement);
  const auto given = static_cast<std::int64_t>(base.args.size());
  if (given < highest) {
    throw std::invalid_argument("A changeset base query refers to more arguments than it was given: " + base.sql);
  }
  std::int64_t next = given + 1;

  BaseQuery result;
  result.args = base.args;
  std::vector<sql::Expr> conditions;
  if (onlyNodeId) {
    conditions.push_back(binary(sql::BinaryOp::Eq, column(kNodeIdColumn), placeholder(next++)));
    result.args.emplace_back(*onlyNodeId);
  }
  if (modifiedAfter) {
    if (std::optional<TextBounds> bounds = textBoundsAfter(*modifiedAfter, next)) {
      conditions.push_back(std::move(bounds->condition));
      for (auto& arg : bounds->args) result.args.push_back(std::move(arg));
    }
    conditions.push_back(
        binary(sql::BinaryOp::Greater, inClockOrder(column(kModifiedColumn)), placeholder(next++)));
    result.args.emplace_back(*modifiedAfter);
  }
  if (select->core.where) {
    sql::Expr own = std::move(*select->core.where);
    own.parenthesized = true;
    conditions.push_back(std::move(own));
  }
  if (!conditions.empty()) {
    sql::Expr where = std::move(conditions.front());
    for (std::size_t i = 1; i < conditions.size(); ++i) {
      where = binary(sql::BinaryOp::And, std::move(where), std::move(conditions[i]));
    }
    select->core.where = std::move(where);
  }
  result.sql = sql::printStatement(*statement);
  if (dollars) result.sql = SqlUtil::denormalizePostgresPlaceholders(result.sql);
  return result;
}

BaseQuery wholeTableQuery(const std::string& table, const std::vector<std::string>& keys, bool afterCursor) {
  std::string sql = "SELECT * FROM " + SqlUtil::quoteIdentifier(table);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    sql += (i == 0 ? " ORDER BY " : ", ") + std::string(afterCursor ? "+" : "") + SqlUtil::quoteIdentifier(keys[i]);
  }
  return BaseQuery{std::move(sql), {}};
}

}  // namespace qv::crdt
