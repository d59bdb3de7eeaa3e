// Cold start of the bundle on a profile holding 10k Epochs against the same
// start on an empty profile. Both are fresh local profiles the bundle made
// itself (one start each, with the inspection socket giving the profile's
// entry database), switched to the view each benchmark names; one then gets
// 10k Epochs written into that database the way the store writes them. Timed in pairs
// in alternating order, each start a fresh process, from spawn to its
// "first-frame" line; the 10k start also to "first-day-card", the list
// drawing its first day. Then both run side by side: peak memory (VmHWM)
// and anonymous memory (RssAnon) after start-up. Last, the idle minute with
// capture on: an X11 session under the fake window manager and the fake
// logind, the capturing profile's wake-ups beside a capture-off profile's
// over the same minute. Needs a display and the Secret Service
// (scripts/test-session).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/run.h"
#include "bench/common/paired_ratio.h"
#include "bench/startup/startup_process.h"
#include "quillvane/services/autotracking/capture/shared_preferences_enablement_store.h"
#include "quillvane/services/profile/preference_store.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
// Last: it brings the Xlib header, whose macros (None, Bool) other headers use as names.
#include "bench/startup/local_profile.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::Drain;
using qv::bench::kFirstDayCard;
using qv::bench::kFirstFrame;
using qv::bench::Marks;
using qv::bench::median;
using qv::bench::SideBySide;
using qv::bench::SpawnedProgram;
using qv::bench::StartConditions;
using qv::bench::Unmeasured;

constexpr int kEpochs = 10000;
using qv::bench::kBundle;
using qv::bench::Profile;

struct Profiles {
  Profiles() {
    filled.fill(kEpochs);
    running.fill(3, true);
  }
  void useView(qv::autotracking::TrackingView view) {
    for (Profile* profile : {&empty, &filled, &running}) profile->useView(view);
  }
  Profile empty;
  Profile filled;
  Profile running;
};

Profiles& profiles() {
  static Profiles prepared;
  return prepared;
}

std::unique_ptr<SpawnedProgram> startOn(const Profile& profile) {
  return qv::bench::startUnderConditions(*StartConditions::held(), kBundle, profile.environment());
}

// Spawn to the mark `until`, then stopped; retried when it cannot be measured.
Marks startToMark(const Profile& profile, std::string_view until) {
  return qv::bench::measuredStart([&] {
    std::unique_ptr<SpawnedProgram> started = startOn(profile);
    Marks marks = qv::bench::waitForMark(*started, until);
    started->stop();
    return marks;
  });
}

// The figures, printed with their labels after the run.
std::vector<std::pair<std::string, std::string>>& summary() {
  static std::vector<std::pair<std::string, std::string>> lines;
  return lines;
}

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The prepared profiles, or none with the state skipped.
Profiles* preparedOrSkip(benchmark::State& state) {
  try {
    return &profiles();
  } catch (const std::exception& error) {
    const std::string message = std::string("preparing the profiles failed: ") + error.what();
    state.SkipWithError(message.c_str());
    return nullptr;
  }
}

