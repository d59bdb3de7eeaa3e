// The session verdicts of both probes over fixed environments and scripted
// logind records, and the strict probe's time-out, which must cancel the load.
#include <gtest/gtest.h>

#include <map>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "tracking_x11/x11_session_probe.h"

namespace qv::tracking {
namespace {

using ProbeAvailability = X11SessionAvailability;
using Variables = std::map<std::string, std::string, std::less<>>;

constexpr std::uint32_t kUser = 1000;

X11LogindSessionProperties graphicalSession() {
  return X11LogindSessionProperties{.type = "x11", .active = true, .remote = false, .user = kUser, .sessionClass = "user"};
}

Variables x11Environment() {
  return {{"DISPLAY", ":7"}, {"XDG_SESSION_TYPE", "x11"}, {"XDG_SESSION_ID", "c2"}, {"XDG_CURRENT_DESKTOP", "XFCE"}};
}

struct StrictCase {
  const char* name;
  Variables environment;
  X11LogindSessionProperties session;
  bool displayReachable;
  ProbeAvailability expected;
};

X11SessionProbeResult strictProbe(const StrictCase& c, int* loads = nullptr) {
  VirtualScheduler scheduler;
  X11SessionEligibilityProbe probe(X11SessionEligibilityProbeOptions{
      .environment = std::make_shared<FakeEnvironment>(c.environment),
      .userId = [] { return kUser; },
      .canConnect = [reachable = c.displayReachable](const std::string& display) { return reachable && display == ":7"; },
      .loadSession = [session = c.session, loads](std::string id) -> Task<X11LogindSessionProperties> {
        if (loads) ++*loads;
        if (id != "c2") throw std::runtime_error("unexpected session " + id);
        co_return session;
      }});
  return runTaskVirtual(scheduler, probe.probe());
}

Variables with(Variables base, const std::string& name, std::optional<std::string> value) {
  if (value) base[name] = *value;
  else base.erase(name);
  return base;
}

X11LogindSessionProperties changed(std::function<void(X11LogindSessionProperties&)> edit) {
  auto session = graphicalSession();
  edit(session);
  return session;
}

TEST(X11SessionEligibilityProbe, GivesTheVerdictOfTheFirstFailingCheck) {
  const std::vector<StrictCase> cases = {
      {"graphical x11 session", x11Environment(), graphicalSession(), true, ProbeAvailability::available},
      {"wayland in capitals", with(x11Environment(), "XDG_SESSION_TYPE", "WayLand"), graphicalSession(), true,
       ProbeAvailability::waylandSession},
      {"x11 with a wayland display", with(x11Environment(), "WAYLAND_DISPLAY", "wayland-0"), graphicalSession(), true,
       ProbeAvailability::waylandSession},
      {"empty wayland display is ignored", with(x11Environment(), "WAYLAND_DISPLAY", ""), graphicalSession(), true,
       ProbeAvailability::available},
      {"display unset", with(x11Environment(), "DISPLAY", std::nullopt), graphicalSession(), true, ProbeAvailability::missingDisplay},
      {"display empty", with(x11Environment(), "DISPLAY", ""), graphicalSession(), true, ProbeAvailability::missingDisplay},
      {"no session id", with(x11Environment(), "XDG_SESSION_ID", ""), graphicalSession(), true, ProbeAvailability::missingSession},
      {"text console", x11Environment(), changed([](auto& s) { s.type = "tty"; }), true, ProbeAvailability::unprovenSessionType},
      {"environment type unset", with(x11Environment(), "XDG_SESSION_TYPE", std::nullopt), graphicalSession(), true,
       ProbeAvailability::unprovenSessionType},
      {"inactive", x11Environment(), changed([](auto& s) { s.active = false; }), true, ProbeAvailability::inactiveSession},
      {"remote", x11Environment(), changed([](auto& s) { s.remote = true; }), true, ProbeAvailability::remoteSession},
      {"other user", x11Environment(), changed([](auto& s) { s.user = 0; }), true, ProbeAvailability::wrongUser},
      {"greeter", x11Environment(), changed([](auto& s) { s.sessionClass = "greeter"; }), true,
       ProbeAvailability::nongraphicalSession},
      {"unreachable display", x11Environment(), graphicalSession(), false, ProbeAvailability::unreachableDisplay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = strictProbe(c);
    EXPECT_EQ(result.availability, c.expected);
    EXPECT_EQ(result.diagnostic, std::nullopt);
    EXPECT_EQ(result.display, c.environment.contains("DISPLAY") ? std::optional(c.environment.at("DISPLAY")) : std::nullopt);
    if (c.expected == ProbeAvailability::available) {
      EXPECT_EQ(result.unavailableReason(), std::nullopt);
    } else {
      EXPECT_EQ(result.unavailableReason(), std::string(enumName(c.expected)));
    }
  }
}

TEST(X11SessionEligibilityProbe, ReportsTheLogindTypeLowerCasedAndAsksLogindOnlyWhenNeeded) {
  int loads = 0;
  auto available = strictProbe({"", x11Environment(), changed([](auto& s) { s.type = "X11"; }), true, ProbeAvailability::available},
                               &loads);
  EXPECT_EQ(available.availability, ProbeAvailability::available);
  EXPECT_EQ(available.xdgSessionType, "x11");
  EXPECT_EQ(available.xdgCurrentDesktop, "XFCE");
  EXPECT_EQ(loads, 1);
  strictProbe({"", with(x11Environment(), "XDG_SESSION_TYPE", "wayland"), graphicalSession(), true, ProbeAvailability::waylandSession},
              &loads);
  EXPECT_EQ(loads, 1);
}

TEST(X11SessionEligibilityProbe, ALoaderFailureIsAnUnprovenIdentityNamingTheError) {
  VirtualScheduler scheduler;
  X11SessionEligibilityProbe probe(X11SessionEligibilityProbeOptions{
      .environment = std::make_shared<FakeEnvironment>(x11Environment()),
      .userId = [] { return kUser; },
      .canConnect = [](const std::string&) { return true; },
      .loadSession = [](std::string) -> Task<X11LogindSessionProperties> {
        throw LogindBusError("org.freedesktop.login1.NoSuchSession: no session");
        co_return X11LogindSessionProperties{};
      }});
  const auto result = runTaskVirtual(scheduler, probe.probe());
  EXPECT_EQ(result.availability, ProbeAvailability::unprovenSessionIdentity);
  EXPECT_EQ(result.diagnostic, "LogindBusError: org.freedesktop.login1.NoSuchSession: no session");
}

// ProbeAvailability load that never answers: after 2 s the verdict names the time-out, and
// the load itself has been cancelled (its frame, which owns the bus
// connection, is gone).
TEST(X11SessionEligibilityProbe, ASilentLogindTimesOutAndTheLoadIsCancelled) {
  VirtualScheduler scheduler;
  const Instant started = scheduler.now();
  auto frameAlive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = frameAlive;
  Completer<X11LogindSessionProperties> never;
  X11SessionEligibilityProbe probe(X11SessionEligibilityProbeOptions{
      .environment = std::make_shared<FakeEnvironment>(x11Environment()),
      .userId = [] { return kUser; },
      .canConnect = [](const std::string&) { return true; },
      .loadSession = [held = std::move(frameAlive), &never](std::string) mutable -> Task<X11LogindSessionProperties> {
        auto owned = std::move(held);
        co_return co_await never.future();
      }});
  const auto result = runTaskVirtual(scheduler, probe.probe());
  EXPECT_EQ(result.availability, ProbeAvailability::unprovenSessionIdentity);
  ASSERT_TRUE(result.diagnostic);
  EXPECT_NE(result.diagnostic->find("TimeoutError: "), std::string::npos);
  EXPECT_NE(result.diagnostic->find("timed out"), std::string::npos);
  EXPECT_EQ(scheduler.now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(watch.expired());
}

TEST(X11SessionProbe, JudgesTheEnvironmentAndTheDisplayOnly) {
  struct Case {
    const char* name;
    Variables environment;
    bool reachable;
    ProbeAvailability expected;
  };
  const std::vector<Case> cases = {
      {"x11", {{"DISPLAY", ":7"}, {"XDG_SESSION_TYPE", "X11"}}, true, ProbeAvailability::available},
      {"x11 with wayland display proceeds", {{"DISPLAY", ":7"}, {"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "w"}},
       true, ProbeAvailability::available},
      {"wayland", {{"DISPLAY", ":7"}, {"XDG_SESSION_TYPE", "WAYLAND"}}, true, ProbeAvailability::waylandSession},
      {"no type but a wayland display", {{"DISPLAY", ":7"}, {"WAYLAND_DISPLAY", "w"}}, true, ProbeAvailability::waylandSession},
      {"no type, no wayland display", {{"DISPLAY", ":7"}}, true, ProbeAvailability::unprovenSessionType},
      {"empty display", {{"DISPLAY", ""}, {"XDG_SESSION_TYPE", "x11"}}, true, ProbeAvailability::missingDisplay},
      {"unreachable", {{"DISPLAY", ":7"}, {"XDG_SESSION_TYPE", "x11"}}, false, ProbeAvailability::unreachableDisplay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X11SessionProbe probe(std::make_shared<FakeEnvironment>(c.environment),
                          [reachable = c.reachable](const std::string&) { return reachable; });
    const auto result = probe.probe();
    EXPECT_EQ(result.availability, c.expected);
    if (c.expected == ProbeAvailability::missingDisplay) {
      EXPECT_EQ(result.display, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace qv::tracking
