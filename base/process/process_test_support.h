// Helpers for tests with real child processes: waiting for a process id to
// end without polling, through a pidfd.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace qv::test {

// True once the process has ended (a zombie counts), false when it still runs
// after `limit`.
inline bool processEndsWithin(int pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already reaped
  pollfd entry{fd, POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready == 1;
}

}  // namespace qv::test