void BM_StartToFirstFrameWith10kEpochs(benchmark::State& state) {
  Profiles* prepared = preparedOrSkip(state);
  if (prepared == nullptr) return;
  prepared->useView(qv::autotracking::TrackingView::list);
  Profiles& shared = *prepared;
  qv::bench::PairedRatio frameRatio;
  qv::bench::PairedRatio cardRatio;
  std::vector<double> emptyFrames;
  std::vector<double> filledFrames;
  std::vector<double> filledCards;
  Unmeasured unmeasured;
  for (auto _ : state) {
    Marks empty;
    Marks filled;
    if (emptyFrames.size() % 2 == 0) {
      empty = startToMark(shared.empty, kFirstFrame);
      filled = startToMark(shared.filled, kFirstDayCard);
    } else {
      filled = startToMark(shared.filled, kFirstDayCard);
      empty = startToMark(shared.empty, kFirstFrame);
    }
    unmeasured.note("the empty profile's start", empty);
    unmeasured.note("the 10k profile's start", filled);
    if (!empty.failure.empty() || !filled.failure.empty()) continue;
    if (!filled.firstFrame) {
      unmeasured.note("the 10k profile drew its first day card before the first frame was reported");
      continue;
    }
    state.SetIterationTime(*filled.firstFrame);
    emptyFrames.push_back(*empty.firstFrame);
    filledFrames.push_back(*filled.firstFrame);
    filledCards.push_back(*filled.firstDayCard);
    frameRatio.add(*filled.firstFrame, *empty.firstFrame);
    cardRatio.add(*filled.firstDayCard, *empty.firstFrame);
  }
  frameRatio.report(state, "first_frame_ratio_10k_to_empty", 0);
  state.counters.erase("floor");  // this ratio has none
  state.counters["empty_first_frame_ms"] = median(emptyFrames) * 1e3;
  state.counters["epochs_10k_first_frame_ms"] = median(filledFrames) * 1e3;
  state.counters["epochs_10k_first_day_card_ms"] = median(filledCards) * 1e3;
  state.counters["first_day_card_ratio_to_empty_frame"] = cardRatio.median();
  unmeasured.report(state, *StartConditions::held());

  const std::string pairs = " (median of " + std::to_string(emptyFrames.size()) + " pairs)";
  summary().emplace_back("start to first frame, empty profile", formatted("%.0f ms", median(emptyFrames) * 1e3));
  summary().emplace_back("start to first frame, 10k Epochs", formatted("%.0f ms", median(filledFrames) * 1e3));
  summary().emplace_back("start to first frame, 10k Epochs / empty profile",
                         formatted("%.3fx", frameRatio.median()) + pairs);
  summary().emplace_back("start to the first day card drawn, 10k Epochs",
                         formatted("%.0f ms", median(filledCards) * 1e3));
  summary().emplace_back("start to the first day card, 10k Epochs / empty profile's first frame",
                         formatted("%.3fx", cardRatio.median()) + pairs);
}

// Both started side by side and settled after their first frame (the 10k
// profile after its first day card): their peak and anonymous memory.
void BM_MemoryAfterStartWith10kEpochs(benchmark::State& state) {
  Profiles* prepared = preparedOrSkip(state);
  if (prepared == nullptr) return;
  prepared->useView(qv::autotracking::TrackingView::list);
  Profiles& shared = *prepared;
  std::vector<double> emptyPeak, filledPeak, emptyAnon, filledAnon;
  Unmeasured unmeasured;
  for (auto _ : state) {
    std::unique_ptr<SideBySide> both =
        SideBySide::drawn({"the empty profile's start", [&] { return startOn(shared.empty); }, kFirstFrame},
                          {"the 10k profile's start", [&] { return startOn(shared.filled); }, kFirstDayCard},
                          unmeasured);
    if (!both) continue;
    // Let the staged start finish.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    emptyPeak.push_back(qv::bench::statusKiB(both->firstPid(), "VmHWM") / 1024);
    filledPeak.push_back(qv::bench::statusKiB(both->secondPid(), "VmHWM") / 1024);
    emptyAnon.push_back(qv::bench::statusKiB(both->firstPid(), "RssAnon") / 1024);
    filledAnon.push_back(qv::bench::statusKiB(both->secondPid(), "RssAnon") / 1024);
  }
  state.counters["empty_vmhwm_mib"] = median(emptyPeak);
  state.counters["epochs_10k_vmhwm_mib"] = median(filledPeak);
  state.counters["vmhwm_ratio_10k_to_empty"] = median(filledPeak) / median(emptyPeak);
  state.counters["empty_rss_anon_mib"] = median(emptyAnon);
  state.counters["epochs_10k_rss_anon_mib"] = median(filledAnon);
  unmeasured.report(state, *StartConditions::held());

  summary().emplace_back("peak memory (VmHWM) after start-up, empty profile",
                         formatted("%.1f MiB", median(emptyPeak)));
  summary().emplace_back("peak memory (VmHWM) after start-up, 10k Epochs", formatted("%.1f MiB", median(filledPeak)));
  summary().emplace_back("peak memory, 10k Epochs / empty profile",
                         formatted("%.3fx", median(filledPeak) / median(emptyPeak)));
  summary().emplace_back("anonymous memory (RssAnon) after start-up, empty profile",
                         formatted("%.1f MiB", median(emptyAnon)));
  summary().emplace_back("anonymous memory (RssAnon) after start-up, 10k Epochs",
                         formatted("%.1f MiB", median(filledAnon)));
}

