#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "quillvane_schema/database/database_test_support.h"
#include "quillvane_schema/testing/migration_fixtures.h"
#include "quillvane_schema/testing/migration_points.h"
#include "quillvane_schema/migrations/migration_steps.h"
#include "quillvane_schema/migrations/open_procedure.h"

namespace qv::schema::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The hidden columns of one row, as the file holds them.
struct MigrationsStamp {
  std::string hlc;
  std::string nodeId;
  std::string modified;
  std::int64_t isDeleted = 0;
  friend bool operator==(const MigrationsStamp&, const MigrationsStamp&) = default;
};

class MigrationTest : public EntryDatabaseTest {
 protected:
  MigrationTest() { clock_.set(kNow - std::chrono::hours(24)); }
  ~MigrationTest() override { stopWatchingPoints(); }

  static void stopWatchingPoints() {
    migration_testing::setMigrationPointCallback({});
    migration_testing::failStatementAfterMigrationPoint(std::nullopt);
  }

  void makeFile(int version) {
    migrations::createSchemaFile(file_, version, clock_);
    store_ = migrations::openFixtureStore(file_, clock_);
  }
  void write(const std::string& sql, const sqlite::Args& args = {}) { store_->execute(sql, args); }
  // Closes the fixture store; the migrating open runs a day later.
  void finishFixture() {
    store_->close();
    store_.reset();
    clock_.set(kNow);
  }

  void openAndSettle() {
    std::unique_ptr<Database> database = openDatabase();
    run(database->ensureOpen());
    closeDatabase(database);
  }

  std::map<std::string, MigrationsStamp> stamps(const std::string& table, const std::string& key = "id") {
    std::map<std::string, MigrationsStamp> result;
    for (const sqlite::Row& row : rawQuery("SELECT " + key + " AS k, hlc, node_id, modified, is_deleted FROM " + table)) {
      const sql::Value& k = row["k"];
      const std::string name = std::holds_alternative<std::string>(k) ? std::get<std::string>(k)
                                                                       : std::to_string(std::get<std::int64_t>(k));
      result[name] = MigrationsStamp{row.getText("hlc"), row.getText("node_id"), row.getText("modified"), row.getInt("is_deleted")};
    }
    return result;
  }
  std::string tableSql(const std::string& name) {
    return rawQuery("SELECT sql FROM sqlite_master WHERE name = ?", {sql::Value(name)}).at(0).getText("sql");
  }
  std::int64_t count(const std::string& table) { return rawInt("SELECT COUNT(*) FROM " + table); }

  // A version-2 file with one live and one soft-deleted Epoch.
  void makeVersion2WithTwoEpochs() {
    makeFile(2);
    write("INSERT INTO epochs (id, start, \"end\", title, body, category) VALUES ('a', 1700000000, 1700000600, 'A@x', "
          "'n', '')");
    write("INSERT INTO epochs (id, start, title) VALUES ('b', 1700001000, 'B')");
    write("DELETE FROM epochs WHERE id = 'b'");
    finishFixture();
  }
  void expectVersion2Migrated(const std::map<std::string, MigrationsStamp>& before) {
    EXPECT_EQ(rawInt("PRAGMA user_version"), 6);
    EXPECT_EQ(rawInt("PRAGMA application_id"), 0);
    const sqlite::Rows users = rawQuery("SELECT id, email, type FROM users");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].getText("email"), "");
    EXPECT_EQ(users[0].getText("type"), "system");
    const sqlite::Rows epochs = rawQuery("SELECT id, title, user_id, is_deleted, hlc FROM epochs ORDER BY title");
    ASSERT_EQ(epochs.size(), 2u);
    for (const sqlite::Row& epoch : epochs) {
      EXPECT_EQ(epoch.getText("id").size(), 22u);
      EXPECT_EQ(epoch.getText("user_id"), users[0].getText("id"));
      EXPECT_GT(crdt::Hlc::parse(epoch.getText("hlc")), crdt::Hlc::parse(before.at("a").hlc));
    }
    EXPECT_EQ(epochs[0].getInt("is_deleted"), 0);
    EXPECT_EQ(epochs[1].getInt("is_deleted"), 1);
    EXPECT_EQ(count("sqlite_master WHERE name LIKE '%_rebuild_new'"), 0);
  }

  // An open whose statement at `point` fails.
  void failOpenAt(const std::string& point) {
    migration_testing::failStatementAfterMigrationPoint(point);
    std::unique_ptr<Database> failing = openDatabase();
    EXPECT_THROW(run(failing->ensureOpen()), std::runtime_error);
    closeDatabase(failing);
  }
  // The next open, nothing failing, finishes the version-2 file.
  void expectNextOpenFinishes(const std::map<std::string, MigrationsStamp>& before) {
    stopWatchingPoints();
    openAndSettle();
    expectVersion2Migrated(before);
  }

  std::unique_ptr<crdt::SqliteCrdt> store_;
};

