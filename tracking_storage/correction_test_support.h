// Test-only: a profile's review folder in a temporary directory with the
// correction database path, a virtual scheduler to drive review operations,
// and raw reads of what the file holds past every store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/temp_dir.h"

namespace qv::tracking::test {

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
