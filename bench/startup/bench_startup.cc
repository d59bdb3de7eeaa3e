// Cold start to first frame: the bundle (build/bundle/quillvane) against a
// bare GTK 3 window program, each started as a fresh process in every
// iteration, in alternating order. Both print "first-frame" on their first
// draw; the time is from spawn to that line. The bundle's entry point prints
// its arguments as a JSON line first, which gives the time to the entry point.
// Then both run side by side, idle after their first frame: peak and
// anonymous memory, and wake-ups a minute counted from /proc. Needs a display.
//
// Floors: start-up 1.25x the bare window, entry point within 60 ms of the
// bare window's first frame, peak memory 1.15x, no idle wake-ups.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kPatienceMs = 30'000;

const std::string kBundle = QV_BUILD_DIR "/bundle/quillvane";
const std::string kBareWindow = QV_BARE_WINDOW;

struct Started {
  pid_t pid = -1;
  int output = -1;
  std::chrono::steady_clock::time_point spawned;
};

std::optional<Started> spawnWithStandardErrorPiped(const std::string& program) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  Started started;
  started.spawned = std::chrono::steady_clock::now();
  int failed = posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (failed != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  started.output = fds[0];
  return started;
}

struct Marks {
  std::optional<double> entryPoint;  // first line that opens a JSON array
  std::optional<double> firstFrame;
};

// Reads standard error up to the "first-frame" line; seconds from spawn.
Marks waitForFirstFrame(const Started& started) {
  Marks marks;
  std::string output;
  pollfd readable{started.output, POLLIN, 0};
  while (!marks.firstFrame && poll(&readable, 1, kPatienceMs) > 0) {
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
    if (output.find("first-frame\n") != std::string::npos) {
      marks.firstFrame = now;
    }
  }
  return marks;
}

void stop(const Started& started) {
  kill(started.pid, SIGTERM);
  waitpid(started.pid, nullptr, 0);
  close(started.output);
}

Marks startToFirstFrame(const std::string& program) {
  std::optional<Started> started = spawnWithStandardErrorPiped(program);
  if (!started) return {};
  Marks marks = waitForFirstFrame(*started);
  stop(*started);
  return marks;
}

// A "Key:  123 kB" line of /proc/<pid>/status, in kB.
double statusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// Context switches of each thread of the process, by thread id: each is one
// wake-up.
std::map<std::string, double> contextSwitches(pid_t pid) {
  std::map<std::string, double> counts;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    double total = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
    counts[task.path().filename().string()] = total;
  }
  return counts;
}

// Wake-ups between two readings: a thread that ended in between takes its
// count with it, so only threads alive at the end count (new ones in full).
double wakeupsBetween(const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
  double total = 0;
  for (const auto& [thread, count] : after) {
    const auto earlier = before.find(thread);
    total += count - (earlier == before.end() ? 0 : earlier->second);
  }
  return total;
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

void stopDrained(const Started& started, Drain& drain) {
  kill(started.pid, SIGTERM);
  waitpid(started.pid, nullptr, 0);
  drain.join();
  close(started.output);
}

double idleSeconds() {
  const char* value = std::getenv("QV_BENCH_IDLE_SECONDS");
  return value != nullptr ? std::atof(value) : 60.0;
}

void BM_ColdStartToFirstFrame(benchmark::State& state) {
  setenv("QV_BENCH_FIRST_FRAME", "1", 1);
  double bundleTotal = 0;
  double bareTotal = 0;
  double entryTotal = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    Marks bundle;
    Marks bare;
    if (runs % 2 == 0) {
      bare = startToFirstFrame(kBareWindow);
      bundle = startToFirstFrame(kBundle);
    } else {
      bundle = startToFirstFrame(kBundle);
      bare = startToFirstFrame(kBareWindow);
    }
    if (!bundle.firstFrame || !bundle.entryPoint || !bare.firstFrame) {
      state.SkipWithError("a program showed no first frame (is there a display?)");
      break;
    }
    state.SetIterationTime(*bundle.firstFrame);
    bundleTotal += *bundle.firstFrame;
    entryTotal += *bundle.entryPoint;
    bareTotal += *bare.firstFrame;
    ++runs;
  }
  if (runs > 0) {
    const double n = static_cast<double>(runs);
    state.counters["quillvane_ms"] = bundleTotal * 1e3 / n;
    state.counters["bare_gtk_ms"] = bareTotal * 1e3 / n;
    state.counters["ratio_to_bare_gtk"] = bundleTotal / bareTotal;
    state.counters["ratio_floor"] = 1.25;
    state.counters["entry_point_ms"] = entryTotal * 1e3 / n;
    state.counters["entry_after_bare_frame_ms"] = (entryTotal - bareTotal) * 1e3 / n;
    state.counters["entry_after_floor_ms"] = 60;
  }
}

// Both programs started, drawn and left idle side by side: their peak and
// anonymous memory, then their wake-ups over the same idle minute.
void BM_IdleFootprint(benchmark::State& state) {
  setenv("QV_BENCH_FIRST_FRAME", "1", 1);
  for (auto _ : state) {
    std::optional<Started> bundle = spawnWithStandardErrorPiped(kBundle);
    std::optional<Started> bare = spawnWithStandardErrorPiped(kBareWindow);
    if (!bundle || !bare || !waitForFirstFrame(*bundle).firstFrame || !waitForFirstFrame(*bare).firstFrame) {
      state.SkipWithError("a program showed no first frame (is there a display?)");
      if (bundle) stop(*bundle);
      if (bare) stop(*bare);
      break;
    }
    Drain bundleDrain(bundle->output);
    Drain bareDrain(bare->output);
    // Let the staged start finish before anything counts as idle.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::map<std::string, double> bundleSwitches = contextSwitches(bundle->pid);
    const std::map<std::string, double> bareSwitches = contextSwitches(bare->pid);
    const double seconds = idleSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double perMinute = 60.0 / seconds;
    state.counters["quillvane_wakeups_per_min"] = wakeupsBetween(bundleSwitches, contextSwitches(bundle->pid)) * perMinute;
    state.counters["bare_gtk_wakeups_per_min"] = wakeupsBetween(bareSwitches, contextSwitches(bare->pid)) * perMinute;
    state.counters["wakeups_floor"] = 0;

    const double bundlePeak = statusKiB(bundle->pid, "VmHWM");
    const double barePeak = statusKiB(bare->pid, "VmHWM");
    state.counters["quillvane_vmhwm_mib"] = bundlePeak / 1024;
    state.counters["bare_gtk_vmhwm_mib"] = barePeak / 1024;
    state.counters["vmhwm_ratio"] = bundlePeak / barePeak;
    state.counters["vmhwm_ratio_floor"] = 1.15;
    state.counters["quillvane_rss_anon_mib"] = statusKiB(bundle->pid, "RssAnon") / 1024;
    state.counters["bare_gtk_rss_anon_mib"] = statusKiB(bare->pid, "RssAnon") / 1024;
    stopDrained(*bundle, bundleDrain);
    stopDrained(*bare, bareDrain);
  }
}

BENCHMARK(BM_ColdStartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK(BM_IdleFootprint)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
