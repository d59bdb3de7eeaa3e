// EpochsDao over a real entry database file through the CRDT executor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/ids/short_id.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/encryption/epoch_crypto_adapter.h"
#include "quillvane_schema/tables/tables_test_support.h"

namespace qv::schema::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr Instant kTen = Instant::fromSeconds(1709632800);  // 2024-03-05T10:00:00Z

EpochEntity plainEpoch(std::optional<std::string> id, Instant start, std::optional<Instant> end,
                       std::string title = "ABC-1@work") {
  EpochEntity entity;
  entity.id = std::move(id);
  entity.start = start;
  entity.end = end;
  entity.title = std::move(title);
  entity.body = "note";
  entity.category = "Dev";
  entity.userId = "u1";
  return entity;
}

EpochEntity encryptedEpoch(std::optional<std::string> id, std::string title) {
  EpochEntity entity = plainEpoch(std::move(id), kTen, kTen + 1h, std::move(title));
  entity.body = "secret note";
  entity.category = "Secret category";
  entity.isEncrypted = true;
  entity.encryptedPayload = R"({"v":1,"alg":"A256GCM","iv":"x","ct":"y"})";
  entity.dekId = "dek-1";
  entity.payloadHash = "hash-1";
  entity.visibility = "workspace";
  entity.workspaceId = "ws-1";
  entity.isBillable = true;
  return entity;
}

std::vector<std::string> idsOf(const std::vector<Epoch>& rows) {
  std::vector<std::string> ids;
  for (const Epoch& row : rows) ids.push_back(row.id);
  return ids;
}

class EpochsDaoTest : public EntryTablesTest {
 protected:
  EpochEntity add(EpochEntity entity) { return run(dao_.addEpoch(std::move(entity))); }
  void addAt(const std::string& id, Instant start, std::optional<Instant> end) { add(plainEpoch(id, start, end)); }
  sqlite::Row rawRow(const std::string& id) {
    for (const sqlite::Row& row : rawRows("epochs")) {
      if (row["id"] == sql::Value(id)) return row;
    }
    throw std::out_of_range("no row " + id);
  }

  std::vector<std::string> warnings_;
  EpochsDao dao_{*database_, [this](const std::string& line) { warnings_.push_back(line); }};
};

// --- Writes and project keys

TEST_F(EpochsDaoTest, AddEpochDrawsAShortIdAndReturnsTheValuesWritten) {
  const EpochEntity added = add(plainEpoch(std::nullopt, kTen, kTen + 1h, "  Big   Project @ x"));
  ASSERT_TRUE(added.id);
  EXPECT_EQ(added.id->size(), kShortIdLength);
  EXPECT_EQ(added.projectKey, "Big Project");
  EXPECT_EQ(added.projectKeyCanonical, "big project");

  const EpochEntity stored = EpochsDao::toEntity(run(dao_.getEpoch(*added.id)));
  EXPECT_EQ(stored, added);
}

TEST_F(EpochsDaoTest, ProjectKeysAreRecomputedFromTheTitleOnEveryWrite) {
  EpochEntity entity = plainEpoch("e1", kTen, kTen + 1h, "no key here");
  entity.projectKey = "STALE";
  entity.projectKeyCanonical = "stale";
  const EpochEntity added = add(entity);
  EXPECT_EQ(added.projectKey, std::nullopt);
  EXPECT_TRUE(rawRow("e1").isNull("project_key"));
  EXPECT_TRUE(rawRow("e1").isNull("project_key_canonical"));

  entity.title = "ÄBC-1 @x";
  ASSERT_TRUE(run(dao_.updateEpoch(entity)));
  EXPECT_EQ(rawRow("e1")["project_key"], sql::Value(std::string("ÄBC-1")));
  EXPECT_EQ(rawRow("e1")["project_key_canonical"], sql::Value(std::string("äbc-1")));
}

TEST_F(EpochsDaoTest, NullBodyAndCategoryReadAsEmptyText) {
  rawWrite(
      "INSERT INTO epochs (id, start, title, user_id, is_encrypted, visibility) "
      "VALUES ('e1', 100, 't', 'u1', 0, 'private')");
  const EpochEntity entity = EpochsDao::toEntity(run(dao_.getEpoch("e1")));
  EXPECT_EQ(entity.body, "");
  EXPECT_EQ(entity.category, "");
  EXPECT_EQ(entity.end, std::nullopt);
}

