#include "quillvane/services/profile/bootstrap/legacy_ownership_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "quillvane_schema/tables/tables_test_support.h"
#include "sql/sqlite/connection.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Ids = std::set<std::string>;

class OwnershipDetectorTest : public schema::test::EntryTablesTest {
 protected:
  void addUser(const std::string& id, const sqlite::Value& canonicalId) {
    const sqlite::Args args{id, id + "@example.test", std::string("system"), canonicalId};
    run(database_->insert("INSERT INTO users (id, email, type, canonical_id) VALUES (?, ?, ?, ?)", args));
  }
  void softDeleteUser(const std::string& id) {
    const sqlite::Args args{id};
    run(database_->remove("DELETE FROM users WHERE id = ?", args));
  }
  Ids detectOpen() { return run(LegacyOwnershipDetector::detect(*database_)).canonicalIds; }
  void closeDatabase() { run(database_->close()); }
};

TEST_F(OwnershipDetectorTest, NamesTrimmedDistinctOwnersAndDropsBlankOnes) {
  addUser("u1", std::string("alice"));
  addUser("u2", std::string("  alice\t"));
  addUser("u3", std::string("bob"));
  addUser("u4", std::string("   "));
  addUser("u5", std::string("\t\n"));
  addUser("u6", std::string(""));
  addUser("u7", sqlite::Value{});
  EXPECT_EQ(detectOpen(), (Ids{"alice", "bob"}));
  closeDatabase();
  EXPECT_EQ(LegacyOwnershipDetector::detectFromSqliteFile(file()).canonicalIds, (Ids{"alice", "bob"}));
}

TEST_F(OwnershipDetectorTest, SoftDeletedOwnerCountsOnlyInTheFile) {
  addUser("u1", std::string("alice"));
  addUser("u2", std::string("mallory"));
  softDeleteUser("u2");
  EXPECT_EQ(detectOpen(), (Ids{"alice"}));
  EXPECT_EQ(LegacyOwnershipDetector::detectFromSqliteFile(file()).canonicalIds, (Ids{"alice", "mallory"}));
}

TEST_F(OwnershipDetectorTest, DatabaseWithoutUsersGivesEmptyEvidence) {
  run(database_->ensureOpen());
  EXPECT_EQ(detectOpen(), Ids{});
  closeDatabase();
  EXPECT_EQ(LegacyOwnershipDetector::detectFromSqliteFile(file()).canonicalIds, Ids{});
}

TEST_F(OwnershipDetectorTest, ClosedDatabaseGivesEmptyEvidence) {
  addUser("u1", std::string("alice"));
  closeDatabase();
  EXPECT_EQ(detectOpen(), Ids{});
}

TEST_F(OwnershipDetectorTest, TextOwnersOnlyInAPlainFile) {
  const fs::path plain = dir_.file("plain.sqlite");
  {
    sqlite::Connection db = sqlite::Connection::open(plain);
    db.executeScript("CREATE TABLE users(id TEXT, canonical_id);"
                     "INSERT INTO users VALUES ('a', 'carol'), ('b', 42), ('c', x'7a6f65'), ('d', ' dave ');");
  }
  EXPECT_EQ(LegacyOwnershipDetector::detectFromSqliteFile(plain).canonicalIds, (Ids{"carol", "dave"}));
}

class UnreadableFileTest : public ::testing::Test {
 protected:
  qv::test::TempDir dir_;
};

TEST_F(UnreadableFileTest, MissingFileIsNotCreated) {
  const fs::path missing = dir_.file("local.sqlite");
  EXPECT_EQ(LegacyOwnershipDetector::detectFromSqliteFile(missing), LegacyOwnershipEvidence{});
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(UnreadableFileTest, UnreadableFilesGiveEmptyEvidence) {
  const fs::path corrupt = dir_.file("corrupt.sqlite");
  std::ofstream(corrupt) << "this is not a database, only some text that SQLite cannot read";
  const fs::path no_users = dir_.file("no_users.sqlite");
  sqlite::Connection::open(no_users).execute("CREATE TABLE epochs(id TEXT)");
  const fs::path no_column = dir_.file("no_column.sqlite");
  sqlite::Connection::open(no_column).execute("CREATE TABLE users(id TEXT)");
  const fs::path directory = dir_.file("directory.sqlite");
  fs::create_directory(directory);
  for (const fs::path& file : {corrupt, no_users, no_column, directory}) {
    EXPECT_EQ(LegacyOwnershipDetector::detectFromSqliteFile(file), LegacyOwnershipEvidence{}) << file;
  }
}

TEST_F(UnreadableFileTest, UriLikeRelativeNameIsReadAsAPath) {
  const fs::path here = fs::current_path();
  fs::current_path(dir_.path());
  {
    sqlite::Connection db = sqlite::Connection::open(dir_.file("file:owners.sqlite"));
    db.executeScript("CREATE TABLE users(id TEXT, canonical_id TEXT); INSERT INTO users VALUES ('a', 'erin');");
  }
  LegacyOwnershipEvidence evidence = LegacyOwnershipDetector::detectFromSqliteFile("file:owners.sqlite");
  fs::current_path(here);
  EXPECT_EQ(evidence.canonicalIds, (Ids{"erin"}));
}

}  // namespace
}  // namespace qv
