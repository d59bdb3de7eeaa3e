// The review service in the headless session harness: a whole set-up and
// shutdown leave the profile's review store private at version 3, and a
// damaged recovery journal found at start-up is set aside instead of
// stopping the session. The remembered session signs in against the fake
// account server on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "quillvane/services/autotracking/review/review_test_support.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

ProcessResult runHarness(std::vector<std::string> arguments) {
  ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/session_harness"};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.timeout = Duration(std::chrono::minutes(2));
  return runTask(runProcess(std::move(spec)));
}

// <data root>/profiles/<id>/autotracking/review of every profile there.
std::vector<std::filesystem::path> reviewFolders(const std::filesystem::path& dataRoot) {
  std::vector<std::filesystem::path> folders;
  for (const auto& profile : std::filesystem::directory_iterator(dataRoot / "profiles")) {
    const std::filesystem::path folder = profile.path() / "autotracking" / "review";
    if (std::filesystem::exists(folder)) folders.push_back(folder);
  }
  return folders;
}

TEST(SessionHarnessReview, ASessionLeavesThePrivateReviewStoreAtVersionThree) {
  qv::test::TempDir dir;
  const ProcessResult run = runHarness({"--data-root", dir.path().string()});
  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  EXPECT_NE(run.standardOutput.find("phase=ready failure=none"), std::string::npos) << run.standardOutput;
  EXPECT_NE(run.standardOutput.find("shutdown complete"), std::string::npos);

  const std::vector<std::filesystem::path> folders = reviewFolders(dir.path());
  ASSERT_EQ(folders.size(), 1u);
  const std::filesystem::path file = folders[0] / "state.sqlite";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(sqlite::Connection::open(file).userVersion(), 3);
  EXPECT_EQ(modeOf(folders[0]), 0700u);
  EXPECT_EQ(modeOf(folders[0].parent_path()), 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(folders[0])) {
    EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path().filename();
  }
}

TEST(SessionHarnessReview, ADamagedJournalPlacedFirstIsSetAsideAndTheSessionEndsWell) {
  qv::test::TempDir dir;
  const std::filesystem::path damaged = dir.file("damaged-journal.sqlite");
  {
    sqlite::Connection journal = sqlite::Connection::open(damaged);
    journal.execute("CREATE TABLE operation_intent (id INTEGER PRIMARY KEY CHECK(id = 1), payload TEXT NOT NULL)");
    journal.execute(
        "INSERT INTO operation_intent(id, payload) VALUES (1, '{\"payload\":\"{\\\"token\\\":\\\"t\\\"}\",\"digest\":\"00\"}')");
  }
  const std::filesystem::path root = dir.path() / "root";

  const ProcessResult run = runHarness({"--data-root", root.string(), "--fake-account-server", "rotate",
                                        "--remembered-session", "--review-journal", damaged.string()});

  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  EXPECT_NE(run.standardOutput.find("authenticated=true attached=true phase=ready failure=none"), std::string::npos)
      << run.standardOutput;
  EXPECT_NE(run.standardOutput.find("shutdown complete"), std::string::npos);
  const std::size_t seeded = run.standardOutput.find("seeded profile=");
  ASSERT_NE(seeded, std::string::npos) << run.standardOutput;
  const std::size_t idStart = seeded + std::string("seeded profile=").size();
  const std::string profileId = run.standardOutput.substr(idStart, run.standardOutput.find('\n', idStart) - idStart);
  const std::vector<std::filesystem::path> folders = reviewFolders(root);
  ASSERT_EQ(folders.size(), 1u);
  ASSERT_EQ(folders[0].parent_path().parent_path().filename(), profileId);
  const std::filesystem::path file = folders[0] / "state.sqlite";
  const std::string journalName = "state.sqlite.operation-recovery.sqlite";
  EXPECT_FALSE(std::filesystem::exists(folders[0] / journalName)) << "moved, not left to block the next start";
  int setAside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folders[0])) {
    if (entry.path().filename().string().starts_with(journalName + ".damaged-")) ++setAside;
  }
  EXPECT_EQ(setAside, 1);
  EXPECT_EQ(sqlite::Connection::open(file).userVersion(), 3);
  const std::string log = autotracking::review_test::readText(folders[0].parent_path().parent_path() / "quillvane.log");
  EXPECT_NE(log.find("Autotracking review recovery journal set aside as " + journalName + ".damaged-"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Autotracking review is unavailable"), std::string::npos);
}

}  // namespace
}  // namespace qv
