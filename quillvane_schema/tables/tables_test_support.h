// Test-only: the six entry tables created through the CRDT query executor on
// a real file in a temporary directory, with a fake wall clock for the store
// and a virtual scheduler that drives the tasks; plus raw access to the file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "crdt/query/crdt_query_executor.h"
#include "crdt/query/query_database.h"
#include "quillvane_schema/tables/categories.h"
#include "quillvane_schema/tables/content_keys.h"
#include "quillvane_schema/tables/epoch_worklog_syncs.h"
#include "quillvane_schema/tables/epochs.h"
#include "quillvane_schema/tables/user_personal_informations.h"
#include "quillvane_schema/tables/users.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/temp_dir.h"

namespace qv::schema::test {

// 2024-03-05T09:07:01.250Z
constexpr Instant kT = Instant::fromMillis(1709629621250);

inline Task<void> createEntryTables(query::QueryDatabase& database) {
  co_await database.createTable(ContentKeys().description());
  co_await database.createTable(Epochs().description());
  co_await database.createTable(Users().description());
  co_await database.createTable(Categories().description());
  co_await database.createTable(EpochWorklogSyncs().description());
  co_await database.createTable(UserPersonalInformations().description());
}

class EntryTablesTest : public ::testing::Test {
 protected:
  EntryTablesTest()
      : clock_(kT),
        executor_(std::make_shared<query::CrdtQueryExecutor>(std::nullopt, dir_.file("entry.db"), clock_)),
        database_(std::make_unique<query::QueryDatabase>(executor_, 6, schema())) {}

  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  void insert(const WriteStatement& statement) { run(database_->insert(statement.sql, statement.args)); }
  sqlite::Rows select(std::string sql, sqlite::Args args = {}) {
    return run(database_->select(std::move(sql), std::move(args)));
  }
  // A write past the typed layer, stamped by the CRDT store like any other:
  // what a synced or older row may leave behind.
  void rawWrite(std::string_view sql, const sqlite::Args& args = {}) {
    run(database_->ensureOpen());
    executor_->sqliteDb()->execute(sql, args);
  }
  // Every row of the table, also the hidden columns, unfiltered.
  sqlite::Rows rawRows(std::string_view table) {
    run(database_->ensureOpen());
    return executor_->sqliteDb()->query("SELECT * FROM \"" + std::string(table) + "\" ORDER BY rowid");
  }

  const std::filesystem::path& file() const { return file_; }

  VirtualScheduler scheduler_;
  qv::test::TempDir dir_;
  std::filesystem::path file_ = dir_.file("entry.db");
  FakeClock clock_;
  std::shared_ptr<query::CrdtQueryExecutor> executor_;
  std::unique_ptr<query::QueryDatabase> database_;

 private:
  static query::MigrationStrategy schema() {
    query::MigrationStrategy strategy;
    strategy.onCreate = [](query::QueryDatabase& database) -> Task<void> { return createEntryTables(database); };
    return strategy;
  }
};

}  // namespace qv::schema::test
