#include <gtest/gtest.h>

#include <functional>

#include "crdt/crdt_errors.h"
#include "crdt/store/sqlite_crdt.h"
#include "crdt/store/store_test_support.h"

namespace qv::crdt::test {
namespace {

// The peer's clock is a second ahead of ours, so its values are newer than
// anything stored locally and still within the drift limit.
class MergeTest : public StoreTest {
 protected:
  MergeTest() {
    insertEpoch("a", "local", 1);
    clock_.advance(1ms);
  }

  const Hlc peer_{kT + 1s, 0, kPeer};
};

TEST_F(MergeTest, NewRowIsInsertedWithClockFromRowAndModifiedFromMergeValue) {
  store_->merge({{"epochs", {epochRow("p", "from peer", 7, peer_)}}});
  const Hlc mergeValue = peer_.apply(store_->nodeId());
  EXPECT_EQ(storedText(*store_, "p", "title"), "from peer");
  EXPECT_EQ(storedText(*store_, "p", "hlc"), peer_.toString());
  EXPECT_EQ(storedText(*store_, "p", "node_id"), kPeer);
  EXPECT_EQ(storedText(*store_, "p", "modified"), mergeValue.toString());
  EXPECT_EQ(store_->canonicalTime(), mergeValue);
}

TEST_F(MergeTest, LaterRowReplacesStoredRowWhole) {
  store_->merge({{"epochs", {epochRow("a", "peer's", 9, peer_, 1)}}});
  const StoredRows expected = {{std::string("a"), std::string("peer's"), std::int64_t{9}, std::int64_t{1},
                                peer_.toString(), kPeer, peer_.apply(store_->nodeId()).toString()}};
  EXPECT_EQ(storedRows(*store_), expected);
}

TEST_F(MergeTest, OlderRowLeavesStoredRowIncludingModified) {
  insertEpoch("b", "local", 2);  // stamped after the peer's older value
  const StoredRows before = storedRows(*store_);
  store_->merge({{"epochs", {epochRow("b", "older", 3, Hlc(kT - 1s, 0, kPeer))}}});
  EXPECT_EQ(storedRows(*store_), before);
}

TEST_F(MergeTest, EqualClockLeavesStoredRow) {
  store_->merge({{"epochs", {epochRow("p", "first", 1, peer_)}}});
  const StoredRows before = storedRows(*store_);
  store_->merge({{"epochs", {epochRow("p", "same clock", 2, peer_)}}});
  EXPECT_EQ(storedRows(*store_), before);
}

TEST_F(MergeTest, NodeIdAndHiddenColumnsComeFromTheClockValue) {
  ChangesetRow row = {{"id", std::string("p")}, {"title", std::string("t")}, {"hlc", peer_.toString()},
                      {"node_id", std::string("forged")}};
  store_->merge({{"epochs", {row}}});
  EXPECT_EQ(storedText(*store_, "p", "node_id"), kPeer);
  EXPECT_EQ(storedText(*store_, "p", "modified"), peer_.apply(store_->nodeId()).toString());
  EXPECT_EQ(storedValue(*store_, "p", "is_deleted"), sql::Value(std::int64_t{0})) << "default on insert";
}

TEST_F(MergeTest, ColumnsTheRowLacksKeepTheirStoredValue) {
  store_->merge({{"epochs", {{{"id", std::string("a")}, {"title", std::string("renamed")}, {"hlc", peer_}}}}});
  EXPECT_EQ(storedText(*store_, "a", "title"), "renamed");
  EXPECT_EQ(storedValue(*store_, "a", "n"), sql::Value(std::int64_t{1}));
}

TEST_F(MergeTest, ClockMovesToLatestRowValueWithLocalNodeId) {
  const Hlc latest(kT + 2s, 5, kOtherPeer);
  store_->merge({{"epochs", {epochRow("p", "x", 1, latest), epochRow("q", "y", 1, peer_)}},
                 {"links", {{{"id", std::string("l")}, {"epoch_id", std::string("p")}, {"hlc", peer_}}}}});
  EXPECT_EQ(store_->canonicalTime(), latest.apply(store_->nodeId()));
  EXPECT_EQ(storedText(*store_, "q", "modified"), latest.apply(store_->nodeId()).toString());
}

TEST_F(MergeTest, ChangesetWithoutRowsDoesNothing) {
  const Hlc clock = store_->canonicalTime();
  store_->merge({});
  store_->merge({{"epochs", {}}, {"no_such_table", {}}});
  EXPECT_EQ(store_->canonicalTime(), clock);
}

TEST_F(MergeTest, OwnOlderRowIsAccepted) {
  const Hlc own(kT - 1s, 0, store_->nodeId());
  store_->merge({{"epochs", {epochRow("echo", "mine", 1, own)}}});
  EXPECT_EQ(storedText(*store_, "echo", "title"), "mine");
}

TEST_F(MergeTest, OwnNewerRowFailsWithDuplicateNodeAndWritesNothing) {
  const StoredRows before = storedRows(*store_);
  const Hlc clock = store_->canonicalTime();
  try {
    const Hlc ownNewer(peer_.time(), 1, store_->nodeId());
    store_->merge({{"epochs", {epochRow("p", "x", 1, peer_), epochRow("q", "y", 1, ownNewer)}}});
    FAIL() << "merge should fail";
  } catch (const MergeError& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause()), DuplicateNodeException);
    EXPECT_EQ(e.table(), "epochs");
  }
  EXPECT_EQ(storedRows(*store_), before);
  EXPECT_EQ(store_->canonicalTime(), clock);
}

