#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/ids/short_id.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/tables/tables_test_support.h"
#include "sql/sqlite/sqlite_error.h"

namespace qv::schema::test {
namespace {

using namespace std::chrono_literals;

constexpr Instant kSynced = Instant::fromSeconds(1714552200);

EpochWorklogSync syncedRecord() {
  EpochWorklogSync record;
  record.id = "w1";
  record.epochId = "e1";
  record.worklogId = "10042";
  record.syncTimestamp = kSynced;
  record.title = "ABC-12@Fix login";
  record.comment = "done";
  record.timeSpent = 5400;
  record.syncType = SyncType::jira;
  return record;
}

EpochWorklogSync encryptedRecord() {
  EpochWorklogSync record;
  record.id = "w2";
  record.epochId = "e2";
  record.timeSpent = 60;
  record.isEncrypted = true;
  record.encryptedPayload = "{}";
  record.dekId = "d1";
  record.payloadHash = "h";
  return record;
}

EpochWorklogSyncsCompanion minimalCompanion() {
  EpochWorklogSyncsCompanion companion;
  companion.epochId = "e1";
  companion.title = "t";
  companion.comment = "c";
  companion.timeSpent = 30;
  companion.syncType = SyncType::jira;
  return companion;
}

class WorklogSyncsTableTest : public EntryTablesTest {
 protected:
  std::vector<EpochWorklogSync> readAll() {
    return table_.mapAll(select("SELECT * FROM epoch_worklog_syncs ORDER BY id"));
  }
  EpochWorklogSyncs table_;
};

TEST_F(WorklogSyncsTableTest, RowsReadBackEqualToWhatWasInserted) {
  insert(table_.insertStatement(syncedRecord().toColumns(), "row"));
  insert(table_.insertStatement(encryptedRecord().toColumns(), "row"));
  EXPECT_EQ(readAll(), (std::vector<EpochWorklogSync>{syncedRecord(), encryptedRecord()}));
}

TEST_F(WorklogSyncsTableTest, InsertWithoutIdOrEncryptionFlagTakesTheDefaults) {
  insert(table_.insertStatement(minimalCompanion()));
  const sqlite::Row stored = rawRows("epoch_worklog_syncs").at(0);
  EXPECT_EQ(std::get<std::string>(stored["id"]).size(), kShortIdLength);
  EXPECT_EQ(stored["is_encrypted"], sql::Value(std::int64_t{0}));
  EXPECT_EQ(stored["sync_type"], sql::Value(std::string("jira")));

  const EpochWorklogSync read = readAll().at(0);
  EXPECT_FALSE(read.isEncrypted);
  EXPECT_EQ(read.syncTimestamp, std::nullopt);
  EXPECT_TRUE(read.toJson()["syncTimestamp"].is_null());
}

TEST_F(WorklogSyncsTableTest, InsertWithoutSyncTypeIsLeftToSqlite) {
  EpochWorklogSyncsCompanion companion = minimalCompanion();
  companion.syncType = {};
  EXPECT_NO_THROW(table_.validateIntegrity(companion, true));
  EXPECT_THROW(insert(table_.insertStatement(companion)), sqlite::SqliteError);
  EXPECT_TRUE(rawRows("epoch_worklog_syncs").empty());
}

TEST_F(WorklogSyncsTableTest, InsertWithoutRequiredColumnsIsRefused) {
  try {
    insert(table_.insertStatement(EpochWorklogSyncsCompanion{}));
    FAIL() << "not refused";
  } catch (const query::InvalidDataException& error) {
    std::vector<std::string> fields;
    for (const auto& failure : error.failures()) fields.push_back(failure.field);
    EXPECT_EQ(fields, (std::vector<std::string>{"epochId", "title", "comment", "timeSpent"}));
  }
  EXPECT_TRUE(rawRows("epoch_worklog_syncs").empty());
}

TEST_F(WorklogSyncsTableTest, SyncTypeNamesCompareExactly) {
  insert(table_.insertStatement(syncedRecord().toColumns(), "row"));
  for (const char* name : {"JIRA", "Jira", "github"}) {
    rawWrite("UPDATE epoch_worklog_syncs SET sync_type = ?", {std::string(name)});
    EXPECT_THROW(readAll(), query::RowDecodeError) << name;
  }
}

TEST(WorklogSyncValue, JsonFormWritesTypesAsTheRowFormsDo) {
  const nlohmann::ordered_json json = syncedRecord().toJson();
  EXPECT_EQ(json.dump(),
            R"({"id":"w1","epochId":"e1","worklogId":"10042","syncTimestamp":1714552200000,)"
            R"("title":"ABC-12@Fix login","comment":"done","timeSpent":5400,"syncType":"jira",)"
            R"("isEncrypted":false,"encryptedPayload":null,"dekId":null,"payloadHash":null})");
}

TEST(WorklogSyncValue, EqualityHashAndTextCoverEveryField) {
  EpochWorklogSync other = syncedRecord();
  EXPECT_EQ(other, syncedRecord());
  EXPECT_EQ(std::hash<EpochWorklogSync>()(other), std::hash<EpochWorklogSync>()(syncedRecord()));
  other.timeSpent += 1;
  EXPECT_NE(other, syncedRecord());
  EXPECT_EQ(encryptedRecord().toString(),
            "EpochWorklogSync(id: w2, epochId: e2, worklogId: null, syncTimestamp: null, title: , comment: , "
            "timeSpent: 60, syncType: jira, isEncrypted: true, encryptedPayload: {}, dekId: d1, payloadHash: h)");
}

TEST(WorklogSyncsCompanionValue, ColumnsWriteTheSyncTypeByName) {
  EpochWorklogSyncsCompanion companion;
  companion.syncType = SyncType::jira;
  companion.isEncrypted = true;
  EXPECT_EQ(companion.toColumns(),
            (query::ColumnValues{{"sync_type", std::string("jira")}, {"is_encrypted", std::int64_t{1}}}));
  EXPECT_NE(companion.toString().find("syncType: Value(jira)"), std::string::npos) << companion.toString();
}

TEST(WorklogSyncPayload, JsonFormHasVersionTitleAndCommentInOrder) {
  EXPECT_EQ((EpochWorklogSyncPayload{"fix login", ""}).toJson().dump(),
            R"({"v":1,"title":"fix login","comment":""})");
}

TEST(WorklogSyncPayload, ReadingIgnoresTheVersionAndDefaultsMissingTexts) {
  struct Case {
    const char* json;
    EpochWorklogSyncPayload expected;
  };
  const std::vector<Case> cases = {
      {R"({})", {"", ""}},
      {R"({"v":2,"title":"a"})", {"a", ""}},
      {R"({"title":null,"comment":"c"})", {"", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EpochWorklogSyncPayload::fromJson(nlohmann::json::parse(c.json)), c.expected) << c.json;
  }
}

TEST(WorklogSyncPayload, ATextMemberOfAnotherTypeIsRefused) {
  EXPECT_THROW(EpochWorklogSyncPayload::fromJson(nlohmann::json::parse(R"({"title":5})")), crypto::FormatError);
  EXPECT_THROW(EpochWorklogSyncPayload::fromJson(nlohmann::json::parse(R"({"comment":[]})")), crypto::FormatError);
}

}  // namespace
}  // namespace qv::schema::test
