#include "base/fs/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/fs/atomic_file_hooks.h"
#include "base/fs/file_error.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public testing::Test {
 protected:
  void TearDown() override { fs_testing::setBeforeRenameHook({}); }

  // Everything in the directory except `keep`.
  std::vector<std::string> strayFiles(const std::string& keep) const {
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename() != keep) stray.push_back(entry.path().filename());
    }
    return stray;
  }

  test::TempDir dir_;
};

TEST_F(AtomicFile, WritesNewFileAndReplacesExistingOne) {
  fs::path target = dir_.file("journal.json");
  writeFileAtomically(target, "first");
  EXPECT_EQ(readFile(target), "first");
  std::string binary("a\0b\xff", 4);
  writeFileAtomically(target, binary);
  EXPECT_EQ(readFile(target), binary);
  writeFileAtomically(target, "");
  EXPECT_EQ(readFile(target), "");
  EXPECT_TRUE(strayFiles("journal.json").empty());
}

TEST_F(AtomicFile, ReplacesLargeContentWhole) {
  fs::path target = dir_.file("big.bin");
  std::string content(3 * 1024 * 1024 + 17, 'q');
  writeFileAtomically(target, content);
  EXPECT_EQ(readFile(target), content);
}

TEST_F(AtomicFile, GivesTheFileTheRequestedMode) {
  fs::path target = dir_.file("registry.json");
  writeFileAtomically(target, "{}");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  writeFileAtomically(target, "{}", 0644);
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(AtomicFile, FailedRenameKeepsTargetAndRemovesTemporaryFile) {
  // A non-empty directory cannot be replaced by a file.
  fs::path target = dir_.file("occupied");
  fs::create_directories(target / "inside");
  try {
    writeFileAtomically(target, "new");
    FAIL() << "expected a FileError";
  } catch (const FileError& error) {
    EXPECT_EQ(error.path(), target);
    EXPECT_EQ(error.errorNumber(), EISDIR);
    EXPECT_NE(std::string(error.what()).find(target.string()), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("Is a directory"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_TRUE(strayFiles("occupied").empty());
}

TEST_F(AtomicFile, MissingDirectoryIsReportedWithPathAndReason) {
  fs::path target = dir_.file("absent/journal.json");
  try {
    writeFileAtomically(target, "x");
    FAIL() << "expected a FileError";
  } catch (const FileError& error) {
    EXPECT_EQ(error.path(), target);
    EXPECT_EQ(error.errorNumber(), ENOENT);
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos);
  }
}

TEST_F(AtomicFile, ReadFileReportsMissingFileAndDirectory) {
  EXPECT_THROW(readFile(dir_.file("none")), FileError);
  try {
    readFile(dir_.path());
    FAIL() << "expected a FileError";
  } catch (const FileError& error) {
    EXPECT_EQ(error.errorNumber(), EISDIR);
  }
}

TEST_F(AtomicFile, ReadRegularFileRefusesLinksFifosDevicesAndLongFiles) {
  const fs::path file = dir_.file("lease");
  writeFileAtomically(dir_.file("target"), "content");
  struct Case {
    const char* what;
    std::function<void()> make;
    int errorNumber;
  };
  const Case cases[] = {
      {"a symbolic link", [&] { fs::create_symlink(dir_.file("target"), file); }, ELOOP},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", file); }, ELOOP},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, EINVAL},
      {"a directory", [&] { fs::create_directory(file); }, EINVAL},
      {"a file over the bound", [&] { writeFileAtomically(file, std::string(65, 'x')); }, EFBIG},
      {"no file", [] {}, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    c.make();
    try {
      readRegularFile(file, 64);
      ADD_FAILURE() << "read";
    } catch (const FileError& error) {
      EXPECT_EQ(error.errorNumber(), c.errorNumber) << error.what();
      EXPECT_EQ(error.path(), file);
    }
  }
  fs::remove_all(file);
  writeFileAtomically(file, std::string(64, 'x'));
  EXPECT_EQ(readRegularFile(file, 64), std::string(64, 'x'));
  EXPECT_EQ(readRegularFile(dir_.file("target"), 64), "content");
}

TEST_F(AtomicFile, SyncDirectoryReportsWhatItCouldNotSync) {
  EXPECT_NO_THROW(syncDirectory(dir_.path()));
  EXPECT_NO_THROW(syncDirectory(""));  // the current directory
  try {
    syncDirectory(dir_.file("missing"));
    ADD_FAILURE() << "synced a missing directory";
  } catch (const FileError& error) {
    EXPECT_EQ(error.errorNumber(), ENOENT);
    EXPECT_EQ(error.path(), dir_.file("missing"));
  }
}

TEST_F(AtomicFile, NoReplaceFormCreatesOnceAndNeverOverwrites) {
  fs::path target = dir_.file("change");
  writeFileAtomicallyNoReplace(target, "first");
  EXPECT_EQ(readFile(target), "first");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  try {
    writeFileAtomicallyNoReplace(target, "second");
    ADD_FAILURE() << "replaced an existing file";
  } catch (const FileError& error) {
    EXPECT_EQ(error.errorNumber(), EEXIST);
    EXPECT_EQ(error.path(), target);
  }
  EXPECT_EQ(readFile(target), "first");
  // A dangling link is a name in use too: nothing is written through it.
  fs::create_symlink(dir_.file("elsewhere"), dir_.file("link"));
  EXPECT_THROW(writeFileAtomicallyNoReplace(dir_.file("link"), "x"), FileError);
  EXPECT_FALSE(fs::exists(dir_.file("elsewhere")));
  fs::remove(dir_.file("link"));
  EXPECT_TRUE(strayFiles("change").empty());
}

// The child writes new content and stops between the synced temporary file and
// the rename; the parent kills it there, as a crash or power cut would.
TEST_F(AtomicFile, KilledBetweenWriteAndRenameLeavesOldContent) {
  fs::path target = dir_.file("state.json");
  writeFileAtomically(target, "old");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    fs_testing::setBeforeRenameHook([&](const fs::path&) {
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();
    });
    writeFileAtomically(target, "new");
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(readFile(target), "old");
  // The synced temporary file held the whole new content when it was cut off.
  std::vector<std::string> stray = strayFiles("state.json");
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(readFile(dir_.file(stray[0])), "new");
  writeFileAtomically(target, "after restart");
  EXPECT_EQ(readFile(target), "after restart");
}

}  // namespace
}  // namespace qv
