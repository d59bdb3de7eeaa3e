// Idle and lock: the X server's screen-saver extension gives the idle time,
// the logind session record its LockedHint. One source polls both every 2 s
// and emits idle transitions (from 300 s without input) and lock changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/env/environment.h"
#include "tracking_x11/logind_bus.h"
#include "tracking_x11/x11_coded_error.h"
#include "tracking_x11/x11_source_event.h"

struct _XDisplay;

namespace qv::tracking {

class X11LifecycleReadException : public X11CodedError {
 public:
  explicit X11LifecycleReadException(std::string code) : X11CodedError("X11 lifecycle read failed: ", std::move(code)) {}
};

class X11LifecycleUnavailableException : public X11CodedError {
 public:
  explicit X11LifecycleUnavailableException(std::string code)
      : X11CodedError("X11 lifecycle capability unavailable: ", std::move(code)) {}
};

struct X11LifecycleSnapshot {
  Duration idleDuration{0};
  // None when the lock state could not be read.
  std::optional<bool> locked{};
};

class X11LifecycleSnapshotReader {
 public:
  virtual ~X11LifecycleSnapshotReader() = default;
  virtual Task<X11LifecycleSnapshot> read() = 0;
};

// Given a logind session id, its LockedHint.
using LockedHintLoader = std::function<Task<bool>(std::string sessionId)>;

// GetSession of the logind manager, then the session's LockedHint, on a
// system-bus connection of its own that is closed on every path (also when
// the waiting task is cancelled).
Task<bool> loadLogindLockedHint(std::string sessionId);

// Whether the LockedHint of XDG_SESSION_ID answers within `timeout`. A
// timeout that is not positive is an ArgumentError ("timeout", "must be
// positive").
Task<bool> probeX11LogindLockAvailability(const Environment& environment, LockedHintLoader lockedHintLoader = {},
                                          Duration timeout = kLogindTimeout);

// The lifecycle reader's own LockedHint reads: one system-bus connection
// and the session's path kept from one poll to the next, instead of a
// connection (socket, authentication, name) every 2 s. A read that fails or
// is abandoned drops both, so the next read connects afresh; closing drops
// them for good.
class KeptLogindConnection {
 public:
  static Task<bool> lockedHint(std::shared_ptr<KeptLogindConnection> kept, std::string sessionId);
  void close();

 private:
  std::shared_ptr<SystemBusConnection> bus_;
  std::string session_id_;
  std::string path_;
  bool closed_ = false;
};

class X11SystemLifecycleSnapshotReader final : public X11LifecycleSnapshotReader {
 public:
  // With idle enabled it opens the environment's display at once and throws
  // X11LifecycleReadException ("x-display-unavailable",
  // "xss-extension-unavailable") or X11LibraryUnavailable.
  explicit X11SystemLifecycleSnapshotReader(std::shared_ptr<const Environment> environment = nullptr,
                                            LockedHintLoader lockedHintLoader = {}, bool enableIdle = true);
  ~X11SystemLifecycleSnapshotReader() override;

  Task<X11LifecycleSnapshot> read() override;
  // Once; closes the display when one is open.
  void close();
  bool isClosed() const { return closed_; }

 private:
  Duration readIdle();
  Task<std::optional<bool>> readLockState();

  std::shared_ptr<const Environment> environment_;
  LockedHintLoader locked_hint_loader_;
  std::shared_ptr<KeptLogindConnection> kept_logind_;
  bool enable_idle_;
  _XDisplay* display_ = nullptr;
  unsigned long root_window_ = 0;
  bool closed_ = false;
};

class X11LifecycleEventSource {
 public:
  static constexpr std::chrono::seconds kIdleThreshold{300};
  static constexpr std::chrono::seconds kPollInterval{2};

  X11LifecycleEventSource(std::shared_ptr<X11LifecycleSnapshotReader> reader, const Clock& clock,
                          Duration idleThreshold = kIdleThreshold, Duration pollInterval = kPollInterval);

  std::shared_ptr<X11SourceEventStream> events();

 private:
  std::shared_ptr<X11LifecycleSnapshotReader> reader_;
  const Clock& clock_;
  Duration idle_threshold_;
  Duration poll_interval_;
};

}  // namespace qv::tracking
