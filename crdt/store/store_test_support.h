// Test-only: a store on a real file in a temporary directory with a fake wall
// clock, the tables the store tests write to, and readers for what is stored.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "crdt/hlc.h"
#include "crdt/store/sqlite_crdt.h"
#include "testing/fakes/temp_dir.h"

namespace qv::crdt::test {

using namespace std::chrono_literals;

// 2024-03-05T09:07:01.250Z
constexpr Instant kT = Instant::fromMillis(1709629621250);
inline const std::string kPeer = "2b9e5d8c-6a43-4f1e-9d7b-0c8a1e3f5b22";
inline const std::string kOtherPeer = "9a4f7c21-5e3b-4d8a-b6c0-1f2e3d4c5b6a";
inline const std::string kWitness = "autotracking_operation_witness";

// Every column of every row of a table, ordered by id.
using StoredRows = std::vector<std::vector<sql::Value>>;

inline StoredRows storedRows(SqliteCrdt& store, std::string_view table = "epochs") {
  StoredRows result;
  for (const sqlite::Row& row : store.query("SELECT * FROM \"" + std::string(table) + "\" ORDER BY 1")) {
    result.push_back(row.values());
  }
  return result;
}

// One stored column of the row with this id.
inline sql::Value storedValue(SqliteCrdt& store, std::string_view id, std::string_view column,
                              std::string_view table = "epochs") {
  auto rows = store.query("SELECT \"" + std::string(column) + "\" FROM \"" + std::string(table) + "\" WHERE id = ?1",
                          {std::string(id)});
  if (rows.empty()) return std::monostate{};
  return rows.front()[0];
}

inline std::string storedText(SqliteCrdt& store, std::string_view id, std::string_view column) {
  const sql::Value value = storedValue(store, id, column);
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : "<none>";
}

// An epochs row as a peer sends it.
inline ChangesetRow epochRow(const std::string& id, const std::string& title, std::int64_t n, const Hlc& hlc,
                             std::int64_t isDeleted = 0) {
  return {{"id", id},
          {"title", title},
          {"n", n},
          {"is_deleted", isDeleted},
          {"hlc", hlc},
          {"node_id", hlc.nodeId()},
          {"modified", hlc.toString()}};
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(openStore()) {}

  std::unique_ptr<SqliteCrdt> openStore(std::string_view file = "entry.db") {
    auto store = SqliteCrdt::open(dir_.file(file), ExcludedTables{{kWitness}}, clock_);
    createSchema(*store);
    return store;
  }

  static void createSchema(SqliteCrdt& store) {
    store.execute("CREATE TABLE IF NOT EXISTS epochs (id TEXT PRIMARY KEY, title TEXT, n INTEGER CHECK (n >= 0))");
    store.execute(
        "CREATE TABLE IF NOT EXISTS links (id TEXT PRIMARY KEY, epoch_id TEXT REFERENCES epochs (id) "
        "DEFERRABLE INITIALLY DEFERRED)");
    store.execute("CREATE TABLE IF NOT EXISTS " + kWitness + " (token TEXT PRIMARY KEY, digest TEXT)");
  }

  void insertEpoch(const std::string& id, const std::string& title = "t", std::int64_t n = 0) {
    store_->execute("INSERT INTO epochs (id, title, n) VALUES (?, ?, ?)", {id, title, n});
  }

  // A row stored with the given stamps, as a caller that sets them itself.
  void storeStamped(SqliteCrdt& store, const std::string& id, const Hlc& hlc, const std::string& modified,
                    const std::string& title = "stored") {
    store.query(
        "INSERT INTO epochs (id, title, n, is_deleted, hlc, node_id, modified) VALUES (?1, ?2, 0, 0, ?3, ?4, ?5)",
        {id, title, hlc.toString(), hlc.nodeId(), modified});
  }

  qv::test::TempDir dir_;
  FakeClock clock_{kT};
  std::unique_ptr<SqliteCrdt> store_;
};

}  // namespace qv::crdt::test
