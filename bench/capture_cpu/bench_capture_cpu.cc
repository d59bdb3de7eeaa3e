// What automated capture costs the running program while a person works:
// three bundles started side by side in one X11 session (the fake window
// manager with four windows, the fake logind on a private system bus), all
// with their windows mapped and none in front: one with capture off, one
// with capture on and screenshots off, one with capture on and
// active-window screenshots. The window in front changes every 10 s (the
// keyboard goes with it, as a window manager gives it), for five minutes by
// default. CPU is utime + stime of each bundle and its capture children
// (the screenshot worker) from /proc; wake-ups are context switches of the
// bundle's threads. Capture's extra CPU is each capturing bundle's minus
// the capture-off one's, in % of one core.
//
//   bench_capture_cpu [--seconds N]   (default 300; a short run for a smoke test)
//
// Needs a display and the Secret Service (scripts/test-session).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
// Last: it brings the Xlib header, whose macros (None, Bool) other headers use as names.
#include "bench/startup/local_profile.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::Drain;
using qv::bench::kBundle;
using qv::bench::Profile;
using qv::bench::SpawnedProgram;
using qv::bench::StartConditions;

constexpr char kSession[] = "c2";
constexpr std::chrono::seconds kSwitchEvery{10};
constexpr char kRuntimeStarted[] = "Automated tracking event=runtime.started mode=appOnly";

// utime, stime, cutime and cstime of /proc/<pid>/stat, in clock ticks; the
// parent's id beside them. Fields count from after the command's ")".
struct ProcessTimes {
  pid_t parent = 0;
  long long own = 0;       // utime + stime
  long long children = 0;  // cutime + cstime: children waited for
};

std::optional<ProcessTimes> timesOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const std::size_t end = line.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(end + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  // state(3) ppid(4) ... utime(14) stime(15) cutime(16) cstime(17)
  if (values.size() < 15) return std::nullopt;
  ProcessTimes times;
  times.parent = static_cast<pid_t>(std::stol(values[1]));
  times.own = std::stoll(values[11]) + std::stoll(values[12]);
  times.children = std::stoll(values[13]) + std::stoll(values[14]);
  return times;
}

// CPU ticks of the process and everything below it: its own, its waited
// children's, and each living descendant's own.
long long ticksOfTree(pid_t root) {
  std::map<pid_t, ProcessTimes> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (std::optional<ProcessTimes> times = timesOf(pid)) all[pid] = *times;
  }
  const auto found = all.find(root);
  if (found == all.end()) return 0;
  long long total = found->second.own + found->second.children;
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, times] : all) {
      if (!tree.contains(pid) && tree.contains(times.parent)) {
        tree.insert(pid);
        total += times.own;
        grew = true;
      }
    }
  }
  return total;
}

