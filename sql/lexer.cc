#include "sql/lexer.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "sql/parse_error.h"

namespace qv::sql {
namespace {

struct KeywordEntry {
  std::string_view upper;
  Keyword keyword;
  bool reserved;
};

// Sorted by length, then spelling, for binary search. The reserved ones are those SQLite
// does not let fall back to a plain name; the join words are reserved here
// too, so that "a LEFT JOIN b" never reads "LEFT" as an alias.
constexpr std::array kKeywords = {
    KeywordEntry{"AS", Keyword::As, true},
    KeywordEntry{"BY", Keyword::By, false},
    KeywordEntry{"DO", Keyword::Do, false},
    KeywordEntry{"IF", Keyword::If, false},
    KeywordEntry{"IN", Keyword::In, true},
    KeywordEntry{"IS", Keyword::Is, true},
    KeywordEntry{"NO", Keyword::No, false},
    KeywordEntry{"OF", Keyword::Of, false},
    KeywordEntry{"ON", Keyword::On, true},
    KeywordEntry{"OR", Keyword::Or, true},
    KeywordEntry{"TO", Keyword::To, true},
    KeywordEntry{"ADD", Keyword::Add, true},
    KeywordEntry{"ALL", Keyword::All, true},
    KeywordEntry{"AND", Keyword::And, true},
    KeywordEntry{"ASC", Keyword::Asc, false},
    KeywordEntry{"END", Keyword::End, false},
    KeywordEntry{"FOR", Keyword::For, false},
    KeywordEntry{"KEY", Keyword::Key, false},
    KeywordEntry{"NOT", Keyword::Not, true},
    KeywordEntry{"ROW", Keyword::Row, false},
    KeywordEntry{"SET", Keyword::Set, true},
    KeywordEntry{"CASE", Keyword::Case, true},
    KeywordEntry{"CAST", Keyword::Cast, false},
    KeywordEntry{"DESC", Keyword::Desc, false},
    KeywordEntry{"DROP", Keyword::Drop, true},
    KeywordEntry{"EACH", Keyword::Each, false},
    KeywordEntry{"ELSE", Keyword::Else, true},
    KeywordEntry{"FAIL", Keyword::Fail, false},
    KeywordEntry{"FROM", Keyword::From, true},
    KeywordEntry{"FULL", Keyword::Full, true},
    KeywordEntry{"GLOB", Keyword::Glob, false},
    KeywordEntry{"INTO", Keyword::Into, true},
    KeywordEntry{"JOIN", Keyword::Join, true},
    KeywordEntry{"LAST", Keyword::Last, false},
    KeywordEntry{"LEFT", Keyword::Left, true},
    KeywordEntry{"LIKE", Keyword::Like, false},
    KeywordEntry{"NULL", Keyword::Null, true},
    KeywordEntry{"OVER", Keyword::Over, false},
    KeywordEntry{"PLAN", Keyword::Plan, false},
    KeywordEntry{"ROWS", Keyword::Rows, false},
    KeywordEntry{"TEMP", Keyword::Temp, false},
    KeywordEntry{"THEN", Keyword::Then, true},
    KeywordEntry{"TIES", Keyword::Ties, false},
    KeywordEntry{"TRUE", Keyword::True, false},
    KeywordEntry{"VIEW", Keyword::View, false},
    KeywordEntry{"WHEN", Keyword::When, true},
    KeywordEntry{"WITH", Keyword::With, false},
    KeywordEntry{"ABORT", Keyword::Abort, false},
    KeywordEntry{"AFTER", Keyword::After, false},
    KeywordEntry{"ALTER", Keyword::Alter, true},
    KeywordEntry{"BEGIN", Keyword::Begin, false},
    KeywordEntry{"CHECK", Keyword::Check, true},
    KeywordEntry{"CROSS", Keyword::Cross, true},
    KeywordEntry{"FALSE", Keyword::False, false},
    KeywordEntry{"FIRST", Keyword::First, false},
    KeywordEntry{"GROUP", Keyword::Group, true},
    KeywordEntry{"INDEX", Keyword::Index, true},
    KeywordEntry{"INNER", Keyword::Inner, true},
    KeywordEntry{"LIMIT", Keyword::Limit, true},
    KeywordEntry{"MATCH", Keyword::Match, false},
    KeywordEntry{"NULLS", Keyword::Nulls, false},
    KeywordEntry{"ORDER", Keyword::Order, true},
    KeywordEntry{"OUTER", Keyword::Outer, true},
    KeywordEntry{"QUERY", Keyword::Query, false},
    KeywordEntry{"RAISE", Keyword::Raise, false},
    KeywordEntry{"RANGE", Keyword::Range, false},
    KeywordEntry{"RIGHT", Keyword::Right, true},
    KeywordEntry{"ROWID", Keyword::Rowid, false},
    KeywordEntry{"TABLE", Keyword::Table, true},
    KeywordEntry{"UNION", Keyword::Union, true},
    KeywordEntry{"USING", Keyword::Using, true},
    KeywordEntry{"WHERE", Keyword::Where, true},
    KeywordEntry{"ACTION", Keyword::Action, false},
    KeywordEntry{"ALWAYS", Keyword::Always, false},
    KeywordEntry{"ATTACH", Keyword::Attach, false},
    KeywordEntry{"BEFORE", Keyword::Before, false},
    KeywordEntry{"COLUMN", Keyword::Column, false},
    KeywordEntry{"COMMIT", Keyword::Commit, true},
    KeywordEntry{"CREATE", Keyword::Create, true},
    KeywordEntry{"DELETE", Keyword::Delete, true},
    KeywordEntry{"DETACH", Keyword::Detach, false},
    KeywordEntry{"ESCAPE", Keyword::Escape, true},
    KeywordEntry{"EXCEPT", Keyword::Except, true},
    KeywordEntry{"EXISTS", Keyword::Exists, true},
    KeywordEntry{"FILTER", Keyword::Filter, false},
    KeywordEntry{"GROUPS", Keyword::Groups, false},
    KeywordEntry{"HAVING", Keyword::Having, true},
    KeywordEntry{"IGNORE", Keyword::Ignore, false},
    KeywordEntry{"INSERT", Keyword::Insert, true},
    KeywordEntry{"ISNULL", Keyword::Isnull, true},
    KeywordEntry{"OFFSET", Keyword::Offset, false},
    KeywordEntry{"OTHERS", Keyword::Others, false},
    KeywordEntry{"PRAGMA", Keyword::Pragma, false},
    KeywordEntry{"REGEXP", Keyword::Regexp, false},
    KeywordEntry{"RENAME", Keyword::Rename, false},
    KeywordEntry{"SELECT", Keyword::Select, true},
    KeywordEntry{"STORED", Keyword::Stored, false},
    KeywordEntry{"STRICT", Keyword::Strict, false},
    KeywordEntry{"UNIQUE", Keyword::Unique, true},
    KeywordEntry{"UPDATE", Keyword::Update, true},
    KeywordEntry{"VACUUM", Keyword::Vacuum, false},
    KeywordEntry{"VALUES", Keyword::Values, true},
    KeywordEntry{"WINDOW", Keyword::Window, false},
    KeywordEntry{"ANALYZE", Keyword::Analyze, false},
    KeywordEntry{"BETWEEN", Keyword::Between, true},
    KeywordEntry{"CASCADE", Keyword::Cascade, false},
    KeywordEntry{"COLLATE", Keyword::Collate, true},
    KeywordEntry{"CURRENT", Keyword::Current, false},
    KeywordEntry{"DEFAULT", Keyword::Default, true},
    KeywordEntry{"EXCLUDE", Keyword::Exclude, false},
    KeywordEntry{"EXPLAIN", Keyword::Explain, false},
    KeywordEntry{"FOREIGN", Keyword::Foreign, true},
    KeywordEntry{"INDEXED", Keyword::Indexed, true},
    KeywordEntry{"INSTEAD", Keyword::Instead, false},
    KeywordEntry{"NATURAL", Keyword::Natural, true},
    KeywordEntry{"NOTHING", Keyword::Nothing, true},
    KeywordEntry{"NOTNULL", Keyword::Notnull, true},
    KeywordEntry{"PRIMARY", Keyword::Primary, true},
    KeywordEntry{"REINDEX", Keyword::Reindex, false},
    KeywordEntry{"RELEASE", Keyword::Release, false},
    KeywordEntry{"REPLACE", Keyword::Replace, false},
    KeywordEntry{"TRIGGER", Keyword::Trigger, false},
    KeywordEntry{"VIRTUAL", Keyword::Virtual, false},
    KeywordEntry{"WITHOUT", Keyword::Without, false},
    KeywordEntry{"CONFLICT", Keyword::Conflict, false},
    KeywordEntry{"DATABASE", Keyword::Database, false},
    KeywordEntry{"DEFERRED", Keyword::Deferred, false},
    KeywordEntry{"DISTINCT", Keyword::Distinct, true},
    KeywordEntry{"RESTRICT", Keyword::Restrict, false},
    KeywordEntry{"ROLLBACK", Keyword::Rollback, false},
    KeywordEntry{"EXCLUSIVE", Keyword::Exclusive, false},
    KeywordEntry{"FOLLOWING", Keyword::Following, false},
    KeywordEntry{"GENERATED", Keyword::Generated, false},
    KeywordEntry{"IMMEDIATE", Keyword::Immediate, false},
    KeywordEntry{"INITIALLY", Keyword::Initially, false},
    KeywordEntry{"INTERSECT", Keyword::Intersect, true},
    KeywordEntry{"PARTITION", Keyword::Partition, false},
    KeywordEntry{"PRECEDING", Keyword::Preceding, false},
    KeywordEntry{"RECURSIVE", Keyword::Recursive, false},
    KeywordEntry{"RETURNING", Keyword::Returning, true},
    KeywordEntry{"SAVEPOINT", Keyword::Savepoint, false},
    KeywordEntry{"TEMPORARY", Keyword::Temporary, false},
    KeywordEntry{"UNBOUNDED", Keyword::Unbounded, false},
    KeywordEntry{"CONSTRAINT", Keyword::Constraint, true},
    KeywordEntry{"DEFERRABLE", Keyword::Deferrable, true},
    KeywordEntry{"REFERENCES", Keyword::References, true},
    KeywordEntry{"TRANSACTION", Keyword::Transaction, true},
    KeywordEntry{"CURRENT_DATE", Keyword::CurrentDate, true},
    KeywordEntry{"CURRENT_TIME", Keyword::CurrentTime, true},
    KeywordEntry{"MATERIALIZED", Keyword::Materialized, false},
    KeywordEntry{"AUTOINCREMENT", Keyword::Autoincrement, true},
    KeywordEntry{"CURRENT_TIMESTAMP", Keyword::CurrentTimestamp, true},
};

static_assert(std::is_sorted(kKeywords.begin(), kKeywords.end(), [](const KeywordEntry& a, const KeywordEntry& b) {
  return a.upper.size() != b.upper.size() ? a.upper.size() < b.upper.size() : a.upper < b.upper;
}));

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Orders an entry's upper-case spelling and a word of any case as the table is.
int compareUpper(std::string_view entry, std::string_view word) {
  if (entry.size() != word.size()) return entry.size() < word.size() ? -1 : 1;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const char a = entry[i];
    const char b = upper(word[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

const KeywordEntry* findKeyword(std::string_view word) {
  auto it = std::lower_bound(kKeywords.begin(), kKeywords.end(), word,
                             [](const KeywordEntry& e, std::string_view w) { return compareUpper(e.upper, w) < 0; });
  if (it == kKeywords.end() || compareUpper(it->upper, word) != 0) return nullptr;
  return &*it;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Bytes of multi-byte UTF-8 characters count as name characters, as in SQLite.
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool isNameChar(char c) { return isNameStart(c) || isDigit(c) || c == '$'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  std::vector<Token> run() {
    std::vector<Token> tokens;
    tokens.reserve(source_.size() / 4 + 2);
    while (true) {
      skipSpaceAndComments();
      if (pos_ >= source_.size()) break;
      tokens.push_back(next());
    }
    Token end;
    end.offset = source_.size();
    tokens.push_back(end);
    return tokens;
  }

 private:
  char at(std::size_t i) const { return i < source_.size() ? source_[i] : '\0'; }

  [[noreturn]] void fail(std::size_t offset, const std::string& reason) const {
    throw SqlParseError(source_, offset, reason);
  }

  void skipSpaceAndComments() {
    while (pos_ < source_.size()) {
      const char c = source_[pos_];
      if (isSpace(c)) {
        ++pos_;
      } else if (c == '-' && at(pos_ + 1) == '-') {
        while (pos_ < source_.size() && source_[pos_] != '\n') ++pos_;
      } else if (c == '/' && at(pos_ + 1) == '*') {
        // An unclosed block comment runs to the end of the text, as in SQLite.
        const std::size_t close = source_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? source_.size() : close + 2;
      } else {
        return;
      }
    }
  }

  Token make(TokenKind kind, std::size_t start) const {
    Token token;
    token.kind = kind;
    token.offset = start;
    token.text = source_.substr(start, pos_ - start);
    return token;
  }

  Token next() {
    const std::size_t start = pos_;
    const char c = source_[pos_];
    if ((c == 'x' || c == 'X') && at(pos_ + 1) == '\'') return blob(start);
    if (isNameStart(c)) return word(start);
    if (isDigit(c) || (c == '.' && isDigit(at(pos_ + 1)))) return number(start);
    switch (c) {
      case '\'': return quoted(start, '\'', TokenKind::String, "unterminated string literal");
      case '"': return quoted(start, '"', TokenKind::QuotedId, "unterminated quoted identifier");
      case '`': return quoted(start, '`', TokenKind::QuotedId, "unterminated quoted identifier");
      case '[': return bracketed(start);
      case '?': return numberedVariable(start);
      case ':':
      case '@':
      case '$': return namedVariable(start);
      default: return punct(start);
    }
  }

  Token word(std::size_t start) {
    while (pos_ < source_.size() && isNameChar(source_[pos_])) ++pos_;
    Token token = make(TokenKind::Word, start);
    if (const KeywordEntry* entry = findKeyword(token.text)) {
      token.keyword = entry->keyword;
      token.reserved = entry->reserved;
    }
    return token;
  }

  Token number(std::size_t start) {
    TokenKind kind = TokenKind::Integer;
    if (source_[pos_] == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X') && isHexDigit(at(pos_ + 2))) {
      pos_ += 2;
      while (isHexDigit(at(pos_))) ++pos_;
    } else {
      while (isDigit(at(pos_))) ++pos_;
      if (at(pos_) == '.') {
        kind = TokenKind::Real;
        ++pos_;
        while (isDigit(at(pos_))) ++pos_;
      }
      if ((at(pos_) == 'e' || at(pos_) == 'E') &&
          (isDigit(at(pos_ + 1)) || ((at(pos_ + 1) == '+' || at(pos_ + 1) == '-') && isDigit(at(pos_ + 2))))) {
        kind = TokenKind::Real;
        pos_ += 2;
        while (isDigit(at(pos_))) ++pos_;
      }
    }
    if (isNameChar(at(pos_))) fail(start, "malformed number");
    return make(kind, start);
  }

  Token quoted(std::size_t start, char quote, TokenKind kind, const char* unterminated) {
    ++pos_;
    while (true) {
      if (pos_ >= source_.size()) fail(start, unterminated);
      if (source_[pos_] == quote) {
        if (at(pos_ + 1) != quote) break;
        ++pos_;
      }
      ++pos_;
    }
    ++pos_;
    return make(kind, start);
  }

  Token bracketed(std::size_t start) {
    const std::size_t close = source_.find(']', pos_ + 1);
    if (close == std::string_view::npos) fail(start, "unterminated quoted identifier");
    pos_ = close + 1;
    return make(TokenKind::QuotedId, start);
  }

  Token blob(std::size_t start) {
    pos_ += 2;
    while (pos_ < source_.size() && isHexDigit(source_[pos_])) ++pos_;
    if (at(pos_) != '\'') fail(start, "malformed blob literal");
    const std::size_t digits = pos_ - start - 2;
    if (digits % 2 != 0) fail(start, "blob literal with an odd number of hexadecimal digits");
    ++pos_;
    if (isNameChar(at(pos_))) fail(start, "malformed blob literal");
    return make(TokenKind::Blob, start);
  }

  // Only digits belong to "?N": SQLite reads "?1abc" as "?1" and "abc".
  Token numberedVariable(std::size_t start) {
    ++pos_;
    while (isDigit(at(pos_))) ++pos_;
    return make(TokenKind::Variable, start);
  }

  Token namedVariable(std::size_t start) {
    ++pos_;
    while (pos_ < source_.size() && isNameChar(source_[pos_])) ++pos_;
    if (pos_ == start + 1) fail(start, "parameter without a name");
    return make(TokenKind::Variable, start);
  }

  Token punct(std::size_t start) {
    const char c = source_[pos_];
    const char d = at(pos_ + 1);
    Punct kind = Punct::None;
    std::size_t length = 1;
    switch (c) {
      case '(': kind = Punct::LParen; break;
      case ')': kind = Punct::RParen; break;
      case ',': kind = Punct::Comma; break;
      case ';': kind = Punct::Semicolon; break;
      case '.': kind = Punct::Dot; break;
      case '*': kind = Punct::Star; break;
      case '+': kind = Punct::Plus; break;
      case '/': kind = Punct::Slash; break;
      case '%': kind = Punct::Percent; break;
      case '~': kind = Punct::Tilde; break;
      case '&': kind = Punct::Amp; break;
      case '-':
        if (d == '>') {
          const bool text = at(pos_ + 2) == '>';
          kind = text ? Punct::Arrow2 : Punct::Arrow;
          length = text ? 3 : 2;
        } else {
          kind = Punct::Minus;
        }
        break;
      case '|':
        kind = d == '|' ? Punct::Concat : Punct::Pipe;
        length = d == '|' ? 2 : 1;
        break;
      case '<':
        if (d == '=') { kind = Punct::Le; length = 2; }
        else if (d == '>') { kind = Punct::LtGt; length = 2; }
        else if (d == '<') { kind = Punct::ShiftLeft; length = 2; }
        else { kind = Punct::Lt; }
        break;
      case '>':
        if (d == '=') { kind = Punct::Ge; length = 2; }
        else if (d == '>') { kind = Punct::ShiftRight; length = 2; }
        else { kind = Punct::Gt; }
        break;
      case '=':
        kind = d == '=' ? Punct::EqEq : Punct::Eq;
        length = d == '=' ? 2 : 1;
        break;
      case '!':
        if (d != '=') fail(start, "unrecognized token \"!\"");
        kind = Punct::Ne;
        length = 2;
        break;
      default:
        fail(start, std::string("unrecognized character \"") + c + "\"");
    }
    pos_ += length;
    Token token = make(TokenKind::Punct, start);
    token.punct = kind;
    return token;
  }

  std::string_view source_;
  std::size_t pos_ = 0;
};

}  // namespace

Keyword keywordOf(std::string_view word) {
  const KeywordEntry* entry = findKeyword(word);
  return entry ? entry->keyword : Keyword::None;
}

bool isReservedWord(std::string_view word) {
  const KeywordEntry* entry = findKeyword(word);
  return entry != nullptr && entry->reserved;
}

std::vector<Token> tokenize(std::string_view source) { return Lexer(source).run(); }

std::string unquote(const Token& token) {
  std::string_view text = token.text;
  if (text.size() < 2) return std::string(text);
  const char open = text.front();
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (open == '[') return std::string(inner);
  std::string out;
  out.reserve(inner.size());
  std::size_t from = 0;
  // Each quote inside is doubled; keep one of the two.
  for (std::size_t quote = inner.find(open); quote != std::string_view::npos; quote = inner.find(open, from)) {
    out.append(inner, from, quote + 1 - from);
    from = quote + 2;
  }
  if (from < inner.size()) out.append(inner, from);
  return out;
}

}  // namespace qv::sql
