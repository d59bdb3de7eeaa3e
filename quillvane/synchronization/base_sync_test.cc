// The transport base on virtual time: one pass at a time, failures logged and
// left behind, the timer's period and report channel; and the event pipe's
// replay of its latest event.
#include "quillvane/synchronization/base_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/synchronization/sync_event.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/utils/unhandled_error.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A transport whose pass takes `passLength` of virtual time and then fails
// while `failing` is set.
class TimedTransport final : public BaseSync {
 public:
  TimedTransport(Duration period, std::shared_ptr<AppLogger> logger)
      : BaseSync(period, "node-a", std::move(logger), nullptr, nullptr) {}

  int passes = 0;
  Duration passLength = 10s;
  bool failing = false;

 protected:
  Task<void> syncImpl() override {
    ++passes;
    const int pass = passes;
    co_await sleepFor(passLength);
    if (failing) throw std::runtime_error("the folder is gone (pass " + std::to_string(pass) + ")");
  }
};

class BaseSyncTest : public ::testing::Test {
 protected:
  std::shared_ptr<TimedTransport> transport(Duration period) {
    return std::make_shared<TimedTransport>(period, std::make_shared<AppLogger>(LogLevel::trace, sink_));
  }
  // Stops the timer and lets a running pass end, so no pass outlives the
  // scheduler.
  void settle(TimedTransport& sync) {
    sync.cancelTimer();
    scheduler_.advance(sync.passLength);
  }
  // Collects what a report channel is told.
  Subscription collect(SyncReportChannel& channel) {
    return channel.listen([this](const std::exception_ptr& error) { reported_.push_back(describeError(error)); });
  }

  VirtualScheduler scheduler_;
  ScopedScheduler use_{scheduler_};
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::vector<std::string> reported_;
};

TEST_F(BaseSyncTest, CallsDuringAPassJoinItAndTheNextCallRunsAgain) {
  auto sync = transport(0s);
  Task<void> first = sync->sync();
  EXPECT_TRUE(sync->isSyncing());
  scheduler_.advance(4s);
  Task<void> second = sync->sync();
  Task<void> third = sync->sync();
  runTaskVirtual(scheduler_, std::move(second));
  EXPECT_EQ(scheduler_.now(), VirtualScheduler::kDefaultStart + 10s) << "the joined call ends with the first pass";
  runTaskVirtual(scheduler_, std::move(first));
  runTaskVirtual(scheduler_, std::move(third));
  EXPECT_EQ(sync->passes, 1);
  EXPECT_FALSE(sync->isSyncing());

  runTaskVirtual(scheduler_, sync->sync());
  EXPECT_EQ(sync->passes, 2);
}

TEST_F(BaseSyncTest, AFailedPassIsLoggedReachesItsCallersAndLeavesTheTransportIdle) {
  auto sync = transport(0s);
  sync->failing = true;
  Task<void> first = sync->sync();
  Task<void> joined = sync->sync();
  EXPECT_THROW(runTaskVirtual(scheduler_, std::move(first)), std::runtime_error);
  EXPECT_THROW(runTaskVirtual(scheduler_, std::move(joined)), std::runtime_error);
  EXPECT_FALSE(sync->isSyncing());
  ASSERT_EQ(sink_->lines.size(), 1u) << "one pass, one line";
  EXPECT_EQ(sink_->lines[0], "Error during sync: the folder is gone (pass 1)");

  sync->failing = false;
  runTaskVirtual(scheduler_, sync->sync());
  EXPECT_EQ(sync->passes, 2);
}

TEST_F(BaseSyncTest, TheTimerRunsAPassEachPeriodAndATickDuringAPassJoinsIt) {
  auto sync = transport(60s);
  sync->passLength = 90s;
  std::shared_ptr<SyncReportChannel> channel = sync->startSync();
  scheduler_.advance(60s);
  EXPECT_EQ(sync->passes, 1);
  scheduler_.advance(60s);  // tick at 120 s while the pass runs until 150 s
  EXPECT_EQ(sync->passes, 1);
  scheduler_.advance(60s);  // tick at 180 s
  EXPECT_EQ(sync->passes, 2);
  settle(*sync);
}

