// Spawn to a mapped window, the way a user sees a program start: the bare
// GTK 3 window, the bundle and KTimeTracker (the fastest Linux peer, from
// Debian: bench/startup/install-peer installs it), each a fresh process in a
// home of its own, in rotating order, round after round. The time runs from
// spawn to the MapNotify of its first top-level window on the root window;
// the bundle and the bare window also report their first drawn frame.
// Then the idle footprint beside the peers the issue tracker names
// (KTimeTracker, gtimelog, Hamster): each program started alone, its window
// mapped, left idle, then the peak (VmHWM) and anonymous memory of the
// process that owns the window (_NET_WM_PID: a peer may draw its window from
// a helper it starts over D-Bus); the bundle offline and online (against a
// loopback feed it refuses: bench/startup/online_bundle.h).
// Needs a display (run it inside scripts/test-session).
//
// Floors: the bundle at most 1.25x the bare window and no slower than the
// peer (1.0x); its peak memory at most 2.0x the bare window's and below
// every peer's (1.0x).
#include <X11/Xatom.h>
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

#include "bench/startup/online_bundle.h"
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
// The peers of the footprint comparison (all from Debian, install-peer).
const std::vector<std::pair<std::string, std::string>> kMemoryPeers = {
    {"ktimetracker", "/usr/bin/ktimetracker"}, {"gtimelog", "/usr/bin/gtimelog"}, {"hamster", "/usr/bin/hamster"}};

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
  Window window = 0;                  // that window
  std::optional<double> windowFrame;  // the bundle's window first painted
  std::optional<double> firstFrame;   // its content first drawn ("first-frame" on standard error)
  std::string failure;
};

struct Watched {
  std::unique_ptr<SpawnedProgram> started;
  Marks marks;
};

// Seconds from spawn to each mark, the program still running; one that
// prints no "first-frame" is waited for only until its window maps.
Watched startAndWatch(Display* display, const StartConditions& conditions, const Program& program,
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
        marks.window = event.xmap.window;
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
  return {std::move(started), std::move(marks)};
}

Marks spawnAndWatch(Display* display, const StartConditions& conditions, const Program& program,
                    const fs::path& home) {
  Watched watched = startAndWatch(display, conditions, program, home);
  watched.started->stop();
  return watched.marks;
}

// The process that owns `window` by its _NET_WM_PID; `fallback` without one.
pid_t windowOwner(Display* display, Window window, pid_t fallback) {
  const Atom property = XInternAtom(display, "_NET_WM_PID", True);
  if (property == None) return fallback;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  pid_t owner = fallback;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (type == XA_CARDINAL && format == 32 && count == 1) owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return owner;
}

// A fresh temporary folder; empty when none can be made.
fs::path temporaryFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
}

// What a peer benchmark holds for its run: the start conditions, a display
// connection watching the root window, and a folder for the programs' homes.
class PeerRun {
 public:
  // Null, the benchmark skipped with the reason, when any is missing.
  static std::unique_ptr<PeerRun> open(benchmark::State& state, const std::string& prefix) {
    // A window gone before its attributes are read is an X error to ignore,
    // not a reason to exit.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const StartConditions* conditions = StartConditions::held();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr || conditions == nullptr) {
      if (display != nullptr) XCloseDisplay(display);
      state.SkipWithError("no display: run inside scripts/test-session");
      return nullptr;
    }
    fs::path work = temporaryFolder(prefix);
    if (work.empty()) {
      XCloseDisplay(display);
      state.SkipWithError("mkdtemp failed");
      return nullptr;
    }
    return std::unique_ptr<PeerRun>(new PeerRun(display, *conditions, std::move(work)));
  }
  ~PeerRun() {
    XCloseDisplay(display);
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  PeerRun(const PeerRun&) = delete;
  PeerRun& operator=(const PeerRun&) = delete;

  Display* const display;
  const StartConditions& conditions;
  const fs::path work;

 private:
  PeerRun(Display* d, const StartConditions& c, fs::path w) : display(d), conditions(c), work(std::move(w)) {}
};

using qv::bench::median;