TEST_F(EpochsDaoTest, AddEpochWithAStoredIdFailsAndKeepsTheStoredRow) {
  add(plainEpoch("e1", kTen, kTen + 1h, "first"));
  EXPECT_ANY_THROW(add(plainEpoch("e1", kTen, kTen + 2h, "second")));
  run(dao_.remove(plainEpoch("e1", kTen, std::nullopt)));
  EXPECT_ANY_THROW(add(plainEpoch("e1", kTen, kTen + 2h, "third")));
  EXPECT_EQ(rawRow("e1")["title"], sql::Value(std::string("first")));
}

TEST_F(EpochsDaoTest, UpdateEpochReplacesEveryColumnOfTheLiveRow) {
  add(encryptedEpoch("e1", "ABC@x"));
  EpochEntity plain = plainEpoch("e1", kTen + 5s, std::nullopt, "Other");
  plain.body = "";
  ASSERT_TRUE(run(dao_.updateEpoch(plain)));

  const Epoch row = run(dao_.getEpoch("e1"));
  EXPECT_EQ(row.title, "Other");
  EXPECT_EQ(row.start, kTen + 5s);
  EXPECT_EQ(row.end, std::nullopt);
  EXPECT_FALSE(row.isEncrypted);
  EXPECT_EQ(row.encryptedPayload, std::nullopt);
  EXPECT_EQ(row.dekId, std::nullopt);
  EXPECT_EQ(row.workspaceId, std::nullopt);
  EXPECT_EQ(row.isBillable, std::nullopt);
  EXPECT_EQ(row.visibility, "private");
}

TEST_F(EpochsDaoTest, UpdateEpochWithoutIdMatchesNothing) {
  add(plainEpoch("e1", kTen, kTen + 1h, "kept"));
  EXPECT_FALSE(run(dao_.updateEpoch(plainEpoch(std::nullopt, kTen, kTen + 1h, "changed"))));
  EXPECT_EQ(rawRows("epochs").size(), 1u);
  EXPECT_EQ(rawRow("e1")["title"], sql::Value(std::string("kept")));
}

TEST_F(EpochsDaoTest, UpdateOfASoftDeletedEpochReportsFalseAndLeavesItAsDeleted) {
  add(plainEpoch("e1", kTen, kTen + 1h, "before"));
  ASSERT_EQ(run(dao_.remove(plainEpoch("e1", kTen, std::nullopt))), 1);
  const sqlite::Row deleted = rawRow("e1");

  EXPECT_FALSE(run(dao_.updateEpoch(plainEpoch("e1", kTen, kTen + 2h, "after"))));
  const sqlite::Row after = rawRow("e1");
  EXPECT_EQ(after["title"], sql::Value(std::string("before")));
  EXPECT_EQ(after["is_deleted"], sql::Value(std::int64_t{1}));
  EXPECT_EQ(after["hlc"], deleted["hlc"]);  // not restamped, so it does not travel
}

TEST_F(EpochsDaoTest, RemoveMarksTheRowDeletedAndOnlyTheDeletedReadSeesIt) {
  addAt("e1", kTen, kTen + 1h);
  addAt("e2", kTen, kTen + 1h);
  EXPECT_EQ(run(dao_.remove(plainEpoch("e1", kTen, std::nullopt))), 1);
  EXPECT_EQ(run(dao_.remove(plainEpoch(std::nullopt, kTen, std::nullopt))), 0);

  EXPECT_THAT(idsOf(run(dao_.getEpochs())), ElementsAre("e2"));
  EXPECT_THROW(run(dao_.getEpoch("e1")), NoElementError);
  EXPECT_THAT(idsOf(run(dao_.getEpochsIncludingDeleted())), ElementsAre("e1", "e2"));
  // The mode ended with the read.
  EXPECT_THAT(idsOf(run(dao_.getEpochs())), ElementsAre("e2"));
  EXPECT_EQ(rawRows("epochs").size(), 2u);
}

