#include "quillvane/synchronization/filesystem/folder_sync_log.h"

#include <gtest/gtest.h>

#include "base/fs/atomic_file.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/synchronization/filesystem/folder_test_support.h"

namespace qv::folder::folder_sync_log_test {
namespace {

namespace fs = std::filesystem;

const std::string kNode = "node-a";
crdt::Hlc at(std::int64_t millis, std::string node = kNode, std::uint32_t counter = 0) {
  return crdt::Hlc(Instant::fromMillis(millis), counter, std::move(node));
}

class FolderSyncLog : public ::testing::Test {
 protected:
  void writeLog(const std::string& text) {
    fs::create_directories(folder_.path() / kNode);
    writeFileAtomically(folder_.path() / kNode / "sync.log", text);
  }
  fixture::TempFolder folder_;
};

TEST_F(FolderSyncLog, AppendedNamesAreFoundAsWholeLines) {
  addToSyncLog(folder_.path(), folder_.path() / changeFileName(at(1000, "b")), kNode);
  addToSyncLog(folder_.path(), "/elsewhere/" + changeFileName(at(2000, "b")), kNode);
  EXPECT_EQ(readFile(folder_.path() / kNode / "sync.log"),
            changeFileName(at(1000, "b")) + "\n" + changeFileName(at(2000, "b")) + "\n");
  EXPECT_TRUE(hasFileInSyncLog(folder_.path(), changeFileName(at(2000, "b")), kNode));
  EXPECT_FALSE(hasFileInSyncLog(folder_.path(), changeFileName(at(3000, "b")), kNode));
  EXPECT_FALSE(hasFileInSyncLog(folder_.path(), "x", "node-without-log"));
  EXPECT_EQ(getLastSyncedHlc(folder_.path(), kNode), at(2000, "b"));
}

TEST_F(FolderSyncLog, LastSyncedClockValueOfEveryLogShape) {
  std::string one = changeFileName(at(1000, "b"));
  std::string two = changeFileName(at(2000, "b"));
  struct Case {
    const char* name;
    std::optional<std::string> log;
    crdt::Hlc expected;
  };
  const std::vector<Case> cases = {
      {"NoLog", std::nullopt, crdt::Hlc::zero(kNode)},
      {"Empty", "", crdt::Hlc::zero(kNode)},
      {"FinalBreak", one + "\n" + two + "\n", at(2000, "b")},
      {"NoFinalBreak", one + "\n" + two, at(1000, "b")},
      {"SingleNameWithoutBreak", two, crdt::Hlc::zero(kNode)},
      {"SingleName", two + "\n", at(2000, "b")},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove_all(folder_.path() / kNode, ignored);
    if (c.log) writeLog(*c.log);
    EXPECT_EQ(getLastSyncedHlc(folder_.path(), kNode), c.expected) << c.name;
  }
}

TEST_F(FolderSyncLog, GroupingIsByWriterInClockOrder) {
  std::vector<fs::path> files = {changeFileName(at(3000, "b")), changeFileName(at(2000, kNode)),
                                 changeFileName(at(1000, "b")), changeFileName(at(2000, kNode, 1))};
  ModificationMap grouping = getModificationMap(files);
  ASSERT_EQ(grouping.size(), 2u);
  EXPECT_EQ(grouping[0].first, "b");
  ASSERT_EQ(grouping[0].second.size(), 2u);
  EXPECT_EQ(grouping[0].second[0].first, at(1000, "b"));
  EXPECT_EQ(grouping[1].first, kNode);
  EXPECT_EQ(grouping[1].second[1].first, at(2000, kNode, 1));
  EXPECT_THROW(getModificationMap({"not base32!"}), std::exception);
}

TEST_F(FolderSyncLog, LoneNodeStartsAfterItsOwnNewestFile) {
  ModificationMap grouping = getModificationMap({changeFileName(at(1000, kNode)), changeFileName(at(5000, kNode)),
                                                 changeFileName(at(9000, "b"))});
  EXPECT_EQ(getLastSync(folder_.path(), grouping, kNode), at(5000, kNode));
  EXPECT_EQ(getLastSync(folder_.path(), {}, kNode), crdt::Hlc::zero(kNode));
  writeLog(changeFileName(at(9000, "b")) + "\n");
  EXPECT_EQ(getLastSync(folder_.path(), grouping, kNode), at(9000, "b"));
}

TEST_F(FolderSyncLog, NodeDirectoryIsCreatedOnFirstUse) {
  EXPECT_EQ(syncLogDir(folder_.path(), kNode), folder_.path() / kNode);
  EXPECT_TRUE(fs::is_directory(folder_.path() / kNode));
  EXPECT_THROW(syncLogDir(folder_.path() / "missing", kNode), fs::filesystem_error);
}

}  // namespace
}  // namespace qv::folder::folder_sync_log_test