TEST_F(BaseSyncTest, FailedTimerPassesReachTheChannelOnlyUntilThePeriodChanges) {
  auto sync = transport(60s);
  sync->failing = true;
  std::shared_ptr<SyncReportChannel> channel = sync->startSync();
  Subscription listening = collect(*channel);
  scheduler_.advance(70s);
  EXPECT_EQ(reported_, std::vector<std::string>{"the folder is gone (pass 1)"});

  sync->updatePeriod(30s);
  scheduler_.advance(40s);
  EXPECT_EQ(sync->passes, 2) << "rescheduled: the next pass after 30 s";
  EXPECT_EQ(reported_.size(), 1u) << "the rescheduled timer has no channel";
  EXPECT_EQ(sink_->lines.size(), 2u) << "its failures are only logged";
  settle(*sync);
}

TEST_F(BaseSyncTest, ThePeriodDecidesTheTimer) {
  struct Case {
    const char* name;
    Duration initial;
    bool startFirst;
    Duration updated;
    bool timer;
    int passesIn5Minutes;
  };
  const Case cases[] = {
      {"zero arms nothing", 0s, true, 0s, false, 0},
      {"the same period keeps the timer", 60s, true, 60s, true, 5},
      {"a period before the start is only stored", 60s, false, 100s, true, 3},
      {"a period after the start rearms", 60s, true, 100s, true, 3},
      {"zero after the start disarms", 60s, true, 0s, false, 0},
      {"a period without a timer arms nothing", 0s, true, 60s, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sync = transport(c.initial);
    sync->passLength = 1s;
    std::shared_ptr<SyncReportChannel> channel;
    if (c.startFirst) channel = sync->startSync();
    sync->updatePeriod(c.updated);
    EXPECT_EQ(sync->period(), c.updated);
    if (!c.startFirst) {
      EXPECT_FALSE(sync->hasTimer());
      channel = sync->startSync();
    }
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(sync->hasTimer(), c.timer);
    scheduler_.advance(5min);
    EXPECT_EQ(sync->passes, c.passesIn5Minutes);
    settle(*sync);
  }
}

TEST_F(BaseSyncTest, ACancelledTimerStaysOffWhenThePeriodChanges) {
  auto sync = transport(60s);
  std::shared_ptr<SyncReportChannel> channel = sync->startSync();
  sync->cancelTimer();
  sync->updatePeriod(30s);
  scheduler_.advance(5min);
  EXPECT_EQ(sync->passes, 0);
  EXPECT_EQ(scheduler_.pendingTimerCount(), 0u);
}

TEST(SyncEventPipeTest, ALateListenerGetsTheLatestEventFirstThenEveryLaterOne) {
  SyncEventPipe pipe;
  pipe.add(SyncEvent{SyncEventType::start, SyncEventSource::network});
  pipe.add(SyncEvent::sync(SyncEventSource::network, 4, {.isFullCycle = true, .isPersonalScope = true}));
  pipe.add(SyncEvent::exception(SyncEventSource::filesystem, std::make_exception_ptr(std::runtime_error("x")),
                                "/srv/share"));
  std::vector<std::string> heard;
  Subscription listening = pipe.listen([&](const SyncEvent& event) {
    heard.push_back(toString(event.type) + " " + toString(event.source) + " " + event.filesystemPath.value_or("-"));
  });
  pipe.add(SyncEvent{SyncEventType::stop, SyncEventSource::network});
  EXPECT_EQ(heard, (std::vector<std::string>{"SyncEventType.exception SyncEventSource.filesystem /srv/share",
                                             "SyncEventType.stop SyncEventSource.network -"}));
}

TEST(SyncEventTest, TheSyncConstructorSetsOnlyItsFields) {
  const SyncEvent event = SyncEvent::sync(SyncEventSource::filesystem, 7, {.filesystemPath = "/srv/share"});
  EXPECT_EQ(event.type, SyncEventType::sync);
  EXPECT_EQ(event.count, 7);
  EXPECT_FALSE(event.isFullCycle);
  EXPECT_FALSE(event.isPersonalScope.has_value());
  EXPECT_EQ(event.error, nullptr);
  EXPECT_EQ(static_cast<int>(SyncEventSource::network), 1);
}

}  // namespace
}  // namespace qv
