// A program a test or a benchmark starts and watches: spawned with an
// argument vector (never a shell) and this process's environment with some
// variables replaced, its standard error piped back, its standard output
// dropped unless asked to be kept. What it writes is read on request, in chunks or line by line,
// with a deadline; everything read stays in output(). Destroying the handle
// kills a program that still runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace qv::testing {

struct SpawnOptions {
  // argv[0] is the program's path.
  std::vector<std::string> argv;
  // Replaces or adds variables of this process's environment.
  std::map<std::string, std::string> environment = {};
  // Empty: this process's.
  std::filesystem::path workingDirectory = {};
  // Kept: it writes to this process's standard output.
  bool dropStandardOutput = true;
};

class SpawnedProgram {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::runtime_error when the program cannot be started.
  explicit SpawnedProgram(const SpawnOptions& options) {
    if (options.argv.empty()) throw std::invalid_argument("no program to start");
    std::vector<std::string> environment = mergedEnvironment(options.environment);
    std::vector<char*> envp = pointers(environment);
    std::vector<char*> argv = pointers(options.argv);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (options.dropStandardOutput) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!options.workingDirectory.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    spawned_ = Clock::now();
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (failed != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start " + options.argv[0]);
    }
    pipe_ = fds[0];
  }

  ~SpawnedProgram() {
    if (!ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pipe_ >= 0) close(pipe_);
  }

  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point spawnedAt() const { return spawned_; }
  // Seconds since the spawn.
  double secondsSinceSpawn() const { return std::chrono::duration<double>(Clock::now() - spawned_).count(); }
  // The read end of its standard error, for a caller that polls it beside
  // other descriptors and then calls readChunk(0).
  int standardError() const { return pipe_; }
  // Everything read so far.
  const std::string& output() const { return output_; }
  // Whether its standard error reached its end (it closed it or ended).
  bool outputEnded() const { return outputEnded_; }

  // Waits up to `timeoutMs` for output and reads what came; false at the
  // end of the output or when nothing came in time.
  bool readChunk(int timeoutMs) {
    if (outputEnded_) return false;
    pollfd ready{pipe_, POLLIN, 0};
    if (poll(&ready, 1, std::max(timeoutMs, 0)) <= 0) return false;
    char chunk[4096];
    const ssize_t count = read(pipe_, chunk, sizeof chunk);
    if (count <= 0) {
      outputEnded_ = true;
      return false;
    }
    output_.append(chunk, static_cast<std::size_t>(count));
    unread_.append(chunk, static_cast<std::size_t>(count));
    return true;
  }

  // Reads until the output holds `text`; false at its end or the deadline.
  bool readUntilOutputHolds(std::string_view text, std::chrono::milliseconds patience) {
    const Clock::time_point deadline = Clock::now() + patience;
    while (output_.find(text) == std::string::npos) {
      if (!readChunk(millisecondsUntil(deadline))) return false;
    }
    return true;
  }

  // The next line (without its newline) that `matches`, skipping the lines
  // before it; none at the end of the output or the deadline.
  std::optional<std::string> readLineWhere(const std::function<bool(const std::string&)>& matches,
                                           std::chrono::milliseconds patience) {
    const Clock::time_point deadline = Clock::now() + patience;
    for (;;) {
      for (std::size_t end; (end = unread_.find('\n')) != std::string::npos;) {
        std::string line = unread_.substr(0, end);
        unread_.erase(0, end + 1);
        if (matches(line)) return line;
      }
      if (!readChunk(millisecondsUntil(deadline))) return std::nullopt;
    }
  }

  // Its exit status, or 128 + the signal that ended it; none when it still
  // runs at the deadline. What it writes meanwhile is read, so a program
  // with much to say on its way out (a sanitizer's report) never blocks on
  // a full pipe.
  std::optional<int> waitForExit(std::chrono::milliseconds patience) {
    if (ended_) return status_;
    const Clock::time_point deadline = Clock::now() + patience;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      for (;;) {
        pollfd ready[2] = {{pidfd, POLLIN, 0}, {outputEnded_ ? -1 : pipe_, POLLIN, 0}};
        if (poll(ready, 2, millisecondsUntil(deadline)) <= 0) {
          close(pidfd);
          return std::nullopt;
        }
        if (ready[0].revents != 0) break;
        readChunk(0);
      }
      close(pidfd);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    while (readChunk(0)) {
    }
    return status_;
  }

  // SIGTERM, then SIGKILL if it still runs after `patience`; its status.
  int stop(std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    if (!ended_) kill(pid_, SIGTERM);
    if (std::optional<int> status = waitForExit(patience)) return *status;
    kill(pid_, SIGKILL);
    return waitForExit(std::chrono::hours(1)).value_or(128 + SIGKILL);
  }

  // Why the output holds no `mark`: how the program ended, or that it still
  // runs, with the last line it wrote.
  std::string whyNo(std::string_view mark) {
    std::string why;
    if (std::optional<int> status = ended_ ? std::optional<int>(status_) : waitForExit(std::chrono::milliseconds(0))) {
      why = "ended with status " + std::to_string(*status);
    } else {
      why = outputEnded_ ? "closed its standard error" : "still ran";
    }
    why += " before writing \"" + std::string(mark.substr(0, mark.find('\n'))) + "\"";
    std::string_view text = output_;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty()) why += "; last line: " + std::string(text.substr(text.rfind('\n') + 1));
    return why;
  }

 private:
  static int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  static std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!overrides.contains(std::string(text.substr(0, text.find('='))))) merged.emplace_back(text);
    }
    for (const auto& [key, value] : overrides) merged.push_back(key + "=" + value);
    return merged;
  }

  static std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (const std::string& text : strings) result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
  }

  pid_t pid_ = -1;
  int pipe_ = -1;
  Clock::time_point spawned_;
  bool outputEnded_ = false;
  bool ended_ = false;
  int status_ = 0;
  std::string output_;
  std::string unread_;
};

}  // namespace qv::testing
