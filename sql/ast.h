// Changeable syntax tree of the SQLite dialect, as read by sql/parser.h and
// written by sql/printer.h. Nodes are plain values: they own their children,
// copy deeply and compare structurally (presentation details such as source
// offsets, quoting of names and redundant parentheses are left out of the
// comparison).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv::sql {

// An owning pointer that copies its pointee and compares by it. It lets the
// recursive nodes below keep value semantics. It may be empty (an absent
// optional child); two empty boxes are equal.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }
  void reset() { ptr_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

namespace detail {
// True when T is one of the alternatives of the variant V.
template <class T, class V>
struct IsAlternative;
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

struct Expr;
struct Select;
struct OrderingTerm;
struct JoinClause;

// ---------------------------------------------------------------------------
// Names

// An identifier as written. `quoted` is true when the source quoted it (any of
// "x", [x], `x`); the printer then quotes it again, and always quotes names
// that are not plain. Quoting is presentation: equality compares the name.
struct Identifier {
  std::string name;
  bool quoted = false;
  bool operator==(const Identifier& o) const { return name == o.name; }
};

// [schema.]name
struct QualifiedName {
  std::optional<Identifier> schema;
  Identifier name;
  bool operator==(const QualifiedName&) const = default;
};

// A column's declared type, e.g. "VARCHAR(255)" or "UNSIGNED BIG INT".
struct TypeName {
  std::string name;               // the words as written, joined by one space
  std::vector<std::string> args;  // signed numbers as written
  bool operator==(const TypeName&) const = default;
};

enum class SortOrder { None, Asc, Desc };
enum class NullsOrder { None, First, Last };

// ON CONFLICT resolution of constraints, and the OR mode of INSERT/UPDATE.
enum class ConflictResolution { None, Rollback, Abort, Fail, Ignore, Replace };

// ---------------------------------------------------------------------------
// Expressions

enum class LiteralKind {
  Integer,  // value: the digits as written, also hexadecimal "0x1F"
  Real,     // value: as written, e.g. "1.5e3", ".5"
  String,   // value: the decoded text (doubled quotes undone)
  Blob,     // value: the hexadecimal digits between X' and '
  Null,
  True,
  False,
  CurrentTime,
  CurrentDate,
  CurrentTimestamp,
};

struct Literal {
  LiteralKind kind = LiteralKind::Null;
  std::string value;
  bool operator==(const Literal&) const = default;
};

enum class PlaceholderKind {
  Anonymous,  // ?
  Numbered,   // ?N    number
  Colon,      // :name name
  At,         // @name name
  Dollar,     // $name name (also "$1": SQLite reads that as a named parameter)
};

struct Placeholder {
  static constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

  PlaceholderKind kind = PlaceholderKind::Anonymous;
  std::int64_t number = 0;  // Numbered only
  std::string name;         // named kinds only, without the prefix character
  std::size_t offset = kNoOffset;  // byte offset in the parsed text; not compared

  bool operator==(const Placeholder& o) const {
    return kind == o.kind && number == o.number && name == o.name;
  }
};

// [[schema.]table.]column
struct ColumnRef {
  std::optional<Identifier> schema;
  std::optional<Identifier> table;
  Identifier column;
  bool operator==(const ColumnRef&) const = default;
};

enum class UnaryOp { Negate, Plus, BitNot, Not };

struct Unary {
  UnaryOp op = UnaryOp::Not;
  Box<Expr> operand;
  bool operator==(const Unary&) const = default;
};

// "==" is read as Eq and "<>" as NotEq: same meaning, one spelling.
enum class BinaryOp {
  Concat,       // ||
  Extract,      // ->
  ExtractText,  // ->>
  Mul,
  Div,
  Mod,
  Add,
  Sub,
  ShiftLeft,
  ShiftRight,
  BitAnd,
  BitOr,
  Less,
  LessEq,
  Greater,
  GreaterEq,
  Eq,
  NotEq,
  Is,
  IsNot,
  IsDistinctFrom,     // IS DISTINCT FROM (same as IS NOT)
  IsNotDistinctFrom,  // IS NOT DISTINCT FROM (same as IS)
  And,
  Or,
};

struct Binary {
  BinaryOp op = BinaryOp::Eq;
  Box<Expr> left;
  Box<Expr> right;
  bool operator==(const Binary&) const = default;
};

enum class LikeOp { Like, Glob, Regexp, Match };

// left [NOT] LIKE pattern [ESCAPE escape]
struct Like {
  LikeOp op = LikeOp::Like;
  bool negated = false;
  Box<Expr> left;
  Box<Expr> pattern;
  Box<Expr> escape;  // may be empty
  bool operator==(const Like&) const = default;
};

// operand [NOT] BETWEEN low AND high
struct Between {
  bool negated = false;
  Box<Expr> operand;
  Box<Expr> low;
  Box<Expr> high;
  bool operator==(const Between&) const = default;
};

// operand [NOT] IN (list) | (select) | [schema.]table | [schema.]function(args)
struct In {
  enum class Kind { List, Select, Table, TableFunction };

  bool negated = false;
  Box<Expr> operand;
  Kind kind = Kind::List;
  std::vector<Expr> list;      // List; also the arguments of TableFunction
  Box<Select> select;          // Select
  QualifiedName table;         // Table, TableFunction
  bool operator==(const In&) const = default;
};

// Postfix "ISNULL", "NOTNULL" and "NOT NULL". ("x IS NULL" is a Binary Is.)
struct NullTest {
  bool notNull = false;
  Box<Expr> operand;
  bool operator==(const NullTest&) const = default;
};

struct WhenThen;

// CASE [operand] WHEN .. THEN .. [ELSE ..] END
struct Case {
  Box<Expr> operand;  // may be empty
  std::vector<WhenThen> whens;
  Box<Expr> elseResult;  // may be empty
  bool operator==(const Case&) const = default;
};

struct Cast {
  Box<Expr> operand;
  TypeName type;
  bool operator==(const Cast&) const = default;
};

struct Collate {
  Box<Expr> operand;
  Identifier collation;
  bool operator==(const Collate&) const = default;
};

// EXISTS (select); "NOT EXISTS" is a Unary Not around it.
struct Exists {
  Box<Select> select;
  bool operator==(const Exists&) const = default;
};

// (select) used as a value
struct Subquery {
  Box<Select> select;
  bool operator==(const Subquery&) const = default;
};

// (a, b, ...) with at least two items
struct Row {
  std::vector<Expr> items;
  bool operator==(const Row&) const = default;
};

enum class FrameUnit { Rows, Range, Groups };
enum class FrameBoundKind { UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing };
enum class FrameExclude { None, NoOthers, CurrentRow, Group, Ties };

struct FrameBound {
  FrameBoundKind kind = FrameBoundKind::CurrentRow;
  Box<Expr> offset;  // Preceding, Following
  bool operator==(const FrameBound&) const = default;
};

struct FrameSpec {
  FrameUnit unit = FrameUnit::Rows;
  FrameBound start;
  std::optional<FrameBound> end;  // present for BETWEEN start AND end
  FrameExclude exclude = FrameExclude::None;
  bool operator==(const FrameSpec&) const = default;
};

// The body of OVER (...) and of WINDOW name AS (...).
struct WindowSpec {
  std::optional<Identifier> baseWindow;
  std::vector<Expr> partitionBy;
  std::vector<OrderingTerm> orderBy;
  std::optional<FrameSpec> frame;
  bool operator==(const WindowSpec&) const = default;
};

// OVER name | OVER (spec)
struct OverClause {
  std::variant<Identifier, WindowSpec> window;
  bool operator==(const OverClause&) const = default;
};

// name([DISTINCT] args [ORDER BY ..]) | name(*) [FILTER (WHERE ..)] [OVER ..]
struct FunctionCall {
  Identifier name;
  bool distinct = false;
  bool star = false;
  std::vector<Expr> args;
  std::vector<OrderingTerm> orderBy;  // ordered-set aggregates: group_concat(x ORDER BY y)
  Box<Expr> filter;                   // may be empty
  std::optional<OverClause> over;
  bool operator==(const FunctionCall&) const = default;
};

enum class RaiseKind { Ignore, Rollback, Abort, Fail };

struct Raise {
  RaiseKind kind = RaiseKind::Ignore;
  Box<Expr> message;  // empty for IGNORE
  bool operator==(const Raise&) const = default;
};

struct Expr {
  using Node = std::variant<Literal, Placeholder, ColumnRef, Unary, Binary, Like, Between, In,
                            NullTest, Case, Cast, Collate, Exists, Subquery, Row, FunctionCall,
                            Raise>;

  Node node;
  // The source wrapped this expression in parentheses. The printer keeps them;
  // it adds others where precedence needs them. Not compared.
  bool parenthesized = false;

  Expr() = default;
  template <class T>
    requires detail::IsAlternative<std::decay_t<T>, Node>::value
  Expr(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit on purpose

  template <class T>
  T* as() { return std::get_if<T>(&node); }
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }

  bool operator==(const Expr& o) const { return node == o.node; }
};

struct WhenThen {
  Expr when;
  Expr then;
  bool operator==(const WhenThen&) const = default;
};

// An ORDER BY term; a COLLATE is part of `expr`.
struct OrderingTerm {
  Expr expr;
  SortOrder order = SortOrder::None;
  NullsOrder nulls = NullsOrder::None;
  bool operator==(const OrderingTerm&) const = default;
};

// ---------------------------------------------------------------------------
// SELECT

// expr [[AS] alias] | * | table.*
struct ResultColumn {
  enum class Kind { Expression, Star, TableStar };

  Kind kind = Kind::Expression;
  std::optional<Expr> expr;          // Expression
  std::optional<Identifier> alias;   // Expression
  std::optional<Identifier> table;   // TableStar
  bool operator==(const ResultColumn&) const = default;
};

// INDEXED BY name | NOT INDEXED
struct IndexHint {
  bool notIndexed = false;
  std::optional<Identifier> indexName;
  bool operator==(const IndexHint&) const = default;
};

// [schema.]table [[AS] alias] [INDEXED BY ..]
struct TableRef {
  QualifiedName name;
  std::optional<Identifier> alias;
  std::optional<IndexHint> indexHint;
  bool operator==(const TableRef&) const = default;
};

// [schema.]function(args) [[AS] alias], e.g. json_each(x)
struct TableFunctionRef {
  QualifiedName name;
  std::vector<Expr> args;
  std::optional<Identifier> alias;
  bool operator==(const TableFunctionRef&) const = default;
};

// (select) [[AS] alias]
struct SubqueryRef {
  Box<Select> select;
  std::optional<Identifier> alias;
  bool operator==(const SubqueryRef&) const = default;
};

// (join-clause) in parentheses
struct ParenJoinRef {
  Box<JoinClause> join;
  bool operator==(const ParenJoinRef&) const = default;
};

using TableSource = std::variant<TableRef, TableFunctionRef, SubqueryRef, ParenJoinRef>;

// "JOIN" and "INNER JOIN" are Inner; "LEFT OUTER" is Left; "," is Comma.
enum class JoinKind { Comma, Inner, Left, Right, Full, Cross };

struct JoinPart {
  JoinKind kind = JoinKind::Inner;
  bool natural = false;
  TableSource source;
  std::optional<Expr> on;
  std::vector<Identifier> usingColumns;
  bool operator==(const JoinPart&) const = default;
};

// A FROM clause: the first source and every joined part in order.
struct JoinClause {
  TableSource first;
  std::vector<JoinPart> joins;
  bool operator==(const JoinClause&) const = default;
};

struct NamedWindow {
  Identifier name;
  WindowSpec spec;
  bool operator==(const NamedWindow&) const = default;
};

enum class Distinctness { None, Distinct, All };

// One SELECT ... or VALUES ... of a (possibly compound) select.
struct SelectCore {
  bool isValues = false;
  std::vector<std::vector<Expr>> values;  // isValues: the rows

  Distinctness distinct = Distinctness::None;
  std::vector<ResultColumn> columns;
  std::optional<JoinClause> from;
  std::optional<Expr> where;
  std::vector<Expr> groupBy;
  std::optional<Expr> having;
  std::vector<NamedWindow> windows;
  bool operator==(const SelectCore&) const = default;
};

enum class CompoundOp { Union, UnionAll, Intersect, Except };

struct CompoundPart {
  CompoundOp op = CompoundOp::Union;
  SelectCore core;
  bool operator==(const CompoundPart&) const = default;
};

enum class Materialization { None, Materialized, NotMaterialized };

// name[(columns)] AS [[NOT] MATERIALIZED] (select)
struct CommonTableExpr {
  Identifier name;
  std::vector<Identifier> columns;
  Materialization materialization = Materialization::None;
  Box<Select> select;
  bool operator==(const CommonTableExpr&) const = default;
};

struct WithClause {
  bool recursive = false;
  std::vector<CommonTableExpr> tables;
  bool operator==(const WithClause&) const = default;
};

// [WITH ..] core [compound-op core]... [ORDER BY ..] [LIMIT .. [OFFSET ..]]
struct Select {
  std::optional<WithClause> with;
  SelectCore core;
  std::vector<CompoundPart> compounds;
  std::vector<OrderingTerm> orderBy;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  bool limitWithComma = false;  // written "LIMIT offset, limit": the offset comes first in the text
  bool operator==(const Select&) const = default;
};

// ---------------------------------------------------------------------------
// INSERT, UPDATE, DELETE

// column = value | (c1, c2) = value
struct SetClause {
  std::vector<Identifier> columns;
  Expr value;
  bool operator==(const SetClause&) const = default;
};

// A column of an index, a key constraint or an upsert target; a COLLATE is
// part of `expr`.
struct IndexedColumn {
  Expr expr;
  SortOrder order = SortOrder::None;
  bool operator==(const IndexedColumn&) const = default;
};

// ON CONFLICT [(target) [WHERE ..]] DO NOTHING | DO UPDATE SET .. [WHERE ..]
struct UpsertClause {
  enum class Action { Nothing, Update };

  std::vector<IndexedColumn> target;
  std::optional<Expr> targetWhere;
  Action action = Action::Nothing;
  std::vector<SetClause> set;
  std::optional<Expr> where;
  bool operator==(const UpsertClause&) const = default;
};

enum class InsertSourceKind { Values, Select, DefaultValues };

struct Insert {
  std::optional<WithClause> with;
  bool replaceVerb = false;  // written "REPLACE INTO" (same as INSERT OR REPLACE)
  ConflictResolution orMode = ConflictResolution::None;
  QualifiedName table;
  std::optional<Identifier> alias;
  std::vector<Identifier> columns;
  InsertSourceKind sourceKind = InsertSourceKind::Values;
  std::vector<std::vector<Expr>> values;  // Values: the rows
  std::optional<Select> select;           // Select
  std::vector<UpsertClause> upserts;
  std::vector<ResultColumn> returning;
  bool operator==(const Insert&) const = default;
};

struct Update {
  std::optional<WithClause> with;
  ConflictResolution orMode = ConflictResolution::None;
  QualifiedName table;
  std::optional<Identifier> alias;
  std::optional<IndexHint> indexHint;
  std::vector<SetClause> set;
  std::optional<JoinClause> from;
  std::optional<Expr> where;
  std::vector<ResultColumn> returning;
  std::vector<OrderingTerm> orderBy;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  bool limitWithComma = false;  // written "LIMIT offset, limit": the offset comes first in the text
  bool operator==(const Update&) const = default;
};

struct Delete {
  std::optional<WithClause> with;
  QualifiedName table;
  std::optional<Identifier> alias;
  std::optional<IndexHint> indexHint;
  std::optional<Expr> where;
  std::vector<ResultColumn> returning;
  std::vector<OrderingTerm> orderBy;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  bool limitWithComma = false;  // written "LIMIT offset, limit": the offset comes first in the text
  bool operator==(const Delete&) const = default;
};

// ---------------------------------------------------------------------------
// Schema statements

enum class ForeignKeyActionKind { SetNull, SetDefault, Cascade, Restrict, NoAction };

struct ForeignKeyAction {
  bool onDelete = true;  // false: ON UPDATE
  ForeignKeyActionKind kind = ForeignKeyActionKind::NoAction;
  bool operator==(const ForeignKeyAction&) const = default;
};

enum class Deferral { None, NotDeferrable, Deferrable };
enum class Initially { None, Deferred, Immediate };

// REFERENCES table[(columns)] [ON DELETE|UPDATE ..] [MATCH name] [[NOT] DEFERRABLE [INITIALLY ..]]
struct ForeignKeyClause {
  Identifier table;
  std::vector<Identifier> columns;
  std::vector<ForeignKeyAction> actions;
  std::vector<Identifier> matches;
  Deferral deferral = Deferral::None;
  Initially initially = Initially::None;
  bool operator==(const ForeignKeyClause&) const = default;
};

enum class GeneratedStorage { None, Stored, Virtual };

struct ColumnConstraint {
  enum class Kind { PrimaryKey, NotNull, Null, Unique, Check, Default, Collate, References, Generated };

  std::optional<Identifier> name;  // CONSTRAINT name
  Kind kind = Kind::NotNull;
  SortOrder order = SortOrder::None;                       // PrimaryKey
  ConflictResolution onConflict = ConflictResolution::None;  // PrimaryKey, NotNull, Null, Unique
  bool autoincrement = false;                               // PrimaryKey
  std::optional<Expr> expr;                                 // Check, Default, Generated
  Identifier collation;                                     // Collate
  ForeignKeyClause foreignKey;                              // References
  bool generatedAlways = false;  // "GENERATED ALWAYS AS" rather than "AS"
  GeneratedStorage storage = GeneratedStorage::None;        // Generated
  bool operator==(const ColumnConstraint&) const = default;
};

struct ColumnDef {
  Identifier name;
  std::optional<TypeName> type;
  std::vector<ColumnConstraint> constraints;
  bool operator==(const ColumnDef&) const = default;
};

struct TableConstraint {
  enum class Kind { PrimaryKey, Unique, Check, ForeignKey };

  std::optional<Identifier> name;  // CONSTRAINT name
  Kind kind = Kind::PrimaryKey;
  std::vector<IndexedColumn> columns;  // PrimaryKey, Unique
  bool autoincrement = false;          // PrimaryKey
  ConflictResolution onConflict = ConflictResolution::None;
  std::optional<Expr> check;              // Check
  std::vector<Identifier> foreignColumns;  // ForeignKey: the local columns
  ForeignKeyClause foreignKey;             // ForeignKey
  bool operator==(const TableConstraint&) const = default;
};

// CREATE [TEMP] TABLE [IF NOT EXISTS] name (columns, constraints) [options]
// or CREATE TABLE name AS select.
struct CreateTable {
  bool temporary = false;
  bool ifNotExists = false;
  QualifiedName name;
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
  bool withoutRowid = false;
  bool strict = false;
  std::optional<Select> asSelect;
  bool operator==(const CreateTable&) const = default;
};

struct CreateIndex {
  bool unique = false;
  bool ifNotExists = false;
  QualifiedName name;
  Identifier table;
  std::vector<IndexedColumn> columns;
  std::optional<Expr> where;
  bool operator==(const CreateIndex&) const = default;
};

enum class DropKind { Table, Index, View, Trigger };

struct Drop {
  DropKind kind = DropKind::Table;
  bool ifExists = false;
  QualifiedName name;
  bool operator==(const Drop&) const = default;
};

struct AlterTable {
  enum class Kind { RenameTable, RenameColumn, AddColumn, DropColumn };

  QualifiedName table;
  Kind kind = Kind::RenameTable;
  Identifier newName;    // RenameTable, RenameColumn
  Identifier column;     // RenameColumn, DropColumn
  ColumnDef columnDef;   // AddColumn
  bool operator==(const AlterTable&) const = default;
};

// ---------------------------------------------------------------------------
// Transactions and administration

enum class TransactionMode { None, Deferred, Immediate, Exclusive };

struct Begin {
  TransactionMode mode = TransactionMode::None;
  bool operator==(const Begin&) const = default;
};

// COMMIT or END
struct Commit {
  bool operator==(const Commit&) const = default;
};

struct Rollback {
  std::optional<Identifier> savepoint;  // ROLLBACK TO [SAVEPOINT] name
  bool operator==(const Rollback&) const = default;
};

struct Savepoint {
  Identifier name;
  bool operator==(const Savepoint&) const = default;
};

struct Release {
  Identifier name;
  bool operator==(const Release&) const = default;
};

// PRAGMA [schema.]name [= value | (value)]; the value is kept as written
// ("6", "-1", "'x'", "WAL", "ON").
struct Pragma {
  QualifiedName name;
  std::optional<std::string> value;
  bool callForm = false;  // written name(value)
  bool operator==(const Pragma&) const = default;
};

struct Vacuum {
  std::optional<Identifier> schema;
  std::optional<Expr> into;
  bool operator==(const Vacuum&) const = default;
};

struct Attach {
  Expr file;
  Expr schema;
  bool operator==(const Attach&) const = default;
};

struct Detach {
  Identifier schema;
  bool operator==(const Detach&) const = default;
};

struct Statement {
  using Node = std::variant<Select, Insert, Update, Delete, CreateTable, CreateIndex, Drop,
                            AlterTable, Begin, Commit, Rollback, Savepoint, Release, Pragma,
                            Vacuum, Attach, Detach>;

  Node node;

  Statement() = default;
  template <class T>
    requires detail::IsAlternative<std::decay_t<T>, Node>::value
  Statement(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit on purpose

  template <class T>
  T* as() { return std::get_if<T>(&node); }
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }

  bool operator==(const Statement&) const = default;
};

// ---------------------------------------------------------------------------
// Walking the tree

// Pre-order walk in the order the parts appear in the statement's text (a node
// before its children, children left to right). Return false from a visit to
// skip that node's children. Every expression, select, select core, table
// source (FROM tables, joined parts, sub-selects, table functions) and common
// table expression is visited, wherever it sits.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual bool visitExpr(Expr&) { return true; }
  virtual bool visitSelect(Select&) { return true; }
  virtual bool visitSelectCore(SelectCore&) { return true; }
  virtual bool visitTableSource(TableSource&) { return true; }
  virtual bool visitCommonTableExpr(CommonTableExpr&) { return true; }
};

void walk(Statement& statement, Visitor& visitor);
void walk(Select& select, Visitor& visitor);
void walk(Expr& expr, Visitor& visitor);

}  // namespace qv::sql
