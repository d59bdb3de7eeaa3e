// Pragmas, copies and schema look-ups of a Connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sql/sqlite/connection.h"
#include "sql/sqlite/sqlite_test_support.h"

namespace qv::sqlite {
namespace {

using ::testing::ElementsAre;
using namespace std::string_literals;

class MaintenanceTest : public ::testing::Test {
 protected:
  MaintenanceTest() : db(Connection::open(dir.file("main.db"))) {
    db.execute("CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT NOT NULL DEFAULT 'none', n INTEGER)");
    db.execute("INSERT INTO notes (id, body, n) VALUES ('a', 'first', 1), ('b', 'second', 2)");
  }

  static std::vector<std::string> bodiesIn(const std::filesystem::path& path) {
    Connection copy = Connection::open(path, {.mode = OpenOptions::Mode::readOnly});
    std::vector<std::string> bodies;
    for (const Row& row : copy.query("SELECT body FROM notes ORDER BY id")) {
      bodies.push_back(row.getText("body"));
    }
    return bodies;
  }

  test::ScratchDir dir;
  Connection db;
};

TEST_F(MaintenanceTest, UserVersionPersists) {
  EXPECT_EQ(db.userVersion(), 0);
  db.setUserVersion(6);
  db.close();
  EXPECT_EQ(Connection::open(dir.file("main.db")).userVersion(), 6);
}

TEST_F(MaintenanceTest, WalStaysOnForTheFile) {
  ASSERT_TRUE(db.enableWal());
  db.execute("INSERT INTO notes (id, body) VALUES ('c', 'third')");
  EXPECT_TRUE(std::filesystem::exists(dir.file("main.db-wal")));
  Connection reopened = Connection::open(dir.file("main.db"));
  EXPECT_EQ(reopened.queryOne("PRAGMA journal_mode")->getText("journal_mode"), "wal");
  EXPECT_EQ(reopened.query("SELECT * FROM notes").size(), 3u);
  EXPECT_FALSE(Connection::openInMemory().enableWal());
}

TEST_F(MaintenanceTest, VacuumIntoWritesAReadableCopy) {
  db.vacuumInto(dir.file("copy.db"));
  EXPECT_THAT(bodiesIn(dir.file("copy.db")), ElementsAre("first", "second"));
  // An existing file is never overwritten.
  EXPECT_THROW(db.vacuumInto(dir.file("copy.db")), SqliteError);
}

TEST_F(MaintenanceTest, BackupCopiesUncheckpointedWalPages) {
  db.enableWal();
  db.execute("UPDATE notes SET body = 'changed' WHERE id = 'a'");
  std::ofstream(dir.file("backup.db")) << "stale";
  db.backupTo(dir.file("backup.db"));
  EXPECT_THAT(bodiesIn(dir.file("backup.db")), ElementsAre("changed", "second"));
}

TEST_F(MaintenanceTest, DescribesTablesAndColumns) {
  EXPECT_TRUE(db.tableExists("notes"));
  EXPECT_TRUE(db.tableExists("NOTES"));
  EXPECT_FALSE(db.tableExists("absent"));
  EXPECT_FALSE(db.tableExists("notes' OR '1'='1"));
  std::vector<ColumnInfo> columns = db.columnsOf("notes");
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0], (ColumnInfo{"id", "TEXT", false, std::nullopt, 1}));
  EXPECT_EQ(columns[1], (ColumnInfo{"body", "TEXT", true, "'none'"s, 0}));
  EXPECT_EQ(columns[2].name, "n");
  EXPECT_TRUE(db.columnsOf("absent").empty());
}

}  // namespace
}  // namespace qv::sqlite
