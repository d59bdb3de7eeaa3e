// What the start-up benchmarks share beyond their start conditions: retried
// starts, memory from /proc, draining an idle program's output, and how a
// start that cannot be measured is reported.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/startup/start_conditions.h"

namespace qv::bench {

// A start retried a few times when it cannot be measured (a loaded machine
// can make one fail); the last attempt's marks.
template <class Start>
auto measuredStart(Start start, int attempts = 3) -> decltype(start()) {
  decltype(start()) marks;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    marks = start();
    if (marks.failure.empty()) break;
  }
  return marks;
}

// A "Key:  123 kB" line of /proc/<pid>/status, in kB.
inline double statusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// Context switches of each thread of the process, by thread id: each is one
// wake-up.
inline std::map<std::string, double> contextSwitches(pid_t pid) {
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
inline double wakeupsBetween(const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
  double total = 0;
  for (const auto& [thread, count] : after) {
    const auto earlier = before.find(thread);
    total += count - (earlier == before.end() ? 0 : earlier->second);
  }
  return total;
}

// Wake-ups between two readings summed by thread name ("quillvane" is the
// main thread's), the busiest first, as "name count, ...", each scaled by
// `scale`; names read at the end.
inline std::string wakeupsByThread(pid_t pid, const std::map<std::string, double>& before,
                                   const std::map<std::string, double>& after, double scale) {
  std::map<std::string, double> byName;
  for (const auto& [thread, count] : after) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + thread + "/comm");
    std::string name;
    if (!std::getline(comm, name)) name = "(ended)";
    const auto earlier = before.find(thread);
    byName[name] += count - (earlier == before.end() ? 0 : earlier->second);
  }
  std::vector<std::pair<double, std::string>> ranked;
  for (const auto& [name, count] : byName) {
    if (count > 0) ranked.emplace_back(count * scale, name);
  }
  std::sort(ranked.rbegin(), ranked.rend());
  std::string text;
  for (const auto& [count, name] : ranked) {
    text += (text.empty() ? "" : ", ") + name + " " + std::to_string(static_cast<long>(count + 0.5));
  }
  return text.empty() ? "none" : text;
}

// How long a drawn program is left before its idle wake-ups count: its
// staged start finished, and a focused entry's caret stopped blinking (GTK
// stops it 10 s after the last key or focus change, gtk-cursor-blink-timeout,
// as on a desktop; until then each blink is a frame).
inline constexpr std::chrono::seconds kIdleSettle{12};

// QV_BENCH_IDLE_SECONDS, else a minute.
inline double idleSeconds() {
  const char* value = std::getenv("QV_BENCH_IDLE_SECONDS");
  return value != nullptr ? std::atof(value) : 60.0;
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

inline void stopDrained(SpawnedProgram& program, Drain& drain) {
  kill(program.pid(), SIGTERM);
  drain.join();
  program.stop();
}

// The starts of one repetition that could not be measured, with the first
// reason. A repetition never ends early nor marks itself failed: Debian's
// libbenchmark aborts or crashes computing the statistics of repetitions
// when one of them stopped short or (the first) reported an error. Its
// figures come from the starts that measured; the rest are counted, and the
// label says why.
class Unmeasured {
 public:
  void note(const std::string& what, const Marks& marks) {
    if (marks.failure.empty()) return;
    ++count_;
    if (first_.empty()) first_ = what + " " + marks.failure;
  }
  void note(const std::string& why) {
    ++count_;
    if (first_.empty()) first_ = why;
  }
  bool any() const { return count_ > 0; }

  // The counter (always present, so every repetition has the same ones) and
  // the label with the conditions.
  void report(benchmark::State& state, const StartConditions& conditions) const {
    state.counters["unmeasured_starts"] = static_cast<double>(count_);
    std::string label = conditions.describe();
    if (count_ > 0) label += "; " + std::to_string(count_) + " start(s) not measured, first: " + first_;
    state.SetLabel(label);
  }

 private:
  int count_ = 0;
  std::string first_;
};

// Two programs started side by side, each waited for up to its mark, then
// left to idle with their output drained; destroying it stops both.
class SideBySide {
 public:
  struct Contender {
    std::string name;
    std::function<std::unique_ptr<SpawnedProgram>()> start;
    std::string_view mark;
  };

  // Null, with the failure noted, when either cannot be measured.
  static std::unique_ptr<SideBySide> drawn(const Contender& first, const Contender& second, Unmeasured& unmeasured) {
    std::unique_ptr<SpawnedProgram> a = first.start();
    std::unique_ptr<SpawnedProgram> b = second.start();
    const Marks aMarks = waitForMark(*a, first.mark);
    const Marks bMarks = waitForMark(*b, second.mark);
    unmeasured.note(first.name, aMarks);
    unmeasured.note(second.name, bMarks);
    if (!aMarks.failure.empty() || !bMarks.failure.empty()) return nullptr;
    return std::unique_ptr<SideBySide>(new SideBySide(std::move(a), std::move(b)));
  }

  ~SideBySide() {
    stopDrained(*first_, firstDrain_);
    stopDrained(*second_, secondDrain_);
  }

  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;

  pid_t firstPid() const { return first_->pid(); }
  pid_t secondPid() const { return second_->pid(); }

 private:
  SideBySide(std::unique_ptr<SpawnedProgram> first, std::unique_ptr<SpawnedProgram> second)
      : first_(std::move(first)),
        second_(std::move(second)),
        firstDrain_(first_->standardError()),
        secondDrain_(second_->standardError()) {}

  std::unique_ptr<SpawnedProgram> first_;
  std::unique_ptr<SpawnedProgram> second_;
  Drain firstDrain_;
  Drain secondDrain_;
};

// The middle of `values` (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace qv::bench
