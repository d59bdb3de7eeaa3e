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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPatienceMs = 30'000;
using qv::bench::SpawnedProgram;
using qv::bench::StartConditions;
using qv::bench::Unmeasured;
using qv::bench::kBundle;
using qv::bench::kBareWindow;
const std::string kPeer = "/usr/bin/ktimetracker";

struct Program {
  std::string name;
  std::string path;
  bool printsFirstFrame = false;
};

// HOME and the XDG folders moved to `home`.
std::map<std::string, std::string> homeIn(const fs::path& home) {
  std::map<std::string, std::string> moved;
  for (const char* key : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const fs::path dir = std::string_view(key) == "HOME" ? home / "home" : home / key;
    fs::create_directories(dir);
    moved[key] = dir.string();
  }
  return moved;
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
  std::optional<double> mapped;       // the first top-level window mapped
  std::optional<double> windowFrame;  // the bundle's window first painted
  std::optional<double> firstFrame;   // its content first drawn ("first-frame" on standard error)
  std::string failure;
};

// Seconds from spawn to each mark; a program that prints no "first-frame"
// is waited for only until its window maps.
Marks spawnAndWatch(Display* display, const StartConditions& conditions, const Program& program,
                    const fs::path& home) {
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, True);  // drops what came before
  std::unique_ptr<SpawnedProgram> started = qv::bench::startUnderConditions(conditions, program.path, homeIn(home));

  Marks marks;
  const std::string& output = started->output();
  for (;;) {
    while (!marks.mapped && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect &&
          isWindowSized(display, event.xmap.window)) {
        marks.mapped = started->secondsSinceSpawn();
      }
    }
    if (marks.mapped && (marks.firstFrame || !program.printsFirstFrame || started->outputEnded())) break;
    const int elapsed = static_cast<int>(started->secondsSinceSpawn() * 1000);
    if (elapsed >= kPatienceMs) break;
    pollfd ready[2] = {{ConnectionNumber(display), POLLIN, 0},
                       {started->outputEnded() ? -1 : started->standardError(), POLLIN, 0}};
    if (poll(ready, 2, kPatienceMs - elapsed) <= 0) break;
    if (ready[1].revents != 0 && started->readChunk(0)) {
      const double now = started->secondsSinceSpawn();
      if (!marks.windowFrame && output.find(qv::bench::kFirstWindowFrame) != std::string::npos) marks.windowFrame = now;
      if (!marks.firstFrame && output.find(qv::bench::kFirstFrame) != std::string::npos) marks.firstFrame = now;
    }
  }
  XSelectInput(display, root, NoEventMask);
  if (!marks.mapped) {
    marks.failure = program.name + " mapped no window: " + started->whyNo("a mapped window");
  } else if (program.printsFirstFrame && !marks.firstFrame) {
    marks.failure = program.name + " " + started->whyNo(qv::bench::kFirstFrame);
  }
  started->stop();
  return marks;
}

using qv::bench::median;

void BM_SpawnToMappedWindow(benchmark::State& state) {
  // A window gone before its attributes are read is an X error to ignore,
  // not a reason to exit.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const StartConditions* conditions = StartConditions::held();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || conditions == nullptr) {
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
  std::vector<double> windowFrames;
  Unmeasured unmeasured;
  int round = 0;
  for (auto _ : state) {
    double total = 0;
    for (std::size_t k = 0; k < programs.size(); ++k) {
      const Program& program = programs[(k + static_cast<std::size_t>(round)) % programs.size()];
      int attempt = 0;
      const Marks marks = qv::bench::measuredStart([&] {
        const fs::path home = work / (std::to_string(round) + "-" + program.name + "-" + std::to_string(attempt++));
        return spawnAndWatch(display, *conditions, program, home);
      });
      if (!marks.failure.empty()) {
        unmeasured.note(marks.failure);
      } else {
        seconds[program.name].push_back(*marks.mapped);
        total += *marks.mapped;
        if (marks.firstFrame) frames[program.name].push_back(*marks.firstFrame);
        if (marks.windowFrame) windowFrames.push_back(*marks.windowFrame);
      }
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
  const double ourWindowFrame = median(windowFrames);
  state.counters["quillvane_window_frame_s"] = ourWindowFrame;
  state.counters["window_frame_to_bare"] = bareFrame > 0 ? ourWindowFrame / bareFrame : 0;
  unmeasured.report(state, *conditions);
}
BENCHMARK(BM_SpawnToMappedWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
