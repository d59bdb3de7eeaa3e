#include "quillvane/bloc/epoch_minute_beat.h"

#include <utility>

namespace qv {

EpochMinuteBeat::EpochMinuteBeat(Scheduler& scheduler, std::function<void()> beat)
    : scheduler_(scheduler), beat_(std::move(beat)) {}

void EpochMinuteBeat::follow(bool running) {
  if (running == armed_) return;
  armed_ = running;
  if (!running) {
    timer_.cancel();
    return;
  }
  timer_ = scheduler_.schedulePeriodic(kPeriod, [this] { beat_(); });
}

}  // namespace qv
