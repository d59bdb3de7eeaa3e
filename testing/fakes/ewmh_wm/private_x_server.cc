#include "testing/fakes/ewmh_wm/private_x_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

PrivateXServer::PrivateXServer(const std::vector<std::string>& withoutExtensions) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("private X server: no pipe");
  // Built before the fork: the child of a threaded process must not allocate.
  const std::string fd = std::to_string(fds[1]);
  std::vector<const char*> argv = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp"};
  for (const std::string& name : withoutExtensions) {
    argv.push_back("-extension");
    argv.push_back(name.c_str());
  }
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("private X server: fork failed");
  if (pid_ == 0) {
    close(fds[0]);
    execvp("Xvfb", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c = 0;
  for (;;) {
    const ssize_t got = read(fds[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    kill();
    throw std::runtime_error("private X server: Xvfb did not start");
  }
  display_ = ":" + number;
}

PrivateXServer::~PrivateXServer() { kill(); }

void PrivateXServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
}

}  // namespace qv::test
