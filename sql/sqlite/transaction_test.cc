#include "sql/sqlite/transaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "sql/sqlite/connection.h"
#include "sql/sqlite/sqlite_test_support.h"

namespace qv::sqlite {
namespace {

using ::testing::ElementsAre;
using namespace std::string_literals;

class TransactionTest : public ::testing::Test {
 protected:
  TransactionTest() : db(Connection::open(dir.file("tx.db"))) {
    db.execute("CREATE TABLE t (x INTEGER)");
  }

  std::vector<std::int64_t> stored() {
    std::vector<std::int64_t> values;
    for (const Row& row : db.query("SELECT x FROM t ORDER BY x")) values.push_back(row.getInt("x"));
    return values;
  }
  void insert(std::int64_t x) { db.execute("INSERT INTO t (x) VALUES (?)", {x}); }

  test::ScratchDir dir;
  Connection db;
};

TEST_F(TransactionTest, CommitsAndAnswersTheCallbacksResult) {
  int answer = db.transaction([&](Connection& tx) {
    tx.execute("INSERT INTO t (x) VALUES (1)");
    return 42;
  });
  EXPECT_EQ(answer, 42);
  EXPECT_FALSE(db.inTransaction());
  Connection other = Connection::open(dir.file("tx.db"));
  EXPECT_EQ(other.query("SELECT x FROM t").size(), 1u);
}

TEST_F(TransactionTest, ExceptionRollsBackAndPropagates) {
  insert(1);
  EXPECT_THROW(db.transaction([&] {
    insert(2);
    throw std::runtime_error("callback failed");
  }),
               std::runtime_error);
  EXPECT_THAT(stored(), ElementsAre(1));
  EXPECT_FALSE(db.inTransaction());
}

TEST_F(TransactionTest, NestedFailureRollsBackOnlyTheInnerPart) {
  db.transaction([&] {
    insert(1);
    try {
      db.transaction([&] {
        insert(2);
        throw std::runtime_error("inner failed");
      });
    } catch (const std::runtime_error&) {
    }
    db.transaction([&] { insert(3); });
    EXPECT_TRUE(db.inTransaction());
  });
  EXPECT_THAT(stored(), ElementsAre(1, 3));
}

TEST_F(TransactionTest, OuterFailureUndoesCommittedInnerParts) {
  EXPECT_THROW(db.transaction([&] {
    db.transaction([&] { insert(1); });
    throw std::runtime_error("outer failed");
  }),
               std::runtime_error);
  EXPECT_TRUE(stored().empty());
}

TEST_F(TransactionTest, NamedSavepointRollsBackToItsStart) {
  db.transaction([&] {
    insert(1);
    EXPECT_THROW(db.savepoint("edit \"quoted\"", [&] {
      insert(2);
      throw std::logic_error("undo");
    }),
                 std::logic_error);
    db.savepoint("edit", [&] { insert(3); });
  });
  EXPECT_THAT(stored(), ElementsAre(1, 3));
}

TEST_F(TransactionTest, ScopedTransactionRollsBackWithoutCommit) {
  {
    Transaction tx(db);
    insert(1);
  }
  EXPECT_TRUE(stored().empty());
  Transaction tx(db);
  insert(2);
  tx.commit();
  EXPECT_THROW(tx.commit(), SqliteError);
  EXPECT_THAT(stored(), ElementsAre(2));
}

TEST_F(TransactionTest, BeginTakesTheWriteLockAtOnce) {
  Connection other =
      Connection::open(dir.file("tx.db"), {.busyTimeout = std::chrono::milliseconds(0)});
  Transaction tx(db);
  try {
    other.execute("INSERT INTO t (x) VALUES (9)");
    FAIL() << "a second writer got in before the first wrote anything";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.isBusy());
  }
}

TEST_F(TransactionTest, FailedCommitLeavesConnectionUsable) {
  db.executeScript(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  try {
    db.transaction([&] { db.execute("INSERT INTO child (parent_id) VALUES (7)"); });
    FAIL() << "dangling reference committed";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  EXPECT_FALSE(db.inTransaction());
  EXPECT_TRUE(db.query("SELECT * FROM child").empty());
  db.transaction([&] { insert(1); });
  EXPECT_THAT(stored(), ElementsAre(1));
}

TEST_F(TransactionTest, BatchRunsAllOrNothing) {
  db.executeBatch({{"INSERT INTO t (x) VALUES (?)", {1}}, {"INSERT INTO t (x) VALUES (?)", {2}}});
  EXPECT_THAT(stored(), ElementsAre(1, 2));
  EXPECT_THROW(db.executeBatch({{"INSERT INTO t (x) VALUES (?)", {3}}, {"INSERT INTO nowhere VALUES (1)", {}}}),
               SqliteError);
  EXPECT_THAT(stored(), ElementsAre(1, 2));
  // Inside an open transaction the batch joins it.
  db.transaction([&] {
    db.executeBatch({{"INSERT INTO t (x) VALUES (4)", {}}});
    EXPECT_TRUE(db.inTransaction());
  });
  EXPECT_THAT(stored(), ElementsAre(1, 2, 4));
}

}  // namespace
}  // namespace qv::sqlite
