// The logind side of the lifecycle sources against the fake logind on a
// private bus: the LockedHint loader and probe, the lock events, a logind
// that never answers, and the sleep signal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/async/errors.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "testing/fakes/logind/fake_logind.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_x11/x11_lifecycle.h"
#include "tracking_x11/x11_source_test_support.h"
#include "tracking_x11/x11_suspend_resume.h"

namespace qv::tracking {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Kind = X11SourceEventKind;
using Mode = test::FakeLogind::Mode;

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// Runs the main context until `done` holds; false after `limit` of real time.
template <class Predicate>
bool pumpUntil(Predicate done, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

void drainMainContext() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::vector<Kind> kindsOf(const Recorded<X11SourceEvent>& recorded) {
  std::vector<Kind> kinds;
  for (const auto& e : recorded.values) kinds.push_back(e.kind);
  return kinds;
}

class Logind : public ::testing::Test {
 protected:
  Logind() { logind.setSession("c2", test::FakeLogindSession{}); }
  ~Logind() override { drainMainContext(); }

  std::shared_ptr<FakeEnvironment> sessionEnvironment() {
    auto environment = std::make_shared<FakeEnvironment>();
    environment->set("XDG_SESSION_ID", "c2");
    return environment;
  }

  test::PrivateSystemBus bus;
  test::FakeLogind logind{bus.address()};
};

TEST_F(Logind, TheLoaderReadsTheSessionsLockedHint) {
  EXPECT_FALSE(runTask(loadLogindLockedHint("c2")));
  logind.setLocked("c2", true);
  EXPECT_TRUE(runTask(loadLogindLockedHint("c2")));
  EXPECT_EQ(logind.getSessionCalls(), 2);
}

TEST_F(Logind, TheLoaderFailsOnErrorsWrongTypesAndUnknownSessions) {
  EXPECT_THROW(runTask(loadLogindLockedHint("c99")), LogindBusError);
  logind.setMode(Mode::wrongTypes);
  EXPECT_THROW(runTask(loadLogindLockedHint("c2")), LogindBusError);
  logind.setMode(Mode::errors);
  EXPECT_THROW(runTask(loadLogindLockedHint("c2")), LogindBusError);
  // Each call closed its own connection.
  const std::size_t before = openDescriptors();
  for (int call = 0; call < 5; ++call) EXPECT_THROW(runTask(loadLogindLockedHint("c2")), LogindBusError);
  drainMainContext();
  EXPECT_LE(openDescriptors(), before + 1);
}

TEST_F(Logind, TheLockProbeAnswersOnlyWhenLogindDoes) {
  // A generous limit: the machine may be busy, and logind answers.
  EXPECT_TRUE(runTask(probeX11LogindLockAvailability(*sessionEnvironment(), {}, 20s)));
  logind.setMode(Mode::neverAnswer);
  EXPECT_FALSE(runTask(probeX11LogindLockAvailability(*sessionEnvironment(), {}, 200ms)));
  EXPECT_FALSE(runTask(probeX11LogindLockAvailability(FakeEnvironment())));
}

TEST_F(Logind, TheFirstKnownLockStateAndEachFlipEmit) {
  auto reader = std::make_shared<X11SystemLifecycleSnapshotReader>(sessionEnvironment(), LockedHintLoader{}, false);
  Recorded<X11SourceEvent> out;
  SourceSubscription subscription =
      X11LifecycleEventSource(reader, SystemClock::instance(), X11LifecycleEventSource::kIdleThreshold, 20ms)
          .events()
          ->listen(out.listener());
  ASSERT_TRUE(pumpUntil([&] { return out.values.size() == 1; }));
  logind.setLocked("c2", true);
  ASSERT_TRUE(pumpUntil([&] { return out.values.size() == 2; }));
  logind.setLocked("c2", false);
  ASSERT_TRUE(pumpUntil([&] { return out.values.size() == 3; }));
  EXPECT_EQ(kindsOf(out), (std::vector<Kind>{Kind::screenUnlocked, Kind::screenLocked, Kind::screenUnlocked}));
  EXPECT_TRUE(out.values[1].locked);
  EXPECT_FALSE(out.values[1].idle);
  subscription.cancel();
  pumpUntil([&] { return false; }, 1s);
}

// Idle time as the test sets it; the lock state from the real reader.
class IdleOverRealLock final : public X11LifecycleSnapshotReader {
 public:
  explicit IdleOverRealLock(std::shared_ptr<const Environment> environment)
      : real_(std::move(environment), LockedHintLoader{}, false) {}
  Task<X11LifecycleSnapshot> read() override {
    X11LifecycleSnapshot snapshot = co_await real_.read();
    snapshot.idleDuration = idle;
    co_return snapshot;
  }
  Duration idle{0};

 private:
  X11SystemLifecycleSnapshotReader real_;
};

TEST_F(Logind, ALogindThatNeverAnswersLeavesIdleGoingAndNoConnectionsBehind) {
  logind.setMode(Mode::neverAnswer);
  VirtualScheduler scheduler;
  ScopedScheduler use(scheduler);
  auto reader = std::make_shared<IdleOverRealLock>(sessionEnvironment());
  Recorded<X11SourceEvent> out;
  SourceSubscription subscription =
      X11LifecycleEventSource(reader, scheduler.clock()).events()->listen(out.listener());
  std::size_t first = 0;
  for (int poll = 1; poll <= 100; ++poll) {
    ASSERT_TRUE(pumpUntil([&] { return logind.getSessionCalls() == poll; })) << "poll " << poll;
    if (poll == 1) first = openDescriptors();
    if (poll == 100) {
      EXPECT_LE(openDescriptors(), first);
    }
    if (poll == 40) reader->idle = 400s;
    if (poll == 70) reader->idle = 1s;
    scheduler.advance(2s);  // the LockedHint read times out
    drainMainContext();
    scheduler.advance(2s);  // the next poll
  }
  EXPECT_EQ(kindsOf(out), (std::vector<Kind>{Kind::idleStarted, Kind::idleEnded}));
  EXPECT_FALSE(out.values[0].locked);
  subscription.cancel();
  scheduler.advance(4s);
  drainMainContext();
}

TEST_F(Logind, SleepSignalsBecomeSuspendAndResumeOnce) {
  auto signals = runTask(X11LogindPrepareForSleepSignalSource::connect());
  Recorded<X11SourceEvent> out;
  SourceSubscription subscription =
      X11SuspendResumeEventSource(signals, SystemClock::instance()).events()->listen(out.listener());
  logind.emitPrepareForSleep(false);
  logind.emitPrepareForSleep(true);
  ASSERT_TRUE(pumpUntil([&] { return out.values.size() == 1; }));
  logind.emitPrepareForSleep(true);
  logind.emitPrepareForSleepAsImpostor(false);
  logind.emitPrepareForSleep(false);
  ASSERT_TRUE(pumpUntil([&] { return out.values.size() == 2; }));
  pumpUntil([&] { return false; }, 1s);
  ASSERT_EQ(kindsOf(out), (std::vector<Kind>{Kind::systemSuspended, Kind::systemResumed}));
  EXPECT_EQ(out.values[0].id, "logind-sleep-1");
  EXPECT_EQ(out.values[1].id, "logind-sleep-2");
  EXPECT_FALSE(out.values[0].idle || out.values[0].locked || out.values[0].fullscreen);
  EXPECT_FALSE(out.values[0].appId || out.values[0].metadataJson);
  // Disposing closes the connection, which ends the stream.
  signals->dispose();
  signals->dispose();
  EXPECT_TRUE(out.done);
}

TEST_F(Logind, AnImpostorAloneIsIgnored) {
  auto signals = runTask(X11LogindPrepareForSleepSignalSource::connect());
  Recorded<bool> raw;
  SourceSubscription subscription = signals->signals()->listen(raw.listener());
  logind.emitPrepareForSleepAsImpostor(true);
  pumpUntil([&] { return !raw.values.empty(); }, 1s);
  EXPECT_TRUE(raw.values.empty());
  logind.emitPrepareForSleep(true);
  ASSERT_TRUE(pumpUntil([&] { return !raw.values.empty(); }));
  EXPECT_EQ(raw.values, std::vector<bool>{true});
  signals->dispose();
}

TEST(LogindSleepSignal, WithoutLogindOnTheBusItIsUnavailable) {
  test::PrivateSystemBus bus;
  test::FakeLogind notOwning(bus.address(), /*ownName=*/false);
  try {
    runTask(X11LogindPrepareForSleepSignalSource::connect());
    FAIL() << "connected without logind";
  } catch (const X11LifecycleUnavailableException& error) {
    EXPECT_EQ(error.code(), "logind-service-unavailable");
    EXPECT_STREQ(error.what(), "X11 lifecycle capability unavailable: logind-service-unavailable");
  }
  drainMainContext();
}

TEST(LogindSleepSignal, ATimedOutConnectLeavesNoConnectionOpen) {
  // A bus that accepts connections and never says a word.
  test::TempDir temp;
  const std::string path = temp.file("silent-bus").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string previous = saved != nullptr ? saved : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  const std::size_t before = openDescriptors();
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_THROW(runTask(X11LogindPrepareForSleepSignalSource::connect(100ms)), TimeoutError);
  }
  // The abandoned attempts finish their cancellation on the main context.
  EXPECT_TRUE(pumpUntil([&] { return openDescriptors() <= before; })) << openDescriptors() << " > " << before;
  if (saved != nullptr) setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
  else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  close(listener);
}

}  // namespace
}  // namespace qv::tracking
