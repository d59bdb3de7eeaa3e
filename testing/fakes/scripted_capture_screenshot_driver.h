// A scripted active-window screenshot driver: answers each capture with the
// next scripted outcome (a frame by default), records every call and counts
// disposals. After dispose, captures answer "windowGone".
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/sleep.h"
#include "tracking_platform_interface/capture_driver.h"

namespace qv::test {

class ScriptedScreenshotDriver final : public tracking::ActiveWindowScreenshotDriver {
 public:
  struct Call {
    std::string cacheKey;
    std::string windowUuid;
  };
  enum class Outcome { frame, emptyFrame, denied, throws };

  explicit ScriptedScreenshotDriver(const Clock& clock) : clock_(clock) {}

  void script(std::vector<Outcome> outcomes) { outcomes_.insert(outcomes_.end(), outcomes.begin(), outcomes.end()); }
  void alwaysThrow() { always_throw_ = true; }
  void throwOnDispose() { throw_on_dispose_ = true; }
  // Each capture takes this long (on the current scheduler) before it answers.
  void takeTime(Duration delay) { delay_ = delay; }

  Task<tracking::ScreenshotResult> capture(std::string cacheKey, std::string windowUuid) override {
    calls_.push_back(Call{cacheKey, windowUuid});
    Outcome outcome = Outcome::frame;
    if (!outcomes_.empty()) {
      outcome = outcomes_.front();
      outcomes_.pop_front();
    }
    if (delay_ > Duration::zero()) co_await sleepFor(delay_);
    if (always_throw_ || outcome == Outcome::throws) throw std::runtime_error("scripted driver failure");
    if (disposals_ > 0) co_return tracking::ScreenshotResult::unavailable(tracking::ScreenshotUnavailableReason::windowGone);
    tracking::ScreenshotReference reference;
    reference.cacheKey = cacheKey;
    reference.capturedAt = clock_.now();
    reference.windowUuid = windowUuid;
    reference.width = 640;
    reference.height = 480;
    if (outcome == Outcome::emptyFrame) {
      co_return tracking::ScreenshotResult::unavailable(tracking::ScreenshotUnavailableReason::emptyFrame, reference);
    }
    if (outcome == Outcome::denied) {
      co_return tracking::ScreenshotResult::unavailable(tracking::ScreenshotUnavailableReason::captureDenied, reference);
    }
    co_return tracking::ScreenshotResult::captured(reference, "JPEG-" + std::to_string(calls_.size()));
  }

  void dispose() override {
    ++disposals_;
    if (throw_on_dispose_) throw std::runtime_error("scripted dispose failure");
  }

  const std::vector<Call>& calls() const { return calls_; }
  int disposals() const { return disposals_; }

 private:
  const Clock& clock_;
  std::deque<Outcome> outcomes_;
  std::vector<Call> calls_;
  Duration delay_{0};
  bool always_throw_ = false;
  bool throw_on_dispose_ = false;
  int disposals_ = 0;
};

}  // namespace qv::test
