// VirtualScheduler: a Scheduler on virtual time for tests. Time moves only in
// advance(); timers fire in due order (ties in scheduling order), including
// timers that callbacks schedule while the advance runs, as long as they fall
// due within it. Posted work runs before each timer and after the last one.
// Nothing sleeps. An exception from a callback propagates out of advance() or
// runUntilIdle(); the scheduler stays consistent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/clock.h"
#include "base/async/scheduler.h"

namespace qv {

class VirtualScheduler final : public Scheduler {
 public:
  // 2025-01-01T00:00:00Z: a fixed, realistic start for tests that do not care.
  static constexpr Instant kDefaultStart = Instant::fromSeconds(1735689600);

  explicit VirtualScheduler(Instant start = kDefaultStart);
  // Waits for announced background posts (expectPost) to arrive, then drops
  // pending timers and posts without running them.
  ~VirtualScheduler() override;

  VirtualScheduler(const VirtualScheduler&) = delete;
  VirtualScheduler& operator=(const VirtualScheduler&) = delete;

  Instant now() const override { return now_; }
  TimerHandle schedule(Duration delay, std::function<void()> fn) override;
  TimerHandle schedulePeriodic(Duration period, std::function<void()> fn) override;
  void post(std::function<void()> fn) override;
  void expectPost() override;
  void postExpected(std::function<void()> fn) override;

  // Moves time forward by `by`, firing every timer that falls due meanwhile.
  void advance(Duration by);
  // Runs posts and timers due now until nothing is runnable; time stays.
  void runUntilIdle();

  std::size_t pendingTimerCount() const { return timers_.size(); }
  std::optional<Instant> nextTimerDue() const;
  // Blocks while no post is queued but announced posts are outstanding;
  // true when a post is queued.
  bool waitForExpectedPosts();

  // A clock reading this scheduler's time (offset adjustable for drift tests).
  VirtualClock& clock() { return clock_; }

 private:
  class Timer;
  using Key = std::pair<std::int64_t, std::uint64_t>;

  TimerHandle addTimer(Duration delay, Duration period, std::function<void()> fn);
  void insert(const std::shared_ptr<Timer>& timer, std::optional<std::int64_t> due);
  void remove(const Timer& timer);
  bool runOnePost();
  bool fireNextDue(Instant limit);

  Instant now_;
  std::uint64_t nextSequence_ = 0;
  std::map<Key, std::shared_ptr<Timer>> timers_;
  // Active timers that are never due (no limit), kept until cancelled.
  std::map<const Timer*, std::shared_ptr<Timer>> unarmed_;

  mutable std::mutex mutex_;
  std::condition_variable postArrived_;
  std::deque<std::function<void()>> posts_;
  int expectedPosts_ = 0;

  VirtualClock clock_;
};

}  // namespace qv