TEST_F(EpochsDaoTest, RemoveOfAnAlreadyDeletedEpochRemovesNothingAndWritesNothing) {
  addAt("e1", kTen, kTen + 1h);
  ASSERT_EQ(run(dao_.remove(plainEpoch("e1", kTen, std::nullopt))), 1);
  const sqlite::Row deleted = rawRow("e1");
  EXPECT_EQ(run(dao_.remove(plainEpoch("e1", kTen, std::nullopt))), 0);
  EXPECT_EQ(rawRow("e1"), deleted);  // not restamped: the delete does not travel again
}

// --- The maintenance write

TEST_F(EpochsDaoTest, MaintenanceUpdateRewritesASoftDeletedEpochAndKeepsItDeleted) {
  add(plainEpoch("e1", kTen, kTen + 1h, "PRJ@plain title"));
  ASSERT_EQ(run(dao_.remove(plainEpoch("e1", kTen, std::nullopt))), 1);
  const sqlite::Row deleted = rawRow("e1");

  EpochEntity sealed = encryptedEpoch("e1", "PRJ@plain title");
  EXPECT_TRUE(run(dao_.updateEpochKeepingDeletion(sealed)));
  const sqlite::Row after = rawRow("e1");
  EXPECT_EQ(after["is_deleted"], sql::Value(std::int64_t{1}));
  EXPECT_EQ(after["is_encrypted"], sql::Value(std::int64_t{1}));
  EXPECT_EQ(after["title"], sql::Value(std::string()));
  EXPECT_EQ(after["body"], sql::Value(std::string()));
  EXPECT_EQ(after["encrypted_payload"], sql::Value(*sealed.encryptedPayload));
  EXPECT_EQ(after["project_key"], sql::Value(std::string("PRJ")));
  EXPECT_NE(after["hlc"], deleted["hlc"]);  // stamped, so the encrypted tombstone travels
  EXPECT_THAT(idsOf(run(dao_.getEpochs())), IsEmpty());
}

TEST_F(EpochsDaoTest, MaintenanceUpdateOfALiveEpochKeepsItLive) {
  add(plainEpoch("e1", kTen, kTen + 1h, "before"));
  EXPECT_TRUE(run(dao_.updateEpochKeepingDeletion(encryptedEpoch("e1", "after"))));
  EXPECT_EQ(rawRow("e1")["is_deleted"], sql::Value(std::int64_t{0}));
  EXPECT_THAT(idsOf(run(dao_.getEpochs())), ElementsAre("e1"));
}

TEST_F(EpochsDaoTest, MaintenanceUpdateChecksLikeAnOrdinaryEdit) {
  add(plainEpoch("e1", kTen, kTen + 1h));
  EXPECT_FALSE(run(dao_.updateEpochKeepingDeletion(plainEpoch("unknown", kTen, kTen + 1h))));
  EpochEntity noPayload = encryptedEpoch("e1", "x");
  noPayload.encryptedPayload.reset();
  EXPECT_THROW(run(dao_.updateEpochKeepingDeletion(noPayload)), DaoArgumentError);
  EpochEntity plainWithPayload = plainEpoch("e1", kTen, kTen + 1h);
  plainWithPayload.encryptedPayload = "x";
  EXPECT_THROW(run(dao_.updateEpochKeepingDeletion(plainWithPayload)), DaoStateError);
  EXPECT_EQ(rawRow("e1")["title"], sql::Value(std::string("ABC-1@work")));
}

TEST_F(EpochsDaoTest, GetEpochOfAnUnknownIdFailsWithNoElement) {
  EXPECT_THROW(run(dao_.getEpoch("missing")), NoElementError);
}

Task<void> addThenFail(EpochsDao& dao) {
  co_await dao.addEpoch(plainEpoch("e1", kTen, kTen + 1h));
  throw std::runtime_error("caller gave up");
}

TEST_F(EpochsDaoTest, WritesJoinTheCallersTransaction) {
  auto body = [this] { return addThenFail(dao_); };
  EXPECT_THROW(run(database_->transaction(body)), std::runtime_error);
  EXPECT_TRUE(rawRows("epochs").empty());
}

// --- Encrypted Epochs

