#include "base/fs/private_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(PrivatePathsTest, MissingFoldersAreOwnerOnlyWhateverTheUmask) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  for (const mode_t mask : {0000, 0022, 0777}) {
    UmaskScope scope(mask);
    const auto top = dir.path() / ("mask" + std::to_string(mask));
    createPrivateDirectories(top / "a" / "b");
    EXPECT_EQ(modeOf(top), 0700u) << mask;
    EXPECT_EQ(modeOf(top / "a"), 0700u) << mask;
    EXPECT_EQ(modeOf(top / "a" / "b"), 0700u) << mask;
    createPrivateFileIfMissing(top / "a" / "file");
    EXPECT_EQ(modeOf(top / "a" / "file"), 0600u) << mask;
  }
  // What existed keeps its mode.
  EXPECT_EQ(modeOf(dir.path()), 0755u);
}

TEST(PrivatePathsTest, ExistingEntriesAreLeftAloneAndLinksNotFollowed) {
  test::TempDir dir;
  writeFileAtomically(dir.file("kept"), "content", 0640);
  createPrivateFileIfMissing(dir.file("kept"));
  EXPECT_EQ(readFile(dir.file("kept")), "content");
  EXPECT_EQ(modeOf(dir.file("kept")), 0640u);

  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("link"));
  EXPECT_NO_THROW(createPrivateFileIfMissing(dir.file("link")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));

  EXPECT_THROW(createPrivateDirectories(dir.file("kept") / "below"), FileError);
}

TEST(PrivatePathsTest, ATemporaryDirectoryIsPrivateAndLeavesNothingBehind) {
  test::TempDir dir;
  std::filesystem::path made;
  bool leftBehind = false;
  {
    UmaskScope scope(0000);
    PrivateTemporaryDirectory temporary(dir.path(), "copy-", [&] { leftBehind = true; });
    made = temporary.path();
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_EQ(made.filename().string().rfind("copy-", 0), 0u);
    EXPECT_EQ(modeOf(made), 0700u);
    createPrivateDirectories(made / "nested");
    writeFileAtomically(made / "nested" / "plain", "secret", 0600);
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_FALSE(leftBehind);
  // Removed on the way out of a failure too.
  try {
    PrivateTemporaryDirectory temporary(dir.path(), "copy-");
    made = temporary.path();
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_THROW(PrivateTemporaryDirectory(dir.path() / "missing", "copy-"), FileError);
}

}  // namespace
}  // namespace qv
