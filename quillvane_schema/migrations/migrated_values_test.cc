// Every column of every row after each migration. The older files are built
// here by hand, table by table, from the documented shapes of each version,
// with the hidden columns written out, so a step that drops or blanks a
// column is caught whatever the steps' own snapshots say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ids/uuid.h"
#include "crdt/hlc.h"
#include "quillvane_schema/database/database_test_support.h"

namespace qv::schema::test {
namespace {

using SqlValue = sql::Value;
// One expected row: column -> value; a column mapped to nothing is checked
// by the test itself (ids and stamps that the migration draws).
using ExpectedRow = std::vector<std::pair<std::string, std::optional<SqlValue>>>;

SqlValue text(const char* v) { return SqlValue(std::string(v)); }
SqlValue integer(std::int64_t v) { return SqlValue(v); }
const SqlValue kNull{};

const std::string kHidden =
    "is_deleted INTEGER DEFAULT 0, hlc TEXT NOT NULL, node_id TEXT NOT NULL, modified TEXT NOT NULL";
const std::string kNowDefault = "DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))";

// The stamps the fixture rows carry: written a day before the migrating open.
const char* const kH1 = "2024-03-04T09:07:01.250Z-0000-2b9e5d8c-6a43-4f1e-9d7b-0c8a1e3f5b22";
const char* const kH2 = "2024-03-04T09:07:02.000Z-0003-2b9e5d8c-6a43-4f1e-9d7b-0c8a1e3f5b22";
const char* const kM1 = "2024-03-04T09:08:00.000Z-0000-6f0c5a0e-3b1d-4c2a-9f1e-2d7b8c9a0b1c";
const char* const kM2 = "2024-03-04T09:08:00.000Z-0001-6f0c5a0e-3b1d-4c2a-9f1e-2d7b8c9a0b1c";
const char* const kPeer = "2b9e5d8c-6a43-4f1e-9d7b-0c8a1e3f5b22";

ExpectedRow hidden(std::int64_t deleted, const char* hlc, const char* modified) {
  return {{"is_deleted", integer(deleted)}, {"hlc", text(hlc)}, {"node_id", text(kPeer)}, {"modified", text(modified)}};
}

ExpectedRow concat(ExpectedRow row, const ExpectedRow& more) {
  row.insert(row.end(), more.begin(), more.end());
  return row;
}

// The version-6 epochs row of an Epoch that a version-2 to 4 file held.
ExpectedRow migratedEpoch(std::optional<SqlValue> id, SqlValue start, SqlValue end, const char* title, SqlValue body,
                          SqlValue category, std::optional<SqlValue> userId) {
  return {{"id", std::move(id)},        {"start", std::move(start)},  {"end", std::move(end)},
          {"title", text(title)},       {"body", std::move(body)},    {"category", std::move(category)},
          {"project_key", kNull},       {"project_key_canonical", kNull}, {"user_id", std::move(userId)},
          {"is_encrypted", integer(0)}, {"encrypted_payload", kNull}, {"dek_id", kNull},
          {"payload_hash", kNull},      {"visibility", text("private")}, {"workspace_id", kNull},
          {"is_billable", kNull}};
}

ExpectedRow userU1(const char* type, SqlValue canonicalId) {
  return {{"id", text("u1")}, {"email", text("me@example.org")}, {"type", text(type)}, {"canonical_id", canonicalId}};
}

ExpectedRow adaProfile() {
  return {{"id", text("p1")},          {"user_id", text("u1")},        {"email", text("me@example.org")},
          {"is_email_verified", integer(1)}, {"first_name", text("Ada")}, {"last_name", text("Lovelace")},
          {"username", text("ada")}};
}

ExpectedRow workCategory() { return {{"id", text("c1")}, {"description", text("Work")}}; }

class MigratedValuesTest : public EntryDatabaseTest {
 protected:
  void fixture(int version, const std::vector<std::string>& statements) {
    sqlite::Connection connection = sqlite::Connection::open(file_);
    for (const std::string& statement : statements) connection.execute(statement);
    connection.execute("PRAGMA user_version = " + std::to_string(version));
  }

