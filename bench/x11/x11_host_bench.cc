// What capturing costs the application, each figure beside a baseline
// measured in the same run on the session's Xvfb:
// - one 2560 x 1440 active-window screenshot (the worker process with its
//   own connection, the lease, the image, conversion, scaling to 1280 and
//   JPEG) against the bare work on a kept Xlib connection: redirect, name the
//   pixmap, XGetImage, free and unredirect, then a libjpeg-turbo encode of
//   those pixels at quality 82;
// - the longest gap of the event loop (a 1 ms timer) during ten screenshots
//   one after another, against the longest gap of the same loop left idle
//   as long;
// - the whole host capturing (a window switch and a new title every 5 s,
//   the 1 s foreground poll, the 2 s idle and lock poll, the writer's
//   journal, health and lease) as CPU seconds per hour and share of one
//   core, beside a bare poller of the same properties at the same cadence
//   on kept connections (the floor). The fake desktop (logind on a private
//   bus, the window manager switching windows) runs in a child process, so
//   only capture counts on this process's clock; the X server's and the bus
//   daemon's own work is not counted on either side. Real time, shortened:
//   each side runs QV_X11_HOST_BENCH_SECONDS (default 60; 600 for the full
//   ten minutes) after the host's start, and the figures are per hour of
//   that steady state.
// Run inside scripts/test-session (it needs DISPLAY).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/scheduler.h"
#include "base/async/sleep.h"
#include "bench/common/paired_ratio.h"
#include "bench/x11/bare_x11_polls.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
#include "testing/fakes/scripted_capture_source.h"
#include "testing/test_paths.h"
#include "tracking_x11/x11_capture_host.h"
#include "tracking_x11/x11_composite_screenshot.h"

// Last: Xlib's bare macros (None, Status, True...) must not reach our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

extern char** environ;

namespace {

using namespace qv;
using namespace qv::tracking;
using namespace std::chrono_literals;
using qv::bench::secondsOf;
using SteadyClock = std::chrono::steady_clock;

constexpr char kDesktopFlag[] = "--x11-bench-desktop";
constexpr char kSessionId[] = "c2";

std::string hexId(std::uint32_t window) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", window);
  return text;
}

std::shared_ptr<X11ActiveWindowScreenshotDriver> makeDriver() {
  return std::make_shared<X11ActiveWindowScreenshotDriver>(std::make_shared<X11NativeCompositeScreenshotBackend>(
      std::nullopt, qv::testing::buildDirectory() / "tools" / "x11_composite_capture_worker"));
}

// Redirect, name, get, free, unredirect and encode, as bare as it gets.
std::size_t bareCompositeGetImageAndEncode(Display* display, Window window, int width, int height,
                                           tjhandle encoder) {
  XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
  const Pixmap pixmap = XCompositeNameWindowPixmap(display, window);
  XImage* image = XGetImage(display, pixmap, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  XFreePixmap(display, pixmap);
  XCompositeUnredirectWindow(display, window, CompositeRedirectAutomatic);
  if (image == nullptr) return 0;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(encoder, reinterpret_cast<unsigned char*>(image->data), width, image->bytes_per_line, height,
              TJPF_BGRX, &jpeg, &size, TJSAMP_420, 82, TJFLAG_ACCURATEDCT);
  tjFree(jpeg);
  XDestroyImage(image);
  return size;
}

void BM_CompositeCaptureAgainstBareGetImageAndEncode(benchmark::State& state) {
  constexpr int kWidth = 2560;
  constexpr int kHeight = 1440;
  test::FakeEwmhWindowManager wm;
  test::FakeWindowSpec spec;
  spec.width = kWidth;
  spec.height = kHeight;
  const std::uint32_t window = wm.addWindow(spec);
  auto driver = makeDriver();
  Display* display = XOpenDisplay(nullptr);
  int major = 0;
  int minor = 4;
  XCompositeQueryVersion(display, &major, &minor);
  tjhandle encoder = tjInitCompress();
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    bool captured = false;
    const double ours = secondsOf([&] { captured = runTask(driver->capture("k", hexId(window))).isCaptured(); });
    const double raw = secondsOf([&] {
      benchmark::DoNotOptimize(bareCompositeGetImageAndEncode(display, window, kWidth, kHeight, encoder));
    });
    if (!captured) {
      state.SkipWithError("the screenshot failed");
      break;
    }
    ratio.add(ours, raw);
    state.SetIterationTime(ours);
  }
  ratio.report(state, "ours_over_bare", 1.0);
  tjDestroy(encoder);
  XCloseDisplay(display);
  driver->dispose();
}
BENCHMARK(BM_CompositeCaptureAgainstBareGetImageAndEncode)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The longest wait between two ticks of a 1 ms loop timer while it lives.
class LoopGapMeter {
 public:
  LoopGapMeter() : last_(SteadyClock::now()) {
    timer_ = Scheduler::current().schedulePeriodic(1ms, [this] {
      const auto now = SteadyClock::now();
      longest_ = std::max(longest_, std::chrono::duration<double>(now - last_).count());
      last_ = now;
    });
  }
  double longestSeconds() {
    timer_.cancel();
    return std::max(longest_, std::chrono::duration<double>(SteadyClock::now() - last_).count());
  }

