#include "crdt/statement_rewriter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "crdt/rewrite_errors.h"
#include "sql/parser.h"
#include "sql/printer.h"

namespace qv::crdt {
namespace {

const Hlc kHlc(Instant::fromMillis(1709629621250), 10, "node-a");
const std::string kH = "2024-03-05T09:07:01.250Z-000A-node-a";
const std::string kN = "node-a";

TrackedTables witnessExcluded() {
  return TrackedTables(std::set<std::string, std::less<>>{"autotracking_operation_witness"});
}

// Spacing and quoting are the printer's; compare through it.
std::string canonical(const std::string& sql) { return sql::printStatement(*sql::parseStatement(sql)); }

struct TextCase {
  friend void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::string sql;
  Args args;
  std::string expected;
  Args appended;  // what follows the caller's arguments
  std::optional<std::string> changedTable;
  bool returnsRows = false;
};

class CrdtRewriteTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(CrdtRewriteTextTest, RewritesToExpectedStatementAndArguments) {
  const TextCase& c = GetParam();
  const RewrittenStatement r = rewriteStatement(c.sql, c.args, Stamp(kHlc), witnessExcluded());
  const bool dollar = c.expected.find('$') != std::string::npos;
  EXPECT_EQ(dollar ? r.sql : canonical(r.sql), dollar ? c.expected : canonical(c.expected));
  Args expectedArgs = c.args;
  expectedArgs.insert(expectedArgs.end(), c.appended.begin(), c.appended.end());
  EXPECT_EQ(r.args, expectedArgs);
  EXPECT_EQ(r.changedTable, c.changedTable);
  EXPECT_EQ(r.returnsRows, c.returnsRows);
  // Values travel as arguments, never as text.
  EXPECT_EQ(r.sql.find(kN), std::string::npos);
}

const Args kStamps = {std::int64_t{0}, kH, kN, kH};
const Args kUpdateStamps = {kH, kN, kH};
const Args kDeleteStamps = {std::int64_t{1}, kH, kN, kH};

INSTANTIATE_TEST_SUITE_P(
    Statements, CrdtRewriteTextTest,
    ::testing::Values(
        TextCase{"DeleteFromSingleQuotedTable", "DELETE FROM 'users' WHERE id = ?", {"u"},
                 "UPDATE \"users\" SET is_deleted = ?2, hlc = ?3, node_id = ?4, modified = ?5 WHERE id = ?1",
                 kDeleteStamps, "users"},
        TextCase{"UpdateOfSingleQuotedColumn", "UPDATE epochs SET 'title' = ?1", {"t"},
                 "UPDATE epochs SET \"title\" = ?1, hlc = ?2, node_id = ?3, modified = ?4", kUpdateStamps, "epochs"},
        TextCase{"InsertIntoSingleQuotedNames", "INSERT INTO 'epochs' ('id') VALUES (?)", {"a"},
                 "INSERT INTO \"epochs\" (\"id\", is_deleted, hlc, node_id, modified) VALUES (?1, ?2, ?3, ?4, ?5)",
                 kStamps, "epochs"},
        TextCase{"InsertValues", "INSERT INTO epochs (id, title) VALUES (?, ?)", {"a", "b"},
                 "INSERT INTO epochs (id, title, is_deleted, hlc, node_id, modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                 kStamps, "epochs"},
        TextCase{"InsertListingIsDeletedInOtherCase", "INSERT INTO epochs (id, IS_Deleted) VALUES (?, ?)", {"a", std::int64_t{1}},
                 "INSERT INTO epochs (id, IS_Deleted, hlc, node_id, modified) VALUES (?1, ?2, ?3, ?4, ?5)",
                 kUpdateStamps, "epochs"},
        TextCase{"InsertListingStampsKeepsThemFirst",
                 "INSERT INTO epochs (id, hlc, node_id, modified) VALUES (?, ?, ?, ?)", {"a", "h", "n", "m"},
                 "INSERT INTO epochs (id, hlc, node_id, modified, is_deleted, hlc, node_id, modified) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                 kStamps, "epochs"},
        TextCase{"InsertOrReplaceKeepsMode", "INSERT OR REPLACE INTO epochs (id) VALUES (?)", {"a"},
                 "INSERT OR REPLACE INTO epochs (id, is_deleted, hlc, node_id, modified) VALUES (?1, ?2, ?3, ?4, ?5)",
                 kStamps, "epochs"},
        TextCase{"InsertSelectAppendsResultColumns",
                 "WITH s AS (SELECT * FROM u) INSERT INTO epochs (id) SELECT DISTINCT id FROM s WHERE x = ? ORDER BY id LIMIT 5",
                 {std::int64_t{3}},
                 "WITH s AS (SELECT * FROM u) INSERT INTO epochs (id, is_deleted, hlc, node_id, modified) "
                 "SELECT DISTINCT id, ?2, ?3, ?4, ?5 FROM s WHERE x = ?1 ORDER BY id LIMIT 5",
                 kStamps, "epochs"},
        TextCase{"InsertCompoundSelectStampsEveryPart",
                 "INSERT INTO epochs (id) SELECT id FROM u UNION ALL SELECT id FROM v", {},
                 "INSERT INTO epochs (id, is_deleted, hlc, node_id, modified) "
                 "SELECT id, ?1, ?2, ?3, ?4 FROM u UNION ALL SELECT id, ?1, ?2, ?3, ?4 FROM v",
                 kStamps, "epochs"},
        TextCase{"UpsertDoUpdateTakesIncomingStamps",
                 "INSERT INTO epochs (id, title) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET title = excluded.title "
                 "WHERE title IS NOT ?2 ON CONFLICT DO NOTHING RETURNING id",
                 {"a", "b"},
                 "INSERT INTO epochs (id, title, is_deleted, hlc, node_id, modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                 "ON CONFLICT (id) DO UPDATE SET title = excluded.title, is_deleted = excluded.is_deleted, "
                 "hlc = excluded.hlc, node_id = excluded.node_id, modified = excluded.modified WHERE title IS NOT ?2 "
                 "ON CONFLICT DO NOTHING RETURNING id",
                 kStamps, "epochs", true},
        TextCase{"UpsertDoNothingUnchanged", "INSERT INTO epochs (id) VALUES (?) ON CONFLICT (id) DO NOTHING", {"a"},
                 "INSERT INTO epochs (id, is_deleted, hlc, node_id, modified) VALUES (?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT (id) DO NOTHING",
                 kStamps, "epochs"},
        TextCase{"UpdateKeepsModeFromWhereReturning",
                 "WITH w AS (SELECT 1 AS x) UPDATE OR IGNORE epochs SET title = ? FROM w WHERE epochs.n = w.x AND id = ? RETURNING id",
                 {"t", "a"},
                 "WITH w AS (SELECT 1 AS x) UPDATE OR IGNORE epochs SET title = ?1, hlc = ?3, node_id = ?4, modified = ?5 "
                 "FROM w WHERE epochs.n = w.x AND id = ?2 RETURNING id",
                 kUpdateStamps, "epochs", true},
        TextCase{"DeleteBecomesSoftDelete", "DELETE FROM epochs WHERE id = ?", {"a"},
                 "UPDATE epochs SET is_deleted = ?2, hlc = ?3, node_id = ?4, modified = ?5 WHERE id = ?1",
                 kDeleteStamps, "epochs"},
        TextCase{"DeleteKeepsWithAliasAndReturning",
                 "WITH old AS (SELECT id FROM u) DELETE FROM main.epochs AS e WHERE e.id IN old RETURNING *", {},
                 "WITH old AS (SELECT id FROM u) UPDATE main.epochs AS e SET is_deleted = ?1, hlc = ?2, node_id = ?3, "
                 "modified = ?4 WHERE e.id IN old RETURNING *",
                 kDeleteStamps, "epochs", true},
        TextCase{"DollarPlaceholdersStayDollar", "UPDATE epochs SET title = $1 WHERE id = $2 AND x != 'a?1$3'",
                 {"t", "a"},
                 "UPDATE epochs SET title = $1, hlc = $3, node_id = $4, modified = $5 WHERE id = $2 AND x != 'a?1$3'",
                 kUpdateStamps, "epochs"},
        TextCase{"CreateTableAppendsHiddenColumns",
                 "CREATE TABLE IF NOT EXISTS epochs (id TEXT NOT NULL, n INTEGER, PRIMARY KEY (id)) WITHOUT ROWID, STRICT", {},
                 "CREATE TABLE IF NOT EXISTS epochs (id TEXT NOT NULL, n INTEGER, is_deleted INTEGER DEFAULT 0, "
                 "hlc TEXT NOT NULL, node_id TEXT NOT NULL, modified TEXT NOT NULL, PRIMARY KEY (id)) WITHOUT ROWID, STRICT",
                 {}, std::nullopt},
        TextCase{"ExcludedTableCreateUnchanged",
                 "CREATE TABLE IF NOT EXISTS autotracking_operation_witness (token TEXT PRIMARY KEY, digest TEXT NOT NULL, "
                 "epoch_ids TEXT NOT NULL, is_deleted INTEGER NOT NULL DEFAULT 0)", {},
                 "CREATE TABLE IF NOT EXISTS autotracking_operation_witness (token TEXT PRIMARY KEY, digest TEXT NOT NULL, "
                 "epoch_ids TEXT NOT NULL, is_deleted INTEGER NOT NULL DEFAULT 0)",
                 {}, std::nullopt},
        TextCase{"ExcludedTableDeleteStaysDelete", "DELETE FROM main.autotracking_operation_witness WHERE token = ?",
                 {"t"}, "DELETE FROM main.autotracking_operation_witness WHERE token = ?1", {}, std::nullopt},
        TextCase{"ExcludedTableReturningRunsAsQuery",
                 "INSERT INTO autotracking_operation_witness (token) VALUES (?) RETURNING token", {"t"},
                 "INSERT INTO autotracking_operation_witness (token) VALUES (?1) RETURNING token", {}, std::nullopt, true},
        TextCase{"SelectOnlyNumbered", "SELECT * FROM epochs WHERE id = ? AND n > ?", {"a", std::int64_t{1}},
                 "SELECT * FROM epochs WHERE id = ?1 AND n > ?2", {}, std::nullopt},
        TextCase{"OtherKindsUnchanged", "CREATE INDEX IF NOT EXISTS idx_users_canonical_id ON users (canonical_id)", {},
                 "CREATE INDEX IF NOT EXISTS idx_users_canonical_id ON users (canonical_id)", {}, std::nullopt},
        TextCase{"RollbackIsNotRefused", "ROLLBACK", {}, "ROLLBACK", {}, std::nullopt},
        TextCase{"QuotesNamesThatAreNotPlain", "INSERT INTO \"order items\" (\"group\", id) VALUES (?, ?)", {"g", "a"},
                 "INSERT INTO \"order items\" (\"group\", id, is_deleted, hlc, node_id, modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                 kStamps, "order items"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CrdtRewriteTextTest, QuotedNamesArePrintedQuoted) {
  const RewrittenStatement r = rewriteStatement("DELETE FROM \"order items\" WHERE \"group\" = ?", {"g"},
                                                Stamp(kHlc), TrackedTables());
  EXPECT_NE(r.sql.find("UPDATE \"order items\" SET"), std::string::npos) << r.sql;
  EXPECT_NE(r.sql.find("\"group\" = ?1"), std::string::npos) << r.sql;
}

TEST(CrdtRewriteTextTest, TransactionControlIsRefusedWithItsText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BEGIN", "Unsupported statement: BEGIN.\nUse transaction() instead."},
      {"begin immediate transaction;", "Unsupported statement: " + canonical("BEGIN IMMEDIATE") +
                                           ".\nUse transaction() instead."},
      {"COMMIT", "Unsupported statement: COMMIT.\nUse transaction() instead."},
      {"END", "Unsupported statement: COMMIT.\nUse transaction() instead."},
  };
  for (const auto& [sql, text] : cases) {
    try {
      rewriteStatement(sql, {}, Stamp(kHlc), TrackedTables());
      ADD_FAILURE() << sql << " was not refused";
    } catch (const UnsupportedStatementError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(CrdtRewriteTextTest, UnreadableTextRunsAsWritten) {
  const std::string sql = "CREATE TRIGGER t AFTER INSERT ON epochs BEGIN UPDATE u SET n = n + 1; END";
  const RewrittenStatement r = rewriteStatement(sql, {"x"}, Stamp(kHlc), TrackedTables());
  EXPECT_EQ(r.sql, sql);
  EXPECT_EQ(r.args, Args{"x"});
  EXPECT_FALSE(r.changedTable);
}

// A write that cannot be read cannot be stamped: run as written it would
// delete for good, or change rows that never sync.
TEST(CrdtRewriteTextTest, UnreadableWriteThatMayTouchATrackedTableIsRefused) {
  for (const std::string sql : {
           "DELETE FROM epochs WHERE",
           "delete from 'users' where id = = ?",
           "UPDATE OR IGNORE epochs SET title = = 1",
           "INSERT INTO main.epochs (id) VALUES (1) garbage",
           "REPLACE INTO epochs VALUES",
           "WITH c AS (SELECT 1) DELETE FROM epochs WHERE ((",
           "WITH c AS (SELECT 1",
           "WITH c AS (SELECT 1) UPDATE autotracking_operation_witness_copy SET x = = 1",
           "DELETE FROM epochs WHERE title = 'unterminated",
           "UPDATE",
       }) {
    EXPECT_THROW(rewriteStatement(sql, {}, Stamp(kHlc), witnessExcluded()), UnsupportedStatementError) << sql;
  }
}

TEST(CrdtRewriteTextTest, UnreadableTextThatCannotTouchATrackedTableRunsAsWritten) {
  for (const std::string sql : {
           "DELETE FROM autotracking_operation_witness WHERE",
           "UPDATE \"autotracking_operation_witness\" SET x = = 1",
           "INSERT OR REPLACE INTO 'autotracking_operation_witness' (token) VALUES (1) garbage",
           "WITH c AS (SELECT 1) DELETE FROM autotracking_operation_witness WHERE ((",
           "WITH c AS (SELECT 1) SELECT * FROM c WHERE",
           "SELECT FROM WHERE",
           "CREATE TRIGGER t AFTER INSERT ON epochs BEGIN DELETE FROM epochs; END",
       }) {
    EXPECT_EQ(rewriteStatement(sql, {}, Stamp(kHlc), witnessExcluded()).sql, sql);
  }
}

TEST(CrdtRewriteTextTest, TextWithoutStatementRunsNothing) {
  for (const std::string sql : {"", "  \n", "-- nothing", ";", " ; ;"}) {
    EXPECT_TRUE(rewriteStatement(sql, {}, Stamp(kHlc), TrackedTables()).sql.empty()) << sql;
  }
}

TEST(CrdtRewriteTextTest, TrailingSemicolonsAreNotASecondStatement) {
  const RewrittenStatement r = rewriteStatement("DELETE FROM epochs;; ;", {}, Stamp(kHlc), TrackedTables());
  EXPECT_EQ(canonical(r.sql), canonical("UPDATE epochs SET is_deleted = ?1, hlc = ?2, node_id = ?3, modified = ?4"));
}

struct TrackCase {
  friend void PrintTo(const TrackCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::optional<std::set<std::string, std::less<>>> excluded;
  std::string table;
  std::optional<std::string> schema;
  bool tracked;
};

class CrdtRewriteTracksTableTest : public ::testing::TestWithParam<TrackCase> {};

TEST_P(CrdtRewriteTracksTableTest, ExcludesExactNames) {
  const TrackCase& c = GetParam();
  std::optional<std::string_view> schema;
  if (c.schema) schema = *c.schema;
  EXPECT_EQ(TrackedTables(c.excluded).tracksTable(c.table, schema), c.tracked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrdtRewriteTracksTableTest,
    ::testing::Values(
        TrackCase{"AbsentSetTracksAll", std::nullopt, "w", std::nullopt, true},
        TrackCase{"EmptySetTracksAll", std::set<std::string, std::less<>>{}, "w", std::nullopt, true},
        TrackCase{"BareNameExcluded", std::set<std::string, std::less<>>{"w"}, "w", std::nullopt, false},
        TrackCase{"BareNameExcludedWithSchema", std::set<std::string, std::less<>>{"w"}, "w", "main", false},
        TrackCase{"QualifiedNameExcluded", std::set<std::string, std::less<>>{"aux.w"}, "w", "aux", false},
        TrackCase{"QualifiedNameOtherSchemaTracked", std::set<std::string, std::less<>>{"aux.w"}, "w", "main", true},
        TrackCase{"QualifiedEntryNeedsSchema", std::set<std::string, std::less<>>{"aux.w"}, "w", std::nullopt, true},
        TrackCase{"CaseSensitive", std::set<std::string, std::less<>>{"w"}, "W", std::nullopt, true},
        TrackCase{"OtherTableTracked", std::set<std::string, std::less<>>{"w"}, "epochs", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Rewrites are kept by text; what else they depend on must still count.
TEST(CrdtRewriteRepeatedTest, SameTextTakesEachCallsStampsTablesAndArguments) {
  const std::string sql = "INSERT INTO w (a) VALUES (?)";
  const Hlc later(Instant::fromMillis(1709629622000), 0, "node-b");
  const RewrittenStatement first = rewriteStatement(sql, {std::int64_t{1}}, Stamp(kHlc), TrackedTables());
  const RewrittenStatement second = rewriteStatement(sql, {std::int64_t{2}}, Stamp(later), TrackedTables());
  EXPECT_EQ(second.sql, first.sql);
  EXPECT_EQ(first.args, (Args{std::int64_t{1}, std::int64_t{0}, kH, kN, kH}));
  EXPECT_EQ(second.args, (Args{std::int64_t{2}, std::int64_t{0}, later.toString(), "node-b", later.toString()}));

  const RewrittenStatement excluded =
      rewriteStatement(sql, {std::int64_t{3}}, Stamp(kHlc), TrackedTables(std::set<std::string, std::less<>>{"w"}));
  EXPECT_EQ(excluded.sql, canonical("INSERT INTO w (a) VALUES (?1)"));
  EXPECT_EQ(excluded.args, (Args{std::int64_t{3}}));
  EXPECT_FALSE(excluded.changedTable);
  EXPECT_EQ(rewriteStatement(sql, {std::int64_t{4}}, Stamp(kHlc), TrackedTables()).sql, first.sql);
}

TEST(CrdtRewriteRepeatedTest, RefusalsRepeatAndDependOnTheArgumentCount) {
  const std::string sql = "UPDATE w SET a = ?2 WHERE b = ?1";
  for (int round = 0; round < 2; ++round) {
    EXPECT_THROW(rewriteStatement(sql, {std::int64_t{1}}, Stamp(kHlc), TrackedTables()), StatementArgumentError);
  }
  const RewrittenStatement two =
      rewriteStatement(sql, {std::int64_t{1}, std::int64_t{2}}, Stamp(kHlc), TrackedTables());
  EXPECT_EQ(two.args, (Args{std::int64_t{1}, std::int64_t{2}, kH, kN, kH}));
  EXPECT_NE(two.sql.find("?5"), std::string::npos);
  const RewrittenStatement three =
      rewriteStatement(sql, {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}, Stamp(kHlc), TrackedTables());
  EXPECT_NE(three.sql.find("?6"), std::string::npos);
  EXPECT_THROW(rewriteStatement("BEGIN", {}, Stamp(kHlc), TrackedTables()), UnsupportedStatementError);
  EXPECT_THROW(rewriteStatement("BEGIN", {}, Stamp(kHlc), TrackedTables()), UnsupportedStatementError);
}

}  // namespace
}  // namespace qv::crdt
