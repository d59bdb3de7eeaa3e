#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/ids/short_id.h"
#include "quillvane_schema/tables/tables_test_support.h"

namespace qv::schema::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// 2024-05-01T08:30:00Z
constexpr Instant kStart = Instant::fromSeconds(1714552200);

Epoch fullEpoch() {
  Epoch epoch;
  epoch.id = "e1";
  epoch.start = kStart;
  epoch.end = kStart + 3600s;
  epoch.title = "ABC-12@Fix login";
  epoch.body = "a note";
  epoch.category = "dev";
  epoch.projectKey = "ABC-12";
  epoch.projectKeyCanonical = "abc-12";
  epoch.userId = "u1";
  epoch.isEncrypted = false;
  epoch.visibility = "team";
  epoch.workspaceId = "w1";
  epoch.isBillable = true;
  return epoch;
}

Epoch encryptedEpoch() {
  Epoch epoch;
  epoch.id = "e2";
  epoch.start = kStart;
  epoch.userId = "u1";
  epoch.isEncrypted = true;
  epoch.encryptedPayload = R"({"v":1,"alg":"A256GCM","iv":"x","ct":"y"})";
  epoch.dekId = "d1";
  epoch.payloadHash = "h";
  epoch.isBillable = false;
  return epoch;
}

class EpochsTableTest : public EntryTablesTest {
 protected:
  void insertRow(const Epoch& epoch) { insert(table_.insertStatement(epoch.toColumns(), "test row")); }
  void insertCompanion(const EpochsCompanion& companion) { insert(table_.insertStatement(companion)); }

  std::vector<Epoch> readAll() { return table_.mapAll(select("SELECT * FROM epochs ORDER BY id")); }
  Epoch readOne(const std::string& id) {
    const sqlite::Rows rows = select("SELECT * FROM epochs WHERE id = ?", {id});
    EXPECT_EQ(rows.size(), 1u);
    return table_.map(rows.at(0));
  }
  sql::Value storedColumn(const std::string& column) { return rawRows("epochs").at(0)[column]; }

  Epochs table_;
};

TEST_F(EpochsTableTest, RowsReadBackEqualToWhatWasInserted) {
  for (const Epoch& epoch : {fullEpoch(), encryptedEpoch()}) {
    SCOPED_TRACE(epoch.toString());
    insertRow(epoch);
    EXPECT_EQ(readOne(epoch.id), epoch);
  }
}

TEST_F(EpochsTableTest, RowsReadUnderATablePrefix) {
  insertRow(fullEpoch());
  std::string columns;
  for (const std::string& name : table_.description().columnNames()) {
    if (!columns.empty()) columns += ", ";
    columns += "e.\"" + name + "\" AS \"e." + name + "\"";
  }
  const sqlite::Rows rows = select("SELECT " + columns + " FROM epochs e");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(table_.map(rows[0], "e"), fullEpoch());
  EXPECT_THROW(table_.map(rows[0]), query::RowDecodeError);
}

TEST_F(EpochsTableTest, InsertWithoutIdStoresAShortId) {
  EpochsCompanion companion;
  companion.title = "t";
  companion.userId = "u1";
  insertCompanion(companion);

  const std::string id = readAll().at(0).id;
  EXPECT_EQ(id.size(), kShortIdLength);
  EXPECT_EQ(id.find_first_not_of(kShortIdAlphabet), std::string::npos) << id;
}

TEST_F(EpochsTableTest, InsertWithIdKeepsIt) {
  EpochsCompanion companion;
  companion.id = "my-own-id";
  companion.title = "t";
  companion.userId = "u1";
  insertCompanion(companion);
  EXPECT_EQ(readAll().at(0).id, "my-own-id");
}

TEST_F(EpochsTableTest, InsertWithoutStartStoresTheCurrentTimeInWholeSeconds) {
  EpochsCompanion companion;
  companion.title = "t";
  companion.userId = "u1";
  const std::int64_t before = SystemClock::instance().now().seconds();
  insertCompanion(companion);
  const std::int64_t after = SystemClock::instance().now().seconds();

  const std::int64_t stored = std::get<std::int64_t>(storedColumn("start"));
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, after);
}

TEST_F(EpochsTableTest, FractionOfASecondIsDroppedOnWrite) {
  EpochsCompanion companion;
  companion.title = "t";
  companion.userId = "u1";
  companion.start = kStart + 1900ms;
  companion.end = kStart + 2999ms;
  insertCompanion(companion);

  EXPECT_EQ(storedColumn("start"), sql::Value(kStart.seconds() + 1));
  EXPECT_EQ(storedColumn("end"), sql::Value(kStart.seconds() + 2));
  const Epoch read = readAll().at(0);
  EXPECT_EQ(read.start, kStart + 1s);
  EXPECT_EQ(read.start.micros() % 1000000, 0);
}

