// INSERT, UPDATE and DELETE.
#include "sql/parser_impl.h"

namespace qv::sql::detail {
namespace {

// A select that is nothing but VALUES rows is the VALUES source of an insert.
bool isPlainValues(const Select& select) {
  return select.core.isValues && !select.with && select.compounds.empty() && select.orderBy.empty() &&
         !select.limit;
}

}  // namespace

Insert Parser::insert(std::optional<WithClause> with) {
  Insert result;
  result.with = std::move(with);
  if (accept(Keyword::Replace)) {
    result.replaceVerb = true;
  } else {
    expect(Keyword::Insert, "INSERT");
    result.orMode = orMode();
  }
  expect(Keyword::Into, "INTO");
  result.table = qualifiedName("a table name");
  if (accept(Keyword::As)) result.alias = name("an alias");
  if (is(Punct::LParen)) result.columns = nameList();

  if (is(Keyword::Default) && is(Keyword::Values, 1)) {
    advance();
    advance();
    result.sourceKind = InsertSourceKind::DefaultValues;
  } else {
    Select source = select();
    if (isPlainValues(source)) {
      result.sourceKind = InsertSourceKind::Values;
      result.values = std::move(source.core.values);
    } else {
      result.sourceKind = InsertSourceKind::Select;
      result.select = std::move(source);
    }
    while (is(Keyword::On) && is(Keyword::Conflict, 1)) result.upserts.push_back(upsertClause());
  }
  result.returning = returning();
  return result;
}

Update Parser::update(std::optional<WithClause> with) {
  Update result;
  result.with = std::move(with);
  expect(Keyword::Update, "UPDATE");
  result.orMode = orMode();
  result.table = qualifiedName("a table name");
  if (accept(Keyword::As)) result.alias = name("an alias");
  result.indexHint = indexHint();
  expect(Keyword::Set, "SET");
  result.set = setClauses();
  if (accept(Keyword::From)) result.from = joinClause();
  if (accept(Keyword::Where)) result.where = expr();
  result.returning = returning();
  if (is(Keyword::Order)) result.orderBy = orderBy();
  if (is(Keyword::Limit)) limit(result.limit, result.offset, result.limitWithComma);
  return result;
}

Delete Parser::deleteStatement(std::optional<WithClause> with) {
  Delete result;
  result.with = std::move(with);
  expect(Keyword::Delete, "DELETE");
  expect(Keyword::From, "FROM");
  result.table = qualifiedName("a table name");
  if (accept(Keyword::As)) result.alias = name("an alias");
  result.indexHint = indexHint();
  if (accept(Keyword::Where)) result.where = expr();
  result.returning = returning();
  if (is(Keyword::Order)) result.orderBy = orderBy();
  if (is(Keyword::Limit)) limit(result.limit, result.offset, result.limitWithComma);
  return result;
}

// [OR ROLLBACK|ABORT|REPLACE|FAIL|IGNORE]
ConflictResolution Parser::orMode() {
  if (!accept(Keyword::Or)) return ConflictResolution::None;
  if (accept(Keyword::Rollback)) return ConflictResolution::Rollback;
  if (accept(Keyword::Abort)) return ConflictResolution::Abort;
  if (accept(Keyword::Replace)) return ConflictResolution::Replace;
  if (accept(Keyword::Fail)) return ConflictResolution::Fail;
  if (accept(Keyword::Ignore)) return ConflictResolution::Ignore;
  failExpected("ROLLBACK, ABORT, REPLACE, FAIL or IGNORE");
}

std::vector<SetClause> Parser::setClauses() {
  std::vector<SetClause> clauses;
  do {
    SetClause clause;
    if (is(Punct::LParen)) {
      clause.columns = nameList();
    } else {
      clause.columns.push_back(nameOrString("a column name"));
    }
    if (!accept(Punct::EqEq)) expect(Punct::Eq, "=");
    clause.value = expr();
    clauses.push_back(std::move(clause));
  } while (accept(Punct::Comma));
  return clauses;
}

// ON CONFLICT [(target) [WHERE ..]] DO NOTHING | DO UPDATE SET .. [WHERE ..]
UpsertClause Parser::upsertClause() {
  expect(Keyword::On, "ON");
  expect(Keyword::Conflict, "CONFLICT");
  UpsertClause upsert;
  if (accept(Punct::LParen)) {
    upsert.target = indexedColumns();
    expect(Punct::RParen, ")");
    if (accept(Keyword::Where)) upsert.targetWhere = expr();
  }
  expect(Keyword::Do, "DO");
  if (accept(Keyword::Nothing)) {
    upsert.action = UpsertClause::Action::Nothing;
    return upsert;
  }
  expect(Keyword::Update, "NOTHING or UPDATE");
  upsert.action = UpsertClause::Action::Update;
  expect(Keyword::Set, "SET");
  upsert.set = setClauses();
  if (accept(Keyword::Where)) upsert.where = expr();
  return upsert;
}

std::vector<ResultColumn> Parser::returning() {
  if (!accept(Keyword::Returning)) return {};
  return resultColumns();
}

// The columns between the parentheses of an index, a key or an upsert target.
std::vector<IndexedColumn> Parser::indexedColumns() {
  std::vector<IndexedColumn> columns;
  do {
    IndexedColumn column;
    column.expr = expr();
    if (accept(Keyword::Asc)) {
      column.order = SortOrder::Asc;
    } else if (accept(Keyword::Desc)) {
      column.order = SortOrder::Desc;
    }
    columns.push_back(std::move(column));
  } while (accept(Punct::Comma));
  return columns;
}

}  // namespace qv::sql::detail
