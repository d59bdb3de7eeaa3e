// Cold start to first frame: the bundle (build/bundle/quillvane) against a
// bare GTK 3 window program, each started as a fresh process in every
// iteration, in alternating order. Both print "first-frame" on their first
// draw; the time is from spawn to that line. Needs a display.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kPatienceMs = 30'000;

const std::string kBundle = QV_BUILD_DIR "/bundle/quillvane";
const std::string kBareWindow = QV_BARE_WINDOW;

// Starts `program`, waits for its "first-frame" line on standard error and
// ends it. The seconds from spawn to the line; none if it never came.
std::optional<double> secondsToFirstFrame(const std::string& program) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (failed != 0) {
    close(fds[0]);
    return std::nullopt;
  }

  std::optional<double> seconds;
  std::string output;
  pollfd readable{fds[0], POLLIN, 0};
  while (!seconds && poll(&readable, 1, kPatienceMs) > 0) {
    char chunk[4096];
    ssize_t count = read(fds[0], chunk, sizeof chunk);
    if (count <= 0) {
      break;
    }
    output.append(chunk, static_cast<size_t>(count));
    if (output.find("first-frame\n") != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  return seconds;
}

void BM_ColdStartToFirstFrame(benchmark::State& state) {
  setenv("QV_BENCH_FIRST_FRAME", "1", 1);
  double bundleTotal = 0;
  double bareTotal = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    std::optional<double> bundle;
    std::optional<double> bare;
    if (runs % 2 == 0) {
      bare = secondsToFirstFrame(kBareWindow);
      bundle = secondsToFirstFrame(kBundle);
    } else {
      bundle = secondsToFirstFrame(kBundle);
      bare = secondsToFirstFrame(kBareWindow);
    }
    if (!bundle || !bare) {
      state.SkipWithError("a program showed no first frame (is there a display?)");
      break;
    }
    state.SetIterationTime(*bundle);
    bundleTotal += *bundle;
    bareTotal += *bare;
    ++runs;
  }
  if (runs > 0) {
    state.counters["quillvane_ms"] = bundleTotal * 1e3 / static_cast<double>(runs);
    state.counters["bare_gtk_ms"] = bareTotal * 1e3 / static_cast<double>(runs);
    state.counters["ratio_to_bare_gtk"] = bundleTotal / bareTotal;
  }
}

BENCHMARK(BM_ColdStartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace

BENCHMARK_MAIN();