TEST_F(EpochsTableTest, InsertWithoutEncryptionFlagAndVisibilityTakesTheSqlDefaults) {
  EpochsCompanion companion;
  companion.title = "t";
  companion.userId = "u1";
  insertCompanion(companion);

  EXPECT_EQ(storedColumn("is_encrypted"), sql::Value(std::int64_t{0}));
  EXPECT_EQ(storedColumn("visibility"), sql::Value(std::string("private")));
  EXPECT_TRUE(sql::isNull(storedColumn("is_billable")));
  const Epoch read = readAll().at(0);
  EXPECT_FALSE(read.isEncrypted);
  EXPECT_EQ(read.visibility, "private");
  EXPECT_EQ(read.isBillable, std::nullopt);
  EXPECT_EQ(read.body, std::nullopt);
}

struct StoredFlags {
  sql::Value isEncrypted;
  sql::Value isBillable;
  bool readEncrypted;
  std::optional<bool> readBillable;
};

TEST_F(EpochsTableTest, BooleansReadZeroAsFalseAndAnyOtherIntegerAsTrue) {
  const std::vector<StoredFlags> cases = {
      {std::int64_t{0}, std::monostate{}, false, std::nullopt},
      {std::int64_t{1}, std::int64_t{0}, true, false},
      {std::int64_t{2}, std::int64_t{1}, true, true},
      {std::int64_t{-1}, std::int64_t{7}, true, true},
  };
  insertRow(fullEpoch());
  for (const StoredFlags& flags : cases) {
    rawWrite("UPDATE epochs SET is_encrypted = ?, is_billable = ?", {flags.isEncrypted, flags.isBillable});
    const Epoch read = readOne("e1");
    EXPECT_EQ(read.isEncrypted, flags.readEncrypted);
    EXPECT_EQ(read.isBillable, flags.readBillable);
  }
}

TEST_F(EpochsTableTest, InsertWithoutTitleOrUserIdIsRefusedBeforeAnySql) {
  EpochsCompanion companion;
  companion.id = "e9";
  try {
    insertCompanion(companion);
    FAIL() << "the insert was not refused";
  } catch (const query::InvalidDataException& error) {
    std::vector<std::string> fields;
    for (const auto& failure : error.failures()) fields.push_back(failure.field);
    EXPECT_EQ(fields, (std::vector<std::string>{"title", "userId"}));
    EXPECT_THAT(error.what(), HasSubstr("e9"));
  }
  EXPECT_TRUE(rawRows("epochs").empty());
}

TEST(EpochsVerification, EncryptionColumnsAreLeftToSqlite) {
  const Epochs table;
  query::ColumnValues values = fullEpoch().toColumns();
  values.set("is_encrypted", sql::Value(std::string("yes")));
  values.set("is_billable", sql::Value(std::string("no")));
  EXPECT_NO_THROW(table.validateIntegrity(values, true, "row"));

  values.set("visibility", sql::Value());
  values.set("start", sql::Value(std::string("soon")));
  try {
    table.validateIntegrity(values, false, "row");
    FAIL() << "not refused";
  } catch (const query::InvalidDataException& error) {
    ASSERT_EQ(error.failures().size(), 2u);
    EXPECT_EQ(error.failures()[0].field, "start");
    EXPECT_EQ(error.failures()[1].field, "visibility");
  }
}

TEST(EpochsVerification, AnUpdateNeedsNoRequiredColumn) {
  EpochsCompanion companion;
  companion.body = std::nullopt;
  EXPECT_NO_THROW(Epochs().validateIntegrity(companion, false));
  EXPECT_THROW(Epochs().validateIntegrity(companion, true), query::InvalidDataException);
}

TEST_F(EpochsTableTest, JsonFormOfAStoredRunningEpoch) {
  Epoch running = fullEpoch();
  running.end = std::nullopt;
  running.start = kStart + 250ms;
  insertRow(running);

  const nlohmann::ordered_json json = readAll().at(0).toJson();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "start", "end", "title", "body", "category", "projectKey",
                                            "projectKeyCanonical", "userId", "isEncrypted", "encryptedPayload",
                                            "dekId", "payloadHash", "visibility", "workspaceId", "isBillable"}));
  EXPECT_TRUE(json["end"].is_null());
  ASSERT_TRUE(json["start"].is_number_integer());
  EXPECT_EQ(json["start"].get<std::int64_t>(), kStart.millis());
  EXPECT_EQ(json["start"].get<std::int64_t>() % 1000, 0);
  EXPECT_EQ(json["isEncrypted"], false);
  EXPECT_EQ(json["isBillable"], true);
  EXPECT_TRUE(json["encryptedPayload"].is_null());
}

