// The X11 capture host on the session's Xvfb under the fake window manager,
// with the fake logind on a private system bus: the blocked reasons, the
// start and stop checks, a run over the real capture writer, and bundle
// renewals that must not leak connections.
#include "tracking_x11/x11_capture_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/ewmh_wm/private_x_server.h"
#include "testing/fakes/logind/fake_logind.h"
#include "tracking_contracts/envelope_text.h"
#include "tracking_pipeline/tracking_pipeline.h"
#include "tracking_runtime/capture_runtime_test_support.h"
#include "tracking_x11/x11_descriptor_test_support.h"

namespace qv::tracking {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using Mode = test::FakeLogind::Mode;
using State = CaptureAgentHealthState;

// Sets a variable for one test and puts the previous value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    set(value);
  }
  ~ScopedVariable() { set(previous_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) setenv(name_, value->c_str(), 1);
    else unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> previous_;
};

// A private Xvfb (without `withoutExtensions`) under a window manager of its
// own with one active window, named by DISPLAY while it lives.
struct PrivateDesktop {
  explicit PrivateDesktop(const std::vector<std::string>& withoutExtensions = {})
      : server(withoutExtensions), wm(server.display()), display("DISPLAY", server.display()) {
    wm.addWindow(test::windowSpecFromArgument("Gimp:canvas"));
  }
  test::PrivateXServer server;
  test::FakeEwmhWindowManager wm;
  ScopedVariable display;
};

test::FakeLogindSession localSession() {
  test::FakeLogindSession session;
  session.user = static_cast<std::uint32_t>(getuid());
  return session;
}

class X11CaptureHost : public ::testing::Test {
 protected:
  X11CaptureHost() {
    logind.setSession("c2", localSession());
    window = wm.addWindow(test::windowSpecFromArgument("XTerm:build log"));
  }
  ~X11CaptureHost() override {
    if (host) runTask(host->dispose());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  std::shared_ptr<X11AppOnlyCaptureRuntimeHost> makeHost() {
    host = X11AppOnlyCaptureRuntimeHost::create(
        [this] {
          ++enabledAsked;
          return enabledAnswers.empty() ? enabled : enabledAnswers[(enabledAsked - 1) % enabledAnswers.size()];
        },
        [this](Instant generatedAt, Instant expiresAt) {
          CaptureAgentPolicySnapshot snapshot = testing_support::policyFor(dir, generatedAt, expiresAt);
          snapshot.privacyRules = rules;
          return snapshot;
        },
        dir / "capture-policy.json", dir);
    subscription = host->healthChanges().listen([this](const CaptureRuntimeHealthProbe& p) { probes.push_back(p); });
    return host;
  }

  // Whether the journal holds a row of this collector for which `match` holds.
  template <class Match>
  bool journaled(Match match) {
    for (const auto& row : testing_support::journalRows(dir)) {
      if (row.eventId.rfind("linux.x11:", 0) == 0 && match(row)) return true;
    }
    return false;
  }

  bool startedHealthy() {
    makeHost();
    runTask(host->start());
    return !probes.empty() && probes.back().state == State::healthy;
  }
  std::string lastReason() const { return probes.empty() ? "" : probes.back().failureReason.value_or(""); }

  std::vector<CaptureRuntimeHealthProbe> blockedProbes() const {
    std::vector<CaptureRuntimeHealthProbe> blocked;
    for (const auto& p : probes) {
      if (p.state == State::blocked) blocked.push_back(p);
    }
    return blocked;
  }

  // The failure reason of the one blocked probe a start published.
  std::string blockedReasonOfStart() {
    probes.clear();
    runTask(makeHost()->start());
    const auto blocked = blockedProbes();
    EXPECT_EQ(blocked.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "capture-writer.lease"));
    return blocked.empty() ? "" : blocked.front().failureReason.value_or("");
  }

  void startTwice() {
    std::vector<Task<void>> starts;
    starts.push_back(host->start());
    starts.push_back(host->start());
    runTask(whenAll(std::move(starts)));
  }