std::string viewName(qv::autotracking::TrackingView view) {
  return std::string(qv::autotracking::nameOf(view)) + " view";
}

// The empty profile and one whose newest Epoch runs, started side by side and
// left alone once drawn, in the view given: their wake-ups a minute.
// Running, the app bar ticks once a second and the store beats once a
// minute; idle, nothing should wake.
void BM_WakeupsWhileAnEpochRuns(benchmark::State& state, qv::autotracking::TrackingView view) {
  Profiles* prepared = preparedOrSkip(state);
  if (prepared == nullptr) return;
  prepared->useView(view);
  // Only the list draws day cards; the timeline's first frame is its mark.
  const std::string_view runningMark =
      view == qv::autotracking::TrackingView::list ? kFirstDayCard : kFirstFrame;
  std::vector<double> idleWakeups, runningWakeups;
  std::string idleThreads, runningThreads;
  Unmeasured unmeasured;
  for (auto _ : state) {
    std::unique_ptr<SideBySide> both =
        SideBySide::drawn({"the empty profile's start", [&] { return startOn(prepared->empty); }, kFirstFrame},
                          {"the running profile's start", [&] { return startOn(prepared->running); }, runningMark},
                          unmeasured);
    if (!both) continue;
    std::this_thread::sleep_for(qv::bench::kIdleSettle);
    const auto idleBefore = qv::bench::contextSwitches(both->firstPid());
    const auto runningBefore = qv::bench::contextSwitches(both->secondPid());
    const double seconds = qv::bench::idleSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto idleAfter = qv::bench::contextSwitches(both->firstPid());
    const auto runningAfter = qv::bench::contextSwitches(both->secondPid());
    idleWakeups.push_back(qv::bench::wakeupsBetween(idleBefore, idleAfter) * 60 / seconds);
    runningWakeups.push_back(qv::bench::wakeupsBetween(runningBefore, runningAfter) * 60 / seconds);
    idleThreads = qv::bench::wakeupsByThread(both->firstPid(), idleBefore, idleAfter, 60 / seconds);
    runningThreads = qv::bench::wakeupsByThread(both->secondPid(), runningBefore, runningAfter, 60 / seconds);
  }
  state.counters["idle_wakeups_per_min"] = median(idleWakeups);
  state.counters["idle_wakeups_floor"] = 0;
  state.counters["running_wakeups_per_min"] = median(runningWakeups);
  state.counters["running_wakeups_floor"] = 60;
  unmeasured.report(state, *StartConditions::held());
  summary().emplace_back("wake-ups a minute, idle, " + viewName(view), formatted("%.0f", median(idleWakeups)));
  summary().emplace_back("wake-ups a minute, an Epoch running, " + viewName(view),
                         formatted("%.0f", median(runningWakeups)));
  summary().emplace_back("  by thread, idle, " + viewName(view), idleThreads);
  summary().emplace_back("  by thread, an Epoch running, " + viewName(view), runningThreads);
}

// Two fresh profiles, one with capture on; made only when asked for.
struct CaptureProfiles {
  CaptureProfiles() { capturing.enableCapture(); }
  Profile off;
  Profile capturing;
};

CaptureProfiles& captureProfiles() {
  static CaptureProfiles prepared;
  return prepared;
}

// The logind session of the capture benchmark's desktop.
constexpr char kSession[] = "c2";