std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Our own node id spelt in upper case is still our node id, whether the row
// carries a clock value or its text.
TEST_F(MergeTest, OwnNodeIdInUpperCaseStillFailsWithDuplicateNode) {
  const StoredRows before = storedRows(*store_);
  const Hlc ownNewer(peer_.time(), 1, upperCase(store_->nodeId()));
  ChangesetRow asText = epochRow("r", "z", 1, peer_);
  for (auto& [column, value] : asText) {
    if (column == "hlc") value = ownNewer.toString();
  }
  for (const Changeset& changeset : {Changeset{{"epochs", {epochRow("q", "y", 1, ownNewer)}}},
                                     Changeset{{"epochs", {asText}}}}) {
    try {
      store_->merge(changeset);
      ADD_FAILURE() << "merge should fail";
    } catch (const MergeError& e) {
      EXPECT_THROW(std::rethrow_exception(e.cause()), DuplicateNodeException);
    }
  }
  EXPECT_EQ(storedRows(*store_), before);
}

TEST_F(MergeTest, PeerNodeIdIsStoredInLowerCase) {
  const Hlc upper(peer_.time(), 0, upperCase(kPeer));
  store_->merge({{"epochs", {epochRow("p", "from peer", 7, upper)}}});
  EXPECT_EQ(storedText(*store_, "p", "node_id"), kPeer);
  EXPECT_EQ(storedText(*store_, "p", "hlc"), peer_.toString());
}

TEST_F(MergeTest, RowFarAheadOfWallClockFailsWithDrift) {
  try {
    store_->merge({{"epochs", {epochRow("p", "x", 1, Hlc(kT + 2min, 0, kPeer))}}});
    FAIL() << "merge should fail";
  } catch (const MergeError& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause()), ClockDriftException);
  }
  EXPECT_EQ(storedValue(*store_, "p", "id"), sql::Value());
}

TEST_F(MergeTest, ValidationAnswersMergeValueAndWritesNothing) {
  const Hlc latest(kT + 2s, 5, kOtherPeer);
  EXPECT_EQ(store_->validateChangeset({{"epochs", {epochRow("p", "x", 1, peer_), epochRow("q", "y", 1, latest)}}}),
            latest.apply(store_->nodeId()));
  EXPECT_EQ(storedRows(*store_).size(), 1u);
  EXPECT_EQ(store_->canonicalTime(), Hlc(kT, 0, store_->nodeId()));
}

// ---------------------------------------------------------------------------
// Hostile changesets: refused whole, nothing written