  template <class Predicate>
  bool runUntil(Predicate done, std::chrono::seconds limit = 20s) {
    return runTask([](Predicate done, std::chrono::seconds limit) -> Task<bool> {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!done()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        co_await sleepFor(50ms);
      }
      co_return true;
    }(done, limit));
  }

  ScopedVariable sessionType{"XDG_SESSION_TYPE", "x11"};
  ScopedVariable sessionId{"XDG_SESSION_ID", "c2"};
  ScopedVariable waylandDisplay{"WAYLAND_DISPLAY", std::nullopt};
  test::PrivateSystemBus bus;
  test::FakeLogind logind{bus.address()};
  test::FakeEwmhWindowManager wm;
  std::uint32_t window = 0;
  test::TempDir temp;
  std::filesystem::path dir = temp.path() / "autotracking";
  bool enabled = true;
  // When set, the answers to successive questions, round and round.
  std::vector<bool> enabledAnswers;
  std::size_t enabledAsked = 0;
  std::vector<PrivacyRule> rules;
  std::shared_ptr<X11AppOnlyCaptureRuntimeHost> host;
  std::vector<CaptureRuntimeHealthProbe> probes;
  Subscription subscription;
};

TEST_F(X11CaptureHost, ADoNotRecordPhraseAtTheEndOfAHugeTitleStillDropsItAndLongTitlesAreCut) {
  rules = {PrivacyRule{PrivacyRuleTarget::windowTitle, PrivacyPattern::literal("Budget 2027"),
                       {PrivacyRuleAction::suppressAtSourceWhenPossible, PrivacyRuleAction::dropBeforeJournal}}};
  const std::string padding(17000, 'x');
  ASSERT_TRUE(startedHealthy()) << lastReason();
  ASSERT_TRUE(runUntil([&] { return journaled([](const auto& row) { return row.subjectAppId == "XTerm"; }); }));
  wm.addWindow(test::windowSpecFromArgument("Gedit:" + padding + " Budget 2027 forecast"));
  ASSERT_TRUE(runUntil([&] {
    for (const auto& row : testing_support::journalRows(dir)) {
      if (row.payloadJson == std::string(kCaptureUnavailablePayload)) return true;
    }
    return false;
  })) << ::testing::PrintToString(testing_support::describeRows(testing_support::journalRows(dir)));
  wm.addWindow(test::windowSpecFromArgument("Kate:" + padding + " notes"));
  ASSERT_TRUE(runUntil([&] { return journaled([](const auto& row) { return row.subjectAppId == "Kate"; }); }));
  runTask(host->stop());

  for (const auto& row : testing_support::journalRows(dir)) {
    EXPECT_NE(row.subjectAppId, std::optional<std::string>("Gedit")) << row.eventId;
    if (row.subjectWindowTitleRaw) {
      EXPECT_EQ(row.subjectWindowTitleRaw->find("Budget"), std::string::npos) << row.eventId;
      EXPECT_LE(row.subjectWindowTitleRaw->size(), kEnvelopeTextLimitBytes) << row.eventId;
    }
    if (row.subjectAppId == std::optional<std::string>("Kate")) {
      EXPECT_EQ(row.subjectWindowTitleRaw, padding.substr(0, kEnvelopeTextLimitBytes));
    }
  }
  // Nothing of that title in any file of the capture folder (the policy file
  // holds the rule's own words, not the title's).
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("forecast"), std::string::npos) << entry.path();
  }
}