void BM_SpawnToMappedWindow(benchmark::State& state) {
  if (!fs::exists(kPeer)) {
    state.SkipWithError("KTimeTracker is missing: run bench/startup/install-peer");
    return;
  }
  const std::unique_ptr<PeerRun> run = PeerRun::open(state, "qv-startup-peers");
  if (!run) return;
  const std::vector<Program> programs = {
      {"bare", kBareWindow, true}, {"quillvane", kBundle, true}, {"ktimetracker", kPeer, false}};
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
        const fs::path home =
            run->work / (std::to_string(round) + "-" + program.name + "-" + std::to_string(attempt++));
        return spawnAndWatch(run->display, run->conditions, program, home);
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
  unmeasured.report(state, run->conditions);
}
BENCHMARK(BM_SpawnToMappedWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

struct Footprint {
  double peakMiB = 0;
  double anonymousMiB = 0;
};

// `program` started in `home`, its window mapped and left idle; the memory of
// the window's process. A helper that owns the window is ended after.
std::optional<Footprint> idleFootprint(Display* display, const StartConditions& conditions, const Program& program,
                                       const fs::path& home, Unmeasured& unmeasured) {
  Watched watched = startAndWatch(display, conditions, program, home);
  if (!watched.marks.failure.empty()) {
    unmeasured.note(watched.marks.failure);
    watched.started->stop();
    return std::nullopt;
  }
  const pid_t owner = windowOwner(display, watched.marks.window, watched.started->pid());
  qv::bench::Drain drain(watched.started->standardError());
  // Let the start finish (staged starts, deferred loads) before it counts as idle.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  Footprint footprint{qv::bench::statusKiB(owner, "VmHWM") / 1024, qv::bench::statusKiB(owner, "RssAnon") / 1024};
  if (owner != watched.started->pid()) kill(owner, SIGTERM);
  qv::bench::stopDrained(*watched.started, drain);
  if (footprint.peakMiB <= 0) {
    unmeasured.note(program.name + ": no memory figures for the window's process " + std::to_string(owner));
    return std::nullopt;
  }
  return footprint;
}

void BM_IdleMemoryBesidePeers(benchmark::State& state, qv::bench::Feed feed) {
  const std::unique_ptr<PeerRun> run = PeerRun::open(state, "qv-footprint-peers");
  if (!run) return;
  std::vector<Program> programs = {{"bare", kBareWindow, true}, {"quillvane", qv::bench::bundleFor(feed), true}};
  std::string missing;
  for (const auto& [name, path] : kMemoryPeers) {
    if (fs::exists(path)) {
      programs.push_back({name, path, false});
    } else {
      missing += (missing.empty() ? "" : ", ") + name;
    }
  }
  std::map<std::string, std::vector<double>> peak;
  std::map<std::string, std::vector<double>> anonymous;
  Unmeasured unmeasured;
  int round = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      const Program& program = programs[(k + static_cast<std::size_t>(round)) % programs.size()];
      const fs::path home = run->work / (std::to_string(round) + "-" + program.name);
      if (std::optional<Footprint> footprint =
              idleFootprint(run->display, run->conditions, program, home, unmeasured)) {
        peak[program.name].push_back(footprint->peakMiB);
        anonymous[program.name].push_back(footprint->anonymousMiB);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ++round;
  }

  const double ours = median(peak["quillvane"]);
  double lowestPeer = 0;
  for (const Program& program : programs) {
    state.counters[program.name + "_vmhwm_mib"] = median(peak[program.name]);
    state.counters[program.name + "_rss_anon_mib"] = median(anonymous[program.name]);
    if (program.name == "bare" || program.name == "quillvane" || peak[program.name].empty()) continue;
    const double theirs = median(peak[program.name]);
    if (lowestPeer == 0 || theirs < lowestPeer) lowestPeer = theirs;
  }
  const double bare = median(peak["bare"]);
  state.counters["vmhwm_to_bare"] = bare > 0 ? ours / bare : 0;
  state.counters["vmhwm_to_bare_floor"] = 2.0;
  state.counters["vmhwm_to_lowest_peer"] = lowestPeer > 0 ? ours / lowestPeer : 0;
  state.counters["vmhwm_to_lowest_peer_floor"] = 1.0;
  if (!missing.empty()) unmeasured.note(missing + " not installed (bench/startup/install-peer)");
  unmeasured.report(state, run->conditions);
}
BENCHMARK_CAPTURE(BM_IdleMemoryBesidePeers, offline, qv::bench::Feed::offline)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_IdleMemoryBesidePeers, online, qv::bench::Feed::online)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
