// The indexes every open adds: files of every earlier version and version-6
// files made before them gain them and keep their rows; the reads each write
// runs are served by them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/query/crdt_query_utils.h"
#include "crdt/store/changeset_clauses.h"
#include "crdt/store/hlc_collation.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database_test_support.h"
#include "quillvane_schema/migrations/schema_snapshots.h"
#include "quillvane_schema/testing/migration_fixtures.h"
#include "sql/sqlite/connection.h"

namespace qv::schema::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class AdditiveIndexTest : public EntryDatabaseTest {
 protected:
  void openAndClose() {
    std::unique_ptr<Database> database = openDatabase();
    run(database->ensureOpen());
    closeDatabase(database);
  }
  std::vector<std::string> indexNames() {
    std::vector<std::string> names;
    for (const sqlite::Row& row : rawQuery("SELECT name FROM sqlite_master WHERE type = 'index'")) {
      names.push_back(row.getText("name"));
    }
    return names;
  }
  void expectEveryIndex() {
    const std::vector<std::string> names = indexNames();
    for (const migrations::AdditiveIndex& index : migrations::additiveIndexes()) {
      EXPECT_THAT(names, Contains(index.name));
    }
    EXPECT_THAT(names, Contains("idx_users_canonical_id"));
  }
  // Every stored column of every row, hidden ones included.
  std::vector<std::string> dump(const std::string& table) {
    std::vector<std::string> rows;
    for (const sqlite::Row& row : rawQuery("SELECT * FROM " + table + " ORDER BY rowid")) {
      std::string text;
      for (std::size_t column = 0; column < row.size(); ++column) {
        const sql::Value& value = row[column];
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
          text += std::to_string(*number);
        } else if (const auto* string = std::get_if<std::string>(&value)) {
          text += *string;
        } else {
          text += "NULL";
        }
        text += '|';
      }
      rows.push_back(std::move(text));
    }
    return rows;
  }
  // A file of `version` (1 to 5) with two Epochs, one of them soft-deleted,
  // and a worklog record where the version has the table.
  void makeFile(int version) {
    migrations::createSchemaFile(file_, version, clock_);
    auto store = migrations::openFixtureStore(file_, clock_);
    // Numbers: version 1 has integer ids; later ones store them as text.
    const std::string owner = version >= 3 ? ", user_id" : "";
    const std::string ownerValue = version >= 3 ? ", 'u'" : "";
    if (version >= 3) store->execute("INSERT INTO users (id, email) VALUES ('u', '')");
    store->execute("INSERT INTO epochs (id, start, \"end\", title" + owner + ") VALUES (1, 1700000000, NULL, 'A'" +
                   ownerValue + ")");
    store->execute("INSERT INTO epochs (id, start, \"end\", title" + owner + ") VALUES (2, 1700000100, 1700000200, 'B'" +
                   ownerValue + ")");
    store->execute("DELETE FROM epochs WHERE id = 2");
    if (version >= 4) {
      store->execute("INSERT INTO epoch_worklog_syncs (id, epoch_id, title, comment, time_spent, sync_type) VALUES "
                     "('w', '1', 'A', 'c', 60, 'jira')");
    }
    store->close();
  }
};

TEST_F(AdditiveIndexTest, ANewFileHasTheIndexesAndAReopenWritesNothing) {
  openAndClose();
  expectEveryIndex();
  EXPECT_EQ(rawInt("PRAGMA user_version"), 6);
  const std::string before = fileBytes();
  openAndClose();
  EXPECT_EQ(fileBytes(), before);
}

TEST_F(AdditiveIndexTest, AVersionSixFileWithoutThemGainsThemAndKeepsEveryRowAsItWas) {
  {
    std::unique_ptr<Database> database = openDatabase();
    run(database->connection().insert("INSERT INTO users (id, email) VALUES ('u', '')"));
    run(database->connection().insert(
        "INSERT INTO epochs (id, start, \"end\", title, user_id) VALUES ('a', 1700000000, NULL, 'A', 'u')"));
    run(database->connection().insert("INSERT INTO epochs (id, start, \"end\", title, user_id, visibility) VALUES "
                                      "('b', 1700000100, 1700000200, 'B', 'u', 'team')"));
    run(database->connection().remove("DELETE FROM epochs WHERE id = 'b'"));
    run(database->connection().insert(
        "INSERT INTO epoch_worklog_syncs (id, epoch_id, title, comment, time_spent, sync_type) VALUES "
        "('w', 'a', 'A', 'c', 60, 'jira')"));
    closeDatabase(database);
  }
  {
    // As the build before these indexes left the file.
    sqlite::Connection raw = sqlite::Connection::open(file_);
    for (const migrations::AdditiveIndex& index : migrations::additiveIndexes()) {
      raw.executeScript("DROP INDEX " + index.name);
    }
  }
  const std::vector<std::string> epochs = dump("epochs");
  const std::vector<std::string> worklogs = dump("epoch_worklog_syncs");
  ASSERT_EQ(epochs.size(), 2u);

  openAndClose();
  expectEveryIndex();
  EXPECT_EQ(dump("epochs"), epochs);
  EXPECT_EQ(dump("epoch_worklog_syncs"), worklogs);
  EXPECT_EQ(rawInt("PRAGMA user_version"), 6);
}

