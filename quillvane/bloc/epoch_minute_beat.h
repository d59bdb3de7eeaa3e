// EpochMinuteBeat: the Epoch store's minute beat. While the store shows a
// running Epoch it beats every 60 seconds, the first beat a minute after the
// Epoch first showed as running; with nothing running it holds no timer, so
// an idle program never wakes for it. On the loop's own scheduler it rides
// GLib's whole-second timers, which fire together, so the beat comes in the
// same wake-up as the app bar's one-second tick. Loop thread only.
#pragma once

#include <chrono>
#include <functional>

#include "base/async/scheduler.h"

namespace qv {

class EpochMinuteBeat {
 public:
  static constexpr Duration kPeriod = std::chrono::seconds(60);

  // `period` is whole seconds.
  EpochMinuteBeat(Scheduler& scheduler, std::function<void()> beat, Duration period = kPeriod);
  ~EpochMinuteBeat();
  EpochMinuteBeat(const EpochMinuteBeat&) = delete;
  EpochMinuteBeat& operator=(const EpochMinuteBeat&) = delete;

  // Arms the beat when `running` and none is armed yet (a beat already
  // armed keeps its pace); drops it when not.
  void follow(bool running);
  bool armed() const { return armed_; }

 private:
  void arm();
  void disarm();
  static int fire(void* self);

  Scheduler& scheduler_;
  const bool onLoop_;
  std::function<void()> beat_;
  const Duration period_;
  TimerHandle timer_;
  unsigned loopSource_ = 0;
  bool armed_ = false;
};

}  // namespace qv