TEST_F(X11CaptureHost, RunsTheWriterOverTheX11SourcesAndStops) {
  makeHost();
  EXPECT_EQ(host->currentCapabilities(), x11Capabilities(false, false, false));
  runTask(host->start());
  EXPECT_EQ(probes.back().state, State::healthy) << probes.back().failureReason.value_or("");
  EXPECT_TRUE(host->currentCapabilities().supportsFocusTracking);
  EXPECT_TRUE(host->currentCapabilities().supportsLockTracking);
  EXPECT_TRUE(host->currentCapabilities().lifecycleSources.suspendResume);
  const auto lease = Json::parse(std::ifstream(dir / "capture-writer.lease"));
  EXPECT_EQ(lease.dump().find(kX11CaptureOwnerId) != std::string::npos, true) << lease.dump();

  ASSERT_TRUE(runUntil([&] {
    for (const auto& row : testing_support::journalRows(dir)) {
      if (row.eventId.rfind("linux.x11:", 0) == 0 && row.subjectAppId == "XTerm") return true;
    }
    return false;
  })) << ::testing::PrintToString(testing_support::describeRows(testing_support::journalRows(dir)))
       << ::testing::PrintToString(probes.back().failureReason);
  EXPECT_EQ(host->liveBundleCount(), 1u);

  runTask(host->stop());
  EXPECT_EQ(probes.back().state, State::stopped);
  EXPECT_EQ(host->liveBundleCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "capture-writer.lease"));
  EXPECT_EQ(runTask(host->healthProbe()).state, State::stopped);
}

TEST_F(X11CaptureHost, PublishesWhySessionsAreNotEligible) {
  enabled = false;
  EXPECT_EQ(blockedReasonOfStart(), "automated tracking is not explicitly enabled");
  EXPECT_EQ(logind.getSessionCalls(), 0);
  enabled = true;
  {
    ScopedVariable wayland("XDG_SESSION_TYPE", "wayland");
    EXPECT_EQ(blockedReasonOfStart(), "X11 session unavailable: waylandSession");
  }
  struct Case {
    const char* name;
    std::function<void(test::FakeLogindSession&)> edit;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"greeter", [](auto& s) { s.sessionClass = "greeter"; }, "X11 session unavailable: nongraphicalSession"},
      {"remote", [](auto& s) { s.remote = true; }, "X11 session unavailable: remoteSession"},
      {"inactive", [](auto& s) { s.active = false; }, "X11 session unavailable: inactiveSession"},
      {"other user", [](auto& s) { s.user += 1; }, "X11 session unavailable: wrongUser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = localSession();
    c.edit(session);
    logind.setSession("c2", session);
    EXPECT_EQ(blockedReasonOfStart(), c.reason);
  }
}

TEST_F(X11CaptureHost, ASilentLogindIsAnUnprovenIdentityNamingTheTimeOut) {
  logind.setMode(Mode::neverAnswer);
  EXPECT_EQ(blockedReasonOfStart(),
            "X11 session unavailable: unprovenSessionIdentity (TimeoutError: The operation timed out.)");
}

TEST_F(X11CaptureHost, ContractBeforeAStartAndAfterDispose) {
  makeHost();
  const auto outcome = runTask(host->applyPolicy());
  EXPECT_EQ(outcome.state, CapturePolicyApplicationState::rejected);
  EXPECT_EQ(outcome.failureReason, "runtime is not running");
  EXPECT_EQ(runTask(host->healthProbe()).state, State::stopped);
  EXPECT_EQ(host->helperStatus(), std::nullopt);
  runTask(host->dispose());
  try {
    runTask(host->start());
    ADD_FAILURE() << "start after dispose";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "X11 runtime host is disposed");
  }
}

TEST_F(X11CaptureHost, OverlappingStartsProbeOnce) {
  logind.setMode(Mode::neverAnswer);
  makeHost();
  startTwice();
  EXPECT_EQ(blockedProbes().size(), 1u);
  EXPECT_EQ(logind.getSessionCalls(), 1);

  logind.setMode(Mode::normal);
  startTwice();
  ASSERT_EQ(probes.back().state, State::healthy);
  const std::size_t published = probes.size();
  runTask(host->start());  // already running: nothing new
  EXPECT_EQ(probes.size(), published);
}

