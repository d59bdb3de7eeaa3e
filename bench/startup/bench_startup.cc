// Cold start of the bundle against a bare GTK 3 window program, each started
// as a fresh process in every iteration, in alternating order, both under
// the same conditions (GL setting, held display: StartConditions, named in
// each result's label). Times run from spawn to the marks on standard error:
// the bundle's window painting its first frame, the application's first
// content frame (the bare window's first frame is both), and the bundle's
// entry point. Each ratio is the median of the per-pair ratios. Then both run
// side by side, idle after their first frame: peak and anonymous memory,
// resident memory by library and what the bundle holds beyond the bare
// window (printed after the run), and wake-ups a minute counted from /proc.
// Each runs twice: offline, as the shipped configuration starts here (its
// feed host is never looked up), and online, against a copy of the bundle
// whose update feed is a loopback TLS server of this program's own with a
// certificate the bundle refuses, as a feed it cannot trust: the handshake
// and the CA store are paid, nothing is fetched. Needs a display.
//
// Floors: the window's first frame 1.25x the bare window's, the first
// content frame 2.2x, peak memory 2.0x, no idle wake-ups.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/paired_ratio.h"
#include "bench/startup/online_bundle.h"
#include "bench/startup/startup_process.h"
#include "bench/startup/startup_smaps.h"