 private:
  SteadyClock::time_point last_;
  double longest_ = 0;
  TimerHandle timer_;
};

struct GapPair {
  double capturing = 0;
  double idle = 0;
  int captured = 0;
  // CPU seconds of the loop's thread while the ten screenshots ran and
  // while it was idle as long (the meter's own ticks are in both), and of
  // the whole process while capturing (the workers are other processes).
  double loopCpu = 0;
  double idleLoopCpu = 0;
  double processCpu = 0;
};

double cpuSecondsOf(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

Task<GapPair> measureGaps(std::shared_ptr<X11ActiveWindowScreenshotDriver> driver, std::string uuid) {
  GapPair pair;
  const auto began = SteadyClock::now();
  {
    const double loopBefore = cpuSecondsOf(CLOCK_THREAD_CPUTIME_ID);
    const double processBefore = cpuSecondsOf(CLOCK_PROCESS_CPUTIME_ID);
    LoopGapMeter meter;
    for (int i = 0; i < 10; ++i) {
      Task<ScreenshotResult> capturing = driver->capture("k", uuid);
      const ScreenshotResult result = co_await std::move(capturing);
      if (result.isCaptured()) ++pair.captured;
    }
    pair.capturing = meter.longestSeconds();
    pair.loopCpu = cpuSecondsOf(CLOCK_THREAD_CPUTIME_ID) - loopBefore;
    pair.processCpu = cpuSecondsOf(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
  }
  const auto took = SteadyClock::now() - began;
  {
    const double loopBefore = cpuSecondsOf(CLOCK_THREAD_CPUTIME_ID);
    LoopGapMeter meter;
    co_await sleepFor(std::chrono::duration_cast<Duration>(took));
    pair.idle = meter.longestSeconds();
    pair.idleLoopCpu = cpuSecondsOf(CLOCK_THREAD_CPUTIME_ID) - loopBefore;
  }
  co_return pair;
}

void BM_LongestLoopGapDuringTenCapturesAgainstIdle(benchmark::State& state) {
  test::FakeEwmhWindowManager wm;
  test::FakeWindowSpec spec;
  spec.width = 2560;
  spec.height = 1440;
  const std::uint32_t window = wm.addWindow(spec);
  auto driver = makeDriver();
  qv::bench::PairedRatio ratio;
  std::vector<double> capturing;
  std::vector<double> idle;
  double loopCpu = 0;
  double idleLoopCpu = 0;
  double processCpu = 0;
  for (auto _ : state) {
    const GapPair pair = runTask(measureGaps(driver, hexId(window)));
    if (pair.captured != 10) {
      state.SkipWithError("a screenshot failed");
      break;
    }
    ratio.add(pair.capturing, pair.idle);
    capturing.push_back(pair.capturing);
    idle.push_back(pair.idle);
    loopCpu += pair.loopCpu;
    idleLoopCpu += pair.idleLoopCpu;
    processCpu += pair.processCpu;
    state.SetIterationTime(pair.capturing);
  }
  ratio.report(state, "gap_over_idle_gap", 1.0);
  if (!capturing.empty()) {
    state.counters["capturing_gap_ms_max"] = *std::max_element(capturing.begin(), capturing.end()) * 1000;
    state.counters["idle_gap_ms_max"] = *std::max_element(idle.begin(), idle.end()) * 1000;
    const double captures = 10.0 * static_cast<double>(capturing.size());
    state.counters["loop_cpu_ms_per_capture"] = loopCpu / captures * 1000;
    state.counters["idle_loop_cpu_ms_per_capture"] = idleLoopCpu / captures * 1000;
    state.counters["process_cpu_ms_per_capture"] = processCpu / captures * 1000;
  }
  driver->dispose();
}
BENCHMARK(BM_LongestLoopGapDuringTenCapturesAgainstIdle)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// --- Ten minutes of capture ---------------------------------------------------

// The fake desktop in a process of its own: logind on a private bus with one
// local session, and a window manager that activates the next of three
// windows and retitles it every 5 s. Prints the bus address, then runs
// until its standard input closes.
int runDesktop() {
  test::PrivateSystemBus bus;
  test::FakeLogind logind(bus.address());
  test::FakeLogindSession session;
  session.user = static_cast<std::uint32_t>(getuid());
  logind.setSession(kSessionId, session);
  test::FakeEwmhWindowManager wm;
  std::vector<std::uint32_t> windows;
  for (const char* window : {"Editor:notes.txt", "Browser:search", "Terminal:build"}) {
    windows.push_back(wm.addWindow(test::windowSpecFromArgument(window)));
  }
  std::cout << bus.address() << std::endl;
  for (std::size_t turn = 0;; ++turn) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 5000) != 0) {
      char byte = 0;
      if (read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    const std::uint32_t next = windows[turn % windows.size()];
    wm.activate(next);
    wm.setTitle(next, "draft " + std::to_string(turn));
  }
  return 0;
}

// The desktop child, ended when this object goes away.
class DesktopProcess {
 public:
  DesktopProcess() {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), const_cast<char*>(kDesktopFlag), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    char c = 0;
    while (read(fromChild[0], &c, 1) == 1 && c != '\n') bus_address_.push_back(c);
    close(fromChild[0]);
  }
  ~DesktopProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  const std::string& busAddress() const { return bus_address_; }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  std::string bus_address_;
};

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int benchSeconds() {
  const char* value = std::getenv("QV_X11_HOST_BENCH_SECONDS");
  const int seconds = value != nullptr ? std::atoi(value) : 0;
  return seconds > 0 ? seconds : 60;
}