TEST_F(EpochsDaoTest, EncryptedEpochIsStoredWithoutItsPrivateTextsButWithItsProjectKeys) {
  const EpochEntity added = add(encryptedEpoch("e1", "ABC-12@Fix login"));
  const sqlite::Row row = rawRow("e1");
  EXPECT_EQ(row["title"], sql::Value(std::string()));
  EXPECT_EQ(row["body"], sql::Value(std::string()));
  EXPECT_EQ(row["category"], sql::Value(std::string()));
  EXPECT_EQ(row["project_key"], sql::Value(std::string("ABC-12")));
  EXPECT_EQ(row["project_key_canonical"], sql::Value(std::string("abc-12")));
  EXPECT_EQ(row["visibility"], sql::Value(std::string("workspace")));
  EXPECT_EQ(row["workspace_id"], sql::Value(std::string("ws-1")));
  EXPECT_EQ(row["is_billable"], sql::Value(std::int64_t{1}));
  EXPECT_EQ(row["dek_id"], sql::Value(std::string("dek-1")));
  EXPECT_EQ(row["payload_hash"], sql::Value(std::string("hash-1")));

  EXPECT_EQ(added.title, "");
  EXPECT_EQ(added.body, "");
  EXPECT_EQ(added.category, "");
  EXPECT_EQ(added.projectKey, "ABC-12");
  EXPECT_EQ(added, EpochsDao::toEntity(run(dao_.getEpoch("e1"))));
}

TEST_F(EpochsDaoTest, EncryptedEpochWithEmptyTitleHasNoProjectKeys) {
  EpochEntity entity = encryptedEpoch("e1", "");
  entity.projectKey = "ABC";
  entity.projectKeyCanonical = "abc";
  add(entity);
  EXPECT_TRUE(rawRow("e1").isNull("project_key"));
}

TEST_F(EpochsDaoTest, UpdateOfAnEncryptedEpochAlsoDropsThePrivateTexts) {
  add(plainEpoch("e1", kTen, kTen + 1h, "Plain title"));
  ASSERT_TRUE(run(dao_.updateEpoch(encryptedEpoch("e1", "ABC@secret title"))));
  const Epoch row = run(dao_.getEpoch("e1"));
  EXPECT_EQ(row.title, "");
  EXPECT_EQ(row.body, std::string());
  EXPECT_EQ(row.category, std::string());
  EXPECT_TRUE(row.isEncrypted);
}

TEST_F(EpochsDaoTest, EpochSealedThroughTheAdapterKeepsNoPrivateTextInTheFile) {
  const std::string title = "ABC-12@Rework the invoice export";
  const std::string note = "Call with Dana about the rollout";
  const std::string category = "Consulting";
  EpochEntity entity = plainEpoch("e1", kTen, kTen + 1h, title);
  entity.body = note;
  entity.category = category;
  EpochCryptoAdapter adapter;
  const crypto::SecretKey key = crypto::testing::filledKey(0x5a);
  const EncryptedEpochPayload sealed = run(adapter.encryptPayload(entity, adapter.buildBindingExtra(entity), key));
  entity.isEncrypted = true;
  entity.encryptedPayload = sealed.encryptedPayload;
  entity.payloadHash = sealed.payloadHash;
  entity.dekId = "dek-1";
  add(entity);

  const sqlite::Row row = rawRow("e1");
  for (std::size_t i = 0; i < row.size(); ++i) {
    const auto* text = std::get_if<std::string>(&row.values()[i]);
    if (text == nullptr) continue;
    for (const std::string& secret : {std::string("invoice export"), note, category}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << row.columns()[i] << " holds " << secret;
    }
  }
  const EpochPayload opened = run(adapter.decrypt(EpochsDao::toEntity(run(dao_.getEpoch("e1"))), key, true));
  EXPECT_EQ(opened.title, title);
  EXPECT_EQ(opened.body, note);
  EXPECT_EQ(opened.category, category);
}

// --- Refused writes

struct RefusedWrite {
  const char* name;
  EpochEntity entity;
  bool argumentError;  // else a state error
  std::string message;
};

