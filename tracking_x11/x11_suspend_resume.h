// Suspend and resume: logind's PrepareForSleep signal (true before sleep,
// false after resume) on a system-bus connection of its own, and the source
// that turns its changes into source events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "tracking_x11/logind_bus.h"
#include "tracking_x11/x11_source_event.h"

namespace qv::tracking {

using SleepSignalStream = SourceStream<bool>;

class X11PrepareForSleepSignalSource {
 public:
  virtual ~X11PrepareForSleepSignalSource() = default;
  // The signal's values; ends when the source is disposed.
  virtual std::shared_ptr<SleepSignalStream> signals() = 0;
  virtual void dispose() = 0;
};

class X11LogindPrepareForSleepSignalSource final : public X11PrepareForSleepSignalSource {
 public:
  // Connected within `timeout`; X11LifecycleUnavailableException
  // "logind-service-unavailable" when logind has no owner on the bus. On any
  // failure, the time-out included, the connection is closed.
  static Task<std::shared_ptr<X11LogindPrepareForSleepSignalSource>> connect(Duration timeout = kLogindTimeout);

  ~X11LogindPrepareForSleepSignalSource() override;

  // Only signals whose sender is the current owner of logind's name count:
  // another peer that sends the same signal to this connection is ignored.
  std::shared_ptr<SleepSignalStream> signals() override;
  // Once: closes the connection, which ends the signal stream.
  void dispose() override;

  X11LogindPrepareForSleepSignalSource(std::shared_ptr<SystemBusConnection> connection, std::string owner);

  // What the bus callbacks reach through a weak reference.
  struct Shared;

 private:

  std::shared_ptr<Shared> shared_;
};

class X11SuspendResumeEventSource {
 public:
  // The source never disposes the signal source.
  X11SuspendResumeEventSource(std::shared_ptr<X11PrepareForSleepSignalSource> signalSource, const Clock& clock);

  std::shared_ptr<X11SourceEventStream> events();

 private:
  std::shared_ptr<X11PrepareForSleepSignalSource> signal_source_;
  const Clock& clock_;
};

}  // namespace qv::tracking
