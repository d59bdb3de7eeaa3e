#include "tracking_x11/x11_lifecycle.h"

#include <gtest/gtest.h>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "tracking_contracts/errors.h"
#include "tracking_x11/x11_source_test_support.h"

namespace qv::tracking {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Kind = X11SourceEventKind;

// Idle time and lock state as the test sets them, read at poll time.
class ScriptedLifecycleReader final : public X11LifecycleSnapshotReader {
 public:
  explicit ScriptedLifecycleReader(const Scheduler& scheduler) : scheduler_(scheduler), last_input_(scheduler.now()) {}

  Task<X11LifecycleSnapshot> read() override {
    ++reads;
    if (failWith) throw X11LifecycleReadException(*failWith);
    co_return X11LifecycleSnapshot{fixedIdle.value_or(scheduler_.now() - last_input_), locked};
  }
  void input() { last_input_ = scheduler_.now(); }

  int reads = 0;
  std::optional<Duration> fixedIdle;
  std::optional<bool> locked;
  std::optional<std::string> failWith;

 private:
  const Scheduler& scheduler_;
  Instant last_input_;
};

class LifecycleSource : public ::testing::Test {
 protected:
  // The loop ends at the cancelled wait, which resumes through a post.
  ~LifecycleSource() override {
    subscription.cancel();
    scheduler.runUntilIdle();
  }
  void listen() { subscription = X11LifecycleEventSource(reader, scheduler.clock()).events()->listen(out.listener()); }
  std::vector<Kind> kinds() const {
    std::vector<Kind> result;
    for (const auto& e : out.values) result.push_back(e.kind);
    return result;
  }

  VirtualScheduler scheduler;
  ScopedScheduler use{scheduler};
  std::shared_ptr<ScriptedLifecycleReader> reader = std::make_shared<ScriptedLifecycleReader>(scheduler);
  Recorded<X11SourceEvent> out;
  SourceSubscription subscription;
};

TEST_F(LifecycleSource, IdleStartsAtExactlyTheThreshold) {
  struct Case {
    Duration idle;
    bool idleStarted;
  };
  for (const Case& c : {Case{300s, true}, Case{299999ms, false}, Case{0s, false}, Case{3600s, true}}) {
    Recorded<X11SourceEvent> seen;
    reader->fixedIdle = c.idle;
    SourceSubscription s = X11LifecycleEventSource(reader, scheduler.clock()).events()->listen(seen.listener());
    scheduler.runUntilIdle();
    EXPECT_EQ(seen.values.size(), c.idleStarted ? 1u : 0u) << c.idle.count();
  }
}

TEST_F(LifecycleSource, TenMinutesIdleThenInputGivesOneStartAndOneEnd) {
  listen();
  scheduler.advance(600s);
  reader->input();
  scheduler.advance(4s);
  ASSERT_EQ(kinds(), (std::vector<Kind>{Kind::idleStarted, Kind::idleEnded}));
  const X11SourceEvent& started = out.values[0];
  EXPECT_EQ(started.id, "lifecycle-1");
  EXPECT_TRUE(started.idle);
  EXPECT_FALSE(started.locked);
  EXPECT_EQ(started.metadataJson, R"({"idleThresholdSeconds":300})");
  EXPECT_EQ(started.observedAt, VirtualScheduler::kDefaultStart + 300s);
  EXPECT_EQ(out.values[1].id, "lifecycle-2");
  EXPECT_FALSE(out.values[1].idle);
  EXPECT_EQ(out.values[1].metadataJson, std::nullopt);
  EXPECT_FALSE(started.appId || started.windowId || started.title || started.workspaceId || started.fullscreen);
}

TEST_F(LifecycleSource, FirstKnownLockStateEmitsAndFlipsFollow) {
  reader->locked = false;
  listen();
  scheduler.runUntilIdle();
  reader->locked = true;
  scheduler.advance(2s);
  reader->locked.reset();
  scheduler.advance(10s);
  reader->locked = false;
  scheduler.advance(2s);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::screenUnlocked, Kind::screenLocked, Kind::screenUnlocked}));
  EXPECT_TRUE(out.values[1].locked);
}

TEST_F(LifecycleSource, LockingWhileIdleCarriesIdleAndStartsNoSecondIdle) {
  listen();
  scheduler.advance(400s);
  reader->locked = true;
  scheduler.advance(20s);
  ASSERT_EQ(kinds(), (std::vector<Kind>{Kind::idleStarted, Kind::screenLocked}));
  EXPECT_TRUE(out.values[1].idle);
  EXPECT_TRUE(out.values[1].locked);
  reader->input();
  scheduler.advance(2s);
  ASSERT_EQ(out.values.size(), 3u);
  EXPECT_EQ(out.values[2].kind, Kind::idleEnded);
  EXPECT_TRUE(out.values[2].locked);
}

TEST_F(LifecycleSource, AnUnreadableLockStateKeepsTheLastKnownOne) {
  reader->locked = true;
  listen();
  scheduler.runUntilIdle();
  reader->locked.reset();
  scheduler.advance(300s);
  ASSERT_EQ(kinds(), (std::vector<Kind>{Kind::screenLocked, Kind::idleStarted}));
  EXPECT_TRUE(out.values[1].locked);
}

