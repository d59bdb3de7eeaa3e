#include "crdt/query/row_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "crdt/query/column_values.h"
#include "crdt/query/slot.h"

namespace qv::query {
namespace {

using ::testing::HasSubstr;

enum class Kind { system, integration };

std::optional<Kind> parseKind(std::string_view name) {
  if (name == "system") return Kind::system;
  if (name == "integration") return Kind::integration;
  return std::nullopt;
}

ColumnDescription column(std::string name, SqlType type, bool nullable) {
  ColumnDescription description;
  description.fieldName = name;
  description.name = std::move(name);
  description.type = type;
  description.nullable = nullable;
  return description;
}

const TableDescription& itemsTable() {
  static const TableDescription table(
      "items",
      {column("id", SqlType::Text, false), column("start", SqlType::Integer, false),
       column("end", SqlType::Integer, true), column("flag", SqlType::Integer, true),
       column("kind", SqlType::Text, false), column("score", SqlType::Real, true)},
      {"id"});
  return table;
}

sqlite::Row row(std::vector<std::string> columns, std::vector<sql::Value> values) {
  return sqlite::Row(std::make_shared<const std::vector<std::string>>(std::move(columns)), std::move(values));
}

// Each row read twice: by name, and through the columns found once for its
// statement. Both must read and fail alike.
template <class Check>
void withBothReaders(const sqlite::Row& stored, const TableDescription& table, const std::optional<std::string>& prefix,
                     Check check) {
  {
    SCOPED_TRACE("by name");
    check(RowReader(stored, table, prefix));
  }
  {
    SCOPED_TRACE("columns found once");
    const RowColumns columns(stored.columns(), table, prefix);
    ASSERT_TRUE(columns.describes(stored));
    check(RowReader(stored, table, columns));
  }
}

TEST(RowReader, ReadsTypedValues) {
  const sqlite::Row stored = row({"id", "start", "end", "flag", "kind", "score", "hlc"},
                                 {std::string("a"), std::int64_t{1700000000}, sql::Value(), std::int64_t{2},
                                  std::string("integration"), std::int64_t{3}, std::string("H")});
  withBothReaders(stored, itemsTable(), std::nullopt, [](const RowReader& reader) {
    EXPECT_EQ(reader.text("id"), "a");
    EXPECT_EQ(reader.instant("start"), Instant::fromSeconds(1700000000));
    EXPECT_EQ(reader.optionalInstant("end"), std::nullopt);
    EXPECT_EQ(reader.optionalBoolean("flag"), std::optional<bool>(true));
    EXPECT_EQ(reader.enumeration<Kind>("kind", parseKind), Kind::integration);
    EXPECT_DOUBLE_EQ(reader.real("score"), 3.0);
    EXPECT_EQ(reader.text("hlc"), "H");
  });
}

TEST(RowReader, ReadsColumnsUnderAPrefix) {
  const sqlite::Row stored = row({"id", "i.id"}, {std::string("outer"), std::string("inner")});
  withBothReaders(stored, itemsTable(), "i", [](const RowReader& reader) { EXPECT_EQ(reader.text("id"), "inner"); });
}

TEST(RowReader, ATwiceNamedColumnReadsAsItsFirst) {
  const sqlite::Row stored = row({"kind", "id", "id"}, {std::string("system"), std::string("first"), std::string("second")});
  withBothReaders(stored, itemsTable(), std::nullopt, [](const RowReader& reader) {
    EXPECT_EQ(reader.text("id"), "first");
    EXPECT_EQ(reader.text("kind"), "system");
  });
}

TEST(RowReader, AnUntrackedTableHasNoHiddenColumns) {
  static const TableDescription plain("plain", {column("id", SqlType::Text, false)}, {"id"}, false);
  const sqlite::Row stored = row({"id", "hlc"}, {std::string("a"), std::string("H")});
  withBothReaders(stored, plain, std::nullopt, [](const RowReader& reader) {
    EXPECT_EQ(reader.text("id"), "a");
    EXPECT_THROW(reader.text("hlc"), RowDecodeError);
  });
}

TEST(RowColumns, DescribeOnlyTheRowsOfTheirStatement) {
  auto names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id"});
  const sqlite::Row first(names, {std::string("a")});
  const sqlite::Row second(names, {std::string("b")});
  const sqlite::Row elsewhere = row({"id"}, {std::string("c")});
  const RowColumns columns(first.columns(), itemsTable(), std::nullopt);
  EXPECT_TRUE(columns.describes(second));
  EXPECT_FALSE(columns.describes(elsewhere));
}

struct DecodeFailure {
  std::string name;
  std::function<void(const RowReader&)> read;
  std::string column;
  std::string reason;