struct HostileCase {
  std::string name;
  std::string table;
  ChangesetRow row;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

const Hlc kPeerClock(kT + 1s, 0, kPeer);

ChangesetRow validRow(const std::string& id) { return epochRow(id, "x", 1, kPeerClock); }

ChangesetRow withColumn(ChangesetRow row, const std::string& name, ChangesetValue value) {
  for (auto& [column, v] : row) {
    if (column == name) {
      v = std::move(value);
      return row;
    }
  }
  row.emplace_back(name, std::move(value));
  return row;
}

ChangesetRow withoutColumn(ChangesetRow row, const std::string& name) {
  std::erase_if(row, [&](const auto& entry) { return entry.first == name; });
  return row;
}

const std::vector<HostileCase> kHostileCases = {
    {"UnknownTable", "no_such_table", validRow("h")},
    {"WitnessTable", kWitness, {{"token", std::string("t")}, {"digest", std::string("d")}, {"hlc", kPeerClock}}},
    {"SqliteMaster",
     "sqlite_master",
     {{"type", std::string("table")},
      {"name", std::string("evil")},
      {"tbl_name", std::string("evil")},
      {"rootpage", std::int64_t{0}},
      {"sql", std::string("CREATE TABLE evil (a)")},
      {"hlc", kPeerClock}}},
    {"SqliteSchema", "sqlite_schema", {{"name", std::string("evil")}, {"hlc", kPeerClock}}},
    {"TableNameCarryingSql", "epochs\" (id) VALUES ('x'); DROP TABLE epochs; --", validRow("h")},
    {"UnknownColumn", "epochs", withColumn(validRow("h"), "colour", std::string("red"))},
    {"ColumnNameCarryingSql", "epochs", withColumn(validRow("h"), "title\" = 'pwned', \"n", std::int64_t{1})},
    {"ColumnInOtherLetterCase", "epochs", withColumn(withoutColumn(validRow("h"), "title"), "TITLE", std::string("x"))},
    {"ColumnGivenTwice", "epochs", [] {
       ChangesetRow row = validRow("h");
       row.emplace_back("title", std::string("again"));
       return row;
     }()},
    {"RowWithoutPrimaryKey", "epochs", withoutColumn(validRow("h"), "id")},
    {"NodeIdNotUuid", "epochs", epochRow("h", "x", 1, Hlc(kT + 1s, 0, "not-a-uuid"))},
    {"NodeIdCarryingSql", "epochs", epochRow("h", "x", 1, Hlc(kT + 1s, 0, "'); DROP TABLE epochs; --"))},
    {"UnparsableClockText", "epochs", withColumn(validRow("h"), "hlc", std::string("yesterday at noon"))},
    {"ClockOfWrongType", "epochs", withColumn(validRow("h"), "hlc", std::int64_t{5})},
    {"NoClock", "epochs", withoutColumn(validRow("h"), "hlc")},
};

class HostileChangesetTest : public StoreTest, public ::testing::WithParamInterface<HostileCase> {
 protected:
  HostileChangesetTest() { insertEpoch("a", "local", 1); }

