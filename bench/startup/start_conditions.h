// The start-up benchmarks' programs and the one set of conditions every
// start runs under, the bundle and the bare window alike, and the marks a
// started program prints on standard error (with QV_BENCH_FIRST_FRAME=1):
// "first-window-frame" when the bundle's window first paints, "first-frame"
// on a program's first content frame, "first-day-card" when the bundle's
// Epoch list first draws a day; with QV_PRINT_ENTRY_ARGUMENTS=1 the
// bundle's entry point prints its arguments as a JSON line first. Without
// the benchmark library, so a test can check that both programs start alike.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testing/spawned_program.h"
#include "testing/test_paths.h"

namespace qv::bench {

using qv::testing::SpawnedProgram;

// The programs the start-up benchmarks start, in the tree they were built in;
// QV_BENCH_BUNDLE names another bundle's program (an older build, to measure
// it under the same benchmarks).
inline const std::string kBundle = [] {
  const char* other = std::getenv("QV_BENCH_BUNDLE");
  return other != nullptr && *other != '\0' ? std::string(other)
                                             : (qv::testing::buildDirectory() / "bundle/quillvane").string();
}();
inline const std::string kBareWindow = (qv::testing::buildDirectory() / "bench/startup/startup_bare_window").string();

inline constexpr std::chrono::milliseconds kPatience{30'000};

inline constexpr std::string_view kFirstWindowFrame = "first-window-frame\n";
inline constexpr std::string_view kFirstFrame = "first-frame\n";
inline constexpr std::string_view kFirstDayCard = "first-day-card\n";

// The conditions of every start in this process. The GL setting is the
// bundle's own (it turns GDK's GL off for itself unless GDK_GL is set), given
// to every program, so the bare window does not load a GL driver the bundle
// never loads. One display connection is held for the whole run: an X server
// resets when its last client leaves and the next program waits for that,
// which a desktop never does.
class StartConditions {
 public:
  // The process's conditions; none without a display.
  static const StartConditions* held() {
    static const std::unique_ptr<StartConditions> conditions = holdDisplay();
    return conditions.get();
  }

  const std::string& glSetting() const { return gl_; }
  const std::string& display() const { return display_; }

  // The variables every started program gets, with `more` on top.
  std::map<std::string, std::string> environment(std::map<std::string, std::string> more = {}) const {
    more.emplace("GDK_GL", gl_);
    more.emplace("QV_BENCH_FIRST_FRAME", "1");
    more.emplace("QV_PRINT_ENTRY_ARGUMENTS", "1");
    return more;
  }

  // For the output: what both programs ran under.
  std::string describe() const {
    return "bundle and bare window alike: GDK_GL=" + gl_ + ", display " + display_ + " held for the run";
  }

 private:
  StartConditions(std::string gl, std::string display) : gl_(std::move(gl)), display_(std::move(display)) {}

  // libX11 from the system, so no benchmark links it for this alone; the
  // connection is never closed.
  static std::unique_ptr<StartConditions> holdDisplay() {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return nullptr;
    using Open = void* (*)(const char*);
    auto open = reinterpret_cast<Open>(dlsym(x11, "XOpenDisplay"));
    if (open == nullptr || open(nullptr) == nullptr) return nullptr;
    const char* gl = std::getenv("GDK_GL");
    const char* display = std::getenv("DISPLAY");
    return std::unique_ptr<StartConditions>(
        new StartConditions(gl != nullptr ? gl : "disable", display != nullptr ? display : "(default)"));
  }

  std::string gl_;
  std::string display_;
};

// `program` started under the held conditions, `more` on top of them.
inline std::unique_ptr<SpawnedProgram> startUnderConditions(const StartConditions& conditions,
                                                            const std::string& program,
                                                            std::map<std::string, std::string> more = {}) {
  return std::make_unique<SpawnedProgram>(
      qv::testing::SpawnOptions{.argv = {program}, .environment = conditions.environment(std::move(more))});
}

// Seconds from spawn to each mark seen; `failure` says why `until` never came.
struct Marks {
  std::optional<double> entryPoint;  // first line that opens a JSON array
  std::optional<double> windowFrame;
  std::optional<double> firstFrame;
  std::optional<double> firstDayCard;
  std::string failure;
};

// Reads standard error up to the line `until` (with its newline).
inline Marks waitForMark(SpawnedProgram& program, std::string_view until = kFirstFrame) {
  Marks marks;
  const auto deadline = SpawnedProgram::Clock::now() + kPatience;
  const std::string& output = program.output();
  const auto note = [&](std::optional<double>& mark, std::string_view line, double now) {
    if (!mark && output.find(line) != std::string::npos) mark = now;
  };
  while (output.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SpawnedProgram::Clock::now());
    if (left.count() <= 0 || !program.readChunk(static_cast<int>(left.count()))) {
      marks.failure = program.whyNo(until);
      break;
    }
    const double now = program.secondsSinceSpawn();
    if (!marks.entryPoint && (output.starts_with("[") || output.find("\n[") != std::string::npos)) {
      marks.entryPoint = now;
    }
    note(marks.windowFrame, kFirstWindowFrame, now);
    note(marks.firstFrame, kFirstFrame, now);
    note(marks.firstDayCard, kFirstDayCard, now);
  }
  return marks;
}

}  // namespace qv::bench
