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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <X11/Xlib.h>

#include "bench/startup/startup_process.h"

namespace {

using qv::bench::Drain;
using qv::bench::Marks;
using qv::bench::Started;
using qv::bench::spawnWithStandardErrorPiped;
using qv::bench::statusKiB;
using qv::bench::stop;
using qv::bench::stopDrained;

using qv::bench::kBundle;
using qv::bench::kBareWindow;

Marks waitForFirstFrame(const Started& started) { return qv::bench::waitForMark(started); }

Marks startToFirstFrame(const std::string& program) {
  std::optional<Started> started = spawnWithStandardErrorPiped(program);
  if (!started) return {};
  Marks marks = waitForFirstFrame(*started);
  stop(*started);
  return marks;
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

double idleSeconds() {
  const char* value = std::getenv("QV_BENCH_IDLE_SECONDS");
  return value != nullptr ? std::atof(value) : 60.0;
}

void BM_ColdStartToFirstFrame(benchmark::State& state) {
  setenv("QV_BENCH_FIRST_FRAME", "1", 1);
  // An X server resets when its last client leaves, and the next program
  // waits for that; a desktop never does. A connection held for the run
  // keeps every start off it (the bare window paid most of it).
  Display* held = XOpenDisplay(nullptr);
  if (held == nullptr) {
    state.SkipWithError("no display: run inside scripts/test-session");
    return;
  }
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
  XCloseDisplay(held);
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
