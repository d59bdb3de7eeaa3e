// The profile's entry database files over real SQLite files in a temporary
// profile directory.
#include "quillvane/services/access/personal_reconciliation_databases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/temp_dir.h"

namespace qv::access {
namespace {

namespace fs = std::filesystem;
using Databases = PersonalReconciliationDatabases::DatabaseList;

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::shared_ptr<schema::Database> databaseOn(const fs::path& path) {
  return schema::Database::withConfig(std::make_shared<const schema::AutotrackingNativeSqliteConfig>(path));
}

// Creates an entry database file at `path` and closes it again.
void createDatabaseFile(const fs::path& path) {
  auto database = databaseOn(path);
  runTask(database->ensureOpen());
  runTask(database->close());
}

fs::path pathOf(const schema::Database& database) {
  return dynamic_cast<const schema::SqliteQuillvaneDatabaseConfig&>(database.config()).path();
}

class ReconciliationDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    createDatabaseFile(dir() / "local.sqlite");
    session_ = databaseOn(dir() / "local.sqlite");
    runTask(session_->ensureOpen());
  }
  void TearDown() override { runTask(session_->close()); }

  fs::path dir() const { return root_.path(); }

  // Opens through the default configuration and counts the opens.
  PersonalReconciliationDatabases over(const fs::path& configured, std::shared_ptr<schema::Database> session = {}) {
    return PersonalReconciliationDatabases(session ? session : session_, configured,
                                           [this](const fs::path& path) {
                                             opened_.push_back(path);
                                             return databaseOn(path);
                                           });
  }

  // The paths the callback received and whether each was open then.
  struct Seen {
    std::vector<fs::path> paths;
    std::vector<bool> open;
  };
  Seen useAndSee(PersonalReconciliationDatabases databases) {
    Seen seen;
    const int answer = runTask(databases.use<int>([&seen](const Databases& list) -> Task<int> {
      for (const auto& database : list) {
        seen.paths.push_back(pathOf(*database));
        seen.open.push_back(database->isOpen());
      }
      co_return 42;
    }));
    EXPECT_EQ(answer, 42);
    return seen;
  }

  std::string failureOf(PersonalReconciliationDatabases databases, bool& called) {
    try {
      runTask(databases.use<void>([&called](const Databases&) -> Task<void> {
        called = true;
        co_return;
      }));
    } catch (const crypto::StateError& error) {
      return error.what();
    }
    return "";
  }

  test::TempDir root_;
  std::shared_ptr<schema::Database> session_;
  std::vector<fs::path> opened_;
};

TEST_F(ReconciliationDatabases, TheSessionDatabaseComesFirstThenTheSiblingWhileItIsOpen) {
  {
    SCOPED_TRACE("only local.sqlite");
    const Seen seen = useAndSee(over(dir() / "local.sqlite"));
    EXPECT_EQ(seen.paths, std::vector<fs::path>{dir() / "local.sqlite"});
    EXPECT_TRUE(opened_.empty());
  }
  createDatabaseFile(dir() / "local-debug.sqlite");
  const std::size_t descriptors = openDescriptors();
  {
    SCOPED_TRACE("both files");
    const Seen seen = useAndSee(over(dir() / "local.sqlite"));
    EXPECT_EQ(seen.paths, (std::vector<fs::path>{dir() / "local.sqlite", dir() / "local-debug.sqlite"}));
    EXPECT_EQ(seen.open, (std::vector<bool>{true, true}));
  }
  EXPECT_EQ(openDescriptors(), descriptors) << "the sibling is closed after the call";
  EXPECT_TRUE(session_->isOpen());
  {
    SCOPED_TRACE("the debug file configured");
    auto debugSession = databaseOn(dir() / "local-debug.sqlite");
    runTask(debugSession->ensureOpen());
    opened_.clear();
    const Seen seen = useAndSee(over(dir() / "local-debug.sqlite", debugSession));
    EXPECT_EQ(seen.paths, (std::vector<fs::path>{dir() / "local-debug.sqlite", dir() / "local.sqlite"}));
    EXPECT_EQ(opened_, std::vector<fs::path>{dir() / "local.sqlite"});
    runTask(debugSession->close());
  }
}

TEST_F(ReconciliationDatabases, AnUnknownFileNameIsRefusedBeforeAnythingOpens) {
  createDatabaseFile(dir() / "local-debug.sqlite");
  for (const char* name : {"quillvane.sqlite", "local.sqlite3", "LOCAL.sqlite"}) {
    SCOPED_TRACE(name);
    bool called = false;
    EXPECT_EQ(failureOf(over(dir() / name), called), kUnrecognizedProfileDatabaseLayoutMessage);
    EXPECT_FALSE(called);
    EXPECT_TRUE(opened_.empty());
  }
}

TEST_F(ReconciliationDatabases, ASiblingThatIsNoRegularFileIsRefusedAndOpenedSiblingsAreClosed) {
  // The session runs on a file elsewhere, so local.sqlite is a sibling that
  // opens before the debug file is refused.
  const fs::path elsewhere = dir() / "elsewhere";
  fs::create_directory(elsewhere);
  auto session = databaseOn(elsewhere / "local.sqlite");
  runTask(session->ensureOpen());
  createDatabaseFile(dir() / "target.sqlite");
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a directory", [&] { fs::create_directory(dir() / "local-debug.sqlite"); }},
      {"a symbolic link to a database", [&] { fs::create_symlink(dir() / "target.sqlite", dir() / "local-debug.sqlite"); }},
      {"a dangling symbolic link", [&] { fs::create_symlink(dir() / "missing.sqlite", dir() / "local-debug.sqlite"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir() / "local-debug.sqlite");
    make();
    opened_.clear();
    const std::size_t descriptors = openDescriptors();
    bool called = false;
    EXPECT_EQ(failureOf(over(dir() / "local.sqlite", session), called), kProfileDatabaseNotRegularFileMessage);
    EXPECT_FALSE(called);
    EXPECT_EQ(opened_, std::vector<fs::path>{dir() / "local.sqlite"});
    EXPECT_EQ(openDescriptors(), descriptors) << "the opened sibling is closed again";
    EXPECT_TRUE(session->isOpen());
  }
  runTask(session->close());
}

TEST_F(ReconciliationDatabases, AFailingCallbackPassesThroughWithNoSiblingLeftOpen) {
  createDatabaseFile(dir() / "local-debug.sqlite");
  const std::size_t descriptors = openDescriptors();
  auto databases = over(dir() / "local.sqlite");
  std::size_t seen = 0;
  try {
    runTask(databases.use<int>([&seen](const Databases& list) -> Task<int> {
      seen = list.size();
      throw std::runtime_error("reprotection failed");
      co_return 0;
    }));
    FAIL() << "the callback's failure must reach the caller";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "reprotection failed");
  }
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_TRUE(session_->isOpen());
}

}  // namespace
}  // namespace qv::access