std::vector<RefusedWrite> refusedWrites() {
  EpochEntity encryptedWithoutPayload = encryptedEpoch("e9", "ABC@x");
  encryptedWithoutPayload.encryptedPayload.reset();
  EpochEntity newEncryptedWithoutPayload = encryptedWithoutPayload;
  newEncryptedWithoutPayload.id.reset();
  EpochEntity plainWithPayload = plainEpoch("e9", kTen, kTen + 1h);
  plainWithPayload.encryptedPayload = "{}";
  EpochEntity newPlainWithPayload = plainWithPayload;
  newPlainWithPayload.id.reset();
  return {
      {"encrypted without payload", encryptedWithoutPayload, true,
       "encryptedPayload must be set when isEncrypted is true for epoch e9"},
      {"new encrypted without payload", newEncryptedWithoutPayload, true,
       "encryptedPayload must be set when isEncrypted is true for epoch (new)"},
      {"plaintext with payload", plainWithPayload, false,
       "Plaintext epoch write cannot carry encryptedPayload (epoch e9)."},
      {"new plaintext with payload", newPlainWithPayload, false,
       "Plaintext epoch write cannot carry encryptedPayload (epoch (new))."},
  };
}

void expectRefused(const std::function<void()>& write, const RefusedWrite& refused) {
  try {
    write();
    ADD_FAILURE() << "the write went through";
  } catch (const DaoArgumentError& error) {
    EXPECT_TRUE(refused.argumentError);
    EXPECT_EQ(std::string(error.what()), refused.message);
  } catch (const DaoStateError& error) {
    EXPECT_FALSE(refused.argumentError);
    EXPECT_EQ(std::string(error.what()), refused.message);
  }
}

TEST_F(EpochsDaoTest, InconsistentEncryptionFieldsAreRefusedBeforeAnyWrite) {
  add(plainEpoch("e9", kTen, kTen + 1h, "stored"));
  const sqlite::Rows before = rawRows("epochs");
  for (const RefusedWrite& refused : refusedWrites()) {
    SCOPED_TRACE(refused.name);
    expectRefused([&] { add(refused.entity); }, refused);
    expectRefused([&] { run(dao_.updateEpoch(refused.entity)); }, refused);
  }
  EXPECT_EQ(rawRows("epochs"), before);
}

TEST(EpochWriteValidatorTest, EncryptedEntityPassesWhateverItCarries) {
  EpochEntity entity;
  entity.isEncrypted = true;
  entity.title = "clear";
  EXPECT_NO_THROW(EpochWriteValidator::validate(entity));
  entity.isEncrypted = false;
  EXPECT_NO_THROW(EpochWriteValidator::validate(entity));
}

// --- Reads

TEST_F(EpochsDaoTest, RecentEpochsComeNewestStartFirstWithRunningOnesAfterEndedOnes) {
  addAt("a", kTen, kTen + 1h);
  addAt("b", kTen, kTen + 2h);
  addAt("c", kTen, std::nullopt);
  addAt("d", kTen - 1h, kTen);
  addAt("e", kTen + 1h, kTen + 2h);
  addAt("f", kTen, kTen + 2h);

  EXPECT_THAT(idsOf(run(dao_.getRecentEpochs(10))), ElementsAre("e", "f", "b", "a", "c", "d"));
  EXPECT_THAT(idsOf(run(dao_.getRecentEpochs(2))), ElementsAre("e", "f"));
  EXPECT_THAT(idsOf(run(dao_.getRecentEpochs(0))), ElementsAre("e"));
  EXPECT_THAT(idsOf(run(dao_.getRecentEpochs(-5))), ElementsAre("e"));
}

TEST_F(EpochsDaoTest, IntersectingEpochsCompareWholeSecondsInclusively) {
  addAt("endsAtTen", kTen - 1h, kTen);
  addAt("endedBefore", kTen - 2h, kTen - 1s);
  addAt("running", kTen - 1h, std::nullopt);
  addAt("startsAtTen", kTen, kTen + 1h);
  addAt("startsLater", kTen + 1s, kTen + 1h);
  addAt("runningLater", kTen + 1s, std::nullopt);

  EXPECT_THAT(idsOf(run(dao_.getIntersectingEpochs(kTen + 900ms))), ElementsAre("endsAtTen", "running", "startsAtTen"));
}

