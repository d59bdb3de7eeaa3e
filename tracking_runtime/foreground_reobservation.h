// When a capture host observes the window in front again. A span of the
// review lasts only as long as its evidence, so while the same window stays
// in front and the person is not idle, the screen not locked and the system
// not suspended, the host sends an `active` envelope for that window once per
// interval after the last observation of it. Every envelope the host sends
// passes through `noteSent`, in order; any foreground observation restarts
// the wait. Runs on the loop of the scheduler current at construction.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/scheduler.h"
#include "base/async/timer_handle.h"
#include "tracking_contracts/collector_event.h"
#include "tracking_runtime/capture_envelope_source.h"

namespace qv::tracking {

// What the envelopes a host sent say of the person: a window with a subject
// in front, and whether they are idle, the screen locked or the system
// suspended.
class ForegroundPresence {
 public:
  // Every envelope sent, in order; true when it may change whether to
  // re-observe (an observation or a lifecycle change).
  bool note(const CollectorEventEnvelope& envelope);
  // A window is in front and the person is there.
  bool wantsReobservation() const { return window_in_front_ && !idle_ && !locked_ && !suspended_; }

 private:
  bool window_in_front_ = false;
  bool idle_ = false;
  bool locked_ = false;
  bool suspended_ = false;
};

class ForegroundReobservation {
 public:
  // Half the shortest tracker gap of the default tuning: a dozen journal rows
  // an hour in one window.
  static constexpr Duration kDefaultInterval = std::chrono::seconds(300);

  // `due` is called when the window in front should be observed again; the
  // host sends the `active` envelope (or nothing, when it cannot).
  ForegroundReobservation(Duration interval, std::function<void()> due);
  ForegroundReobservation(const ForegroundReobservation&) = delete;
  ForegroundReobservation& operator=(const ForegroundReobservation&) = delete;

  void noteSent(const CollectorEventEnvelope& envelope);
  // No further calls of `due`.
  void stop();

  // The interval for a tuning's shortest tracker gap: half of it, so that a
  // re-observation always lands well inside it.
  static Duration intervalForTrackerGap(Duration trackerInactiveGapThreshold);

 private:
  void schedule();

  Duration interval_;
  std::function<void()> due_;
  Scheduler& scheduler_;
  ForegroundPresence presence_;
  bool stopped_ = false;
  TimerHandle timer_;
};

// The envelope source of a host that pushes its desktop's events: every
// envelope goes out through `send`, the host keeps `inFront` (its last event
// that showed a window) and sets `reobservation`.
template <class SourceEvent>
class ReobservingEnvelopeSource : public CaptureEnvelopeSource {
 public:
  void send(CollectorEventEnvelope envelope) {
    if (reobservation) reobservation->noteSent(envelope);
    add(std::move(envelope));
  }

  std::optional<SourceEvent> inFront;
  std::unique_ptr<ForegroundReobservation> reobservation;
};

}  // namespace qv::tracking
