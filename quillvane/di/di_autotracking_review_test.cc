// The review service in a session: there after set-up with its store at
// version 3, absent (and the session running) when its store cannot open or
// its recovery fails, disposed by the teardown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quillvane/config/app_config.h"
#include "quillvane/di/di.h"
#include "quillvane/di/di_session.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "quillvane_schema/database/database.h"
#include "sql/sqlite/connection.h"

namespace qv {
namespace {

using autotracking::AutotrackingReviewService;
using autotracking::SqliteAutotrackingReviewStore;

std::string diAutotrackingReviewReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class DiAutotrackingReviewTest : public ::testing::Test {
 protected:
  void setUp() { world_.run(Di::setup({})); }
  std::filesystem::path reviewFile() {
    return SqliteAutotrackingReviewStore::databasePathFor(Di::find<AppConfig>()->appLocalDir());
  }
  // The review file of the profile the next set-up attaches, made ready
  // before it runs.
  std::filesystem::path reviewFileBeforeSetUp() {
    setUp();
    const std::filesystem::path file = reviewFile();
    world_.run(DiSession::teardownSession());
    return file;
  }

  test::DiTestWorld world_;
};

TEST_F(DiAutotrackingReviewTest, SetUpRegistersTheServiceOverAPrivateStoreAtVersionThree) {
  setUp();
  std::shared_ptr<AutotrackingReviewService> service = Di::find<AutotrackingReviewService>();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->profileId(), Di::activeProfileId());
  const std::filesystem::path file = reviewFile();
  EXPECT_EQ(sqlite::Connection::open(file).userVersion(), 3);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);

  world_.run(DiSession::teardownSession());
  EXPECT_TRUE(service->isDisposed());
  EXPECT_EQ(Di::find<AutotrackingReviewService>(), nullptr);
}

TEST_F(DiAutotrackingReviewTest, AStoreThatCannotOpenLeavesTheSessionRunningWithoutTheReview) {
  const std::filesystem::path file = reviewFileBeforeSetUp();
  sqlite::Connection::open(file).setUserVersion(4);
  const auto sizeBefore = std::filesystem::file_size(file);

  setUp();

  EXPECT_EQ(Di::find<AutotrackingReviewService>(), nullptr);
  EXPECT_NE(Di::find<schema::Database>(), nullptr) << "the rest of the session is there";
  EXPECT_EQ(Di::sessionPhase(), "ready");
  EXPECT_EQ(sqlite::Connection::open(file).userVersion(), 4) << "the newer file is left alone";
  EXPECT_EQ(std::filesystem::file_size(file), sizeBefore);
  Di::find<AppLogger>()->flush();
  EXPECT_NE(diAutotrackingReviewReadFile(Di::find<AppConfig>()->logFilePath())
                .find("Autotracking review is unavailable: Review database schema 4 is newer than supported version 3."),
            std::string::npos);
}

TEST_F(DiAutotrackingReviewTest, ADamagedJournalIsSetAsideAndTheServiceStarts) {
  const std::filesystem::path file = reviewFileBeforeSetUp();
  const std::filesystem::path journal = file.string() + ".operation-recovery.sqlite";
  {
    sqlite::Connection db = sqlite::Connection::open(journal);
    db.execute("CREATE TABLE operation_intent (id INTEGER PRIMARY KEY CHECK(id = 1), payload TEXT NOT NULL)");
    db.execute("INSERT INTO operation_intent(id, payload) VALUES (1, '{\"payload\":\"{}\",\"digest\":\"00\"}')");
  }

  setUp();

  std::shared_ptr<AutotrackingReviewService> service = Di::find<AutotrackingReviewService>();
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(service->writeBlockedMessage().has_value());
  bool setAside = false;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    setAside |= entry.path().filename().string().starts_with(journal.filename().string() + ".damaged-");
  }
  EXPECT_TRUE(setAside);
  Di::find<AppLogger>()->flush();
  EXPECT_NE(diAutotrackingReviewReadFile(Di::find<AppConfig>()->logFilePath()).find("recovery journal set aside"), std::string::npos);
}

}  // namespace
}  // namespace qv