namespace {

using qv::bench::bundleFor;
using qv::bench::Feed;
using qv::bench::kBareWindow;
using qv::bench::kBundle;
using qv::bench::Marks;
using qv::bench::median;
using qv::bench::PairedRatio;
using qv::bench::SideBySide;
using qv::bench::SpawnedProgram;
using qv::bench::StartConditions;
using qv::bench::Unmeasured;

// Figures printed with their labels after the run.
std::vector<std::string>& summary() {
  static std::vector<std::string> lines;
  return lines;
}

Marks startToFirstFrame(const StartConditions& conditions, const std::string& program) {
  return qv::bench::measuredStart([&] {
    std::unique_ptr<SpawnedProgram> started = qv::bench::startUnderConditions(conditions, program);
    Marks marks = qv::bench::waitForMark(*started);
    started->stop();
    return marks;
  });
}

void BM_ColdStartToFirstFrame(benchmark::State& state, Feed feed) {
  const StartConditions* conditions = StartConditions::held();
  if (conditions == nullptr) {
    state.SkipWithError("no display: run inside scripts/test-session");
    return;
  }
  const std::string& program = bundleFor(feed);
  PairedRatio windowRatio;
  PairedRatio contentRatio;
  std::vector<double> bundleWindow, bundleContent, bundleEntry, bareFrames, entryAfterBare;
  Unmeasured unmeasured;
  std::int64_t round = 0;
  for (auto _ : state) {
    Marks bundle;
    Marks bare;
    if (round++ % 2 == 0) {
      bare = startToFirstFrame(*conditions, kBareWindow);
      bundle = startToFirstFrame(*conditions, program);
    } else {
      bundle = startToFirstFrame(*conditions, program);
      bare = startToFirstFrame(*conditions, kBareWindow);
    }
    unmeasured.note("the bare window", bare);
    unmeasured.note("the bundle", bundle);
    if (!bundle.failure.empty() || !bare.failure.empty()) continue;
    if (!bundle.windowFrame || !bundle.entryPoint) {
      unmeasured.note("the bundle printed no window frame or entry point line before its first frame");
      continue;
    }
    state.SetIterationTime(*bundle.firstFrame);
    bundleWindow.push_back(*bundle.windowFrame);
    bundleContent.push_back(*bundle.firstFrame);
    bundleEntry.push_back(*bundle.entryPoint);
    bareFrames.push_back(*bare.firstFrame);
    entryAfterBare.push_back(*bundle.entryPoint - *bare.firstFrame);
    windowRatio.add(*bundle.windowFrame, *bare.firstFrame);
    contentRatio.add(*bundle.firstFrame, *bare.firstFrame);
  }
  state.counters["window_frame_ratio"] = windowRatio.median();
  state.counters["window_frame_floor"] = 1.25;
  state.counters["content_frame_ratio"] = contentRatio.median();
  state.counters["content_frame_floor"] = 2.2;
  state.counters["bare_gtk_ms"] = median(bareFrames) * 1e3;
  state.counters["quillvane_window_ms"] = median(bundleWindow) * 1e3;
  state.counters["quillvane_content_ms"] = median(bundleContent) * 1e3;
  state.counters["entry_point_ms"] = median(bundleEntry) * 1e3;
  state.counters["entry_after_bare_frame_ms"] = median(entryAfterBare) * 1e3;
  unmeasured.report(state, *conditions);
}

// Both programs started, drawn and left idle side by side: their peak and
// anonymous memory, resident memory by library, then their wake-ups over
// the same idle minute.
void BM_IdleFootprint(benchmark::State& state, Feed feed) {
  const StartConditions* conditions = StartConditions::held();
  if (conditions == nullptr) {
    state.SkipWithError("no display: run inside scripts/test-session");
    return;
  }
  const std::string& program = bundleFor(feed);
  const std::string which = qv::bench::nameOf(feed);
  std::vector<double> bundlePeak, barePeak, bundleAnon, bareAnon, bundleWakeups, bareWakeups;
  Unmeasured unmeasured;
  for (auto _ : state) {
    const auto start = [&](const std::string& program) {
      return [&conditions, program] { return qv::bench::startUnderConditions(*conditions, program); };
    };
    std::unique_ptr<SideBySide> both = SideBySide::drawn({"the bundle", start(program), qv::bench::kFirstFrame},
                                                         {"the bare window", start(kBareWindow), qv::bench::kFirstFrame},
                                                         unmeasured);
    if (!both) continue;
    std::this_thread::sleep_for(qv::bench::kIdleSettle);
    const std::map<std::string, double> bundleSwitches = qv::bench::contextSwitches(both->firstPid());
    const std::map<std::string, double> bareSwitches = qv::bench::contextSwitches(both->secondPid());
    const double seconds = qv::bench::idleSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double perMinute = 60.0 / seconds;
    bundleWakeups.push_back(qv::bench::wakeupsBetween(bundleSwitches, qv::bench::contextSwitches(both->firstPid())) * perMinute);
    bareWakeups.push_back(qv::bench::wakeupsBetween(bareSwitches, qv::bench::contextSwitches(both->secondPid())) * perMinute);
    bundlePeak.push_back(qv::bench::statusKiB(both->firstPid(), "VmHWM") / 1024);
    barePeak.push_back(qv::bench::statusKiB(both->secondPid(), "VmHWM") / 1024);
    bundleAnon.push_back(qv::bench::statusKiB(both->firstPid(), "RssAnon") / 1024);
    bareAnon.push_back(qv::bench::statusKiB(both->secondPid(), "RssAnon") / 1024);
    if (bundlePeak.size() == 1) {
      summary().push_back(qv::bench::residentByLibrary("quillvane, idle, " + which, both->firstPid()));
      if (feed == Feed::offline) {
        summary().push_back(qv::bench::residentByLibrary("bare window, idle", both->secondPid()));
      }
      summary().push_back(qv::bench::residentBeyond("quillvane beyond the bare window, idle, " + which,
                                                    both->firstPid(), both->secondPid()));
    }
  }
  state.counters["quillvane_wakeups_per_min"] = median(bundleWakeups);
  state.counters["bare_gtk_wakeups_per_min"] = median(bareWakeups);
  state.counters["wakeups_floor"] = 0;
  state.counters["quillvane_vmhwm_mib"] = median(bundlePeak);
  state.counters["bare_gtk_vmhwm_mib"] = median(barePeak);
  state.counters["vmhwm_ratio"] = median(barePeak) > 0 ? median(bundlePeak) / median(barePeak) : 0;
  state.counters["vmhwm_ratio_floor"] = 2.0;
  state.counters["quillvane_rss_anon_mib"] = median(bundleAnon);
  state.counters["bare_gtk_rss_anon_mib"] = median(bareAnon);
  unmeasured.report(state, *conditions);
}

BENCHMARK_CAPTURE(BM_ColdStartToFirstFrame, offline, Feed::offline)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);
BENCHMARK_CAPTURE(BM_ColdStartToFirstFrame, online, Feed::online)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);
BENCHMARK_CAPTURE(BM_IdleFootprint, offline, Feed::offline)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_IdleFootprint, online, Feed::online)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string& text : summary()) std::fputs(text.c_str(), stdout);
  return 0;
}