TEST(EpochValue, JsonFormKeepsANullBillableFlag) {
  Epoch epoch = encryptedEpoch();
  EXPECT_EQ(epoch.toJson()["isBillable"], false);
  epoch.isBillable = std::nullopt;
  EXPECT_TRUE(epoch.toJson()["isBillable"].is_null());
  EXPECT_EQ(epoch.toJson()["isEncrypted"], true);
}

TEST(EpochValue, EqualFieldsGiveEqualRowsAndHashes) {
  EXPECT_EQ(fullEpoch(), fullEpoch());
  EXPECT_EQ(std::hash<Epoch>()(fullEpoch()), std::hash<Epoch>()(fullEpoch()));

  Epoch other = fullEpoch();
  other.isBillable = std::nullopt;
  EXPECT_NE(other, fullEpoch());
  EXPECT_NE(std::hash<Epoch>()(other), std::hash<Epoch>()(fullEpoch()));
}

TEST(EpochValue, TextFormListsEveryFieldInOrder) {
  EXPECT_EQ(encryptedEpoch().toString(),
            "Epoch(id: e2, start: 2024-05-01T08:30:00.000Z, end: null, title: , body: null, category: null, "
            "projectKey: null, projectKeyCanonical: null, userId: u1, isEncrypted: true, "
            "encryptedPayload: {\"v\":1,\"alg\":\"A256GCM\",\"iv\":\"x\",\"ct\":\"y\"}, dekId: d1, payloadHash: h, "
            "visibility: private, workspaceId: null, isBillable: false)");
}

TEST(EpochValue, CopyWithReplacesIdUserAndCategory) {
  const Epoch epoch = fullEpoch();
  const Epoch cleared = epoch.copyWith({.id = "e7", .userId = "u7", .category = std::nullopt});
  EXPECT_EQ(cleared.id, "e7");
  EXPECT_EQ(cleared.userId, "u7");
  EXPECT_EQ(cleared.category, std::nullopt);
  EXPECT_EQ(cleared.title, epoch.title);

  const Epoch kept = epoch.copyWith({.id = "e8"});
  EXPECT_EQ(kept.category, epoch.category);
  EXPECT_EQ(kept.userId, epoch.userId);
}

TEST(EpochValue, ColumnsLeaveOutNullFieldsOnlyWhenAsked) {
  const Epoch epoch = encryptedEpoch();
  EXPECT_EQ(epoch.toColumns().size(), 16u);
  const query::ColumnValues sparse = epoch.toColumns(true);
  EXPECT_FALSE(sparse.contains("end"));
  EXPECT_FALSE(sparse.contains("workspace_id"));
  EXPECT_EQ(*sparse.find("is_encrypted"), sql::Value(std::int64_t{1}));
  EXPECT_EQ(*sparse.find("is_billable"), sql::Value(std::int64_t{0}));
  EXPECT_EQ(*sparse.find("start"), sql::Value(kStart.seconds()));
}

TEST(EpochsCompanionValue, ColumnsHoldThePresentSlotsOnly) {
  EpochsCompanion companion;
  companion.title = "t";
  companion.isEncrypted = true;
  companion.isBillable = std::nullopt;
  const query::ColumnValues columns = companion.toColumns();
  EXPECT_EQ(columns, (query::ColumnValues{{"title", std::string("t")},
                                          {"is_encrypted", std::int64_t{1}},
                                          {"is_billable", sql::Value()}}));
}

TEST(EpochsCompanionValue, TextFormListsEverySlotWithTheRowIdLast) {
  EpochsCompanion companion;
  companion.id = "e1";
  companion.end = std::nullopt;
  companion.isEncrypted = false;
  EXPECT_EQ(companion.toString(),
            "EpochsCompanion(id: Value(e1), start: Value.absent(), end: Value(null), title: Value.absent(), "
            "body: Value.absent(), category: Value.absent(), projectKey: Value.absent(), "
            "projectKeyCanonical: Value.absent(), userId: Value.absent(), isEncrypted: Value(false), "
            "encryptedPayload: Value.absent(), dekId: Value.absent(), payloadHash: Value.absent(), "
            "visibility: Value.absent(), workspaceId: Value.absent(), isBillable: Value.absent(), "
            "rowid: Value.absent())");
}

}  // namespace
}  // namespace qv::schema::test
