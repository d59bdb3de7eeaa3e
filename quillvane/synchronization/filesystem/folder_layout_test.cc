#include "quillvane/synchronization/filesystem/folder_layout.h"

#include <gtest/gtest.h>

#include "base/fs/atomic_file.h"
#include "quillvane/synchronization/filesystem/folder_test_support.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::folder::folder_layout_test {
namespace {

namespace fs = std::filesystem;

TEST(FolderLayout, SyncDirectoryIsBelowTheRootUnlessTheRootIsIt) {
  EXPECT_EQ(syncPath("/home/ada/Shared"), fs::path("/home/ada/Shared/quillvane_sync"));
  EXPECT_EQ(syncPath("/home/ada/quillvane_sync"), fs::path("/home/ada/quillvane_sync"));
  EXPECT_EQ(syncPath("/home/ada/quillvane_sync/"), fs::path("/home/ada/quillvane_sync/"));
  EXPECT_EQ(syncPath("/home/quillvane_sync/ada"), fs::path("/home/quillvane_sync/ada/quillvane_sync"));
}

TEST(FolderLayout, ListingsSeparateChangeFilesFromNodeDirectories) {
  fixture::TempFolder folder;
  fixture::RecordingLog log;
  fs::path dir = openDirectory(folder.path() / "a" / "quillvane_sync", *log.logger);
  writeFileAtomically(dir / "GEZDGNBVGY======", "x");
  writeFileAtomically(dir / ".hidden", "x");
  fs::create_directory(dir / "node-b");
  fs::create_directory(dir / "node-a");
  fs::create_symlink(dir / "node-a", dir / "node-link");

  std::vector<fs::path> files = getSyncFiles(dir, *log.logger);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "GEZDGNBVGY======");
  std::vector<fs::path> dirs = getLogDirs(dir, *log.logger);
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0].filename(), "node-a");
  EXPECT_EQ(dirs[2].filename(), "node-link");
  EXPECT_TRUE(getLogDirs(folder.path() / "missing", *log.logger).empty());
}

TEST(FolderLayout, AnUnencryptedLogDirectoryRefusesBothListings) {
  fixture::TempFolder folder;
  fixture::RecordingLog log;
  fs::create_directory(folder.path() / "log_node");
  for (auto list : {&getSyncFiles, &getLogDirs}) {
    try {
      list(folder.path(), *log.logger);
      FAIL() << "listed a folder of the unencrypted layout";
    } catch (const schema::SyncCompatibilityException& error) {
      EXPECT_EQ(error.message(), "unencrypted sync log found");
    }
  }
}

TEST(FolderLayout, FailuresAreLoggedAndRaised) {
  fixture::TempFolder folder;
  fixture::RecordingLog log;
  writeFileAtomically(folder.path() / "plain", "x");
  EXPECT_THROW(openDirectory(folder.path() / "plain" / "sub", *log.logger), fs::filesystem_error);
  EXPECT_TRUE(log.sink->contains("Error creating directory: "));
  EXPECT_THROW(getSyncFiles(folder.path() / "missing", *log.logger), fs::filesystem_error);
  EXPECT_TRUE(log.sink->contains("Error reading directory: "));
}

TEST(FolderLayout, ChangeFileNamesRoundTripTheirClockValue) {
  crdt::Hlc hlc(Instant::fromMillis(1709629621250), 0x1A, "node-a");
  std::string name = changeFileName(hlc);
  EXPECT_EQ(name.size() % 8, 0u);
  EXPECT_EQ(changeFileHlc(fs::path("/x") / name), hlc);
  EXPECT_THROW(changeFileHlc("not-base32!"), schema::FormatException);
}

}  // namespace
}  // namespace qv::folder::folder_layout_test
