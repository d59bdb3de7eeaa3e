// Test-only: a QueryDatabase over a CRDT query executor on a real file in a
// temporary directory, with two tracked tables (epochs, users), the untracked
// witness table, a fake wall clock for the store and a virtual scheduler that
// drives the tasks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "crdt/query/crdt_query_executor.h"
#include "crdt/query/query_database.h"
#include "crdt/query/table_description.h"
#include "testing/fakes/temp_dir.h"

namespace qv::query::test {

// 2024-03-05T09:07:01.250Z
constexpr Instant kT = Instant::fromMillis(1709629621250);
inline const std::string kWitness = "autotracking_operation_witness";
inline const std::string kPeer = "2b9e5d8c-6a43-4f1e-9d7b-0c8a1e3f5b22";

inline ColumnDescription textColumn(std::string name, bool nullable = false) {
  ColumnDescription column;
  column.fieldName = name;
  column.name = std::move(name);
  column.type = SqlType::Text;
  column.nullable = nullable;
  return column;
}

inline const TableDescription& epochsTable() {
  static const TableDescription table("epochs", {textColumn("id"), textColumn("title"), textColumn("user_id", true)},
                                      {"id"});
  return table;
}

inline const TableDescription& usersTable() {
  static const TableDescription table("users", {textColumn("id"), textColumn("email")}, {"id"});
  return table;
}

inline Task<void> createTestTables(QueryDatabase& database) {
  co_await database.createTable(epochsTable());
  co_await database.createTable(usersTable());
  co_await database.customStatement("CREATE TABLE " + kWitness + " (id TEXT PRIMARY KEY)");
}

inline MigrationStrategy testSchema() {
  MigrationStrategy strategy;
  strategy.onCreate = [](QueryDatabase& database) -> Task<void> { return createTestTables(database); };
  return strategy;
}

// The first column of every row as text, sorted.
inline std::vector<std::string> firstColumn(const sqlite::Rows& rows) {
  std::vector<std::string> values;
  for (const sqlite::Row& row : rows) {
    const auto* text = std::get_if<std::string>(&row[0]);
    values.push_back(text ? *text : "<not text>");
  }
  std::sort(values.begin(), values.end());
  return values;
}

class QueryTest : public ::testing::Test {
 protected:
  QueryTest()
      : clock_(kT),
        executor_(std::make_shared<CrdtQueryExecutor>(crdt::ExcludedTables({{kWitness}}), dir_.file("entry.db"), clock_)),
        database_(std::make_unique<QueryDatabase>(executor_, 1, testSchema())) {}

  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  // The store behind the executor (opens the database first).
  crdt::SqliteCrdt& store() {
    run(database_->ensureOpen());
    return *executor_->sqliteDb();
  }

  VirtualScheduler scheduler_;
  // Work started outside run() (watched queries) posts here too.
  ScopedScheduler useScheduler_{scheduler_};
  qv::test::TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<CrdtQueryExecutor> executor_;
  std::unique_ptr<QueryDatabase> database_;
};

}  // namespace qv::query::test