TEST_F(AdditiveIndexTest, FilesOfEveryEarlierVersionGainThemWithTheirRows) {
  for (int version = 1; version <= 5; ++version) {
    SCOPED_TRACE(version);
    std::filesystem::remove(file_);
    makeFile(version);
    openAndClose();
    expectEveryIndex();
    EXPECT_EQ(rawInt("PRAGMA user_version"), 6);
    EXPECT_EQ(rawInt("SELECT COUNT(*) FROM epochs"), 2);
    EXPECT_EQ(rawInt("SELECT COUNT(*) FROM epochs WHERE is_deleted = 1 AND title = 'B'"), 1);
    EXPECT_EQ(rawInt("SELECT COUNT(*) FROM epochs WHERE \"end\" IS NULL AND title = 'A'"), 1);
    EXPECT_EQ(rawInt("SELECT COUNT(*) FROM epoch_worklog_syncs"), version >= 4 ? 1 : 0);
  }
}

// The plan of a read as the CRDT layer hands it to SQLite.
std::vector<std::string> planOf(sqlite::Connection& raw, const query::SqlStatement& statement) {
  const query::CrdtQueryUtils::PreparedRead read =
      query::CrdtQueryUtils::prepareRead(statement.sql, query::DeletedRows::Hidden, crdt::TrackedTables());
  std::vector<std::string> details;
  for (const sqlite::Row& row : raw.query("EXPLAIN QUERY PLAN " + read.sql, statement.args)) {
    details.push_back(row.getText("detail"));
  }
  return details;
}

TEST_F(AdditiveIndexTest, TheReadsOfEveryWriteAreServedByAnIndex) {
  openAndClose();
  sqlite::Connection raw = sqlite::Connection::open(file_);
  const EncryptedRowScope personal{"private", std::nullopt, {"u1", "u2"}};
  const EncryptedRowScope team{"team", "w1", {}};
  struct Case {
    std::string name;
    query::SqlStatement statement;
    std::string index;
  };
  const std::vector<Case> cases{
      {"window", EpochsDao::recentEpochsQuery(60), "idx_epochs_recent"},
      {"running", EpochsDao::runningEpochsQuery(), "idx_epochs_running"},
      {"newest personal", EpochsDao::newestSealedStartQuery(personal, "d1"), "idx_epochs_dek_start"},
      {"newest team", EpochsDao::newestSealedStartQuery(team, "d1"), "idx_epochs_dek_start"},
      {"sealed under", EpochsDao::rowSealedUnderQuery(personal, "d1"), "idx_epochs_dek_start"},
      {"ids at start", EpochsDao::idsSealedUnderQuery(team, "d1", kNow), "idx_epochs_dek_start"},
      // The worklog record a delete looks up.
      {"worklog", {"SELECT * FROM epoch_worklog_syncs WHERE epoch_id = ?", {std::string("e1")}},
       "idx_epoch_worklog_syncs_epoch_id"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> plan = planOf(raw, c.statement);
    EXPECT_THAT(plan, Contains(HasSubstr("INDEX " + c.index))) << c.name;
    // Neither a scan of the whole table nor a sort of its rows.
    EXPECT_THAT(plan, Not(Contains(AllOf(HasSubstr("SCAN"), Not(HasSubstr("INDEX")))))) << c.name;
    EXPECT_THAT(plan, Not(Contains(HasSubstr("TEMP B-TREE")))) << c.name;
  }
}

// A sync capture reads the rows after its cursor through the index, not by
// scanning every row (the newest modification is timed in bench/sync).
TEST_F(AdditiveIndexTest, ASyncCaptureReadsOnlyTheRowsAfterItsCursor) {
  openAndClose();
  sqlite::Connection raw = sqlite::Connection::open(file_);
  crdt::registerHlcCollation(raw);
  const std::string cursor = "2024-03-05T09:07:01.250Z-0000-6f1c2a9e-0b7d-4c3e-8a5f-9d2e4b6c8a10";
  for (const std::string table : {"content_keys", "epochs", "users", "categories", "epoch_worklog_syncs",
                                   "user_personal_informations"}) {
    SCOPED_TRACE(table);
    const std::string key = table == "user_personal_informations" ? "user_id" : "id";
    const crdt::BaseQuery read =
        crdt::addChangesetClauses(crdt::wholeTableQuery(table, {key}, true), std::nullopt, cursor);
    std::vector<std::string> plan;
    for (const sqlite::Row& row : raw.query("EXPLAIN QUERY PLAN " + read.sql, read.args)) {
      plan.push_back(row.getText("detail"));
    }
    EXPECT_THAT(plan, Contains(HasSubstr("INDEX idx_" + table + "_modified (modified>?)"))) << ::testing::PrintToString(plan);

  }
}

}  // namespace
}  // namespace qv::schema::test