TEST_F(X11CaptureHost, AStopDuringTheEligibilityProbePublishesNoBlockedProbe) {
  logind.setMode(Mode::neverAnswer);
  makeHost();
  runTask([](std::shared_ptr<X11AppOnlyCaptureRuntimeHost> host) -> Task<void> {
    Task<void> starting = host->start();
    Task<void> stopping = [](std::shared_ptr<X11AppOnlyCaptureRuntimeHost> host) -> Task<void> {
      co_await sleepFor(300ms);
      Task<void> stop = host->stop();
      co_await std::move(stop);
    }(host);
    std::vector<Task<void>> both;
    both.push_back(std::move(starting));
    both.push_back(std::move(stopping));
    Task<void> all = whenAll(std::move(both));
    co_await std::move(all);
  }(host));
  EXPECT_TRUE(blockedProbes().empty());
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.back().state, State::stopped);
}

// The host found capture enabled, its writer did not and never began a run:
// the next probe clears that writer and answers its blocked probe, and the
// next start builds a new one.
TEST_F(X11CaptureHost, AWriterThatNeverBeganARunIsClearedAndReplaced) {
  enabledAnswers = {true, false};
  makeHost();
  runTask(host->start());
  const auto probe = runTask(host->healthProbe());
  EXPECT_EQ(probe.state, State::blocked);
  EXPECT_EQ(probe.failureReason, "automated tracking is not explicitly enabled");
  EXPECT_FALSE(std::filesystem::exists(dir / "capture-writer.lease"));

  enabledAnswers.clear();
  runTask(host->start());
  EXPECT_EQ(probes.back().state, State::healthy);
  EXPECT_TRUE(std::filesystem::exists(dir / "capture-writer.lease"));
}

TEST_F(X11CaptureHost, RenewedCaptureSessionsKeepConnectionsFlat) {
  makeHost();
  runTask(host->start());
  ASSERT_EQ(probes.back().state, State::healthy);
  std::size_t baseline = 0;
  for (int renewal = 0; renewal < 50; ++renewal) {
    runTask(host->stop());
    runTask(host->start());
    ASSERT_EQ(probes.back().state, State::healthy) << renewal;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (renewal == 2) baseline = testing_support::openDescriptorCount();
    if (renewal > 2) {
      ASSERT_LE(testing_support::openDescriptorCount(), baseline + 2) << renewal;
    }
  }
}

TEST_F(X11CaptureHost, AServerWithNothingWorthCapturingIsBlockedByItsCapabilities) {
  PrivateDesktop desktop({"MIT-SCREEN-SAVER"});
  desktop.wm.removeProperty(desktop.wm.rootWindow(), "_NET_SUPPORTED");
  auto session = localSession();
  session.lockedHintReadable = false;
  logind.setSession("c2", session);
  const std::string reason = blockedReasonOfStart();
  EXPECT_THAT(reason, StartsWith("X11 capabilities unavailable: "));
  EXPECT_EQ(reason, "X11 capabilities unavailable: no capability");
  EXPECT_EQ(host->liveBundleCount(), 0u);
  EXPECT_FALSE(host->currentCapabilities().supportsFocusTracking);
  EXPECT_FALSE(host->currentCapabilities().supportsLockTracking);
}

// Without the screen-saver extension the logind lock is still worth
// capturing: foreground and lock events reach the journal, idle is never
// polled. Without EWMH on top, the lock alone still starts the writer.
TEST_F(X11CaptureHost, AReadableLockWithoutTheScreenSaverExtensionStillCaptures) {
  PrivateDesktop desktop({"MIT-SCREEN-SAVER"});
  ASSERT_TRUE(startedHealthy()) << lastReason();
  const CaptureCapabilities capabilities = host->currentCapabilities();
  EXPECT_TRUE(capabilities.supportsFocusTracking);
  EXPECT_FALSE(capabilities.supportsIdleTracking);
  EXPECT_TRUE(capabilities.supportsLockTracking);
  EXPECT_EQ(capabilities.lifecycleSources, (CaptureLifecycleSourceAvailability{false, true, true}));
  ASSERT_TRUE(runUntil([&] { return journaled([](const auto& row) { return row.subjectAppId == "Gimp"; }); }));
  logind.setLocked("c2", true);
  ASSERT_TRUE(runUntil([&] {
    return journaled([](const auto& row) { return row.eventType == CollectorEventType::screenLocked; });
  })) << ::testing::PrintToString(testing_support::describeRows(testing_support::journalRows(dir)));
  EXPECT_FALSE(journaled([](const auto& row) { return row.eventType == CollectorEventType::idleStarted; }));
  runTask(host->stop());

  desktop.wm.removeProperty(desktop.wm.rootWindow(), "_NET_SUPPORTED");
  runTask(host->start());
  EXPECT_EQ(probes.back().state, State::healthy) << lastReason();
  EXPECT_FALSE(host->currentCapabilities().supportsFocusTracking);
  EXPECT_TRUE(host->currentCapabilities().supportsLockTracking);
  runTask(host->stop());
}

