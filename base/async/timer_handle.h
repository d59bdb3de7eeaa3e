// TimerHandle: owns one scheduled timer. Destroying the handle cancels the
// timer unless detach() let it run on its own; cancel() is idempotent, safe
// from inside the timer's own callback and after the scheduler is gone.
#pragma once

#include <memory>

namespace qv {

namespace detail {

// What a scheduler keeps per timer; the handle only observes it.
class TimerEntry {
 public:
  virtual ~TimerEntry() = default;
  virtual void cancel() = 0;
  virtual bool isActive() const = 0;
};

}  // namespace detail

class [[nodiscard]] TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::weak_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}
  TimerHandle(TimerHandle&&) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      entry_ = std::move(other.entry_);
    }
    return *this;
  }
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { cancel(); }

  // Stops the timer: a one-shot will not fire, a periodic one fires no more.
  void cancel() {
    if (auto entry = entry_.lock()) entry->cancel();
    entry_.reset();
  }
  // Lets the timer outlive the handle.
  void detach() { entry_.reset(); }
  // True while a one-shot has not fired yet or a periodic timer still runs.
  bool isActive() const {
    auto entry = entry_.lock();
    return entry && entry->isActive();
  }

 private:
  std::weak_ptr<detail::TimerEntry> entry_;
};

}  // namespace qv
