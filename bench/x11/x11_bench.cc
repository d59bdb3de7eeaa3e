// What one poll of the X11 sources costs against the bare round trips it is
// made of, timed in pairs on the same Xvfb display and the same private bus:
// - a foreground poll (the EWMH reader on an active window with every
//   property set) against the same XCB atom lookups and property reads,
//   each waited for, on a kept XCB connection;
// - an idle and lock poll (the screen saver query and the LockedHint read,
//   which opens and closes a bus connection of its own) against the same
//   idle query and the same two bus calls (GetSession, LockedHint) on a
//   kept connection.
// Run inside scripts/test-session (it needs DISPLAY and a bus daemon).
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "bench/common/paired_ratio.h"
#include "bench/x11/bare_x11_polls.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
#include "tracking_x11/x11_foreground.h"
#include "tracking_x11/x11_libraries.h"
#include "tracking_x11/x11_lifecycle.h"

namespace {

using namespace qv::tracking;
using qv::bench::secondsOf;

void BM_ForegroundPollAgainstBareXcb(benchmark::State& state) {
  qv::test::FakeEwmhWindowManager wm;
  wm.addWindow({});
  X11EwmhForegroundSnapshotReader reader;
  xcb_connection_t* bare = xcb_connect(nullptr, nullptr);
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    const double ours = secondsOf([&] { benchmark::DoNotOptimize(reader.readNow()); });
    const double raw = secondsOf([&] { qv::bench::bareForegroundRoundTrips(bare, wm.rootWindow()); });
    ratio.add(ours, raw);
    state.SetIterationTime(ours);
  }
  ratio.report(state, "ours_over_bare_xcb", 1.0);
  xcb_disconnect(bare);
  reader.dispose();
}
BENCHMARK(BM_ForegroundPollAgainstBareXcb)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_IdleAndLockPollAgainstKeptConnection(benchmark::State& state) {
  qv::test::PrivateSystemBus systemBus;
  qv::test::FakeLogind logind(systemBus.address());
  logind.setSession("c2", qv::test::FakeLogindSession{});
  auto environment = std::make_shared<qv::FakeEnvironment>();
  environment->set("XDG_SESSION_ID", "c2");
  X11SystemLifecycleSnapshotReader reader(environment);
  qv::tracking::XlibDisplay* display = xlib().openDisplay(nullptr);
  const unsigned long root = xlib().defaultRootWindow(display);
  GDBusConnection* kept = qv::bench::connectBus(systemBus.address().c_str());
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    const double ours = secondsOf([&] { benchmark::DoNotOptimize(qv::runTask(reader.read())); });
    const double raw = secondsOf([&] { qv::bench::bareIdleAndLock(display, root, kept, "c2"); });
    ratio.add(ours, raw);
    state.SetIterationTime(ours);
  }
  ratio.report(state, "ours_over_kept_connection", 1.0);
  g_dbus_connection_close_sync(kept, nullptr, nullptr);
  g_object_unref(kept);
  xlib().closeDisplay(display);
  reader.close();
}
BENCHMARK(BM_IdleAndLockPollAgainstKeptConnection)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