TEST_F(EpochsDaoTest, EpochsInRangeOverlapTheRangeAndNeverIncludeARunningOne) {
  addAt("before", kTen - 2h, kTen - 1h - 1s);
  addAt("touchesStart", kTen - 2h, kTen - 1h);
  addAt("inside", kTen - 30min, kTen - 20min);
  addAt("touchesEnd", kTen, kTen + 1h);
  addAt("after", kTen + 1s, kTen + 1h);
  addAt("running", kTen - 30min, std::nullopt);

  const TimeRange range{kTen - 1h + 500ms, kTen + 999ms};
  EXPECT_THAT(idsOf(run(dao_.getEpochsInRange(range))), ElementsAre("inside", "touchesEnd", "touchesStart"));
}

// Runs the write and waits for the watch's next list after it.
Task<void> writeThenWaitForList(query::WatchedQuery<std::vector<Epoch>>& watched, Task<void> write) {
  Completer<void> arrived;
  bool replayed = false;
  Subscription subscription = watched.listen([&](const std::vector<Epoch>&) {
    if (replayed && !arrived.isCompleted()) arrived.complete();
  });
  replayed = true;
  Task<void> next = arrived.future();
  co_await std::move(write);
  co_await std::move(next);
}

Task<void> addThenForget(EpochsDao& dao, EpochEntity entity) { co_await dao.addEpoch(std::move(entity)); }
Task<void> updateThenForget(EpochsDao& dao, EpochEntity entity) { co_await dao.updateEpoch(std::move(entity)); }
Task<void> removeThenForget(EpochsDao& dao, EpochEntity entity) { co_await dao.remove(std::move(entity)); }

Task<void> waitForFirstList(query::WatchedQuery<std::vector<Epoch>>& watched) {
  if (!watched.values().hasValue()) co_await watched.values().next();
}