TEST_F(LifecycleSource, AReadFailureIsReportedAndEndsTheStream) {
  listen();
  reader->failWith = "xss-query-failed";
  scheduler.advance(2s);
  EXPECT_EQ(out.errors, std::vector<std::string>{"X11 lifecycle read failed: xss-query-failed"});
  EXPECT_TRUE(out.done);
  scheduler.advance(10s);
  EXPECT_EQ(reader->reads, 2);
}

TEST_F(LifecycleSource, CancellingInTheWaitReadsNothingMore) {
  listen();
  scheduler.advance(1s);
  subscription.cancel();
  scheduler.advance(60s);
  EXPECT_EQ(reader->reads, 1);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

// A loader the test answers, or never does.
struct ScriptedLoader {
  LockedHintLoader loader() {
    return [this](std::string id) -> Task<bool> {
      ids.push_back(id);
      if (!answer) {
        Completer<bool> never;
        pending.push_back(never);
        Task<bool> wait = never.future();
        co_return co_await std::move(wait);
      }
      if (*answer == "fail") throw std::runtime_error("no such session");
      co_return *answer == "true";
    };
  }
  std::optional<std::string> answer{};
  std::vector<std::string> ids{};
  std::vector<Completer<bool>> pending{};
};

TEST(LogindLockProbe, AnswersWhetherTheHintCanBeRead) {
  struct Case {
    std::optional<std::string> sessionId;
    std::optional<std::string> answer;
    bool available;
  };
  for (const Case& c : {Case{"c2", "true", true}, Case{"c2", "false", true}, Case{"c2", "fail", false},
                        Case{"c2", std::nullopt, false}, Case{std::nullopt, "true", false}, Case{"", "true", false}}) {
    VirtualScheduler scheduler;
    FakeEnvironment environment;
    if (c.sessionId) environment.set("XDG_SESSION_ID", *c.sessionId);
    ScriptedLoader loader{c.answer};
    const bool available =
        runTaskVirtual(scheduler, probeX11LogindLockAvailability(environment, loader.loader(), 2s));
    EXPECT_EQ(available, c.available) << c.sessionId.value_or("-") << " " << c.answer.value_or("-");
    EXPECT_EQ(loader.ids.size(), c.sessionId && !c.sessionId->empty() ? 1u : 0u);
  }
}

TEST(LogindLockProbe, RefusesATimeoutThatIsNotPositive) {
  VirtualScheduler scheduler;
  FakeEnvironment environment;
  environment.set("XDG_SESSION_ID", "c2");
  try {
    runTaskVirtual(scheduler, probeX11LogindLockAvailability(environment, {}, 0s));
    FAIL() << "accepted a zero time-out";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.name(), "timeout");
    EXPECT_EQ(error.message(), "must be positive");
  }
}

TEST(SystemLifecycleReader, WithoutASessionIdReadsNoLockStateAndWithoutIdleNoIdleTime) {
  VirtualScheduler scheduler;
  ScriptedLoader loader{"true"};
  auto environment = std::make_shared<FakeEnvironment>();
  X11SystemLifecycleSnapshotReader reader(environment, loader.loader(), /*enableIdle=*/false);
  X11LifecycleSnapshot snapshot = runTaskVirtual(scheduler, reader.read());
  EXPECT_EQ(snapshot.locked, std::nullopt);
  EXPECT_EQ(snapshot.idleDuration, Duration::zero());
  EXPECT_TRUE(loader.ids.empty());

  environment->set("XDG_SESSION_ID", "c7");
  EXPECT_EQ(runTaskVirtual(scheduler, reader.read()).locked, true);
  EXPECT_EQ(loader.ids, std::vector<std::string>{"c7"});
}

TEST(SystemLifecycleReader, ALoaderThatNeverAnswersGivesNoLockStateAfterTwoSeconds) {
  VirtualScheduler scheduler;
  ScriptedLoader loader;
  auto environment = std::make_shared<FakeEnvironment>();
  environment->set("XDG_SESSION_ID", "c7");
  X11SystemLifecycleSnapshotReader reader(environment, loader.loader(), false);
  const Instant start = scheduler.now();
  EXPECT_EQ(runTaskVirtual(scheduler, reader.read()).locked, std::nullopt);
  EXPECT_EQ(scheduler.now() - start, Duration(2s));
}

TEST(SystemLifecycleReader, AClosedReaderRefusesToRead) {
  VirtualScheduler scheduler;
  X11SystemLifecycleSnapshotReader reader(std::make_shared<FakeEnvironment>(), {}, false);
  reader.close();
  reader.close();
  try {
    runTaskVirtual(scheduler, reader.read());
    FAIL() << "a closed reader read";
  } catch (const X11LifecycleReadException& error) {
    EXPECT_EQ(error.code(), "reader-closed");
    EXPECT_STREQ(error.what(), "X11 lifecycle read failed: reader-closed");
  }
}

}  // namespace
}  // namespace qv::tracking