  void migrate() {
    std::unique_ptr<Database> database = openDatabase();
    run(database->ensureOpen());
    localNode_ = database->nodeId();
    closeDatabase(database);
    ASSERT_EQ(rawInt("PRAGMA user_version"), 6);
  }

  // Every row of the table in `order`, compared column by column, names and
  // their order included.
  void expectRows(const std::string& table, const std::string& order, const std::vector<ExpectedRow>& expected) {
    const sqlite::Rows rows = rawQuery("SELECT * FROM " + table + " ORDER BY " + order);
    ASSERT_EQ(rows.size(), expected.size()) << table;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::vector<std::string> names;
      for (const auto& [name, value] : expected[r]) names.push_back(name);
      EXPECT_EQ(rows[r].columns(), names) << table;
      for (std::size_t c = 0; c < expected[r].size() && c < rows[r].size(); ++c) {
        const auto& [name, value] = expected[r][c];
        if (value) {
          EXPECT_EQ(rows[r][c], *value) << table << " row " << r << " column " << name;
        }
      }
    }
  }

  std::string localNode_;
};

TEST_F(MigratedValuesTest, Version5KeepsEveryValueAndGainsTheIndex) {
  fixture(5, {
      "CREATE TABLE content_keys (id TEXT NOT NULL, domain TEXT NOT NULL, scope_id TEXT NULL, created_at INTEGER "
      "NOT NULL, workspace_id TEXT NULL, user_id TEXT NULL, " + kHidden + ", PRIMARY KEY (id))",
      "CREATE TABLE epochs (id TEXT NOT NULL, start INTEGER NOT NULL, \"end\" INTEGER NULL, title TEXT NOT NULL, "
      "body TEXT NULL, category TEXT NULL, project_key TEXT NULL, project_key_canonical TEXT NULL, user_id TEXT NOT "
      "NULL, is_encrypted INTEGER NOT NULL DEFAULT 0, encrypted_payload TEXT NULL, dek_id TEXT NULL, payload_hash "
      "TEXT NULL, visibility TEXT NOT NULL DEFAULT 'private', workspace_id TEXT NULL, is_billable INTEGER NULL, " +
          kHidden + ", PRIMARY KEY (id))",
      "CREATE TABLE users (id TEXT NOT NULL, email TEXT NOT NULL, type TEXT NOT NULL DEFAULT 'system', canonical_id "
      "TEXT NULL, " + kHidden + ", PRIMARY KEY (id))",
      "CREATE TABLE categories (id TEXT NOT NULL, description TEXT NOT NULL, " + kHidden + ", PRIMARY KEY (id))",
      "CREATE TABLE epoch_worklog_syncs (id TEXT NOT NULL, epoch_id TEXT NOT NULL, worklog_id TEXT NULL, "
      "sync_timestamp INTEGER NULL, title TEXT NOT NULL, comment TEXT NOT NULL, time_spent INTEGER NOT NULL, "
      "sync_type TEXT NOT NULL, is_encrypted INTEGER NOT NULL DEFAULT 0, encrypted_payload TEXT NULL, dek_id TEXT "
      "NULL, payload_hash TEXT NULL, " + kHidden + ", PRIMARY KEY (id))",
      "CREATE TABLE user_personal_informations (id TEXT NOT NULL, user_id TEXT NOT NULL REFERENCES users (id), "
      "email TEXT NULL, is_email_verified INTEGER NOT NULL DEFAULT 0, first_name TEXT NULL, last_name TEXT NULL, "
      "username TEXT NULL, " + kHidden + ", PRIMARY KEY (user_id))",
      std::string("INSERT INTO content_keys VALUES ('k1', 'personal', 's', 1700000000, 'ws', 'u1', 0, '") + kH1 +
          "', '" + kPeer + "', '" + kM1 + "')",
      std::string("INSERT INTO epochs VALUES ('a', 1700000000, 1700000600, '', '', '', 'PRJ', 'prj', 'u1', 1, "
                  "'{}', 'k1', 'h', 'team', 'ws', 1, 1, '") + kH1 + "', '" + kPeer + "', '" + kM1 + "')",
      std::string("INSERT INTO users VALUES ('u1', 'me@example.org', 'integration', 'c-1', 0, '") + kH2 + "', '" +
          kPeer + "', '" + kM2 + "')",
      std::string("INSERT INTO categories VALUES ('c1', 'Work', 0, '") + kH1 + "', '" + kPeer + "', '" + kM1 + "')",
      std::string("INSERT INTO epoch_worklog_syncs VALUES ('w1', 'a', '10042', 1700000700, '', '', 600, 'jira', 1, "
                  "'{}', 'k1', 'h', 0, '") + kH1 + "', '" + kPeer + "', '" + kM1 + "')",
      std::string("INSERT INTO user_personal_informations VALUES ('p1', 'u1', 'me@example.org', 1, 'Ada', "
                  "'Lovelace', 'ada', 0, '") + kH2 + "', '" + kPeer + "', '" + kM2 + "')",
  });
  migrate();

  expectRows("content_keys", "id",
             {concat({{"id", text("k1")}, {"domain", text("personal")}, {"scope_id", text("s")},
                      {"created_at", integer(1700000000)}, {"workspace_id", text("ws")}, {"user_id", text("u1")}},
                     hidden(0, kH1, kM1))});
  expectRows("epochs", "id",
             {concat({{"id", text("a")}, {"start", integer(1700000000)}, {"end", integer(1700000600)},
                      {"title", text("")}, {"body", text("")}, {"category", text("")}, {"project_key", text("PRJ")},
                      {"project_key_canonical", text("prj")}, {"user_id", text("u1")}, {"is_encrypted", integer(1)},
                      {"encrypted_payload", text("{}")}, {"dek_id", text("k1")}, {"payload_hash", text("h")},
                      {"visibility", text("team")}, {"workspace_id", text("ws")}, {"is_billable", integer(1)}},
                     hidden(1, kH1, kM1))});
  expectRows("users", "id",
             {concat(userU1("integration", text("c-1")), hidden(0, kH2, kM2))});
  expectRows("categories", "id",
             {concat(workCategory(), hidden(0, kH1, kM1))});
  expectRows("epoch_worklog_syncs", "id",
             {concat({{"id", text("w1")}, {"epoch_id", text("a")}, {"worklog_id", text("10042")},
                      {"sync_timestamp", integer(1700000700)}, {"title", text("")}, {"comment", text("")},
                      {"time_spent", integer(600)}, {"sync_type", text("jira")}, {"is_encrypted", integer(1)},
                      {"encrypted_payload", text("{}")}, {"dek_id", text("k1")}, {"payload_hash", text("h")}},
                     hidden(0, kH1, kM1))});
  expectRows("user_personal_informations", "user_id", {concat(adaProfile(), hidden(0, kH2, kM2))});
  EXPECT_EQ(rawInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_users_canonical_id'"), 1);
}

// epochs of versions 3 and 4, categories of versions 2 to 4.
std::string epochsWithUserTable() {
  return "CREATE TABLE epochs (id TEXT NOT NULL, start INTEGER NOT NULL " + kNowDefault +
         ", \"end\" INTEGER NULL, title TEXT NOT NULL, body TEXT NULL, category TEXT NULL, user_id TEXT NOT NULL, " +
         kHidden + ", PRIMARY KEY (id)) WITHOUT ROWID";
}

std::string categoriesTable() {
  return "CREATE TABLE categories (id TEXT NOT NULL, description TEXT NOT NULL, " + kHidden +
         ", PRIMARY KEY (id)) WITHOUT ROWID";
}

// Version 4 shapes, as that version created them.
std::vector<std::string> version4Tables() {
  return {
      epochsWithUserTable(),
      "CREATE TABLE users (id TEXT NOT NULL, email TEXT NOT NULL, type TEXT NOT NULL DEFAULT 'system', " + kHidden +
          ", PRIMARY KEY (id)) WITHOUT ROWID",
      categoriesTable(),
      "CREATE TABLE epoch_worklog_syncs (id TEXT NOT NULL, epoch_id TEXT NOT NULL, worklog_id TEXT NULL, "
      "sync_timestamp INTEGER NULL, title TEXT NOT NULL, comment TEXT NOT NULL, time_spent INTEGER NOT NULL, "
      "sync_type TEXT NOT NULL, " + kHidden + ", PRIMARY KEY (id)) WITHOUT ROWID",
      "CREATE TABLE user_personal_informations (id TEXT NOT NULL, user_id TEXT NOT NULL REFERENCES users (id), "
      "email TEXT NULL, is_email_verified INTEGER NOT NULL DEFAULT 0 CHECK (\"is_email_verified\" IN (0, 1)), "
      "first_name TEXT NULL, last_name TEXT NULL, username TEXT NULL, " + kHidden + ", PRIMARY KEY (user_id))",
  };
}

std::string stamped(const std::string& values, std::int64_t deleted, const char* hlc, const char* modified) {
  return values + ", " + std::to_string(deleted) + ", '" + hlc + "', '" + kPeer + "', '" + modified + "')";
}

TEST_F(MigratedValuesTest, Version4RowsKeepEveryValueThroughTheRebuilds) {
  std::vector<std::string> statements = version4Tables();
  statements.push_back(stamped("INSERT INTO epochs VALUES ('a', 1700000000, 1700000600, 'A@x', 'note a', 'Dev', 'u1'",
                               0, kH1, kM1));
  statements.push_back(
      stamped("INSERT INTO epochs VALUES ('b', 1700001000, NULL, 'B', NULL, NULL, 'u1'", 1, kH2, kM2));
  statements.push_back(stamped("INSERT INTO users VALUES ('u1', 'me@example.org', 'integration'", 0, kH1, kM1));
  statements.push_back(stamped("INSERT INTO categories VALUES ('c1', 'Work'", 1, kH2, kM2));
  statements.push_back(stamped(
      "INSERT INTO epoch_worklog_syncs VALUES ('w1', 'a', '10042', 1700000700, 'A', 'comment', 600, 'jira'", 0, kH1,
      kM1));
  statements.push_back(
      stamped("INSERT INTO epoch_worklog_syncs VALUES ('w2', 'b', NULL, NULL, 'B', '', 60, 'jira'", 1, kH2, kM2));
  statements.push_back(stamped(
      "INSERT INTO user_personal_informations VALUES ('p1', 'u1', 'me@example.org', 1, 'Ada', 'Lovelace', 'ada'", 0,
      kH2, kM2));
  fixture(4, statements);
  migrate();

  expectRows("epochs", "id",
             {concat(migratedEpoch(text("a"), integer(1700000000), integer(1700000600), "A@x", text("note a"),
                                   text("Dev"), text("u1")),
                     hidden(0, kH1, kM1)),
              concat(migratedEpoch(text("b"), integer(1700001000), kNull, "B", kNull, kNull, text("u1")),
                     hidden(1, kH2, kM2))});
  expectRows("users", "id",
             {concat(userU1("integration", kNull), hidden(0, kH1, kM1))});
  expectRows("categories", "id",
             {concat(workCategory(), hidden(1, kH2, kM2))});
  const ExpectedRow unencrypted = {
      {"is_encrypted", integer(0)}, {"encrypted_payload", kNull}, {"dek_id", kNull}, {"payload_hash", kNull}};
  expectRows("epoch_worklog_syncs", "id",
             {concat(concat({{"id", text("w1")}, {"epoch_id", text("a")}, {"worklog_id", text("10042")},
                             {"sync_timestamp", integer(1700000700)}, {"title", text("A")},
                             {"comment", text("comment")}, {"time_spent", integer(600)}, {"sync_type", text("jira")}},
                            unencrypted),
                     hidden(0, kH1, kM1)),
              concat(concat({{"id", text("w2")}, {"epoch_id", text("b")}, {"worklog_id", kNull},
                             {"sync_timestamp", kNull}, {"title", text("B")}, {"comment", text("")},
                             {"time_spent", integer(60)}, {"sync_type", text("jira")}},
                            unencrypted),
                     hidden(1, kH2, kM2))});
  expectRows("user_personal_informations", "user_id", {concat(adaProfile(), hidden(0, kH2, kM2))});
  expectRows("content_keys", "id", {});
}

TEST_F(MigratedValuesTest, Version3RowsKeepEveryValueAndUsersBecomeSystemUsers) {
  fixture(3, {
      epochsWithUserTable(),
      "CREATE TABLE users (id TEXT NOT NULL, email TEXT NOT NULL, " + kHidden + ", PRIMARY KEY (id)) WITHOUT ROWID",
      categoriesTable(),
      stamped("INSERT INTO epochs VALUES ('a', 1700000000, 1700000600, 'A', 'note a', 'Dev', 'u1'", 1, kH1, kM1),
      stamped("INSERT INTO users VALUES ('u1', 'me@example.org'", 0, kH2, kM2),
      stamped("INSERT INTO categories VALUES ('c1', 'Work'", 0, kH1, kM1),
  });
  migrate();

  expectRows("epochs", "id",
             {concat(migratedEpoch(text("a"), integer(1700000000), integer(1700000600), "A", text("note a"),
                                   text("Dev"), text("u1")),
                     hidden(1, kH1, kM1))});
  expectRows("users", "id",
             {concat(userU1("system", kNull), hidden(0, kH2, kM2))});
  expectRows("categories", "id",
             {concat(workCategory(), hidden(0, kH1, kM1))});
  for (const char* table : {"epoch_worklog_syncs", "user_personal_informations", "content_keys"}) {
    expectRows(table, "rowid", {});
  }
}

// Version 2: the hook draws new ids and a local user and restamps every
// Epoch, so those are checked by their relations; every other value is kept.
TEST_F(MigratedValuesTest, Version2EpochsKeepTheirValuesUnderNewIdsAndTheLocalUser) {
  fixture(2, {
      "CREATE TABLE epochs (id TEXT NOT NULL, start INTEGER NOT NULL " + kNowDefault +
          ", \"end\" INTEGER NULL, title TEXT NOT NULL, body TEXT NULL, category TEXT NULL, " + kHidden +
          ", PRIMARY KEY (id)) WITHOUT ROWID",
      categoriesTable(),
      stamped("INSERT INTO epochs VALUES ('a', 1700000000, 1700000600, 'A', 'note a', 'Dev'", 0, kH1, kM1),
      stamped("INSERT INTO epochs VALUES ('b', 1700001000, 1700001600, 'B', 'note b', ''", 1, kH2, kM2),
      stamped("INSERT INTO categories VALUES ('c1', 'Work'", 0, kH1, kM1),
  });
  migrate();

  const sqlite::Rows users = rawQuery("SELECT * FROM users");
  ASSERT_EQ(users.size(), 1u);
  const SqlValue user = users[0]["id"];
  ExpectedRow userRow = {{"id", std::nullopt}, {"email", text("")}, {"type", text("system")}, {"canonical_id", kNull}};
  userRow = concat(userRow, {{"is_deleted", integer(0)}, {"hlc", std::nullopt}, {"node_id", text(localNode_.c_str())},
                             {"modified", std::nullopt}});
  expectRows("users", "id", {userRow});
  ExpectedRow liveA = concat(migratedEpoch(std::nullopt, integer(1700000000), integer(1700000600), "A",
                                              text("note a"), text("Dev"), user),
                                {{"is_deleted", integer(0)}, {"hlc", std::nullopt},
                                 {"node_id", text(localNode_.c_str())}, {"modified", std::nullopt}});
  ExpectedRow deletedB = concat(migratedEpoch(std::nullopt, integer(1700001000), integer(1700001600), "B",
                                              text("note b"), text(""), user),
                                {{"is_deleted", integer(1)}, {"hlc", std::nullopt},
                                 {"node_id", text(localNode_.c_str())}, {"modified", std::nullopt}});
  expectRows("epochs", "title", {liveA, deletedB});
  for (const sqlite::Row& epoch : rawQuery("SELECT id, hlc, modified FROM epochs")) {
    EXPECT_EQ(epoch.getText("id").size(), 22u);
    EXPECT_EQ(epoch.getText("hlc"), epoch.getText("modified"));
    EXPECT_GT(crdt::Hlc::parse(epoch.getText("hlc")), crdt::Hlc::parse(kH2));
  }
  expectRows("categories", "id",
             {concat(workCategory(), hidden(0, kH1, kM1))});
}

}  // namespace
}  // namespace qv::schema::test