TEST_F(EpochsDaoTest, WatchedRecentEpochsEmitAtOnceAndAfterEveryWrite) {
  addAt("a", kTen, kTen + 1h);
  query::WatchedQuery<std::vector<Epoch>> watched = dao_.watchRecentEpochs(10);
  std::vector<std::vector<std::string>> seen;
  Subscription subscription = watched.listen([&](const std::vector<Epoch>& rows) { seen.push_back(idsOf(rows)); });
  run(waitForFirstList(watched));

  run(writeThenWaitForList(watched, addThenForget(dao_, plainEpoch("b", kTen + 1h, std::nullopt))));
  run(writeThenWaitForList(watched, updateThenForget(dao_, plainEpoch("a", kTen + 2h, kTen + 3h))));
  run(writeThenWaitForList(watched, removeThenForget(dao_, plainEpoch("b", kTen, std::nullopt))));

  EXPECT_THAT(seen, ElementsAre(std::vector<std::string>{"a"}, std::vector<std::string>{"b", "a"},
                                std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a"}));
}

Task<void> removeTwiceThenUpdateUnchangedThenAdd(EpochsDao& dao, query::QueryDatabase& database) {
  co_await dao.remove(plainEpoch("b", kTen, std::nullopt));
  co_await dao.updateEpoch(plainEpoch("missing", kTen, kTen + 1h));
  co_await dao.updateEpoch(plainEpoch("a", kTen, kTen + 1h));  // the values it already has
  co_await database.select("SELECT 1");
  co_await dao.addEpoch(plainEpoch("c", kTen + 5h, kTen + 6h));
}

// Writes that change nothing a reader sees wake the query but add no list.
TEST_F(EpochsDaoTest, WatchedRecentEpochsDoNotEmitWhenNothingChanged) {
  addAt("a", kTen, kTen + 1h);
  addAt("b", kTen + 1h, kTen + 2h);
  run(dao_.remove(plainEpoch("b", kTen, std::nullopt)));
  query::WatchedQuery<std::vector<Epoch>> watched = dao_.watchRecentEpochs(10);
  std::vector<std::vector<std::string>> seen;
  Subscription subscription = watched.listen([&](const std::vector<Epoch>& rows) { seen.push_back(idsOf(rows)); });
  run(waitForFirstList(watched));

  run(writeThenWaitForList(watched, removeTwiceThenUpdateUnchangedThenAdd(dao_, *database_)));

  EXPECT_THAT(seen, ElementsAre(std::vector<std::string>{"a"}, std::vector<std::string>{"c", "a"}));
}

// --- Unreadable synced rows

TEST_F(EpochsDaoTest, AnUnreadableRowIsSkippedWithAWarningAndTheRestIsReturned) {
  addAt("e1", kTen, kTen + 1h);
  addAt("e2", kTen + 1h, kTen + 2h);
  addAt("e3", kTen + 2h, kTen + 3h);
  rawWrite("UPDATE epochs SET start = 'yesterday' WHERE id = 'e2'");

  EXPECT_THAT(idsOf(run(dao_.getEpochs())), ElementsAre("e1", "e3"));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("epochs"));
  EXPECT_THAT(warnings_[0], HasSubstr("e2"));

  EXPECT_THAT(idsOf(run(dao_.getRecentEpochs(5))), ElementsAre("e3", "e1"));
  EXPECT_THAT(idsOf(run(dao_.getEpochsIncludingDeleted())), ElementsAre("e1", "e3"));
  EXPECT_THROW(run(dao_.getEpoch("e2")), NoElementError);
  query::WatchedQuery<std::vector<Epoch>> watched = dao_.watchRecentEpochs(5);
  run(waitForFirstList(watched));
  EXPECT_THAT(idsOf(watched.values().value()), ElementsAre("e3", "e1"));
  EXPECT_EQ(warnings_.size(), 5u);  // one per read
}

TEST_F(EpochsDaoTest, WithoutAWarningSinkUnreadableRowsAreStillSkipped) {
  EpochsDao silent(*database_);
  addAt("e1", kTen, kTen + 1h);
  addAt("e2", kTen, kTen + 1h);
  rawWrite("UPDATE epochs SET is_encrypted = 'maybe' WHERE id = 'e1'");
  EXPECT_THAT(idsOf(run(silent.getEpochs())), ElementsAre("e2"));
}

// A table brought up from an older schema, whose columns allow NULL.
class OlderEpochsTableTest : public ::testing::Test {
 protected:
  static Task<void> createLooseEpochs(query::QueryDatabase& database) {
    co_await database.customStatement(
        "CREATE TABLE epochs (id TEXT, start INTEGER, \"end\" INTEGER, title TEXT, body TEXT, category TEXT, "
        "project_key TEXT, project_key_canonical TEXT, user_id TEXT, is_encrypted INTEGER, encrypted_payload TEXT, "
        "dek_id TEXT, payload_hash TEXT, visibility TEXT, workspace_id TEXT, is_billable INTEGER, PRIMARY KEY (id))");
  }
  static query::MigrationStrategy strategy() {
    query::MigrationStrategy strategy;
    strategy.onCreate = [](query::QueryDatabase& database) { return createLooseEpochs(database); };
    return strategy;
  }
  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  VirtualScheduler scheduler_;
  qv::test::TempDir dir_;
  FakeClock clock_{kT};
  std::shared_ptr<query::CrdtQueryExecutor> executor_ =
      std::make_shared<query::CrdtQueryExecutor>(std::nullopt, dir_.file("old.db"), clock_);
  query::QueryDatabase database_{executor_, 1, strategy()};
  std::vector<std::string> warnings_;
  EpochsDao dao_{database_, [this](const std::string& line) { warnings_.push_back(line); }};
};

TEST_F(OlderEpochsTableTest, NullInARequiredColumnSkipsOnlyThatRow) {
  const std::string insert =
      "INSERT INTO epochs (id, start, title, user_id, is_encrypted, visibility) VALUES (?, ?, ?, ?, ?, ?)";
  run(database_.insert(insert, {std::string("e1"), std::int64_t{100}, std::string("a"), std::string("u1"),
                                std::int64_t{0}, std::string("private")}));
  run(database_.insert(insert, {std::string("e2"), std::int64_t{200}, std::string("b"), sql::Value(),
                                std::int64_t{0}, std::string("private")}));

  EXPECT_THAT(idsOf(run(dao_.getEpochs())), ElementsAre("e1"));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("epochs"));
  EXPECT_THAT(warnings_[0], HasSubstr("e2"));
  EXPECT_THAT(warnings_[0], HasSubstr("user_id"));
}

// --- The write path's narrow reads