// The process CPU seconds the loop spends over `seconds` of real time.
double cpuOverSeconds(int seconds) {
  const double before = processCpuSeconds();
  runTask(sleepFor(std::chrono::seconds(seconds)));
  return processCpuSeconds() - before;
}

// The bare poller: the foreground reads every 1 s and the idle and lock
// reads every 2 s, on connections kept open.
double floorCpuOverSeconds(int seconds, const std::string& busAddress) {
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  const std::uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  XlibDisplay* display = xlib().openDisplay(nullptr);
  const unsigned long xlibRoot = xlib().defaultRootWindow(display);
  GDBusConnection* bus = qv::bench::connectBus(busAddress.c_str());
  double cpu = 0;
  runTask([](int seconds, double& cpu, auto poll, auto idle) -> Task<void> {
    TimerHandle foreground = Scheduler::current().schedulePeriodic(1s, poll);
    TimerHandle lifecycle = Scheduler::current().schedulePeriodic(2s, idle);
    const double before = processCpuSeconds();
    co_await sleepFor(std::chrono::seconds(seconds));
    cpu = processCpuSeconds() - before;
  }(seconds, cpu, [&] { qv::bench::bareForegroundRoundTrips(x, root); },
               [&] { qv::bench::bareIdleAndLock(display, xlibRoot, bus, kSessionId); }));
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  xlib().closeDisplay(display);
  xcb_disconnect(x);
  return cpu;
}

// Sets a variable for the benchmark and puts the previous value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedVariable() {
    if (previous_) setenv(name_, previous_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

void BM_HostCaptureCpuAgainstBarePoller(benchmark::State& state) {
  const int seconds = benchSeconds();
  DesktopProcess desktop;
  if (desktop.busAddress().empty()) {
    state.SkipWithError("the fake desktop did not start");
    return;
  }
  ScopedVariable bus("DBUS_SYSTEM_BUS_ADDRESS", desktop.busAddress().c_str());
  ScopedVariable type("XDG_SESSION_TYPE", "x11");
  ScopedVariable id("XDG_SESSION_ID", kSessionId);
  ScopedVariable wayland("WAYLAND_DISPLAY", nullptr);
  char pattern[] = "/tmp/qv-x11-host-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  for (auto _ : state) {
    auto host = X11AppOnlyCaptureRuntimeHost::create(
        [] { return true; },
        [dir](Instant generatedAt, Instant expiresAt) { return test::scriptedCapturePolicy(dir, generatedAt, expiresAt); },
        dir / "capture-policy.json", dir);
    runTask(host->start());
    if (runTask(host->healthProbe()).state != CaptureAgentHealthState::healthy) {
      state.SkipWithError("the host did not start healthy");
      runTask(host->dispose());
      break;
    }
    const double hostCpu = cpuOverSeconds(seconds);
    const CaptureRuntimeHealthProbe probe = runTask(host->healthProbe());
    runTask(host->dispose());
    const double floorCpu = floorCpuOverSeconds(seconds, desktop.busAddress());
    state.SetIterationTime(hostCpu);
    state.counters["seconds"] = seconds;
    state.counters["host_cpu_s_per_hour"] = hostCpu / seconds * 3600;
    state.counters["host_core_percent"] = hostCpu / seconds * 100;
    state.counters["floor_cpu_s_per_hour"] = floorCpu / seconds * 3600;
    state.counters["host_over_floor"] = floorCpu > 0 ? hostCpu / floorCpu : 0;
    state.counters["target_host_over_floor"] = 2;
    state.counters["target_core_percent"] = 0.05;
    state.counters["events_appended"] = static_cast<double>(probe.normalizedAppended);
    if (probe.state != CaptureAgentHealthState::healthy) state.SkipWithError("the host did not stay healthy");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HostCaptureCpuAgainstBarePoller)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == kDesktopFlag) return runDesktop();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
