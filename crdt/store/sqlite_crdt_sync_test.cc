// Two stores exchanging changesets the way sync does: read after the
// receiver's cursor, written as a sync document, read back and merged.
#include <gtest/gtest.h>

#include "crdt/store/sqlite_crdt.h"
#include "crdt/store/store_test_support.h"
#include "quillvane_schema/sync/sync_data_structure.h"

namespace qv::crdt::test {
namespace {

class TwoStoreSyncTest : public StoreTest {
 protected:
  TwoStoreSyncTest() : a_(std::move(store_)), b_(openStore("b.db")) {}

  // Everything A stored after the cursor, through a serialised sync document.
  Changeset travel(const std::optional<Hlc>& cursor) {
    schema::SyncDataStructure sent(schema::kSyncSchemaVersion, a_->getChangeset({.modifiedAfter = cursor}));
    return schema::SyncDataStructure::fromSerializedString(sent.toSerializedString()).changeset();
  }

  // Rows with every column but the local store stamp.
  static StoredRows replicated(SqliteCrdt& store, std::string_view table) {
    StoredRows rows;
    for (const sqlite::Row& row : store.query("SELECT * FROM \"" + std::string(table) + "\" ORDER BY id")) {
      std::vector<sql::Value> values;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (row.columns()[i] != "modified") values.push_back(row.values()[i]);
      }
      rows.push_back(std::move(values));
    }
    return rows;
  }

  void expectSameRows() {
    for (const char* table : {"epochs", "links"}) {
      EXPECT_EQ(replicated(*a_, table), replicated(*b_, table)) << table;
    }
  }

  void expectClockNotBehind() {
    const Hlc& a = a_->canonicalTime();
    const Hlc& b = b_->canonicalTime();
    EXPECT_GE(b.apply(a.nodeId()), a) << b.toString() << " behind " << a.toString();
  }

  std::unique_ptr<SqliteCrdt> a_;
  std::unique_ptr<SqliteCrdt> b_;
};

TEST_F(TwoStoreSyncTest, InsertsUpdatesAndDeletesArriveWhole) {
  a_->execute("INSERT INTO epochs (id, title, n) VALUES ('e1', 'write report', 1)");
  a_->execute("INSERT INTO epochs (id, title, n) VALUES ('e2', 'review', 2)");
  a_->execute("INSERT INTO links (id, epoch_id) VALUES ('l1', 'e1')");
  b_->merge(travel(std::nullopt));
  expectSameRows();
  const Hlc cursor = b_->getLastModified(a_->nodeId()).apply(a_->nodeId());

  clock_.advance(250us);
  a_->execute("UPDATE epochs SET title = 'write the report', n = 3 WHERE id = 'e1'");
  clock_.advance(1ms);
  a_->execute("DELETE FROM epochs WHERE id = 'e2'");
  a_->execute("INSERT INTO epochs (id, title, n) VALUES ('e3', 'plan', 4)");
  a_->transaction([](SqlCrdtTransactionExecutor& tx) {
    tx.execute("UPDATE links SET epoch_id = 'e3' WHERE id = 'l1'");
    tx.execute("DELETE FROM epochs WHERE id = 'e3'");
  });

  const Changeset changes = travel(cursor);
  EXPECT_EQ(recordCount(changes), 4u) << "only what changed after the cursor";
  b_->merge(changes);

  expectSameRows();
  expectClockNotBehind();
  EXPECT_EQ(storedValue(*b_, "e2", "is_deleted"), sql::Value(std::int64_t{1}));
  EXPECT_EQ(storedText(*b_, "e1", "title"), "write the report");
}

TEST_F(TwoStoreSyncTest, MergingTheSameChangesetAgainChangesNothing) {
  a_->execute("INSERT INTO epochs (id, title, n) VALUES ('e1', 'write report', 1)");
  a_->execute("DELETE FROM epochs WHERE id = 'e1'");
  a_->execute("INSERT INTO epochs (id, title, n) VALUES ('e2', 'review', 2)");
  const Changeset changes = travel(std::nullopt);
  b_->merge(changes);
  const StoredRows epochs = storedRows(*b_);
  const Hlc clock = b_->canonicalTime();

  clock_.advance(1s);
  b_->merge(changes);

  EXPECT_EQ(storedRows(*b_), epochs) << "modified included";
  EXPECT_EQ(b_->canonicalTime(), clock);
}

TEST_F(TwoStoreSyncTest, LaterWriteWinsOnBothSides) {
  a_->execute("INSERT INTO epochs (id, title, n) VALUES ('e1', 'from a', 1)");
  b_->merge(travel(std::nullopt));
  clock_.advance(1ms);
  b_->execute("UPDATE epochs SET title = 'from b' WHERE id = 'e1'");
  clock_.advance(1ms);
  a_->execute("UPDATE epochs SET title = 'from a, later' WHERE id = 'e1'");

  const Changeset fromA = travel(std::nullopt);
  schema::SyncDataStructure sent(schema::kSyncSchemaVersion, b_->getChangeset());
  a_->merge(schema::SyncDataStructure::fromSerializedString(sent.toSerializedString()).changeset());
  b_->merge(fromA);

  EXPECT_EQ(storedText(*a_, "e1", "title"), "from a, later");
  expectSameRows();
}

}  // namespace
}  // namespace qv::crdt::test