TEST_F(EpochsDaoTest, RunningEpochsAreTheLiveRowsWithoutEnd) {
  addAt("b", kTen, std::nullopt);
  addAt("a", kTen - 1h, std::nullopt);
  addAt("ended", kTen - 2h, kTen - 1h);
  addAt("gone", kTen, std::nullopt);
  run(dao_.remove(plainEpoch("gone", kTen, std::nullopt)));
  EXPECT_THAT(idsOf(run(dao_.getRunningEpochs())), ElementsAre("a", "b"));
}

TEST_F(EpochsDaoTest, NewestSealedStartIsTheLatestRowOfTheScopeUnderTheKey) {
  auto sealed = [](std::string id, Instant start, std::string dekId, std::string visibility,
                   std::optional<std::string> workspaceId, std::string userId) {
    EpochEntity entity = encryptedEpoch(std::move(id), "t");
    entity.start = start;
    entity.end = start + 1h;
    entity.dekId = std::move(dekId);
    entity.visibility = std::move(visibility);
    entity.workspaceId = std::move(workspaceId);
    entity.userId = std::move(userId);
    return entity;
  };
  add(sealed("p1", kTen, "d1", "private", std::nullopt, "u1"));
  add(sealed("p2", kTen + 2h, "d1", "private", std::nullopt, "u2"));
  add(sealed("p3", kTen + 1h, "d2", "private", std::nullopt, "u1"));
  add(sealed("other-user", kTen + 5h, "d3", "private", std::nullopt, "u9"));
  add(sealed("empty-workspace", kTen + 5h, "d4", "private", std::string(), "u1"));
  add(sealed("deleted", kTen + 6h, "d5", "private", std::nullopt, "u1"));
  run(dao_.remove(plainEpoch("deleted", kTen, std::nullopt)));
  add(sealed("t1", kTen + 3h, "d6", "team", "w1", "u1"));
  add(sealed("t2", kTen + 4h, "d7", "team", "w2", "u1"));
  add(sealed("t3", kTen + 4h, "d6", "team", "w2", "u1"));
  add(sealed("no-key", kTen + 7h, "", "private", std::nullopt, "u1"));
  add(plainEpoch("plain", kTen + 8h, kTen + 9h));

  // Hours after kTen, or -1 for none.
  auto newest = [&](EncryptedRowScope scope, std::string dekId) {
    const std::optional<Instant> start = run(dao_.getNewestSealedStart(std::move(scope), std::move(dekId)));
    return start ? (*start - kTen).count() / 3600000000 : -1;
  };
  struct Case {
    EncryptedRowScope scope;
    std::string dekId;
    std::int64_t hours;
  };
  const std::vector<Case> cases{
      {{"private", std::nullopt, {"u1", "u2"}}, "d1", 2},
      {{"private", std::nullopt, {"u1"}}, "d1", 0},
      {{"private", std::nullopt, {"u1"}}, "d2", 1},
      {{"private", std::nullopt, {"u1"}}, "d3", -1},  // another owner's row
      {{"private", std::nullopt, {"u1"}}, "d4", -1},  // an empty workspace id is not none
      {{"private", std::nullopt, {"u1"}}, "d5", -1},  // soft-deleted
      {{"private", std::nullopt, {"u1"}}, "", -1},    // no data key id
      {{"private", std::nullopt, {}}, "d1", -1},
      {{"team", "w1", {}}, "d6", 3},
      {{"team", "w2", {}}, "d6", 4},
      {{"team", "w1", {}}, "d7", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newest(c.scope, c.dekId), c.hours) << c.scope.visibility << " " << c.dekId;
  }
  EXPECT_THAT(run(dao_.getIdsSealedUnder({"private", std::nullopt, {"u1", "u2"}}, "d1", kTen + 2h)),
              ElementsAre("p2"));
  EXPECT_TRUE(run(dao_.hasRowSealedUnder({"private", std::nullopt, {"u2"}}, "d1")));
  EXPECT_FALSE(run(dao_.hasRowSealedUnder({"private", std::nullopt, {"u2"}}, "d2")));
  EXPECT_FALSE(run(dao_.hasRowSealedUnder({"private", std::nullopt, {"u1"}}, "d5"))) << "a deleted row";
}

}  // namespace
}  // namespace qv::schema::test
