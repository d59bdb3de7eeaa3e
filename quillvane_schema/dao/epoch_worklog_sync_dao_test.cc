// EpochWorklogSyncDao over a real entry database file through the CRDT
// executor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ids/short_id.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/tables/tables_test_support.h"

namespace qv::schema::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

EpochWorklogSyncEntity record(std::optional<std::string> id, std::string epochId) {
  return EpochWorklogSyncEntity{.id = std::move(id), .epochId = std::move(epochId), .title = "ABC-1 work",
                                .comment = "Fixed the export", .timeSpent = 3600};
}

EpochWorklogSyncEntity encrypted(std::optional<std::string> id, std::string epochId) {
  EpochWorklogSyncEntity entity = record(std::move(id), std::move(epochId));
  entity.isEncrypted = true;
  entity.encryptedPayload = "{}";
  entity.dekId = "dek-1";
  entity.payloadHash = "h";
  return entity;
}

std::vector<std::string> idsOf(const std::vector<EpochWorklogSyncEntity>& records) {
  std::vector<std::string> ids;
  for (const auto& entity : records) ids.push_back(entity.id.value_or("?"));
  return ids;
}

class EpochWorklogSyncDaoTest : public EntryTablesTest {
 protected:
  EpochWorklogSyncEntity add(EpochWorklogSyncEntity entity) { return run(dao_.addEpochWorklogSync(std::move(entity))); }

  std::vector<std::string> warnings_;
  EpochWorklogSyncDao dao_{*database_, [this](const std::string& line) { warnings_.push_back(line); }};
};

