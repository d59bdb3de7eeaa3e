#include "tracking_x11/x11_lifecycle.h"

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_x11/logind_bus.h"
#include "tracking_x11/poll_listening.h"
#include "tracking_x11/x11_display_guard.h"
#include "tracking_x11/x11_libraries.h"

namespace qv::tracking {
namespace {

std::optional<std::string> sessionIdOf(const Environment& environment) {
  auto id = environment.get("XDG_SESSION_ID");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

Task<bool> lockedHintWithin(const LockedHintLoader& loader, std::string sessionId, Duration timeout) {
  Task<bool> load = loader ? loader(std::move(sessionId)) : loadLogindLockedHint(std::move(sessionId));
  bool locked = co_await withTimeout(std::move(load), timeout);
  co_return locked;
}

Task<bool> lockedHintAt(std::shared_ptr<SystemBusConnection> bus, std::string sessionPath) {
  BusValue propertyArgument(g_variant_ref_sink(g_variant_new("(ss)", kLogindSessionInterface, "LockedHint")));
  Task<BusValue> getHint = callBus(bus, kLogindBusName, sessionPath, "org.freedesktop.DBus.Properties", "Get",
                                   propertyArgument, "(v)");
  BusValue boxed = co_await std::move(getHint);
  GVariant* value = nullptr;
  g_variant_get(boxed.get(), "(v)", &value);
  BusValue hint(value);
  if (!g_variant_is_of_type(hint.get(), G_VARIANT_TYPE_BOOLEAN)) {
    throw LogindBusError("LockedHint is not a boolean but " + std::string(g_variant_get_type_string(hint.get())));
  }
  co_return g_variant_get_boolean(hint.get()) != 0;
}

}  // namespace

Task<bool> loadLogindLockedHint(std::string sessionId) {
  std::shared_ptr<SystemBusConnection> bus = co_await openSystemBus();
  Task<std::string> lookup = logindSessionPath(bus, std::move(sessionId));
  const std::string sessionPath = co_await std::move(lookup);
  Task<bool> read = lockedHintAt(std::move(bus), sessionPath);
  co_return co_await std::move(read);
}

Task<bool> KeptLogindConnection::lockedHint(std::shared_ptr<KeptLogindConnection> kept, std::string sessionId) {
  // Taken out while in use: a read that fails, or is abandoned at its
  // time-out, never hands them back, and its frame closes the connection.
  std::shared_ptr<SystemBusConnection> bus = std::move(kept->bus_);
  std::string path = kept->session_id_ == sessionId ? std::move(kept->path_) : std::string();
  kept->path_.clear();
  if (!bus) bus = co_await openSystemBus();
  if (path.empty()) {
    Task<std::string> lookup = logindSessionPath(bus, sessionId);
    path = co_await std::move(lookup);
  }
  Task<bool> read = lockedHintAt(bus, path);
  const bool locked = co_await std::move(read);
  if (!kept->closed_) {
    kept->bus_ = std::move(bus);
    kept->session_id_ = std::move(sessionId);
    kept->path_ = std::move(path);
  }
  co_return locked;
}

void KeptLogindConnection::close() {
  closed_ = true;
  bus_.reset();
  path_.clear();
}

Task<bool> probeX11LogindLockAvailability(const Environment& environment, LockedHintLoader lockedHintLoader,
                                          Duration timeout) {
  if (timeout <= Duration::zero()) throw ArgumentError("timeout", "must be positive", std::to_string(timeout.count()));
  auto sessionId = sessionIdOf(environment);
  if (!sessionId) co_return false;
  bool answered = false;
  try {
    Task<bool> load = lockedHintWithin(lockedHintLoader, *sessionId, timeout);
    co_await std::move(load);
    answered = true;
  } catch (...) {
  }
  co_return answered;
}

X11SystemLifecycleSnapshotReader::X11SystemLifecycleSnapshotReader(std::shared_ptr<const Environment> environment,
                                                                   LockedHintLoader lockedHintLoader, bool enableIdle)
    : environment_(environment ? std::move(environment) : std::make_shared<SystemEnvironment>()),
      locked_hint_loader_(std::move(lockedHintLoader)),
      enable_idle_(enableIdle) {
  if (!locked_hint_loader_) {
    kept_logind_ = std::make_shared<KeptLogindConnection>();
    locked_hint_loader_ = [kept = kept_logind_](std::string sessionId) {
      return KeptLogindConnection::lockedHint(kept, std::move(sessionId));
    };
  }
  if (!enable_idle_) return;
  const XlibFunctions& x = xlib();
  const XssFunctions& s = xss();
  display_ = x.openDisplay(nullptr);
  if (display_ == nullptr) throw X11LifecycleReadException("x-display-unavailable");
  guardDisplay(display_);
  root_window_ = x.defaultRootWindow(display_);
  int event = 0;
  int error = 0;
  if (s.queryExtension(display_, &event, &error) == 0) {
    close();
    throw X11LifecycleReadException("xss-extension-unavailable");
  }
}

X11SystemLifecycleSnapshotReader::~X11SystemLifecycleSnapshotReader() { close(); }

void X11SystemLifecycleSnapshotReader::close() {
  if (closed_) return;
  closed_ = true;
  if (kept_logind_) kept_logind_->close();
  if (display_ == nullptr) return;
  xlib().closeDisplay(display_);
  unguardDisplay(display_);
  display_ = nullptr;
}

Duration X11SystemLifecycleSnapshotReader::readIdle() {
  if (auto failure = displayFailure(display_)) throw X11LifecycleReadException(*failure);
  std::unique_ptr<XssInfo, int (*)(void*)> info(xss().allocInfo(), xlib().free);
  if (!info) throw X11LifecycleReadException("xss-allocation-failed");
  const int status = xss().queryInfo(display_, root_window_, info.get());
  if (auto failure = displayFailure(display_)) throw X11LifecycleReadException(*failure);
  if (status == 0) throw X11LifecycleReadException("xss-query-failed");
  return std::chrono::milliseconds(info->idle);
}

Task<std::optional<bool>> X11SystemLifecycleSnapshotReader::readLockState() {
  auto sessionId = sessionIdOf(*environment_);
  if (!sessionId) co_return std::nullopt;
  std::optional<bool> locked;
  try {
    Task<bool> load = lockedHintWithin(locked_hint_loader_, *sessionId, kLogindTimeout);
    locked = co_await std::move(load);
  } catch (...) {
  }
  co_return locked;
}

Task<X11LifecycleSnapshot> X11SystemLifecycleSnapshotReader::read() {
  if (closed_) throw X11LifecycleReadException("reader-closed");
  X11LifecycleSnapshot snapshot;
  if (enable_idle_) snapshot.idleDuration = readIdle();
  std::optional<bool> locked = co_await readLockState();
  snapshot.locked = locked;
  co_return snapshot;
}

namespace {

using Listening = PollListening<X11SourceEvent>;

X11SourceEvent lifecycleEvent(X11SourceEventKind kind, std::int64_t number, Instant at, bool idle, bool locked,
                              std::optional<std::string> metadata = std::nullopt) {
  X11SourceEvent event;
  event.id = "lifecycle-" + std::to_string(number);
  event.observedAt = at;
  event.kind = kind;
  event.idle = idle;
  event.locked = locked;
  event.metadataJson = std::move(metadata);
  return event;
}

struct LifecycleSettings {
  std::shared_ptr<X11LifecycleSnapshotReader> reader;
  const Clock* clock;
  Duration idleThreshold;
  Duration pollInterval;
};

Task<void> pollLifecycle(std::shared_ptr<Listening> listening, LifecycleSettings settings) {
  std::optional<X11LifecycleSnapshot> previous;
  std::optional<bool> lastLock;
  std::int64_t next = 1;
  const std::string metadata =
      Json{{"idleThresholdSeconds", std::chrono::duration_cast<std::chrono::seconds>(settings.idleThreshold).count()}}
          .dump();
  while (!listening->cancelled()) {
    Task<std::optional<X11LifecycleSnapshot>> attempt = listening->attempt(settings.reader->read());
    std::optional<X11LifecycleSnapshot> read = co_await std::move(attempt);
    if (!read) co_return;
    const X11LifecycleSnapshot snapshot = *read;
    const bool idleNow = snapshot.idleDuration >= settings.idleThreshold;
    const bool idleBefore = previous && previous->idleDuration >= settings.idleThreshold;
    const Instant now = settings.clock->now();
    if (snapshot.locked && snapshot.locked != lastLock) {
      lastLock = snapshot.locked;
      const auto kind = *lastLock ? X11SourceEventKind::screenLocked : X11SourceEventKind::screenUnlocked;
      listening->sink().add(lifecycleEvent(kind, next++, now, idleNow, *lastLock));
    }
    const bool lockedNow = lastLock.value_or(false);
    if (idleNow && !idleBefore) {
      listening->sink().add(lifecycleEvent(X11SourceEventKind::idleStarted, next++, now, true, lockedNow, metadata));
    } else if (previous && idleBefore && !idleNow) {
      listening->sink().add(lifecycleEvent(X11SourceEventKind::idleEnded, next++, now, false, lockedNow));
    }
    previous = snapshot;
    co_await listening->wait(settings.pollInterval);
  }
}

}  // namespace

X11LifecycleEventSource::X11LifecycleEventSource(std::shared_ptr<X11LifecycleSnapshotReader> reader,
                                                 const Clock& clock, Duration idleThreshold, Duration pollInterval)
    : reader_(std::move(reader)), clock_(clock), idle_threshold_(idleThreshold), poll_interval_(pollInterval) {}

std::shared_ptr<X11SourceEventStream> X11LifecycleEventSource::events() {
  LifecycleSettings settings{reader_, &clock_, idle_threshold_, poll_interval_};
  return std::make_shared<X11SourceEventStream>(
      [settings](std::shared_ptr<SourceSink<X11SourceEvent>> sink) -> std::function<void()> {
        auto listening = std::make_shared<Listening>(std::move(sink));
        detach(pollLifecycle(listening, settings));
        return [listening] { listening->cancel(); };
      });
}

}  // namespace qv::tracking