// A lost X server fails the foreground source and ends the writer's run:
// the writer still holds it, so a start changes nothing until a stop
// disposes that writer; then a start builds a new one.
TEST_F(X11CaptureHost, ARunEndedByASourceErrorIsKeptUntilStopped) {
  {
    PrivateDesktop desktop;
    ASSERT_TRUE(startedHealthy()) << lastReason();
    desktop.server.kill();
    ASSERT_TRUE(runUntil([&] { return probes.back().state == State::degraded; }));
  }
  EXPECT_THAT(probes.back().failureReason.value_or(""), StartsWith("capture source failed: X11 "));
  EXPECT_THAT(probes.back().failureReason.value_or(""), ::testing::EndsWith("read failed: x-connection-lost"));
  EXPECT_FALSE(std::filesystem::exists(dir / "capture-writer.lease"));
  const std::size_t published = probes.size();
  const std::size_t asked = enabledAsked;
  runTask(host->start());
  EXPECT_EQ(probes.size(), published);
  EXPECT_EQ(runTask(host->healthProbe()).state, State::degraded);
  EXPECT_EQ(enabledAsked, asked);

  runTask(host->stop());
  EXPECT_EQ(probes.back().state, State::stopped);
  EXPECT_EQ(host->liveBundleCount(), 0u);
  runTask(host->start());
  EXPECT_EQ(probes.back().state, State::healthy) << probes.back().failureReason.value_or("");
  EXPECT_GT(enabledAsked, asked);
}

// The writer renews its capture session for a new policy: each renewal
// disposes the previous bundle (its X connections and bus connection).
TEST_F(X11CaptureHost, TheWritersOwnSessionRenewalsKeepConnectionsFlat) {
  makeHost();
  std::size_t applied = 0;
  Subscription outcomes = host->policyOutcomes().listen([&](const CapturePolicyApplicationOutcome& outcome) {
    if (outcome.state == CapturePolicyApplicationState::applied) ++applied;
  });
  runTask(host->start());
  ASSERT_EQ(probes.back().state, State::healthy);
  std::size_t baseline = 0;
  for (std::size_t renewal = 0; renewal < 50; ++renewal) {
    EXPECT_EQ(runTask(host->applyPolicy()).state, CapturePolicyApplicationState::pending);
    ASSERT_TRUE(runUntil([&] { return applied == renewal + 1; })) << renewal;
    ASSERT_EQ(host->liveBundleCount(), 1u) << renewal;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (renewal == 2) baseline = testing_support::openDescriptorCount();
    // A bus connection of an idle and lock poll may be open at this moment.
    if (renewal > 2) {
      ASSERT_LE(testing_support::openDescriptorCount(), baseline + 6) << renewal;
    }
  }
  // Once the polls in flight are done, nothing of 47 renewals is left.
  EXPECT_TRUE(runUntil([&] { return testing_support::openDescriptorCount() <= baseline + 2; }))
      << testing_support::openDescriptorCount() << " open, " << baseline << " before";
  EXPECT_EQ(probes.back().state, State::healthy);
  const auto rows = testing_support::describeRows(testing_support::journalRows(dir));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "trackingStopped/policyReload"), 50);
}

}  // namespace
}  // namespace qv::tracking