TEST_F(MigrationTest, Version2GetsALocalUserNewIdsAndForeignKeyEnforcement) {
  makeVersion2WithTwoEpochs();
  const auto before = stamps("epochs");

  std::unique_ptr<Database> database = openDatabase();
  const sqlite::Rows foreignKeys = run(database->connection().select("PRAGMA foreign_keys"));
  EXPECT_EQ(std::get<std::int64_t>(foreignKeys.at(0)[0]), 1);
  // The upgrade commits without waiting for the disk; later writes wait again.
  const sqlite::Rows synchronous = run(database->connection().select("PRAGMA synchronous"));
  EXPECT_EQ(std::get<std::int64_t>(synchronous.at(0)[0]), 2);
  // Nor does the upgrade's larger page cache outlive it.
  const sqlite::Rows cacheSize = run(database->connection().select("PRAGMA cache_size"));
  EXPECT_EQ(std::get<std::int64_t>(cacheSize.at(0)[0]), -2000);
  closeDatabase(database);
  expectVersion2Migrated(before);
}

TEST_F(MigrationTest, Version3KeepsIdsAndStampsAndGainsTheNewTables) {
  makeFile(3);
  write("INSERT INTO users (id, email) VALUES ('u', 'me@example.org')");
  write("INSERT INTO epochs (id, start, title, user_id) VALUES ('a', 1700000000, 'A', 'u')");
  write("INSERT INTO epochs (id, start, title, user_id) VALUES ('b', 1700000100, 'B', 'u')");
  write("DELETE FROM epochs WHERE id = 'b'");
  finishFixture();
  const auto epochsBefore = stamps("epochs");
  const auto usersBefore = stamps("users");

  openAndSettle();
  EXPECT_EQ(stamps("epochs"), epochsBefore);
  EXPECT_EQ(stamps("users"), usersBefore);
  EXPECT_EQ(count("epochs WHERE is_encrypted = 0 AND visibility = 'private'"), 2);
  EXPECT_EQ(count("users WHERE type = 'system' AND canonical_id IS NULL"), 1);
  for (const std::string table : {"epoch_worklog_syncs", "user_personal_informations", "content_keys"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(rawInt("PRAGMA user_version"), 6);
}

TEST_F(MigrationTest, Version4RunsTheLastTwoStepsWithoutRestampingAndKeepsItsTraces) {
  makeFile(4);
  write("INSERT INTO users (id, email, type) VALUES ('u', 'me@example.org', 'integration')");
  write("INSERT INTO epochs (id, start, title, user_id) VALUES ('a', 1700000000, 'A', 'u')");
  write("INSERT INTO epoch_worklog_syncs (id, epoch_id, title, comment, time_spent, sync_type) VALUES "
        "('w', 'a', 'A', 'c', 60, 'jira')");
  write("INSERT INTO user_personal_informations (id, user_id, email) VALUES ('p', 'u', 'me@example.org')");
  finishFixture();
  const auto epochsBefore = stamps("epochs");
  const auto worklogsBefore = stamps("epoch_worklog_syncs");
  const auto usersBefore = stamps("users");

  openAndSettle();
  EXPECT_EQ(stamps("epochs"), epochsBefore);
  EXPECT_EQ(stamps("epoch_worklog_syncs"), worklogsBefore);
  EXPECT_EQ(stamps("users"), usersBefore);
  EXPECT_EQ(rawQuery("SELECT type FROM users").at(0).getText("type"), "integration");
  EXPECT_EQ(count("epoch_worklog_syncs WHERE is_encrypted = 0 AND encrypted_payload IS NULL"), 1);
  EXPECT_EQ(count("sqlite_master WHERE name = 'idx_users_canonical_id'"), 1);
  EXPECT_THAT(tableSql("user_personal_informations"), HasSubstr("CHECK"));
  EXPECT_THAT(tableSql("categories"), HasSubstr("WITHOUT ROWID"));
  EXPECT_THAT(tableSql("epochs"), Not(HasSubstr("WITHOUT ROWID")));
  EXPECT_EQ(rawInt("PRAGMA application_id"), 0);
}

TEST_F(MigrationTest, Version5GetsOnlyTheIndexAndThePrivacyRepair) {
  makeFile(5);
  write("INSERT INTO epochs (id, start, title, user_id, visibility) VALUES ('bare', 1700000000, 'A', 'u', '')");
  write("INSERT INTO epochs (id, start, title, user_id, visibility) VALUES ('team', 1700000000, 'B', 'u', 'team')");
  finishFixture();
  const auto before = stamps("epochs");

  openAndSettle();
  const auto after = stamps("epochs");
  EXPECT_EQ(after.at("team"), before.at("team"));
  EXPECT_GT(crdt::Hlc::parse(after.at("bare").hlc), crdt::Hlc::parse(before.at("bare").hlc));
  EXPECT_EQ(rawQuery("SELECT visibility FROM epochs WHERE id = 'bare'").at(0).getText("visibility"), "private");
  EXPECT_EQ(count("sqlite_master WHERE name = 'idx_users_canonical_id'"), 1);
}

TEST_F(MigrationTest, Version1GivesNewIdsAndTheEmptyCategoryButNoUser) {
  makeFile(1);
  write("INSERT INTO epochs (id, start, title, category) VALUES (7, 1700000000, 'null category', NULL)");
  write("INSERT INTO epochs (id, start, title, category) VALUES (8, 1700000100, 'empty category', '')");
  write("INSERT INTO epochs (id, start, title, category) VALUES (9, 1700000200, 'category one', '1')");
  write("DELETE FROM epochs WHERE id = 9");
  finishFixture();

  openAndSettle();
  const sqlite::Rows epochs = rawQuery("SELECT id, category, user_id, is_deleted FROM epochs");
  ASSERT_EQ(epochs.size(), 3u);
  for (const sqlite::Row& epoch : epochs) {
    EXPECT_EQ(epoch.getText("id").size(), 22u);
    EXPECT_EQ(epoch.getText("category"), "");
    EXPECT_EQ(epoch.getText("user_id"), "");
  }
  EXPECT_EQ(count("epochs WHERE is_deleted = 1"), 1);
  EXPECT_EQ(count("users"), 0);
  EXPECT_THAT(tableSql("categories"), HasSubstr("WITHOUT ROWID"));
}

TEST_F(MigrationTest, Version1CategoriesGetNewIdsThatTheirEpochsFollow) {
  makeFile(1);
  write("INSERT INTO categories (id, description) VALUES (2, 'Work')");
  write("INSERT INTO epochs (id, start, title, category) VALUES (7, 1700000000, 'work', '2')");
  write("INSERT INTO epochs (id, start, title, category) VALUES (8, 1700000000, 'unknown', 'Errands')");
  finishFixture();

  openAndSettle();
  const std::string work = rawQuery("SELECT id FROM categories WHERE description = 'Work'").at(0).getText("id");
  EXPECT_EQ(work.size(), 22u);
  EXPECT_EQ(rawQuery("SELECT category FROM epochs WHERE title = 'work'").at(0).getText("category"), work);
  EXPECT_EQ(rawQuery("SELECT category FROM epochs WHERE title = 'unknown'").at(0).getText("category"), "Errands");
}

TEST_F(MigrationTest, StepOneTurnsIntegerIdsIntoText) {
  makeFile(1);
  write("INSERT INTO epochs (id, start, title) VALUES (7, 1700000000, 'seven')");
  finishFixture();
  std::unique_ptr<Database> database = openDatabase();
  // Stop before the next step so the first step's own result shows.
  migration_testing::failStatementAfterMigrationPoint("version 2 stored");
  EXPECT_THROW(run(database->ensureOpen()), std::runtime_error);
  closeDatabase(database);
  EXPECT_EQ(rawQuery("SELECT typeof(id) AS t, id FROM epochs").at(0).getText("t"), "text");
  EXPECT_EQ(rawQuery("SELECT id FROM epochs").at(0).getText("id"), "7");
}

TEST_F(MigrationTest, UnknownStepIsRefused) {
  makeFile(5);
  finishFixture();
  for (int version : {0, 6, 7, -1}) {
    std::unique_ptr<Database> database = openDatabase();
    run(database->ensureOpen());
    try {
      run(migrations::migrationSteps(version, database->connection()));
      ADD_FAILURE() << version;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), "Unknown migration from " + std::to_string(version));
    }
    closeDatabase(database);
  }
}

