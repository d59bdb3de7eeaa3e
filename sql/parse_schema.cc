// CREATE TABLE, CREATE INDEX and ALTER TABLE.
#include "sql/parser_impl.h"

namespace qv::sql::detail {

Statement Parser::create() {
  expect(Keyword::Create, "CREATE");
  const bool temporary = accept(Keyword::Temp) || accept(Keyword::Temporary);
  const bool unique = !temporary && accept(Keyword::Unique);
  if (!unique && accept(Keyword::Table)) return createTable(temporary);
  if (!temporary && accept(Keyword::Index)) return createIndex(unique);
  failExpected(unique ? "INDEX" : temporary ? "TABLE" : "TABLE or INDEX");
}

bool Parser::ifNotExists() {
  if (!(is(Keyword::If) && is(Keyword::Not, 1) && is(Keyword::Exists, 2))) return false;
  advance();
  advance();
  advance();
  return true;
}

CreateTable Parser::createTable(bool temporary) {
  CreateTable table;
  table.temporary = temporary;
  table.ifNotExists = ifNotExists();
  table.name = qualifiedName("a table name");
  if (accept(Keyword::As)) {
    table.asSelect = select();
    return table;
  }
  expect(Punct::LParen, "(");
  do {
    if (!table.columns.empty() && startsTableConstraint()) break;
    table.columns.push_back(columnDef());
  } while (accept(Punct::Comma));
  if (startsTableConstraint()) {
    // SQLite lets table constraints follow one another without a comma.
    do {
      table.constraints.push_back(tableConstraint());
    } while (accept(Punct::Comma) || startsTableConstraint());
  }
  expect(Punct::RParen, ")");
  tableOptions(table);
  return table;
}

// [WITHOUT ROWID | STRICT] {, ...}
void Parser::tableOptions(CreateTable& table) {
  if (!is(Keyword::Without) && !is(Keyword::Strict)) return;
  do {
    if (accept(Keyword::Without)) {
      expect(Keyword::Rowid, "ROWID");
      table.withoutRowid = true;
    } else if (accept(Keyword::Strict)) {
      table.strict = true;
    } else {
      failExpected("WITHOUT ROWID or STRICT");
    }
  } while (accept(Punct::Comma));
}

// SQLite also takes a string or a join word ("left", "natural", ...) as the
// name of a new column.
Identifier Parser::columnName() {
  const Token& token = peek();
  if (token.kind == TokenKind::Word &&
      (token.keyword == Keyword::Natural || token.keyword == Keyword::Left || token.keyword == Keyword::Right ||
       token.keyword == Keyword::Full || token.keyword == Keyword::Inner || token.keyword == Keyword::Outer ||
       token.keyword == Keyword::Cross)) {
    return Identifier{std::string(advance().text), false};
  }
  return nameOrString("a column definition");
}

ColumnDef Parser::columnDef() {
  ColumnDef column;
  column.name = columnName();
  if ((isName() || peek().kind == TokenKind::String) && !(is(Keyword::Generated) && is(Keyword::Always, 1))) {
    column.type = typeName();
  }
  while (std::optional<ColumnConstraint> constraint = columnConstraint()) {
    column.constraints.push_back(std::move(*constraint));
  }
  return column;
}

std::optional<ColumnConstraint> Parser::columnConstraint() {
  using Kind = ColumnConstraint::Kind;
  ColumnConstraint c;
  if (accept(Keyword::Constraint)) c.name = name("a constraint name");
  if (accept(Keyword::Primary)) {
    expect(Keyword::Key, "KEY");
    c.kind = Kind::PrimaryKey;
    if (accept(Keyword::Asc)) {
      c.order = SortOrder::Asc;
    } else if (accept(Keyword::Desc)) {
      c.order = SortOrder::Desc;
    }
    c.onConflict = conflictClause();
    c.autoincrement = accept(Keyword::Autoincrement);
  } else if (is(Keyword::Not) && is(Keyword::Null, 1)) {
    advance();
    advance();
    c.kind = Kind::NotNull;
    c.onConflict = conflictClause();
  } else if (accept(Keyword::Null)) {
    c.kind = Kind::Null;
    c.onConflict = conflictClause();
  } else if (accept(Keyword::Unique)) {
    c.kind = Kind::Unique;
    c.onConflict = conflictClause();
  } else if (accept(Keyword::Check)) {
    c.kind = Kind::Check;
    expect(Punct::LParen, "(");
    c.expr = expr();
    expect(Punct::RParen, ")");
  } else if (accept(Keyword::Default)) {
    c.kind = Kind::Default;
    c.expr = defaultValue();
  } else if (accept(Keyword::Collate)) {
    c.kind = Kind::Collate;
    c.collation = name("a collation name");
  } else if (accept(Keyword::References)) {
    c.kind = Kind::References;
    c.foreignKey = foreignKeyClause();
  } else if ((is(Keyword::Generated) && is(Keyword::Always, 1)) || is(Keyword::As)) {
    c.kind = Kind::Generated;
    if (accept(Keyword::Generated)) {
      advance();
      c.generatedAlways = true;
    }
    expect(Keyword::As, "AS");
    expect(Punct::LParen, "(");
    c.expr = expr();
    expect(Punct::RParen, ")");
    if (accept(Keyword::Stored)) {
      c.storage = GeneratedStorage::Stored;
    } else if (accept(Keyword::Virtual)) {
      c.storage = GeneratedStorage::Virtual;
    }
  } else {
    if (c.name) failExpected("a column constraint");
    return std::nullopt;
  }
  return c;
}

// DEFAULT takes a literal, a signed number, "(" expr ")" or a bare name,
// which SQLite reads as a string (TRUE and FALSE as booleans).
Expr Parser::defaultValue() {
  const Token& token = peek();
  if (is(Punct::LParen)) {
    advance();
    Expr value = expr();
    expect(Punct::RParen, ")");
    value.parenthesized = true;
    return value;
  }
  if (is(Punct::Minus) || is(Punct::Plus)) {
    const UnaryOp op = is(Punct::Minus) ? UnaryOp::Negate : UnaryOp::Plus;
    advance();
    const Token& number = peek();
    if (number.kind != TokenKind::Integer && number.kind != TokenKind::Real) failExpected("a number");
    return Unary{op, primary()};
  }
  switch (token.kind) {
    case TokenKind::Integer:
    case TokenKind::Real:
    case TokenKind::String:
    case TokenKind::Blob: return primary();
    case TokenKind::QuotedId: return literal(LiteralKind::String, unquote(advance()));
    case TokenKind::Word:
      switch (token.keyword) {
        case Keyword::Null:
        case Keyword::CurrentTime:
        case Keyword::CurrentDate:
        case Keyword::CurrentTimestamp: return primary();
        case Keyword::True: advance(); return literal(LiteralKind::True, "");
        case Keyword::False: advance(); return literal(LiteralKind::False, "");
        default:
          if (isName()) return literal(LiteralKind::String, std::string(advance().text));
      }
      break;
    default: break;
  }
  failExpected("a default value");
}

bool Parser::startsTableConstraint() const {
  return is(Keyword::Constraint) || is(Keyword::Primary) || is(Keyword::Unique) || is(Keyword::Check) ||
         is(Keyword::Foreign);
}

TableConstraint Parser::tableConstraint() {
  using Kind = TableConstraint::Kind;
  TableConstraint c;
  if (accept(Keyword::Constraint)) c.name = name("a constraint name");
  if (accept(Keyword::Primary)) {
    expect(Keyword::Key, "KEY");
    c.kind = Kind::PrimaryKey;
    expect(Punct::LParen, "(");
    c.columns = indexedColumns();
    c.autoincrement = accept(Keyword::Autoincrement);
    expect(Punct::RParen, ")");
    c.onConflict = conflictClause();
  } else if (accept(Keyword::Unique)) {
    c.kind = Kind::Unique;
    expect(Punct::LParen, "(");
    c.columns = indexedColumns();
    expect(Punct::RParen, ")");
    c.onConflict = conflictClause();
  } else if (accept(Keyword::Check)) {
    c.kind = Kind::Check;
    expect(Punct::LParen, "(");
    c.check = expr();
    expect(Punct::RParen, ")");
  } else if (accept(Keyword::Foreign)) {
    c.kind = Kind::ForeignKey;
    expect(Keyword::Key, "KEY");
    c.foreignColumns = nameList();
    expect(Keyword::References, "REFERENCES");
    c.foreignKey = foreignKeyClause();
  } else {
    failExpected("PRIMARY KEY, UNIQUE, CHECK or FOREIGN KEY");
  }
  return c;
}

// After REFERENCES: table [(columns)] {ON DELETE|UPDATE action | MATCH name}
// [[NOT] DEFERRABLE [INITIALLY DEFERRED|IMMEDIATE]]
ForeignKeyClause Parser::foreignKeyClause() {
  ForeignKeyClause fk;
  fk.table = nameOrString("a table name");
  if (is(Punct::LParen)) fk.columns = nameList();
  while (true) {
    if (accept(Keyword::On)) {
      ForeignKeyAction action;
      if (accept(Keyword::Delete)) {
        action.onDelete = true;
      } else {
        expect(Keyword::Update, "DELETE or UPDATE");
        action.onDelete = false;
      }
      if (accept(Keyword::Set)) {
        if (accept(Keyword::Null)) {
          action.kind = ForeignKeyActionKind::SetNull;
        } else {
          expect(Keyword::Default, "NULL or DEFAULT");
          action.kind = ForeignKeyActionKind::SetDefault;
        }
      } else if (accept(Keyword::Cascade)) {
        action.kind = ForeignKeyActionKind::Cascade;
      } else if (accept(Keyword::Restrict)) {
        action.kind = ForeignKeyActionKind::Restrict;
      } else {
        expect(Keyword::No, "SET NULL, SET DEFAULT, CASCADE, RESTRICT or NO ACTION");
        expect(Keyword::Action, "ACTION");
        action.kind = ForeignKeyActionKind::NoAction;
      }
      fk.actions.push_back(action);
    } else if (accept(Keyword::Match)) {
      fk.matches.push_back(name("a match name"));
    } else {
      break;
    }
  }
  if (is(Keyword::Not) && is(Keyword::Deferrable, 1)) {
    advance();
    advance();
    fk.deferral = Deferral::NotDeferrable;
  } else if (accept(Keyword::Deferrable)) {
    fk.deferral = Deferral::Deferrable;
  }
  if (fk.deferral != Deferral::None && accept(Keyword::Initially)) {
    if (accept(Keyword::Deferred)) {
      fk.initially = Initially::Deferred;
    } else {
      expect(Keyword::Immediate, "DEFERRED or IMMEDIATE");
      fk.initially = Initially::Immediate;
    }
  }
  return fk;
}

ConflictResolution Parser::conflictClause() {
  if (!(is(Keyword::On) && is(Keyword::Conflict, 1))) return ConflictResolution::None;
  advance();
  advance();
  if (accept(Keyword::Rollback)) return ConflictResolution::Rollback;
  if (accept(Keyword::Abort)) return ConflictResolution::Abort;
  if (accept(Keyword::Fail)) return ConflictResolution::Fail;
  if (accept(Keyword::Ignore)) return ConflictResolution::Ignore;
  if (accept(Keyword::Replace)) return ConflictResolution::Replace;
  failExpected("ROLLBACK, ABORT, FAIL, IGNORE or REPLACE");
}

CreateIndex Parser::createIndex(bool unique) {
  CreateIndex index;
  index.unique = unique;
  index.ifNotExists = ifNotExists();
  index.name = qualifiedName("an index name");
  expect(Keyword::On, "ON");
  index.table = nameOrString("a table name");
  expect(Punct::LParen, "(");
  index.columns = indexedColumns();
  expect(Punct::RParen, ")");
  if (accept(Keyword::Where)) index.where = expr();
  return index;
}

AlterTable Parser::alterTable() {
  expect(Keyword::Alter, "ALTER");
  expect(Keyword::Table, "TABLE");
  AlterTable alter;
  alter.table = qualifiedName("a table name");
  if (accept(Keyword::Rename)) {
    if (accept(Keyword::To)) {
      alter.kind = AlterTable::Kind::RenameTable;
      alter.newName = name("a table name");
      return alter;
    }
    accept(Keyword::Column);
    alter.kind = AlterTable::Kind::RenameColumn;
    alter.column = name("a column name");
    expect(Keyword::To, "TO");
    alter.newName = name("a column name");
  } else if (accept(Keyword::Add)) {
    accept(Keyword::Column);
    alter.kind = AlterTable::Kind::AddColumn;
    alter.columnDef = columnDef();
  } else if (accept(Keyword::Drop)) {
    accept(Keyword::Column);
    alter.kind = AlterTable::Kind::DropColumn;
    alter.column = name("a column name");
  } else {
    failExpected("RENAME, ADD or DROP");
  }
  return alter;
}

}  // namespace qv::sql::detail
