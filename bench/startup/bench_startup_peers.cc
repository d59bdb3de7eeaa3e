// Spawn to a mapped window, the way a user sees a program start: the bare
// GTK 3 window, the bundle and KTimeTracker (the fastest Linux peer, from
// Debian: bench/startup/install-peer installs it), each a fresh process in a
// home of its own, in rotating order, round after round. The time runs from
// spawn to the MapNotify of its first top-level window on the root window;
// the bundle and the bare window also report their first drawn frame.
// Needs a display (run it inside scripts/test-session).
//
// Floors: the bundle at most 1.25x the bare window and no slower than the
// peer (1.0x).
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/startup/startup_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPatienceMs = 30'000;
using qv::bench::kBundle;
using qv::bench::kBareWindow;
const std::string kPeer = "/usr/bin/ktimetracker";

struct Program {
  std::string name;
  std::string path;
  bool printsFirstFrame = false;
};

// The environment with HOME and the XDG folders moved to `home`.
std::vector<std::string> environmentIn(const fs::path& home) {
  static const std::vector<std::string> moved = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string key = text.substr(0, text.find('='));
    if (std::find(moved.begin(), moved.end(), key) == moved.end()) out.push_back(text);
  }
  for (const std::string& key : moved) {
    const fs::path dir = key == "HOME" ? home / "home" : home / key;
    fs::create_directories(dir);
    out.push_back(key + "=" + dir.string());
  }
  return out;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Toolkits keep tiny helper windows (selection owners and the like); a
// window a user sees is larger than a few pixels. One that is already gone
// does not count either.
bool isWindowSized(Display* display, Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
  return attributes.width > 8 && attributes.height > 8;
}

struct Marks {
  std::optional<double> mapped;      // the first top-level window mapped
  std::optional<double> firstFrame;  // its content first drawn ("first-frame" on standard error)
};

// Seconds from spawn to each mark; a program that prints no "first-frame"
// is waited for only until its window maps.
Marks spawnAndWatch(Display* display, const Program& program, const fs::path& home) {
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, True);  // drops what came before

  std::vector<std::string> environment = environmentIn(home);
  environment.push_back("QV_BENCH_FIRST_FRAME=1");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  char* argv[] = {const_cast<char*>(program.path.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const auto spawned = Clock::now();
  const int failed = posix_spawn(&pid, program.path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (failed != 0) {
    close(fds[0]);
    return {};
  }

  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - spawned).count(); };
  Marks marks;
  std::string output;
  bool outputOpen = true;
  for (;;) {
    while (!marks.mapped && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect &&
          isWindowSized(display, event.xmap.window)) {
        marks.mapped = since();
      }
    }
    if (marks.mapped && (marks.firstFrame || !program.printsFirstFrame || !outputOpen)) break;
    const int elapsed = static_cast<int>(since() * 1000);
    if (elapsed >= kPatienceMs) break;
    pollfd ready[2] = {{ConnectionNumber(display), POLLIN, 0}, {outputOpen ? fds[0] : -1, POLLIN, 0}};
    if (poll(ready, 2, kPatienceMs - elapsed) <= 0) break;
    if (ready[1].revents != 0) {
      char chunk[4096];
      const ssize_t count = read(fds[0], chunk, sizeof chunk);
      if (count <= 0) {
        outputOpen = false;
      } else {
        output.append(chunk, static_cast<std::size_t>(count));
        if (!marks.firstFrame && output.find("first-frame\n") != std::string::npos) marks.firstFrame = since();
      }
    }
  }
  XSelectInput(display, root, NoEventMask);
  stop(pid);
  close(fds[0]);
  return marks;
}

using qv::bench::median;

void BM_SpawnToMappedWindow(benchmark::State& state) {
  // A window gone before its attributes are read is an X error to ignore,
  // not a reason to exit.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("no display: run inside scripts/test-session");
    return;
  }
  if (!fs::exists(kPeer)) {
    XCloseDisplay(display);
    state.SkipWithError("KTimeTracker is missing: run bench/startup/install-peer");
    return;
  }
  const std::vector<Program> programs = {
      {"bare", kBareWindow, true}, {"quillvane", kBundle, true}, {"ktimetracker", kPeer, false}};
  std::string pattern = (fs::temp_directory_path() / "qv-startup-peers-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    XCloseDisplay(display);
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path work = pattern;
  std::map<std::string, std::vector<double>> seconds;
  std::map<std::string, std::vector<double>> frames;
  int round = 0;
  for (auto _ : state) {
    double total = 0;
    for (std::size_t k = 0; k < programs.size(); ++k) {
      const Program& program = programs[(k + static_cast<std::size_t>(round)) % programs.size()];
      const fs::path home = work / (std::to_string(round) + "-" + program.name);
      const Marks marks = spawnAndWatch(display, program, home);
      if (marks.mapped) {
        seconds[program.name].push_back(*marks.mapped);
        total += *marks.mapped;
      } else {
        state.SkipWithError((program.name + " mapped no window").c_str());
      }
      if (marks.firstFrame) frames[program.name].push_back(*marks.firstFrame);
      // Let the stopped program's helpers go before the next start.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    state.SetIterationTime(total);
    ++round;
  }
  XCloseDisplay(display);
  std::error_code ignored;
  fs::remove_all(work, ignored);

  const double bare = median(seconds["bare"]);
  const double ours = median(seconds["quillvane"]);
  const double peer = median(seconds["ktimetracker"]);
  state.counters["bare_s"] = bare;
  state.counters["quillvane_s"] = ours;
  state.counters["ktimetracker_s"] = peer;
  state.counters["ratio_to_bare"] = bare > 0 ? ours / bare : 0;
  state.counters["ratio_to_bare_floor"] = 1.25;
  state.counters["ratio_to_peer"] = peer > 0 ? ours / peer : 0;
  state.counters["ratio_to_peer_floor"] = 1.0;
  state.counters["peer_to_bare"] = bare > 0 ? peer / bare : 0;
  // The bundle maps a plain window before its content is drawn: its first
  // frame against the peer's mapped window (Qt maps once its widgets exist)
  // and the bare window's first frame.
  const double ourFrame = median(frames["quillvane"]);
  const double bareFrame = median(frames["bare"]);
  state.counters["quillvane_first_frame_s"] = ourFrame;
  state.counters["bare_first_frame_s"] = bareFrame;
  state.counters["first_frame_to_bare"] = bareFrame > 0 ? ourFrame / bareFrame : 0;
  state.counters["first_frame_to_peer"] = peer > 0 ? ourFrame / peer : 0;
}
BENCHMARK(BM_SpawnToMappedWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
