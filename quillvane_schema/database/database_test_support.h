// Test-only: an entry database on a real file in a temporary directory, a
// fake wall clock for its store and a virtual scheduler that drives tasks;
// plus raw access to the file past every layer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/temp_dir.h"

namespace qv::schema::test {

// 2024-03-05T09:07:01.250Z
constexpr Instant kNow = Instant::fromMillis(1709629621250);
inline const std::string kPeerNode = "2b9e5d8c-6a43-4f1e-9d7b-0c8a1e3f5b22";

class EntryDatabaseTest : public ::testing::Test {
 protected:
  EntryDatabaseTest() : clock_(kNow) {}

  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  // A new database object on the file, as a new session builds one.
  std::unique_ptr<Database> openDatabase() {
    auto config = std::make_shared<AutotrackingNativeSqliteConfig>(file_, clock_);
    return Database::withConfig(std::move(config));
  }
  void closeDatabase(std::unique_ptr<Database>& database) {
    if (database) run(database->close());
    database.reset();
  }

  sqlite::Rows rawQuery(const std::string& sql, const sqlite::Args& args = {}) const {
    sqlite::Connection connection = sqlite::Connection::open(file_);
    return connection.query(sql, args);
  }
  std::int64_t rawInt(const std::string& sql) const { return std::get<std::int64_t>(rawQuery(sql).at(0)[0]); }
  std::string fileBytes() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  VirtualScheduler scheduler_;
  qv::test::TempDir dir_;
  std::filesystem::path file_ = dir_.file("entry.db");
  FakeClock clock_;
};

}  // namespace qv::schema::test
