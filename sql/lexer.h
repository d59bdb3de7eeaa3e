// Tokenizer for the SQLite dialect. Tokens point into the source text, which
// must outlive them; comments and white space are dropped. The token list
// always ends with one End token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sql {

enum class TokenKind {
  End,
  Word,      // an unquoted name or keyword
  QuotedId,  // "x", [x] or `x`
  String,    // 'x'
  Blob,      // X'ABCD'
  Integer,   // 12, 0x1F
  Real,      // 1.5, .5, 1e3
  Variable,  // ?, ?N, :name, @name, $name
  Punct,     // operators and punctuation
};

enum class Punct {
  None,
  LParen, RParen, Comma, Semicolon, Dot,
  Star, Plus, Minus, Slash, Percent, Tilde,
  Concat, Arrow, Arrow2,
  Lt, Le, Gt, Ge, Eq, EqEq, Ne, LtGt,
  ShiftLeft, ShiftRight, Amp, Pipe,
};

// Every SQLite keyword, plus the few words this parser treats specially.
// Reserved keywords can never be unquoted names; the others ("key",
// "action", "replace", ...) can, as in SQLite.
enum class Keyword {
  None,
  Abort, Action, Add, After, All, Alter, Always, Analyze, And, As, Asc, Attach, Autoincrement,
  Before, Begin, Between, By, Cascade, Case, Cast, Check, Collate, Column, Commit, Conflict,
  Constraint, Create, Cross, Current, CurrentDate, CurrentTime, CurrentTimestamp, Database,
  Default, Deferrable, Deferred, Delete, Desc, Detach, Distinct, Do, Drop, Each, Else, End,
  Escape, Except, Exclude, Exclusive, Exists, Explain, Fail, False, Filter, First, Following,
  For, Foreign, From, Full, Generated, Glob, Group, Groups, Having, If, Ignore, Immediate, In,
  Index, Indexed, Initially, Inner, Insert, Instead, Intersect, Into, Is, Isnull, Join, Key,
  Last, Left, Like, Limit, Match, Materialized, Natural, No, Not, Nothing, Notnull, Null, Nulls,
  Of, Offset, On, Or, Order, Others, Outer, Over, Partition, Plan, Pragma, Preceding, Primary,
  Query, Raise, Range, Recursive, References, Regexp, Reindex, Release, Rename, Replace,
  Restrict, Returning, Right, Rollback, Row, Rowid, Rows, Savepoint, Select, Set, Stored, Strict,
  Table, Temp, Temporary, Then, Ties, To, Transaction, Trigger, True, Unbounded, Union, Unique,
  Update, Using, Vacuum, Values, View, Virtual, When, Where, Window, With, Without,
};

struct Token {
  TokenKind kind = TokenKind::End;
  Punct punct = Punct::None;      // Punct tokens
  Keyword keyword = Keyword::None;  // Word tokens that spell a keyword
  bool reserved = false;            // the keyword can never be an unquoted name
  std::string_view text;          // the token as written, quotes included
  std::size_t offset = 0;         // byte offset in the source
};

// The keyword a word spells (case-insensitively), or Keyword::None.
Keyword keywordOf(std::string_view word);

// True when the word is a reserved keyword (case-insensitively).
bool isReservedWord(std::string_view word);

// Throws SqlParseError on an unterminated literal or an unknown character.
std::vector<Token> tokenize(std::string_view source);

// The value of a String or QuotedId token, quotes removed and doubled quotes undone.
std::string unquote(const Token& token);

}  // namespace qv::sql