// --- Failures and crashes

TEST_F(MigrationTest, FailedStepKeepsTheLastCompletedVersionAndTheNextSessionResumes) {
  makeVersion2WithTwoEpochs();
  const auto before = stamps("epochs");
  int reached = 0;
  migration_testing::setMigrationPointCallback([&reached](std::string_view point) {
    if (point == "rebuild users copied") ++reached;
  });
  // The statement after the copy fails, inside the rebuild's transaction.
  migration_testing::failStatementAfterMigrationPoint("rebuild users copied");
  std::unique_ptr<Database> failing = openDatabase();
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      run(failing->connection().select("SELECT id FROM epochs"));
      ADD_FAILURE() << "the open succeeded";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr("interrupt"));
    }
  }
  EXPECT_EQ(reached, 1);
  closeDatabase(failing);
  EXPECT_EQ(rawInt("PRAGMA user_version"), 3);
  EXPECT_EQ(rawInt("PRAGMA application_id"), 2);
  EXPECT_THAT(tableSql("users"), Not(HasSubstr("\"type\"")));

  stopWatchingPoints();
  openAndSettle();
  expectVersion2Migrated(before);
}

TEST_F(MigrationTest, FailedHookIsRetriedAtTheNextOpen) {
  // The hook's transaction also holds the additive indexes and, last, the
  // version the open stores: a failure at its end undoes the hook as well.
  for (const std::string point : {"hook committing", "before-open done"}) {
    SCOPED_TRACE(point);
    clock_.set(kNow - std::chrono::hours(24));
    makeVersion2WithTwoEpochs();
    const auto before = stamps("epochs");
    failOpenAt(point);
    EXPECT_EQ(rawInt("PRAGMA user_version"), 6);
    EXPECT_EQ(rawInt("PRAGMA application_id"), 2);
    EXPECT_EQ(count("users"), 0);
    EXPECT_EQ(stamps("epochs").count("a"), 1u);
    EXPECT_EQ(stamps("epochs"), before);
    EXPECT_EQ(count("sqlite_master WHERE name = 'idx_epochs_recent'"), 0);
    expectNextOpenFinishes(before);
    EXPECT_EQ(count("sqlite_master WHERE name = 'idx_epochs_recent'"), 1);
    std::filesystem::remove(file_);
  }
}

