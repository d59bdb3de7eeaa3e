#include "tracking_runtime/foreground_reobservation.h"

#include <utility>

namespace qv::tracking {
namespace {

using Type = CollectorEventType;

}  // namespace

ForegroundReobservation::ForegroundReobservation(Duration interval, std::function<void()> due)
    : interval_(interval), due_(std::move(due)), scheduler_(Scheduler::current()) {}

Duration ForegroundReobservation::intervalForTrackerGap(Duration trackerInactiveGapThreshold) {
  return trackerInactiveGapThreshold / 2;
}

bool ForegroundPresence::note(const CollectorEventEnvelope& envelope) {
  const CollectorEventPayload& payload = envelope.payload;
  switch (envelope.eventType) {
    case Type::idleStarted: idle_ = true; break;
    case Type::idleEnded: idle_ = false; break;
    case Type::screenLocked: locked_ = true; break;
    case Type::screenUnlocked: locked_ = suspended_ = false; break;
    case Type::systemSuspended: suspended_ = true; break;
    case Type::systemResumed: suspended_ = false; break;
    default: break;
  }
  if (payload.isIdle) idle_ = true;
  if (payload.isLocked) locked_ = true;
  const bool foreground = isForegroundObservationType(envelope.eventType);
  if (foreground) window_in_front_ = !payload.isIdle && !payload.isLocked && (payload.appId || payload.appName);
  // Markers and other states change nothing.
  return foreground || isLifecycleEventType(envelope.eventType) || payload.isIdle || payload.isLocked;
}

void ForegroundReobservation::noteSent(const CollectorEventEnvelope& envelope) {
  if (presence_.note(envelope)) schedule();
}

void ForegroundReobservation::stop() {
  stopped_ = true;
  timer_.cancel();
}

void ForegroundReobservation::schedule() {
  timer_.cancel();
  if (stopped_ || !presence_.wantsReobservation()) return;
  timer_ = scheduler_.schedule(interval_, [this] {
    if (!stopped_ && due_) due_();
  });
}

}  // namespace qv::tracking
