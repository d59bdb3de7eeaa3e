#include "quillvane/bloc/epoch_minute_beat.h"

#include <glib.h>

#include <stdexcept>
#include <utility>

#include "base/async/callback_guard.h"
#include "base/async/glib_scheduler.h"

namespace qv {

EpochMinuteBeat::EpochMinuteBeat(Scheduler& scheduler, std::function<void()> beat, Duration period)
    : scheduler_(scheduler),
      onLoop_(&scheduler == &GlibScheduler::instance()),
      beat_(std::move(beat)),
      period_(period) {
  if (period_ < std::chrono::seconds(1) || period_ % std::chrono::seconds(1) != Duration::zero()) {
    throw std::invalid_argument("The minute beat's period must be whole seconds.");
  }
}

EpochMinuteBeat::~EpochMinuteBeat() { disarm(); }

void EpochMinuteBeat::follow(bool running) {
  if (running == armed_) return;
  if (running) {
    arm();
  } else {
    disarm();
  }
}

void EpochMinuteBeat::arm() {
  armed_ = true;
  if (!onLoop_) {
    timer_ = scheduler_.schedulePeriodic(period_, [this] { beat_(); });
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period_).count();
  loopSource_ = g_timeout_add_seconds(static_cast<guint>(seconds), &EpochMinuteBeat::fire, this);
}

void EpochMinuteBeat::disarm() {
  armed_ = false;
  timer_.cancel();
  if (loopSource_ != 0) g_source_remove(std::exchange(loopSource_, 0u));
}

int EpochMinuteBeat::fire(void* self) {
  // A beat may drop the beat (and its store): nothing of `self` after it.
  const std::function<void()> beat = static_cast<EpochMinuteBeat*>(self)->beat_;
  detail::runGuarded(beat, "Minute beat");
  return G_SOURCE_CONTINUE;
}

}  // namespace qv
