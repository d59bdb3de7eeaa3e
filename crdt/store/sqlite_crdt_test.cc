#include "crdt/store/sqlite_crdt.h"

#include <gtest/gtest.h>

#include <set>

#include <functional>
#include <stdexcept>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "base/ids/uuid.h"
#include "crdt/crdt_errors.h"
#include "crdt/store/store_test_support.h"

namespace qv::crdt::test {
namespace {

using SqliteCrdtOpenTest = StoreTest;

TEST_F(SqliteCrdtOpenTest, DatabaseWithoutStampedRowsGetsNewNodeIdAtEveryOpen) {
  const std::string first = store_->nodeId();
  store_.reset();
  store_ = openStore();
  EXPECT_TRUE(isUuidV4(first));
  EXPECT_TRUE(isUuidV4(store_->nodeId()));
  EXPECT_NE(store_->nodeId(), first);
  EXPECT_EQ(store_->canonicalTime(), Hlc::zero(store_->nodeId()));
}

TEST_F(SqliteCrdtOpenTest, NodeIdAndClockComeBackFromNewestModified) {
  insertEpoch("a");
  store_->execute("DELETE FROM epochs WHERE id = ?", {std::string("a")});
  const Hlc last = store_->canonicalTime();
  store_.reset();
  store_ = openStore();
  EXPECT_EQ(store_->nodeId(), last.nodeId());
  EXPECT_EQ(store_->canonicalTime(), last);
}

TEST_F(SqliteCrdtOpenTest, DatabaseHoldingOnlyMergedRowsKeepsLocalNodeId) {
  const std::string local = store_->nodeId();
  store_->merge({{"epochs", {epochRow("a", "from peer", 1, Hlc(kT, 3, kPeer))}}});
  store_.reset();
  store_ = openStore();
  EXPECT_EQ(store_->nodeId(), local);
  EXPECT_EQ(store_->canonicalTime(), Hlc(kT, 3, local));
}

TEST_F(SqliteCrdtOpenTest, InMemoryStoresStartEmptyAndTrackEveryTable) {
  auto first = SqliteCrdt::openInMemory(std::nullopt, clock_);
  auto second = SqliteCrdt::openInMemory(std::nullopt, clock_);
  first->execute("CREATE TABLE " + kWitness + " (id TEXT PRIMARY KEY)");
  first->execute("INSERT INTO " + kWitness + " (id) VALUES ('w')");
  EXPECT_EQ(first->getLastModified(), Hlc(kT, 0, first->nodeId()));
  EXPECT_TRUE(second->getTables().empty());
  EXPECT_NE(first->nodeId(), second->nodeId());
}

TEST_F(SqliteCrdtOpenTest, CatalogueListsTablesAndKeys) {
  EXPECT_EQ(store_->getTables(), (std::vector<std::string>{"epochs", "links", kWitness}));
  EXPECT_EQ(store_->getTrackedTables(), (std::vector<std::string>{"epochs", "links"}));
  store_->execute("CREATE TABLE pairs (b TEXT, a TEXT, PRIMARY KEY (a, b))");
  EXPECT_EQ(store_->getTableKeys("pairs"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(store_->getTableKeys("epochs"), (std::vector<std::string>{"id"}));
}

// ---------------------------------------------------------------------------
// Writes and the canonical clock

using SqliteCrdtWriteTest = StoreTest;

TEST_F(SqliteCrdtWriteTest, StatementStampsRowWithNextClockValue) {
  insertEpoch("a");
  const Hlc hlc = store_->canonicalTime();
  EXPECT_EQ(hlc, Hlc(kT, 0, store_->nodeId()));
  EXPECT_EQ(storedText(*store_, "a", "hlc"), hlc.toString());
  EXPECT_EQ(storedText(*store_, "a", "modified"), hlc.toString());
  EXPECT_EQ(storedText(*store_, "a", "node_id"), store_->nodeId());

  insertEpoch("b");
  EXPECT_EQ(store_->canonicalTime(), Hlc(kT, 1, store_->nodeId()));
}

TEST_F(SqliteCrdtWriteTest, StatementsThatStampNothingLeaveClock) {
  store_->execute("CREATE TABLE extra (id TEXT PRIMARY KEY)");
  store_->execute("SELECT count(*) FROM epochs");
  store_->execute("INSERT INTO " + kWitness + " (token, digest) VALUES (?, ?)", {std::string("t"), std::string("d")});
  EXPECT_EQ(store_->canonicalTime(), Hlc::zero(store_->nodeId()));
}

TEST_F(SqliteCrdtWriteTest, TransactionStampsEveryStatementWithOneValue) {
  const int answer = store_->transaction([](SqlCrdtTransactionExecutor& tx) {
    tx.execute("INSERT INTO epochs (id, title, n) VALUES ('a', 'x', 1)");
    tx.execute("INSERT INTO epochs (id, title, n) VALUES ('b', 'y', 2)");
    tx.execute("UPDATE epochs SET n = 3 WHERE id = 'a'");
    return 42;
  });
  EXPECT_EQ(answer, 42);
  const Hlc hlc = store_->canonicalTime();
  EXPECT_EQ(hlc, Hlc(kT, 0, store_->nodeId()));
  EXPECT_EQ(storedText(*store_, "a", "hlc"), hlc.toString());
  EXPECT_EQ(storedText(*store_, "b", "hlc"), hlc.toString());
}

TEST_F(SqliteCrdtWriteTest, TransactionThatWritesNothingLeavesClock) {
  store_->transaction([](SqlCrdtTransactionExecutor& tx) { tx.query("SELECT * FROM epochs"); });
  EXPECT_EQ(store_->canonicalTime(), Hlc::zero(store_->nodeId()));
}

TEST_F(SqliteCrdtWriteTest, BatchRunsAtCommitWithOneValue) {
  insertEpoch("a");
  CrdtBatch batch = store_->batch();
  batch.execute("INSERT INTO epochs (id, title, n) VALUES (?, 'x', 1)", {std::string("b")});
  batch.execute("DELETE FROM epochs WHERE id = ?", {std::string("a")});
  EXPECT_EQ(storedRows(*store_).size(), 1u) << "nothing runs before commit";

  batch.commit();
  EXPECT_EQ(batch.hlc(), Hlc(kT, 1, store_->nodeId()));
  EXPECT_EQ(batch.changedTables(), (std::set<std::string>{"epochs"}));
  EXPECT_EQ(store_->canonicalTime(), batch.hlc());
  EXPECT_EQ(storedText(*store_, "a", "hlc"), batch.hlc().toString());
  EXPECT_EQ(storedText(*store_, "b", "hlc"), batch.hlc().toString());
  EXPECT_EQ(storedValue(*store_, "a", "is_deleted"), sql::Value(std::int64_t{1}));
}

Task<int> insertAcrossWaits(SqlCrdtTransactionExecutor& tx) {
  tx.execute("INSERT INTO epochs (id, title, n) VALUES ('a', 'x', 1)");
  co_await sleepFor(1s);
  tx.execute("INSERT INTO epochs (id, title, n) VALUES ('b', 'y', 2)");
  co_return 7;
}

TEST_F(SqliteCrdtWriteTest, AsyncTransactionStaysOpenAcrossWaits) {
  VirtualScheduler scheduler;
  EXPECT_EQ(runTaskVirtual(scheduler, store_->transactionAsync(insertAcrossWaits)), 7);
  EXPECT_EQ(store_->canonicalTime(), Hlc(kT, 0, store_->nodeId()));
  EXPECT_EQ(storedText(*store_, "a", "hlc"), storedText(*store_, "b", "hlc"));
}

Task<void> insertThenWaitForever(SqlCrdtTransactionExecutor& tx) {
  tx.execute("INSERT INTO epochs (id, title, n) VALUES ('a', 'x', 1)");
  co_await sleepFor(std::chrono::hours(1000));
}

TEST_F(SqliteCrdtWriteTest, CancelledAsyncTransactionRollsBack) {
  VirtualScheduler scheduler;
  EXPECT_ANY_THROW(runTaskVirtual(scheduler, store_->transactionAsync(insertThenWaitForever), 1s));
  EXPECT_TRUE(storedRows(*store_).empty());
  EXPECT_EQ(store_->canonicalTime(), Hlc::zero(store_->nodeId()));
  insertEpoch("b");
  EXPECT_EQ(storedRows(*store_).size(), 1u);
}

TEST_F(SqliteCrdtWriteTest, WritesBesideAnOpenTransactionAreRefused) {
  store_->transaction([&](SqlCrdtTransactionExecutor& tx) {
    tx.execute("INSERT INTO epochs (id, title, n) VALUES ('a', 'x', 1)");
    EXPECT_THROW(store_->execute("INSERT INTO epochs (id, title, n) VALUES ('b', 'y', 2)"), CrdtStateError);
    EXPECT_THROW(store_->batch(), CrdtStateError);
    EXPECT_THROW(store_->merge({{"epochs", {epochRow("c", "p", 1, Hlc(kT, 0, kPeer))}}}), CrdtStateError);
    EXPECT_THROW(store_->transaction([](SqlCrdtTransactionExecutor&) {}), CrdtStateError);
    EXPECT_EQ(store_->query("SELECT id FROM epochs").size(), 1u) << "reads see the open transaction";
  });
  EXPECT_EQ(storedRows(*store_).size(), 1u);
}

TEST_F(SqliteCrdtWriteTest, ClockFarAheadOfWallClockRefusesWritesButNotReads) {
  insertEpoch("a");
  clock_.set(kT - 60s);
  insertEpoch("b");  // exactly the maximum drift still passes
  clock_.set(kT - 61s);
  EXPECT_THROW(insertEpoch("c"), ClockDriftException);
  EXPECT_THROW(store_->transaction([](SqlCrdtTransactionExecutor&) {}), ClockDriftException);
  EXPECT_THROW(store_->batch(), ClockDriftException);
  EXPECT_EQ(store_->query("SELECT id FROM epochs").size(), 2u);
  EXPECT_EQ(store_->getLastModified(), Hlc(kT, 1, store_->nodeId()));
  EXPECT_EQ(recordCount(store_->getChangeset()), 2u);
}

// ---------------------------------------------------------------------------
// Failed writes change no row and leave the clock

struct FailingWrite {
  std::string name;
  std::function<void(SqliteCrdt&)> write;
};

void PrintTo(const FailingWrite& c, std::ostream* out) { *out << c.name; }

Task<void> insertWaitThenFail(SqlCrdtTransactionExecutor& tx) {
  tx.execute("INSERT INTO epochs (id, title, n) VALUES ('new', 'x', 1)");
  co_await sleepFor(1s);
  throw std::runtime_error("failed after a wait");
}

const std::vector<FailingWrite> kFailingWrites = {
    {"StatementViolatesKey",
     [](SqliteCrdt& s) { s.execute("INSERT INTO epochs (id, title, n) VALUES ('a', 'dup', 1)"); }},
    {"TransactionCallbackThrows",
     [](SqliteCrdt& s) {
       s.transaction([](SqlCrdtTransactionExecutor& tx) {
         tx.execute("INSERT INTO epochs (id, title, n) VALUES ('new', 'x', 1)");
         tx.execute("UPDATE epochs SET title = 'changed'");
         throw std::runtime_error("callback failed");
       });
     }},
    {"TransactionStatementViolatesCheck",
     [](SqliteCrdt& s) {
       s.transaction([](SqlCrdtTransactionExecutor& tx) {
         tx.execute("INSERT INTO epochs (id, title, n) VALUES ('new', 'x', 1)");
         tx.execute("UPDATE epochs SET n = -1 WHERE id = 'a'");
       });
     }},
    {"TransactionCommitFails",
     [](SqliteCrdt& s) {
       s.transaction([](SqlCrdtTransactionExecutor& tx) {
         tx.execute("INSERT INTO epochs (id, title, n) VALUES ('new', 'x', 1)");
         tx.execute("INSERT INTO links (id, epoch_id) VALUES ('l', 'missing')");
       });
     }},
    {"AsyncTransactionFailsAfterWait",
     [](SqliteCrdt& s) {
       VirtualScheduler scheduler;
       runTaskVirtual(scheduler, s.transactionAsync(insertWaitThenFail));
     }},
    {"BatchStatementViolatesKey",
     [](SqliteCrdt& s) {
       CrdtBatch batch = s.batch();
       batch.execute("INSERT INTO epochs (id, title, n) VALUES ('new', 'x', 1)");
       batch.execute("INSERT INTO epochs (id, title, n) VALUES ('a', 'dup', 1)");
       batch.commit();
     }},
    {"BatchCommitFails",
     [](SqliteCrdt& s) {
       CrdtBatch batch = s.batch();
       batch.execute("INSERT INTO epochs (id, title, n) VALUES ('new', 'x', 1)");
       batch.execute("INSERT INTO links (id, epoch_id) VALUES ('l', 'missing')");
       batch.commit();
     }},
    {"MergeRowViolatesCheck",
     [](SqliteCrdt& s) {
       s.merge({{"epochs",
                 {epochRow("new", "fine", 1, Hlc(kT + 1s, 0, kPeer)),
                  epochRow("a", "negative", -1, Hlc(kT + 1s, 1, kPeer))}}});
     }},
};

class FailedWriteTest : public StoreTest, public ::testing::WithParamInterface<FailingWrite> {
 protected:
  FailedWriteTest() {
    store_->query("PRAGMA foreign_keys = ON");
    insertEpoch("a", "kept", 5);
    clock_.advance(1ms);
  }
};

TEST_P(FailedWriteTest, ChangesNoRowAndLeavesClock) {
  const StoredRows epochs = storedRows(*store_);
  const StoredRows links = storedRows(*store_, "links");
  const Hlc clock = store_->canonicalTime();

  EXPECT_ANY_THROW(GetParam().write(*store_));

  EXPECT_EQ(storedRows(*store_), epochs);
  EXPECT_EQ(storedRows(*store_, "links"), links);
  EXPECT_EQ(store_->canonicalTime(), clock);
  EXPECT_EQ(store_->getLastModified(), clock);
}

TEST_P(FailedWriteTest, LeavesStoreReadyForTheNextTransaction) {
  EXPECT_ANY_THROW(GetParam().write(*store_));
  store_->transaction([](SqlCrdtTransactionExecutor& tx) {
    tx.execute("INSERT INTO epochs (id, title, n) VALUES ('next', 'x', 1)");
  });
  EXPECT_EQ(storedText(*store_, "next", "hlc"), store_->canonicalTime().toString());
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedWriteTest, ::testing::ValuesIn(kFailingWrites),
                         [](const auto& info) { return info.param.name; });

TEST_F(SqliteCrdtWriteTest, FailedCommitReportsTheCommitError) {
  store_->query("PRAGMA foreign_keys = ON");
  try {
    store_->transaction([](SqlCrdtTransactionExecutor& tx) {
      tx.execute("INSERT INTO links (id, epoch_id) VALUES ('l', 'missing')");
    });
    FAIL() << "the commit should fail";
  } catch (const sqlite::SqliteError& e) {
    EXPECT_TRUE(e.isConstraint()) << e.what();
  }
  CrdtBatch batch = store_->batch();
  batch.execute("INSERT INTO links (id, epoch_id) VALUES ('l', 'missing')");
  EXPECT_THROW(batch.commit(), sqlite::SqliteError);
}

// ---------------------------------------------------------------------------
// Newest modified value

using SqliteCrdtLastModifiedTest = StoreTest;

TEST_F(SqliteCrdtLastModifiedTest, IsZeroWithLocalNodeWhenNothingIsStamped) {
  EXPECT_EQ(store_->getLastModified(), Hlc::zero(store_->nodeId()));
  EXPECT_EQ(store_->getLastModified(kPeer), Hlc::zero(store_->nodeId()));
}

TEST_F(SqliteCrdtLastModifiedTest, CountsDeletedRowsOfEveryTrackedTable) {
  insertEpoch("a");
  store_->execute("INSERT INTO links (id, epoch_id) VALUES ('l', 'a')");
  store_->execute("DELETE FROM links");
  EXPECT_EQ(store_->getLastModified(), Hlc(kT, 2, store_->nodeId()));
}

TEST_F(SqliteCrdtLastModifiedTest, OfOneNodeCountsOnlyRowsItWrote) {
  store_->merge({{"epochs", {epochRow("p", "from peer", 1, Hlc(kT, 4, kPeer))}}});
  const Hlc merged = store_->canonicalTime();
  insertEpoch("a");
  EXPECT_EQ(store_->getLastModified(kPeer), merged);
  EXPECT_EQ(store_->getLastModified(store_->nodeId()), store_->canonicalTime());
  EXPECT_EQ(store_->getLastModified(kOtherPeer), Hlc::zero(store_->nodeId()));
}

// ---------------------------------------------------------------------------
// Changesets

using SqliteCrdtChangesetTest = StoreTest;

TEST_F(SqliteCrdtChangesetTest, HoldsEveryColumnOfEveryRowDeletedOnesIncluded) {
  insertEpoch("b", "second", 2);
  insertEpoch("a", "first", 1);
  store_->execute("DELETE FROM epochs WHERE id = 'b'");
  store_->execute("INSERT INTO " + kWitness + " (token, digest) VALUES ('t', 'd')");

  const Changeset changeset = store_->getChangeset();
  ASSERT_EQ(changeset.size(), 2u);
  EXPECT_EQ(changeset[0].first, "epochs");
  EXPECT_EQ(changeset[1].first, "links");
  const auto& rows = changeset[0].second;
  ASSERT_EQ(rows.size(), 2u);
  const std::string deleted = Hlc(kT, 2, store_->nodeId()).toString();
  const ChangesetRow expected = {{"id", std::string("b")},    {"title", std::string("second")},
                                 {"n", std::int64_t{2}},      {"is_deleted", std::int64_t{1}},
                                 {"hlc", deleted},            {"node_id", store_->nodeId()},
                                 {"modified", deleted}};
  EXPECT_EQ(displayRow(rows[1]), displayRow(expected)) << "ordered by primary key";
  EXPECT_EQ(std::get<std::string>(rows[0][0].second), "a");
}

TEST_F(SqliteCrdtChangesetTest, AfterCursorHoldsOnlyRowsStoredLater) {
  insertEpoch("a");
  insertEpoch("b");
  const Hlc cursor = store_->canonicalTime();
  insertEpoch("c");
  store_->execute("UPDATE epochs SET title = 'again' WHERE id = 'a'");
  store_->execute("DELETE FROM epochs WHERE id = 'c'");

  const Changeset changeset = store_->getChangeset({.modifiedAfter = cursor});
  std::vector<std::string> ids;
  for (const ChangesetRow& row : changeset[0].second) ids.push_back(std::get<std::string>(row[0].second));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(changeset[1].second.empty());
}

TEST_F(SqliteCrdtChangesetTest, CursorOfAnotherNodeIsTakenAtItsTimeAndCounter) {
  insertEpoch("a");
  const Hlc stamp = store_->canonicalTime();
  // Same time and counter, any node: the row stored at that stamp is not later.
  EXPECT_EQ(recordCount(store_->getChangeset({.modifiedAfter = stamp.apply("ffffffff-ffff-4fff-bfff-ffffffffffff")})),
            0u);
  EXPECT_EQ(recordCount(store_->getChangeset({.modifiedAfter = stamp.apply("00000000-0000-4000-8000-000000000000")})),
            0u);
}

TEST_F(SqliteCrdtChangesetTest, OfOneNodeHoldsOnlyItsRows) {
  insertEpoch("a");
  store_->merge({{"epochs", {epochRow("p", "from peer", 1, Hlc(kT, 4, kPeer))}}});
  const Changeset changeset = store_->getChangeset({.onlyNodeId = kPeer});
  ASSERT_EQ(changeset[0].second.size(), 1u);
  EXPECT_EQ(std::get<std::string>(changeset[0].second[0][0].second), "p");
}

TEST_F(SqliteCrdtChangesetTest, FilterValuesAreBoundNotWrittenIntoTheStatement) {
  insertEpoch("a");
  const Changeset changeset = store_->getChangeset({.onlyNodeId = "x' OR '1'='1"});
  EXPECT_EQ(recordCount(changeset), 0u);
}

TEST_F(SqliteCrdtChangesetTest, OnlyTablesKeepsItsOrderAndLeavesOutUntrackedTables) {
  store_->execute("INSERT INTO " + kWitness + " (token, digest) VALUES ('t', 'd')");
  const Changeset changeset = store_->getChangeset({.onlyTables = std::vector<std::string>{"links", kWitness, "epochs"}});
  ASSERT_EQ(changeset.size(), 2u);
  EXPECT_EQ(changeset[0].first, "links");
  EXPECT_EQ(changeset[1].first, "epochs");
}

TEST_F(SqliteCrdtChangesetTest, BaseQueriesDecideColumnsOrderAndTables) {
  insertEpoch("a", "first", 1);
  insertEpoch("b", "second", 2);
  insertEpoch("c", "third", 3);
  const BaseQueries queries = {{"epochs", {"SELECT id, n FROM epochs WHERE n > ? ORDER BY id DESC", {std::int64_t{1}}}}};
  const Changeset changeset = store_->getChangeset(queries, {.modifiedAfter = Hlc(kT, 0, store_->nodeId())});
  ASSERT_EQ(changeset.size(), 1u) << "links has no base query";
  const auto& rows = changeset[0].second;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(displayRow(rows[0]), "{id: c, n: 3}");
  EXPECT_EQ(displayRow(rows[1]), "{id: b, n: 2}");
}

// ---------------------------------------------------------------------------
// Clock order of stored texts within one millisecond

struct SameMilliCase {
  std::string name;
  Hlc earlier;
  Hlc later;
};

void PrintTo(const SameMilliCase& c, std::ostream* out) { *out << c.name; }

const std::vector<SameMilliCase> kSameMilliCases = {
    {"ZeroMicrosThenMicros", Hlc(kT, 0, kPeer), Hlc(kT + 431us, 0, kPeer)},
    {"ZeroMicrosHighCounterThenOneMicro", Hlc(kT, 0xFFFF, kPeer), Hlc(kT + 1us, 0, kPeer)},
    {"EndOfMilli", Hlc(kT + 749ms, 2, kPeer), Hlc(kT + 749999us, 0, kPeer)},
};

class SameMilliOrderTest : public StoreTest, public ::testing::WithParamInterface<SameMilliCase> {
 protected:
  SameMilliOrderTest() { clock_.set(kT + 1s); }

  Hlc local(const Hlc& hlc) const { return hlc.apply(store_->nodeId()); }
};

TEST_P(SameMilliOrderTest, TextOrderIsTheOtherWayRound) {
  EXPECT_GT(GetParam().earlier.toString(), GetParam().later.toString());
}

TEST_P(SameMilliOrderTest, NewestModifiedFollowsClockOrder) {
  storeStamped(*store_, "later", GetParam().later, local(GetParam().later).toString());
  storeStamped(*store_, "earlier", GetParam().earlier, local(GetParam().earlier).toString());
  EXPECT_EQ(store_->getLastModified(), local(GetParam().later));
  EXPECT_EQ(store_->getLastModified(kPeer), local(GetParam().later));
}

TEST_P(SameMilliOrderTest, ModifiedAfterFilterFollowsClockOrder) {
  storeStamped(*store_, "later", GetParam().later, local(GetParam().later).toString());
  storeStamped(*store_, "earlier", GetParam().earlier, local(GetParam().earlier).toString());
  const Changeset changeset = store_->getChangeset({.modifiedAfter = GetParam().earlier});
  ASSERT_EQ(changeset[0].second.size(), 1u);
  EXPECT_EQ(std::get<std::string>(changeset[0].second[0][0].second), "later");
}

TEST_P(SameMilliOrderTest, MergeReplacesRowWithClockEarlierInClockOrder) {
  storeStamped(*store_, "x", GetParam().earlier, local(GetParam().earlier).toString());
  store_->merge({{"epochs", {epochRow("x", "incoming", 1, GetParam().later.apply(kOtherPeer))}}});
  EXPECT_EQ(storedText(*store_, "x", "title"), "incoming");
  EXPECT_EQ(storedText(*store_, "x", "hlc"), GetParam().later.apply(kOtherPeer).toString());
}

TEST_P(SameMilliOrderTest, MergeKeepsRowWithClockLaterInClockOrder) {
  storeStamped(*store_, "x", GetParam().later, local(GetParam().later).toString());
  store_->merge({{"epochs", {epochRow("x", "incoming", 1, GetParam().earlier.apply(kOtherPeer))}}});
  EXPECT_EQ(storedText(*store_, "x", "title"), "stored");
  EXPECT_EQ(storedText(*store_, "x", "hlc"), GetParam().later.toString());
}

INSTANTIATE_TEST_SUITE_P(Cases, SameMilliOrderTest, ::testing::ValuesIn(kSameMilliCases),
                         [](const auto& info) { return info.param.name; });

// Every stored clock around one millisecond, in both text forms, against
// every one of them as cursor: the rows after it are exactly those the
// clock order puts after it.
TEST_F(StoreTest, ModifiedAfterHoldsExactlyTheClocksAfterTheCursor) {
  clock_.set(kT + 1s);
  std::vector<Hlc> clocks;
  for (const Duration at : {Duration(-1ms), Duration(0us), Duration(1us), Duration(431us), Duration(999us),
                            Duration(1ms), Duration(1ms + 5us)}) {
    for (const std::uint32_t counter : {0u, 1u, 0xFFFFu}) {
      for (const std::string& node : {store_->nodeId(), kPeer}) clocks.emplace_back(kT + at, counter, node);
    }
  }
  for (std::size_t i = 0; i < clocks.size(); ++i) {
    storeStamped(*store_, "r" + std::to_string(i), clocks[i], clocks[i].toString());
  }
  for (const Hlc& cursor : clocks) {
    SCOPED_TRACE(cursor.toString());
    std::set<std::string> expected;
    for (std::size_t i = 0; i < clocks.size(); ++i) {
      if (clocks[i] > cursor.apply(store_->nodeId())) expected.insert("r" + std::to_string(i));
    }
    std::set<std::string> read;
    const Changeset changeset = store_->getChangeset({.modifiedAfter = cursor});
    for (const ChangesetRow& row : changeset[0].second) {
      read.insert(std::get<std::string>(row[0].second));
    }
    EXPECT_EQ(read, expected);
  }
}

TEST_F(SqliteCrdtChangesetTest, WritesWithinOneMilliTravelInClockOrder) {
  clock_.set(kT);
  insertEpoch("first");
  const Hlc first = store_->canonicalTime();
  clock_.set(kT + 431us);
  insertEpoch("second");
  ASSERT_GT(first.toString(), store_->canonicalTime().toString());
  const Changeset changeset = store_->getChangeset({.modifiedAfter = first});
  ASSERT_EQ(changeset[0].second.size(), 1u);
  EXPECT_EQ(std::get<std::string>(changeset[0].second[0][0].second), "second");
}

}  // namespace
}  // namespace qv::crdt::test