  friend void PrintTo(const DecodeFailure& c, std::ostream* out) { *out << c.name; }
};

class RowReaderFailureTest : public ::testing::TestWithParam<DecodeFailure> {};

TEST_P(RowReaderFailureTest, NamesTableAndColumn) {
  const DecodeFailure& c = GetParam();
  const sqlite::Row stored = row({"id", "start", "end", "kind"},
                                 {sql::Value(), std::string("noon"), std::int64_t{5}, std::string("JIRA")});
  withBothReaders(stored, itemsTable(), std::nullopt, [&c](const RowReader& reader) {
    try {
      c.read(reader);
      FAIL() << "no error";
    } catch (const RowDecodeError& error) {
      EXPECT_EQ(error.table(), "items");
      EXPECT_EQ(error.column(), c.column);
      EXPECT_THAT(error.what(), HasSubstr("column \"" + c.column + "\" of table \"items\""));
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RowReaderFailureTest,
    ::testing::Values(
        DecodeFailure{"NullWhereRequired", [](const RowReader& r) { r.text("id"); }, "id", "holds NULL"},
        DecodeFailure{"OtherSqlType", [](const RowReader& r) { r.instant("start"); }, "start", "holds a TEXT"},
        DecodeFailure{"NotInTheRow", [](const RowReader& r) { r.optionalBoolean("flag"); }, "flag",
                      "does not carry it"},
        DecodeFailure{"NotDeclared", [](const RowReader& r) { r.text("colour"); }, "colour", "declares no such"},
        DecodeFailure{"UnknownEnumerationName",
                      [](const RowReader& r) { r.enumeration<Kind>("kind", parseKind); }, "kind",
                      "\"JIRA\" is not a value"}),
    [](const ::testing::TestParamInfo<DecodeFailure>& info) { return info.param.name; });

TEST(RowReader, BooleansFollowBoolIntConverter) {
  const sqlite::Row stored = row({"flag", "start"}, {std::int64_t{0}, std::int64_t{-3}});
  const RowReader reader(stored, itemsTable());
  EXPECT_FALSE(reader.boolean("flag"));
  EXPECT_TRUE(reader.boolean("start"));
}

// --- Companion slots to column values

struct ItemsCompanion {
  Slot<std::string> id;
  Slot<std::optional<Instant>> end;
  Slot<std::optional<bool>> flag;
  Slot<Kind> kind;

  ColumnValues toColumns() const {
    ColumnValues columns;
    columns.add("id", id);
    columns.add("end", end);
    columns.add("flag", flag);
    columns.add("kind", kind, [](Kind k) { return sql::Value(std::string(k == Kind::system ? "system" : "integration")); });
    return columns;
  }
};

TEST(Companion, PresentSlotsBecomeColumnsAndAbsentOnesStayOut) {
  ItemsCompanion companion;
  companion.end = Instant::fromMicros(1'900'000);
  companion.flag = std::nullopt;
  companion.kind = Kind::system;

  const ColumnValues columns = companion.toColumns();
  EXPECT_EQ(columns, (ColumnValues{{"end", std::int64_t{1}}, {"flag", sql::Value()}, {"kind", "system"}}));
  EXPECT_FALSE(columns.contains("id"));
}

TEST(Companion, SlotTellsAbsentFromPresentNull) {
  Slot<std::optional<std::string>> absent;
  Slot<std::optional<std::string>> null = std::nullopt;
  EXPECT_FALSE(absent.present());
  EXPECT_TRUE(null.present());
  EXPECT_EQ(null.value(), std::nullopt);
  EXPECT_THROW(absent.value(), std::logic_error);
  EXPECT_NE(absent, null);
}

}  // namespace
}  // namespace qv::query
