// Test-only: a profile's review folder in a temporary directory with the
// correction database path, a virtual scheduler to drive review operations,
// and raw reads of what the file holds past every store.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/temp_dir.h"

namespace qv::tracking::test {

inline Instant at(std::int64_t seconds) { return Instant::fromSeconds(1'780'000'000 + seconds); }

// The ids of correction or curation records, in their order.
template <class Record>
std::vector<std::string> idsOf(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  for (const Record& record : records) ids.push_back(record.correctionId);
  return ids;
}

// An operation or completion step with nothing to do.
inline Task<void> doNothing() { co_return; }

// Appends to `into`, while it lives, the savepoint statements (SAVEPOINT,
// RELEASE, ROLLBACK) that run on one connection.
class SavepointTrace {
 public:
  SavepointTrace(sqlite::Connection& connection, std::vector<std::string>& into)
      : raw_(connection.raw()), into_(into) {
    sqlite3_trace_v2(raw_, SQLITE_TRACE_STMT, &SavepointTrace::record, this);
  }
  ~SavepointTrace() { sqlite3_trace_v2(raw_, 0, nullptr, nullptr); }
  SavepointTrace(const SavepointTrace&) = delete;
  SavepointTrace& operator=(const SavepointTrace&) = delete;

 private:
  static int record(unsigned, void* self, void*, void* sql) {
    std::string text(static_cast<const char*>(sql));
    for (const char* verb : {"SAVEPOINT ", "RELEASE ", "ROLLBACK"}) {
      if (text.starts_with(verb)) static_cast<SavepointTrace*>(self)->into_.push_back(text);
    }
    return 0;
  }

  sqlite3* raw_;
  std::vector<std::string>& into_;
};

// The message of what fn throws, "<nothing thrown>" when it returns.
template <class F>
std::string errorOf(F&& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<nothing thrown>";
}

class CorrectionDatabaseTest : public ::testing::Test {
 protected:
  CorrectionDatabaseTest() { std::filesystem::create_directories(review_); }

  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  // What another reader of the file sees: committed rows only.
  std::int64_t committedCount(const std::string& table) const {
    sqlite::OpenOptions options;
    options.mode = sqlite::OpenOptions::Mode::readOnly;
    sqlite::Connection reader = sqlite::Connection::open(file_, options);
    if (!reader.tableExists(table)) return 0;
    return std::get<std::int64_t>(reader.query("SELECT COUNT(*) FROM " + table).at(0)[0]);
  }

  VirtualScheduler scheduler_;
  qv::test::TempDir dir_;
  std::filesystem::path review_ = dir_.path() / "review";
  std::filesystem::path file_ = review_ / "corrections.sqlite";
};

}  // namespace qv::tracking::test
