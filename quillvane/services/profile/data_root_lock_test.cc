#include "quillvane/services/profile/data_root_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

TEST(DataRootLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  test::TempDir root;
  auto first = DataRootLock::acquire(root.path());
  try {
    DataRootLock::acquire(root.path());
    ADD_FAILURE() << "a second lock was granted";
  } catch (const DataRootInUseError& error) {
    EXPECT_EQ(error.dataRoot(), root.path());
    EXPECT_EQ(std::string(error.what()),
              "Quillvane is already running for this data folder (" + root.path().string() + ").");
  }
  struct stat info {};
  ASSERT_EQ(::stat((root.path() / DataRootLock::kFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  first.reset();
  EXPECT_NO_THROW(DataRootLock::acquire(root.path()));
}

// The lock another process holds, and that process ending.
TEST(DataRootLockTest, LockOfAnotherProcessIsRefusedAndFreedWhenItEnds) {
  test::TempDir root;
  const std::string file = (root.path() / DataRootLock::kFileName).string();
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent has threads.
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_THROW(DataRootLock::acquire(root.path()), DataRootInUseError);

  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  EXPECT_NO_THROW(DataRootLock::acquire(root.path()));
}

}  // namespace
}  // namespace qv