TEST_F(EpochWorklogSyncDaoTest, AddDrawsAnIdAndTheRecordReadsBackByItsEpoch) {
  const EpochWorklogSyncEntity added = add(record(std::nullopt, "e1"));
  ASSERT_TRUE(added.id);
  EXPECT_EQ(added.id->size(), kShortIdLength);
  const auto read = run(dao_.getWorklogByEpochId("e1"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, added.id);
  EXPECT_EQ(read->title, "ABC-1 work");
  EXPECT_EQ(read->comment, "Fixed the export");
  EXPECT_EQ(read->timeSpent, 3600);
  EXPECT_EQ(run(dao_.getWorklogByEpochId("e2")), std::nullopt);
  EXPECT_ANY_THROW(add(record(added.id, "e3")));
}

TEST_F(EpochWorklogSyncDaoTest, EncryptedRecordIsStoredWithoutTitleAndComment) {
  const EpochWorklogSyncEntity added = add(encrypted("w1", "e1"));
  EXPECT_EQ(added.title, "");
  EXPECT_EQ(added.comment, "");
  const sqlite::Row row = rawRows("epoch_worklog_syncs").at(0);
  EXPECT_EQ(row["title"], sql::Value(std::string()));
  EXPECT_EQ(row["comment"], sql::Value(std::string()));
  EXPECT_EQ(row["encrypted_payload"], sql::Value(std::string("{}")));

  run(dao_.updateEpochWorklogSync(encrypted("w1", "e1")));
  EXPECT_EQ(rawRows("epoch_worklog_syncs").at(0)["title"], sql::Value(std::string()));
}

TEST_F(EpochWorklogSyncDaoTest, EncryptedRecordWithoutPayloadIsRefused) {
  EpochWorklogSyncEntity entity = encrypted(std::nullopt, "e1");
  entity.encryptedPayload.reset();
  try {
    add(entity);
    FAIL() << "written without payload";
  } catch (const DaoArgumentError& error) {
    EXPECT_EQ(std::string(error.what()), "encryptedPayload must be set when isEncrypted is true for worklog (new)");
  }
  entity.id = "w1";
  try {
    run(dao_.updateEpochWorklogSync(entity));
    FAIL() << "updated without payload";
  } catch (const DaoArgumentError& error) {
    EXPECT_EQ(std::string(error.what()), "encryptedPayload must be set when isEncrypted is true for worklog w1");
  }
  EXPECT_TRUE(rawRows("epoch_worklog_syncs").empty());
}

TEST_F(EpochWorklogSyncDaoTest, PlaintextRecordWithAPayloadIsWrittenAsGiven) {
  EpochWorklogSyncEntity entity = record("w1", "e1");
  entity.encryptedPayload = "{}";
  add(entity);
  EXPECT_EQ(rawRows("epoch_worklog_syncs").at(0)["title"], sql::Value(std::string("ABC-1 work")));
}

TEST_F(EpochWorklogSyncDaoTest, UnsyncedListHoldsRecordsUntilTheirSyncTimestampIsSet) {
  add(encrypted("w1", "e1"));
  add(record("w2", "e2"));
  EXPECT_THAT(idsOf(run(dao_.getUnsyncedWorklogs())), UnorderedElementsAre("w1", "w2"));

  EpochWorklogSyncEntity sent = encrypted("w1", "e1");
  sent.syncTimestamp = kT;
  sent.worklogId = "10001";
  run(dao_.updateEpochWorklogSync(sent));
  EXPECT_THAT(idsOf(run(dao_.getUnsyncedWorklogs())), ElementsAre("w2"));
  EXPECT_EQ(run(dao_.getWorklogByEpochId("e1"))->worklogId, "10001");
}

TEST_F(EpochWorklogSyncDaoTest, UpdateOfALiveRecordReportsTrue) {
  add(record("w1", "e1"));
  EpochWorklogSyncEntity changed = record("w1", "e1");
  changed.worklogId = "10042";
  EXPECT_TRUE(run(dao_.updateEpochWorklogSync(changed)));
  EXPECT_EQ(run(dao_.getWorklogByEpochId("e1"))->worklogId, "10042");
  EXPECT_FALSE(run(dao_.updateEpochWorklogSync(record("unknown", "e1"))));
}

TEST_F(EpochWorklogSyncDaoTest, RemoveHidesTheRecordAndAnUpdateReportsFalseAndLeavesItDeleted) {
  add(record("w1", "e1"));
  EXPECT_EQ(run(dao_.removeEpochWorklogSync(record("w1", "e1"))), 1);
  EXPECT_EQ(run(dao_.getWorklogByEpochId("e1")), std::nullopt);
  const sqlite::Row deleted = rawRows("epoch_worklog_syncs").at(0);

  EpochWorklogSyncEntity changed = record("w1", "e1");
  changed.title = "changed";
  EXPECT_FALSE(run(dao_.updateEpochWorklogSync(changed)));
  // A second remove finds nothing to remove and writes nothing.
  EXPECT_EQ(run(dao_.removeEpochWorklogSync(record("w1", "e1"))), 0);
  const sqlite::Row after = rawRows("epoch_worklog_syncs").at(0);
  EXPECT_EQ(after["title"], sql::Value(std::string("ABC-1 work")));
  EXPECT_EQ(after["is_deleted"], sql::Value(std::int64_t{1}));
  EXPECT_EQ(after["hlc"], deleted["hlc"]);
  EXPECT_TRUE(run(dao_.getUnsyncedWorklogs()).empty());
}

TEST_F(EpochWorklogSyncDaoTest, WritesThatNeedAnIdFailWithoutOne) {
  EXPECT_THROW(run(dao_.updateEpochWorklogSync(record(std::nullopt, "e1"))), DaoArgumentError);
  EXPECT_THROW(run(dao_.removeEpochWorklogSync(record(std::nullopt, "e1"))), DaoArgumentError);
}

TEST_F(EpochWorklogSyncDaoTest, TwoLiveRecordsOfOneEpochFailTheLookUp) {
  add(record("w1", "e1"));
  add(record("w2", "e1"));
  EXPECT_THROW(run(dao_.getWorklogByEpochId("e1")), TooManyElementsError);
}

TEST_F(EpochWorklogSyncDaoTest, ARecordOfAnUnknownTrackerIsSkippedWithAWarning) {
  add(record("w1", "e1"));
  add(record("w2", "e2"));
  rawWrite("UPDATE epoch_worklog_syncs SET time_spent = 'long' WHERE id = 'w2'");
  EXPECT_THAT(idsOf(run(dao_.getUnsyncedWorklogs())), ElementsAre("w1"));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("epoch_worklog_syncs"));
  EXPECT_THAT(warnings_[0], HasSubstr("w2"));
}

}  // namespace
}  // namespace qv::schema::test