// The single number a query gives in a SQLite file read beside its writer;
// 0 without the file, -1 when it cannot be read.
long long countIn(const fs::path& file, const char* query) {
  if (!fs::exists(file)) return 0;
  sqlite3* db = nullptr;
  long long count = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

// Rows of the profile's journal that an X11 source wrote.
long long journaledRows(const fs::path& profile) {
  return countIn(profile / "autotracking" / "raw" / "events.sqlite",
                 "SELECT count(*) FROM raw_event_journal WHERE event_id LIKE 'linux.x11:%'");
}

// Screenshots the index records as taken, and attempts of any outcome.
std::string screenshots(const fs::path& profile) {
  const fs::path index = profile / "autotracking" / "screenshots" / "index.sqlite";
  return std::to_string(countIn(index, "SELECT count(*) FROM screenshot_cache WHERE status = 'captured'")) + "/" +
         std::to_string(countIn(index, "SELECT count(*) FROM screenshot_cache"));
}

struct Contender {
  std::string name;
  Profile* profile = nullptr;
  bool captures = false;
  std::unique_ptr<SpawnedProgram> program;
  std::unique_ptr<Drain> drain;
  long long ticksBefore = 0;
  std::map<std::string, double> switchesBefore;
  double cpuPercent = 0;
  double wakeupsPerMinute = 0;
};

double parseSeconds(int argc, char** argv) {
  double seconds = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (argument.starts_with("--seconds=")) {
      seconds = std::atof(argument.c_str() + std::strlen("--seconds="));
    } else {
      throw std::invalid_argument("usage: bench_capture_cpu [--seconds N]");
    }
  }
  if (seconds <= 0) throw std::invalid_argument("--seconds must be above 0");
  return seconds;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

int run(double seconds) {
  const StartConditions* conditions = StartConditions::held();
  if (conditions == nullptr) throw std::runtime_error("no display: run inside scripts/test-session");

  Profile off, on, shots;
  on.enableCapture();
  shots.enableCapture();
  shots.enableScreenshots();
  for (Profile* profile : {&off, &on, &shots}) profile->useView(qv::autotracking::TrackingView::timeline);

  qv::test::PrivateSystemBus bus;
  std::unique_ptr<qv::test::FakeLogind> logind = qv::test::startFakeLogindForThisUser(bus, kSession);
  qv::test::FakeEwmhWindowManager wm;
  std::vector<std::uint32_t> windows;
  const char* const specs[] = {"XTerm:release notes", "Gedit:draft.txt", "Firefox:Reading list", "Kate:notes.md"};
  const std::uint32_t pixels[] = {0x3366cc, 0xcc6633, 0x33cc66, 0x9933cc};
  for (std::size_t i = 0; i < std::size(specs); ++i) {
    qv::test::FakeWindowSpec spec = qv::test::windowSpecFromArgument(specs[i]);
    spec.pixel = pixels[i];
    spec.width = 800;
    spec.height = 600;
    spec.pid = 5000 + static_cast<std::uint32_t>(i);
    windows.push_back(wm.addWindow(spec, i == 0));
  }
  qv::test::X11Client x11;
  x11.focus(windows.front());

  std::vector<Contender> contenders(3);
  contenders[0].name = "capture off";
  contenders[0].profile = &off;
  contenders[1].name = "capture on, screenshots off";
  contenders[1].profile = &on;
  contenders[2].name = "capture on, active-window screenshots";
  contenders[2].profile = &shots;
  contenders[1].captures = contenders[2].captures = true;
  for (Contender& contender : contenders) {
    std::map<std::string, std::string> variables = contender.profile->environment();
    variables.insert({{"XDG_SESSION_TYPE", "x11"},
                      {"XDG_SESSION_ID", kSession},
                      {"XDG_CURRENT_DESKTOP", "XFCE"},
                      {"WAYLAND_DISPLAY", ""}});
    contender.program = qv::bench::startUnderConditions(*conditions, kBundle, variables);
  }
  for (Contender& contender : contenders) {
    const qv::bench::Marks marks = qv::bench::waitForMark(*contender.program, qv::bench::kFirstFrame);
    if (!marks.failure.empty()) throw std::runtime_error(contender.name + ": " + marks.failure);
    contender.drain = std::make_unique<Drain>(contender.program->standardError());
  }
  for (Contender& contender : contenders) {
    if (!contender.captures) continue;
    if (!waitUntil([&] { return qv::bench::fileHas(contender.profile->logFile(), kRuntimeStarted); },
                   std::chrono::seconds(60))) {
      throw std::runtime_error(contender.name + ": the capture runtime never started (no runtime.started in " +
                               contender.profile->logFile().string() + ")");
    }
  }
  // A started bundle takes the keyboard (a window manager would give it);
  // the person goes back to the window in front.
  wm.activate(windows.front());
  x11.focus(windows.front());
  // Let the staged start and the capture runtimes' first polls settle.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  for (Contender& contender : contenders) {
    contender.ticksBefore = ticksOfTree(contender.program->pid());
    contender.switchesBefore = qv::bench::contextSwitches(contender.program->pid());
  }
  const auto begun = std::chrono::steady_clock::now();
  const auto end = begun + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  int switchesMade = 0;
  for (auto next = begun + kSwitchEvery; next < end; next += kSwitchEvery) {
    std::this_thread::sleep_until(next);
    ++switchesMade;
    const std::uint32_t window = windows[switchesMade % windows.size()];
    wm.activate(window);
    x11.focus(window);
  }
  std::this_thread::sleep_until(end);
  const double measured = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (Contender& contender : contenders) {
    const long long ticks = ticksOfTree(contender.program->pid()) - contender.ticksBefore;
    contender.cpuPercent = ticks / ticksPerSecond / measured * 100;
    contender.wakeupsPerMinute = qv::bench::wakeupsBetween(contender.switchesBefore,
                                                           qv::bench::contextSwitches(contender.program->pid())) *
                                 60 / measured;
  }
  for (Contender& contender : contenders) {
    kill(contender.program->pid(), SIGTERM);
    contender.drain->join();
    contender.program->stop();
  }

  std::printf("capture CPU: %.0f s, the window in front changed every %lld s (%d switches), timeline view, "
              "every bundle's window mapped and none in front; %s\n",
              measured, static_cast<long long>(kSwitchEvery.count()), switchesMade, conditions->describe().c_str());
  std::printf("%-40s %14s %16s %14s %22s\n", "", "CPU % of core", "wake-ups / min", "journal rows", "screenshots taken/tried");
  for (const Contender& contender : contenders) {
    std::printf("%-40s %14.3f %16.0f %14lld %22s\n", contender.name.c_str(), contender.cpuPercent,
                contender.wakeupsPerMinute, journaledRows(contender.profile->directory()),
                screenshots(contender.profile->directory()).c_str());
  }
  const double base = contenders[0].cpuPercent;
  const double extraOff = contenders[1].cpuPercent - base;
  const double extraShots = contenders[2].cpuPercent - base;
  std::printf("capture's extra CPU, screenshots off: %.3f %% of a core (target at most 0.1 %%): %s\n", extraOff,
              extraOff <= 0.1 ? "met" : "NOT met");
  std::printf("capture's extra CPU, active-window screenshots: %.3f %% of a core (target at most 0.5 %%): %s\n",
              extraShots, extraShots <= 0.5 ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseSeconds(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_capture_cpu: %s\n", error.what());
    return 1;
  }
}
