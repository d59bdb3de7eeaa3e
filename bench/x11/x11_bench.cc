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
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
#include "tracking_x11/x11_foreground.h"
#include "tracking_x11/x11_libraries.h"
#include "tracking_x11/x11_lifecycle.h"

namespace {

using namespace qv::tracking;
using SteadyClock = std::chrono::steady_clock;

template <class F>
double secondsOf(F&& f) {
  const auto start = SteadyClock::now();
  f();
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The reads of one foreground poll, in its order, as bare XCB requests.
void bareForegroundRoundTrips(xcb_connection_t* c, std::uint32_t root, std::uint32_t window) {
  auto read = [&](std::uint32_t target, const char* name) {
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const std::uint32_t id = atom != nullptr ? atom->atom : 0;
    std::free(atom);
    std::free(xcb_get_property_reply(c, xcb_get_property(c, 0, target, id, 0, 0, 1048576), nullptr));
  };
  read(root, "_NET_ACTIVE_WINDOW");
  for (const char* name : {"WM_CLASS", "_NET_WM_STATE"}) read(window, name);
  std::free(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 24, "_NET_WM_STATE_FULLSCREEN"), nullptr));
  for (const char* name : {"_NET_WM_PID", "_NET_WM_NAME", "_NET_WM_DESKTOP", "WM_CLIENT_MACHINE"}) read(window, name);
}

void BM_ForegroundPollAgainstBareXcb(benchmark::State& state) {
  qv::test::FakeEwmhWindowManager wm;
  const std::uint32_t window = wm.addWindow({});
  X11EwmhForegroundSnapshotReader reader;
  xcb_connection_t* bare = xcb_connect(nullptr, nullptr);
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    const double ours = secondsOf([&] { benchmark::DoNotOptimize(reader.readNow()); });
    const double raw = secondsOf([&] { bareForegroundRoundTrips(bare, wm.rootWindow(), window); });
    ratio.add(ours, raw);
    state.SetIterationTime(ours);
  }
  ratio.report(state, "ours_over_bare_xcb", 1.0);
  xcb_disconnect(bare);
  reader.dispose();
}
BENCHMARK(BM_ForegroundPollAgainstBareXcb)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The idle query and the two bus calls of a poll, on a kept connection.
void bareIdleAndLock(qv::tracking::XlibDisplay* display, unsigned long root, GDBusConnection* bus) {
  XssInfo* info = xss().allocInfo();
  xss().queryInfo(display, root, info);
  xlib().free(info);
  GVariant* session = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
      g_variant_new("(s)", "c2"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  const gchar* path = nullptr;
  g_variant_get(session, "(&o)", &path);
  GVariant* hint = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_variant_unref(hint);
  g_variant_unref(session);
}

void BM_IdleAndLockPollAgainstKeptConnection(benchmark::State& state) {
  qv::test::PrivateSystemBus systemBus;
  qv::test::FakeLogind logind(systemBus.address());
  logind.setSession("c2", qv::test::FakeLogindSession{});
  auto environment = std::make_shared<qv::FakeEnvironment>();
  environment->set("XDG_SESSION_ID", "c2");
  X11SystemLifecycleSnapshotReader reader(environment);
  qv::tracking::XlibDisplay* display = xlib().openDisplay(nullptr);
  const unsigned long root = xlib().defaultRootWindow(display);
  GDBusConnection* kept = g_dbus_connection_new_for_address_sync(
      systemBus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    const double ours = secondsOf([&] { benchmark::DoNotOptimize(qv::runTask(reader.read())); });
    const double raw = secondsOf([&] { bareIdleAndLock(display, root, kept); });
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