  // A valid table first, so a refusal that came too late would show.
  Changeset changeset() const {
    return {{"epochs", {validRow("valid")}}, {GetParam().table, {GetParam().row}}};
  }
};

TEST_P(HostileChangesetTest, IsRefusedWithNothingWritten) {
  const StoredRows before = storedRows(*store_);
  const Rows catalogue = store_->query("SELECT * FROM sqlite_schema");
  const Hlc clock = store_->canonicalTime();

  try {
    store_->merge(changeset());
    FAIL() << "merge should be refused";
  } catch (const MergeError& e) {
    EXPECT_EQ(e.table(), GetParam().table);
    EXPECT_NE(std::string(e.what()).find('\n'), std::string::npos);
  }

  EXPECT_EQ(storedRows(*store_), before);
  EXPECT_EQ(store_->query("SELECT * FROM sqlite_schema"), catalogue);
  EXPECT_EQ(store_->canonicalTime(), clock);
}

TEST_P(HostileChangesetTest, FailsValidation) {
  EXPECT_THROW(store_->validateChangeset(changeset()), MergeError);
}

TEST_P(HostileChangesetTest, IsRefusedInsideATransaction) {
  const StoredRows before = storedRows(*store_);
  store_->transaction([&](SqlCrdtTransactionExecutor& tx) {
    EXPECT_THROW(store_->mergeIncoming(tx, changeset()), MergeError);
  });
  EXPECT_EQ(storedRows(*store_), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileChangesetTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(MergeTest, TableWithoutPrimaryKeyIsRefused) {
  store_->execute("CREATE TABLE notes (body TEXT)");
  EXPECT_THROW(store_->merge({{"notes", {{{"body", std::string("x")}, {"hlc", peer_}}}}}), MergeError);
  EXPECT_TRUE(store_->query("SELECT * FROM notes").empty());
}

// ---------------------------------------------------------------------------
// Merging inside a transaction

TEST_F(MergeTest, WritesAfterMergeInTransactionAreLaterThanEverythingMerged) {
  const Hlc ahead(kT + 30s, 4, kPeer);
  store_->transaction([&](SqlCrdtTransactionExecutor& tx) {
    store_->mergeIncoming(tx, {{"epochs", {epochRow("p", "x", 1, ahead)}}});
    tx.execute("INSERT INTO epochs (id, title, n) VALUES ('after', 'x', 1)");
  });
  const Hlc after = Hlc::parse(storedText(*store_, "after", "hlc"));
  EXPECT_GT(after, ahead.apply(store_->nodeId()));
  EXPECT_EQ(after, Hlc(kT + 30s, 5, store_->nodeId()));
  EXPECT_EQ(store_->canonicalTime(), after);
  EXPECT_EQ(storedText(*store_, "p", "modified"), ahead.apply(store_->nodeId()).toString());
}

TEST_F(MergeTest, MergeOnlyTransactionRaisesClockPastMergeValue) {
  store_->transaction(
      [&](SqlCrdtTransactionExecutor& tx) { store_->mergeIncoming(tx, {{"epochs", {epochRow("p", "x", 1, peer_)}}}); });
  EXPECT_GT(store_->canonicalTime(), peer_.apply(store_->nodeId()));
}

TEST_F(MergeTest, MergeInTransactionRollsBackWithIt) {
  const Hlc clock = store_->canonicalTime();
  EXPECT_THROW(store_->transaction([&](SqlCrdtTransactionExecutor& tx) {
    store_->mergeIncoming(tx, {{"epochs", {epochRow("p", "x", 1, peer_)}}});
    throw std::runtime_error("later step failed");
  }),
               std::runtime_error);
  EXPECT_EQ(storedValue(*store_, "p", "id"), sql::Value());
  EXPECT_EQ(store_->canonicalTime(), clock);
}

TEST_F(MergeTest, FailedMergeInTransactionLeavesItsEarlierWrites) {
  store_->transaction([&](SqlCrdtTransactionExecutor& tx) {
    tx.execute("INSERT INTO epochs (id, title, n) VALUES ('before', 'x', 1)");
    EXPECT_ANY_THROW(store_->mergeIncoming(
        tx, {{"epochs", {epochRow("p", "x", 1, peer_), epochRow("a", "negative", -1, peer_)}}}));
  });
  EXPECT_EQ(storedText(*store_, "before", "title"), "x");
  EXPECT_EQ(storedValue(*store_, "p", "id"), sql::Value()) << "the failed merge wrote nothing";
}

TEST_F(MergeTest, MergeIntoAnotherStoresTransactionIsRefused) {
  auto other = openStore("other.db");
  other->transaction([&](SqlCrdtTransactionExecutor& tx) {
    try {
      store_->mergeIncoming(tx, {{"epochs", {epochRow("p", "x", 1, peer_)}}});
      FAIL() << "merge should be refused";
    } catch (const CrdtStateError& e) {
      EXPECT_STREQ(e.what(), "Merge transaction belongs to another CRDT database.");
    }
  });
  EXPECT_EQ(storedValue(*other, "p", "id"), sql::Value());
  EXPECT_EQ(storedValue(*store_, "p", "id"), sql::Value());
}

}  // namespace
}  // namespace qv::crdt::test