// Each step commits together with the version it reaches (the first one
// also with the pending-hook marker): a failure anywhere inside a step
// leaves none of it behind.
struct FailureInsideAStep {
  const char* point;
  std::int64_t versionLeft;
  std::int64_t markerLeft;
  const char* tableAbsent;       // created earlier in the failing step
  const char* epochColumnAbsent;  // added by the failing step
};

class FailureInsideAStepTest : public MigrationTest, public ::testing::WithParamInterface<FailureInsideAStep> {};

TEST_P(FailureInsideAStepTest, LeavesTheStepUndoneAndTheNextOpenFinishes) {
  const FailureInsideAStep& failure = GetParam();
  makeVersion2WithTwoEpochs();
  const auto before = stamps("epochs");
  failOpenAt(failure.point);
  EXPECT_EQ(rawInt("PRAGMA user_version"), failure.versionLeft);
  EXPECT_EQ(rawInt("PRAGMA application_id"), failure.markerLeft);
  EXPECT_EQ(count(std::string("sqlite_master WHERE name = '") + failure.tableAbsent + "'"), 0);
  EXPECT_EQ(count(std::string("pragma_table_info('epochs') WHERE name = '") + failure.epochColumnAbsent + "'"), 0);
  EXPECT_EQ(count("sqlite_master WHERE name LIKE '%_rebuild_new'"), 0);
  EXPECT_EQ(stamps("epochs"), before);
  expectNextOpenFinishes(before);
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStep, FailureInsideAStepTest,
    ::testing::Values(
        // From 2: the owner column is in, the users table not yet.
        FailureInsideAStep{"column epochs.user_id added", 2, 0, "users", "user_id"},
        // From 4: content keys are created, the Epochs copied, the old table not yet dropped.
        FailureInsideAStep{"rebuild epochs copied", 4, 2, "content_keys", "is_encrypted"}),
    [](const ::testing::TestParamInfo<FailureInsideAStep>& info) {
      std::string name = info.param.point;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

class KilledMigrationTest : public MigrationTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledMigrationTest, NextOpenFinishesAtVersionSixWithEveryRow) {
  makeVersion2WithTwoEpochs();
  const auto before = stamps("epochs");
  const std::string point = GetParam();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    migration_testing::setMigrationPointCallback([point](std::string_view reached) {
      if (reached == point) ::raise(SIGKILL);
    });
    try {
      std::unique_ptr<Database> database = openDatabase();
      run(database->ensureOpen());
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not stopped at " << point;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  openAndSettle();
  expectVersion2Migrated(before);
}

INSTANTIATE_TEST_SUITE_P(AtEachStage, KilledMigrationTest,
                         ::testing::Values("column epochs.user_id added", "step 2 done", "version 3 stored",
                                           "rebuild users copied", "rebuild epochs copied", "version 5 stored",
                                           "step 5 done", "hook committing", "before-open done"));

}  // namespace
}  // namespace qv::schema::test
