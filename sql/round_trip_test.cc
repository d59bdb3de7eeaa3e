// Parse, print and parse again: the trees match and SQLite prepares the
// printed text against the entry schema.
#include <gtest/gtest.h>

#include "sql/sql_test_support.h"

namespace qv::sql {
namespace {

using testing::SchemaDatabase;

struct RoundTripCase {
  const char* name;
  const char* sql;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.sql; }

const RoundTripCase kCases[] = {
    // SELECT
    {"StarAndCompound", "SELECT * FROM epochs UNION ALL SELECT * FROM epochs WHERE 0 ORDER BY id ASC"},
    {"CompoundKinds", "SELECT id FROM epochs UNION SELECT id FROM users INTERSECT SELECT id FROM users EXCEPT SELECT id FROM categories"},
    {"DistinctAliasesTableStar", "SELECT DISTINCT e.id AS epoch_id, e.*, u.email email FROM epochs AS e, users u WHERE e.user_id = u.id"},
    {"SelectAll", "SELECT ALL title FROM epochs"},
    {"Joins", "SELECT * FROM epochs e LEFT JOIN users u ON u.id = e.user_id LEFT OUTER JOIN categories c ON c.id = e.category INNER JOIN users u2 ON u2.id = e.user_id CROSS JOIN content_keys k JOIN users u3 USING (id)"},
    {"NaturalAndParenthesizedJoins", "SELECT * FROM (epochs NATURAL JOIN users) NATURAL LEFT JOIN categories, (SELECT 1 AS one) AS s"},
    {"RightAndFullJoins", "SELECT * FROM epochs RIGHT JOIN users ON users.id = epochs.user_id FULL OUTER JOIN categories ON categories.id = epochs.category"},
    {"SubSelectsEverywhere", "SELECT (SELECT count(*) FROM users) AS n FROM (SELECT * FROM epochs) AS e WHERE e.id IN (SELECT epoch_id FROM epoch_worklog_syncs) AND EXISTS (SELECT 1 FROM users) AND NOT EXISTS (SELECT 2)"},
    {"GroupByHaving", "SELECT user_id, count(*) AS n FROM epochs GROUP BY user_id, visibility HAVING count(*) > 1 ORDER BY n DESC NULLS LAST, user_id COLLATE NOCASE ASC NULLS FIRST LIMIT 10 OFFSET 5"},
    {"LimitWithComma", "SELECT id FROM epochs LIMIT 5, 10"},
    {"WindowFunctions", "SELECT row_number() OVER (PARTITION BY user_id ORDER BY start ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW EXCLUDE TIES), sum(\"end\" - start) FILTER (WHERE \"end\" IS NOT NULL) OVER w, rank() OVER (w RANGE 5 PRECEDING), count(*) OVER (GROUPS BETWEEN 1 PRECEDING AND 2 FOLLOWING EXCLUDE NO OTHERS) FROM epochs WINDOW w AS (ORDER BY start), v AS (PARTITION BY visibility)"},
    {"Ctes", "WITH RECURSIVE c(n) AS MATERIALIZED (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 10), d AS NOT MATERIALIZED (SELECT 2) SELECT n FROM c, d"},
    {"ValuesAsSelect", "VALUES (1, 'a'), (2, 'b')"},
    {"ValuesInCompound", "SELECT 1, 2 UNION ALL VALUES (3, 4)"},
    {"TableValuedFunctions", "SELECT j.key, j.value FROM epochs, json_each(epochs.encrypted_payload) AS j WHERE j.type = 'text'"},
    {"IndexHints", "SELECT * FROM users INDEXED BY idx_users_canonical_id WHERE canonical_id = ? UNION SELECT * FROM users NOT INDEXED"},
    // Expressions
    {"Literals", "SELECT 1, -1, 0x1F, 1.5, .5, 1e5, 2.5E-3, 'it''s', X'ABCD', x'', NULL, TRUE, FALSE, CURRENT_TIME, CURRENT_DATE, CURRENT_TIMESTAMP"},
    {"Arithmetic", "SELECT 1 - -1, - -1, -(-1), 7 % 3 * 2 / 1, (1 + 2) * 3, 1 << 2 >> 1 & 3 | 4, ~5, +6, 1 - (2 - 3)"},
    {"Comparisons", "SELECT 1 < 2, 1 <= 2, 1 > 2, 1 >= 2, 1 = 2, 1 == 2, 1 != 2, 1 <> 2, 1 IS 2, 1 IS NOT 2, 1 IS DISTINCT FROM 2, 1 IS NOT DISTINCT FROM 2"},
    {"Logic", "SELECT NOT 1 AND 2 OR 3, NOT (1 OR 2), 1 AND (2 OR 3), NOT NOT 1"},
    {"NullTests", "SELECT id ISNULL, id NOTNULL, id NOT NULL, id IS NULL, id IS NOT NULL FROM epochs"},
    {"InForms", "WITH ids(x) AS (SELECT id FROM users) SELECT id IN (1, 2), id NOT IN (), id IN (SELECT id FROM users), id IN ids, (id, title) IN (SELECT id, email FROM users) FROM epochs"},
    {"PatternMatching", "SELECT title LIKE '%x' ESCAPE '\\', title NOT LIKE ?, title GLOB 'a*', title NOT GLOB 'b*' FROM epochs"},
    {"Between", "SELECT start BETWEEN 1 AND 2, start NOT BETWEEN 1 + 1 AND 3 * 2, start BETWEEN 1 AND 2 AND 3 FROM epochs"},
    {"CaseCastCollate", "SELECT CASE WHEN is_billable IS NULL THEN 'unset' WHEN is_billable THEN 'yes' ELSE 'no' END, CASE visibility WHEN 'team' THEN 1 END, CAST(start AS TEXT), CAST(title AS VARCHAR(10)), CAST(1 AS DECIMAL(10, 2)), title COLLATE NOCASE, title || body COLLATE RTRIM FROM epochs"},
    {"JsonOperators", "SELECT encrypted_payload -> '$.v', encrypted_payload ->> '$.alg', json_extract(encrypted_payload, '$.v') FROM epochs"},
    {"Functions", "SELECT count(*), count(DISTINCT user_id), group_concat(title, ', '), max(start), coalesce(body, ''), replace(title, 'a', 'b'), date('now'), like('a%', title), glob('a*', title), iif(is_billable, 1, 0) FROM epochs"},
    {"RowValues", "SELECT * FROM epochs WHERE (start, \"end\") = (1, 2) OR (start, id) > (?, ?)"},
    {"Placeholders", "SELECT ?, ?2, :name, @other, $third, $1 FROM epochs WHERE id = ?"},
    {"QuotedNames", "SELECT \"end\", [end], `end`, title AS \"a \"\"b\"\"\", body AS \"select\", \"Title\", \"E p\".id FROM \"epochs\" AS \"E p\""},
    {"KeywordLikeNames", "SELECT key, value, type, user, date, time FROM (SELECT 1 AS key, 2 AS value, 3 AS type, 4 AS user, 5 AS date, 6 AS time) AS action"},
    {"StringAliases", "SELECT 1 AS 'one', title 'two' FROM epochs"},
    // INSERT
    {"InsertValues", "INSERT INTO epochs (id, title, user_id, start) VALUES (?1, ?2, ?3, ?4)"},
    {"InsertSeveralRows", "INSERT INTO categories (id, description) VALUES ('a', 'x'), ('b', 'y')"},
    {"InsertOrReplace", "INSERT OR REPLACE INTO categories (id, description) VALUES (1, 2)"},
    {"InsertOrIgnoreSelect", "INSERT OR IGNORE INTO categories (id, description) SELECT id, email FROM users WHERE true"},
    {"ReplaceInto", "REPLACE INTO categories (id, description) VALUES (?, ?)"},
    {"InsertDefaultValues", "INSERT INTO users DEFAULT VALUES RETURNING *"},
    {"InsertWithAlias", "INSERT INTO categories AS c (id, description) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET description = excluded.description WHERE c.description != excluded.description"},
    {"UpsertSeveralClauses", "INSERT INTO users (id, email) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET (email, type) = (excluded.email, 'system') ON CONFLICT DO NOTHING RETURNING id AS user_id, email"},
    {"InsertWith", "WITH src AS (SELECT id, email FROM users) INSERT INTO categories (id, description) SELECT id, email FROM src WHERE true"},
    // UPDATE and DELETE
    {"UpdateFull", "WITH x AS (SELECT id FROM users) UPDATE OR IGNORE epochs AS e SET title = ?, (body, category) = (?, ?) FROM x WHERE x.id = e.user_id RETURNING id"},
    {"UpdateOrModes", "UPDATE OR ROLLBACK epochs SET title = '' WHERE id = ?"},
    {"UpdateIndexed", "UPDATE users INDEXED BY idx_users_canonical_id SET email = ? WHERE canonical_id = ?"},
    {"DeleteFull", "WITH gone AS (SELECT id FROM epochs WHERE is_deleted = 1) DELETE FROM epochs WHERE id IN gone RETURNING *"},
    {"DeleteWithAlias", "DELETE FROM main.epochs AS e WHERE e.id = ?"},
    // Schema
    {"CreateTableConstraints", "CREATE TABLE t1 (a INTEGER PRIMARY KEY ASC ON CONFLICT REPLACE AUTOINCREMENT, b TEXT NOT NULL ON CONFLICT ABORT COLLATE NOCASE UNIQUE CHECK (b != ''), c REAL DEFAULT -1.5 NULL, d TEXT DEFAULT 'x''y', e INT REFERENCES users (id) ON DELETE CASCADE ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED, f DEFAULT (1 + 2), g GENERATED ALWAYS AS (a * 2) STORED, h AS (b || 'x') VIRTUAL, i BLOB DEFAULT X'00', j INTEGER DEFAULT CURRENT_TIMESTAMP, CONSTRAINT k CHECK (a > 0))"},
    {"CreateTableTableConstraints", "CREATE TABLE IF NOT EXISTS t2 (a TEXT, b TEXT, c TEXT, CONSTRAINT pk PRIMARY KEY (a, b DESC) ON CONFLICT FAIL, UNIQUE (c COLLATE NOCASE) ON CONFLICT IGNORE, CHECK (a != b) FOREIGN KEY (c) REFERENCES users (id) ON DELETE SET DEFAULT NOT DEFERRABLE) WITHOUT ROWID, STRICT"},
    {"CreateTableOptions", "CREATE TABLE t3 (a TEXT PRIMARY KEY, b INTEGER, c ANY) STRICT, WITHOUT ROWID"},
    {"CreateTableTypeNames", "CREATE TABLE t8 (a UNSIGNED BIG INT, b VARCHAR(255), c NUMERIC(10, 5), d DOUBLE PRECISION, e DECIMAL(-1, +2), f)"},
    {"CreateTableForeignKeyNoAction", "CREATE TEMP TABLE t4 (a TEXT REFERENCES users ON DELETE RESTRICT ON UPDATE NO ACTION MATCH SIMPLE, b TEXT REFERENCES users (id) DEFERRABLE)"},
    {"CreateTableAsSelect", "CREATE TABLE t5 AS SELECT * FROM epochs WHERE 0"},
    {"CreateTableQuoted", "CREATE TABLE IF NOT EXISTS \"t 6\" (\"id\" TEXT NOT NULL, \"end\" INTEGER NULL, PRIMARY KEY (\"id\"))"},
    {"CreateIndex", "CREATE UNIQUE INDEX IF NOT EXISTS idx_t ON epochs (title COLLATE NOCASE DESC, start ASC) WHERE is_deleted = 0"},
    {"CreateIndexOnExpression", "CREATE INDEX idx_e ON epochs (lower(title), start + 1)"},
    {"Drops", "DROP TABLE IF EXISTS main.t7"},
    {"DropIndex", "DROP INDEX IF EXISTS idx_nothing"},
    {"DropView", "DROP VIEW IF EXISTS v"},
    {"DropTrigger", "DROP TRIGGER IF EXISTS tr"},
    {"AlterRenameTable", "ALTER TABLE epochs RENAME TO epochs_old"},
    {"AlterRenameColumn", "ALTER TABLE epochs RENAME COLUMN title TO name"},
    {"AlterRenameColumnShort", "ALTER TABLE epochs RENAME body TO note"},
    {"AlterAddColumn", "ALTER TABLE epochs ADD COLUMN status TEXT NOT NULL DEFAULT 'captured'"},
    {"AlterAddColumnShort", "ALTER TABLE epochs ADD note TEXT"},
    {"AlterDropColumn", "ALTER TABLE epochs DROP COLUMN body"},
    // Transactions and administration
    {"Begin", "BEGIN"},
    {"BeginImmediate", "BEGIN IMMEDIATE TRANSACTION"},
    {"BeginDeferredExclusive", "BEGIN EXCLUSIVE"},
    {"Commit", "COMMIT TRANSACTION"},
    {"End", "END"},
    {"Rollback", "ROLLBACK"},
    {"RollbackTo", "ROLLBACK TRANSACTION TO SAVEPOINT curation_1"},
    {"Savepoint", "SAVEPOINT curation_1"},
    {"Release", "RELEASE SAVEPOINT curation_1"},
    {"PragmaRead", "PRAGMA user_version"},
    {"PragmaWrite", "PRAGMA main.user_version = 6"},
    {"PragmaWord", "PRAGMA journal_mode=WAL;"},
    {"PragmaKeywordValue", "PRAGMA foreign_keys = ON"},
    {"PragmaNegative", "PRAGMA cache_size = -2000"},
    {"PragmaCall", "PRAGMA table_info('epochs')"},
    {"Vacuum", "VACUUM"},
    {"VacuumInto", "VACUUM main INTO ?"},
    {"Attach", "ATTACH DATABASE ':memory:' AS other"},
    // Comments and spacing
    {"Comments", "-- leading\nSELECT /* inline */ id -- trailing\nFROM epochs /* unclosed"},
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {
 protected:
  SchemaDatabase db_;
};

TEST_P(RoundTrip, PrintsTextThatParsesToTheSameTreeAndThatSqlitePrepares) {
  const RoundTripCase& c = GetParam();
  ASSERT_EQ(db_.prepareError(c.sql), "") << "the case itself is not valid SQLite";
  std::string printed;
  EXPECT_EQ(testing::roundTripFailure(c.sql, &printed), "");
  EXPECT_EQ(db_.prepareError(printed), "") << printed;
}

INSTANTIATE_TEST_SUITE_P(Statements, RoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every statement that the entry and meta databases run, in order: schema
// changes are applied as they come, so later statements see their tables.
TEST(SqlCorpus, EveryStatementRoundTripsAndPreparesAgainstTheSchema) {
  SchemaDatabase db;
  const std::vector<std::string> statements = testing::corpusStatements();
  ASSERT_GT(statements.size(), 100u);
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    std::string printed;
    ASSERT_EQ(testing::roundTripFailure(sql, &printed), "");
    EXPECT_EQ(db.prepareError(sql), "") << "the corpus statement itself is not valid SQLite";
    EXPECT_EQ(db.prepareError(printed), "") << printed;
    const std::unique_ptr<Statement> statement = parseStatement(sql);
    const Statement::Node& node = statement->node;
    const bool changesSchema = std::holds_alternative<CreateTable>(node) || std::holds_alternative<CreateIndex>(node) ||
                               std::holds_alternative<Drop>(node) || std::holds_alternative<AlterTable>(node);
    if (changesSchema) db.execute(printed);
  }
}

}  // namespace
}  // namespace qv::sql