// An X11 session as a desktop gives it: the fake window manager with a
// terminal in front, the fake logind on a private system bus naming the
// session. Both profiles start in it side by side and are left alone once
// drawn: the capturing one polls the window in front and the session's
// state, so its wake-ups are printed beside the capture-off profile's over
// the same minute (which should stay at none).
void BM_IdleWakeupsWithCaptureOn(benchmark::State& state, qv::autotracking::TrackingView view) {
  CaptureProfiles* prepared = nullptr;
  try {
    prepared = &captureProfiles();
  } catch (const std::exception& error) {
    const std::string message = std::string("preparing the profiles failed: ") + error.what();
    state.SkipWithError(message.c_str());
    return;
  }
  prepared->off.useView(view);
  prepared->capturing.useView(view);
  qv::test::PrivateSystemBus bus;
  std::unique_ptr<qv::test::FakeLogind> logind = qv::test::startFakeLogindForThisUser(bus, kSession);
  qv::test::FakeEwmhWindowManager wm;
  wm.addWindow(qv::test::windowSpecFromArgument("XTerm:release notes"));
  const auto startInSession = [](const Profile& profile) {
    std::map<std::string, std::string> variables = profile.environment();
    variables.insert({{"XDG_SESSION_TYPE", "x11"},
                      {"XDG_SESSION_ID", kSession},
                      {"XDG_CURRENT_DESKTOP", "XFCE"},
                      {"WAYLAND_DISPLAY", ""}});
    return qv::bench::startUnderConditions(*StartConditions::held(), kBundle, variables);
  };
  std::vector<double> offWakeups, onWakeups;
  Unmeasured unmeasured;
  for (auto _ : state) {
    std::unique_ptr<SideBySide> both = SideBySide::drawn(
        {"the capture-off profile's start", [&] { return startInSession(prepared->off); }, kFirstFrame},
        {"the capturing profile's start", [&] { return startInSession(prepared->capturing); }, kFirstFrame},
        unmeasured);
    if (!both) continue;
    // The capture runtime's own start finishes within it too.
    std::this_thread::sleep_for(qv::bench::kIdleSettle);
    const auto offBefore = qv::bench::contextSwitches(both->firstPid());
    const auto onBefore = qv::bench::contextSwitches(both->secondPid());
    const double seconds = qv::bench::idleSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double off = qv::bench::wakeupsBetween(offBefore, qv::bench::contextSwitches(both->firstPid())) * 60 / seconds;
    const double on = qv::bench::wakeupsBetween(onBefore, qv::bench::contextSwitches(both->secondPid())) * 60 / seconds;
    if (!qv::bench::fileHas(prepared->capturing.logFile(), "Automated tracking event=runtime.started mode=appOnly")) {
      unmeasured.note("the capturing profile's runtime never started (no runtime.started in its log)");
      continue;
    }
    offWakeups.push_back(off);
    onWakeups.push_back(on);
  }
  state.counters["capture_off_wakeups_per_min"] = median(offWakeups);
  state.counters["capture_off_wakeups_floor"] = 0;
  state.counters["capture_on_wakeups_per_min"] = median(onWakeups);
  unmeasured.report(state, *StartConditions::held());
  summary().emplace_back("wake-ups a minute, capture off, " + viewName(view),
                         formatted("%.0f", median(offWakeups)));
  summary().emplace_back("wake-ups a minute, capture on (fake window manager and logind), " + viewName(view),
                         formatted("%.0f", median(onWakeups)));
}

BENCHMARK(BM_StartToFirstFrameWith10kEpochs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK(BM_MemoryAfterStartWith10kEpochs)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_WakeupsWhileAnEpochRuns, timeline, qv::autotracking::TrackingView::timeline)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_WakeupsWhileAnEpochRuns, list, qv::autotracking::TrackingView::list)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_IdleWakeupsWithCaptureOn, timeline, qv::autotracking::TrackingView::timeline)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_IdleWakeupsWithCaptureOn, list, qv::autotracking::TrackingView::list)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [label, value] : summary()) std::printf("%s: %s\n", label.c_str(), value.c_str());
  return 0;
}
