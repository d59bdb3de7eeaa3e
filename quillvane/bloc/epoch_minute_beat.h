// EpochMinuteBeat: the Epoch store's minute beat. While the store shows a
// running Epoch it beats every 60 seconds, the first beat a minute after the
// Epoch first showed as running; with nothing running it holds no timer, so
// an idle program never wakes for it. Loop thread only.
#pragma once

#include <chrono>
#include <functional>

#include "base/async/scheduler.h"

namespace qv {

class EpochMinuteBeat {
 public:
  static constexpr Duration kPeriod = std::chrono::seconds(60);

  EpochMinuteBeat(Scheduler& scheduler, std::function<void()> beat);

  // Arms the beat when `running` and none is armed yet (a beat already
  // armed keeps its pace); drops it when not.
  void follow(bool running);
  bool armed() const { return armed_; }

 private:
  Scheduler& scheduler_;
  std::function<void()> beat_;
  TimerHandle timer_;
  bool armed_ = false;
};

}  // namespace qv
