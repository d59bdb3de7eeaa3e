// The start-up benchmarks' handle on a started program: spawned with its
// standard error piped and its standard output dropped, read for the marks it prints ("first-frame" on its
// first draw, "first-day-card" when the bundle's Epoch list first draws a day;
// the bundle's entry point prints its arguments as a JSON line first), read
// in /proc, and stopped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/test_paths.h"

extern char** environ;

namespace qv::bench {

// The programs the start-up benchmarks start, in the tree they were built in.
inline const std::string kBundle = (qv::testing::buildDirectory() / "bundle/quillvane").string();
inline const std::string kBareWindow = (qv::testing::buildDirectory() / "bench/startup/startup_bare_window").string();

inline constexpr int kPatienceMs = 30'000;

inline constexpr std::string_view kFirstFrame = "first-frame\n";
inline constexpr std::string_view kFirstDayCard = "first-day-card\n";

struct Started {
  pid_t pid = -1;
  int output = -1;
  std::chrono::steady_clock::time_point spawned;
};

// `program` with this process's environment, `overrides` replacing or adding
// variables.
inline std::optional<Started> spawnWithStandardErrorPiped(const std::string& program,
                                                          const std::map<std::string, std::string>& overrides = {}) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!overrides.contains(std::string(text.substr(0, text.find('='))))) merged.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) merged.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : merged) envp.push_back(text.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // Its standard output (the bundle's update check summary) would only break up the report.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  Started started;
  started.spawned = std::chrono::steady_clock::now();
  int failed = posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (failed != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  started.output = fds[0];
  return started;
}

// Seconds from spawn to each mark seen.
struct Marks {
  std::optional<double> entryPoint;  // first line that opens a JSON array
  std::optional<double> firstFrame;
  std::optional<double> firstDayCard;
};

// Reads standard error up to the line `until` (with its newline).
inline Marks waitForMark(const Started& started, std::string_view until = kFirstFrame) {
  Marks marks;
  std::string output;
  pollfd readable{started.output, POLLIN, 0};
  while (output.find(until) == std::string::npos && poll(&readable, 1, kPatienceMs) > 0) {
    char chunk[4096];
    ssize_t count = read(started.output, chunk, sizeof chunk);
    if (count <= 0) {
      break;
    }
    output.append(chunk, static_cast<size_t>(count));
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - started.spawned).count();
    if (!marks.entryPoint && (output.starts_with("[") || output.find("\n[") != std::string::npos)) {
      marks.entryPoint = now;
    }
    if (!marks.firstFrame && output.find(kFirstFrame) != std::string::npos) {
      marks.firstFrame = now;
    }
    if (!marks.firstDayCard && output.find(kFirstDayCard) != std::string::npos) {
      marks.firstDayCard = now;
    }
  }
  return marks;
}

inline void stop(const Started& started) {
  kill(started.pid, SIGTERM);
  waitpid(started.pid, nullptr, 0);
  close(started.output);
}

// A "Key:  123 kB" line of /proc/<pid>/status, in kB.
inline double statusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// Keeps reading a started program's standard error so it never blocks on a
// full pipe while it idles; ends when the program does.
class Drain {
 public:
  explicit Drain(int fd)
      : thread_([fd] {
          char chunk[4096];
          while (read(fd, chunk, sizeof chunk) > 0) {
          }
        }) {}
  void join() { thread_.join(); }

 private:
  std::thread thread_;
};

inline void stopDrained(const Started& started, Drain& drain) {
  kill(started.pid, SIGTERM);
  waitpid(started.pid, nullptr, 0);
  drain.join();
  close(started.output);
}

// The middle of `values` (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace qv::bench
