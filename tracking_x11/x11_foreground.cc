#include "tracking_x11/x11_foreground.h"

#include <algorithm>
#include <cstdio>

#include <xcb/xproto.h>

#include "base/async/detach.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_x11/poll_listening.h"

namespace qv::tracking {

std::string X11ForegroundSnapshot::windowId() const {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", window);
  return text;
}

std::optional<std::string> X11ForegroundSnapshot::workspaceId() const {
  if (!desktop) return std::nullopt;
  return std::to_string(*desktop);
}

X11EwmhForegroundSnapshotReader::X11EwmhForegroundSnapshotReader(std::unique_ptr<X11NativeClient> client)
    : client_(std::move(client)) {
  if (!client_) client_ = X11NativeClient::tryOpen();
  if (!client_) throw X11ForegroundReadException("x-display-unavailable");
}

std::optional<X11ForegroundSnapshot> X11EwmhForegroundSnapshotReader::readNow() {
  try {
    X11NativeClient& c = *client_;
    const auto window = c.readWindow(c.rootWindow(), "_NET_ACTIVE_WINDOW");
    if (!window) return std::nullopt;
    const Changes changes = takeChanges(*window);
    if (!changes.any && last_) return *last_;
    X11ForegroundSnapshot snapshot;
    snapshot.window = *window;
    if (auto windowClass = c.readWindowClass(*window)) {
      snapshot.wmClassInstance = windowClass->instance;
      snapshot.wmClass = windowClass->className;
    }
    const std::vector<std::uint32_t> states = c.readCardinals(*window, "_NET_WM_STATE");
    const std::uint32_t fullscreenAtom = c.atom("_NET_WM_STATE_FULLSCREEN");
    const std::vector<std::uint32_t> pid = c.readCardinals(*window, "_NET_WM_PID");
    if (!pid.empty()) snapshot.processId = pid.front();
    snapshot.title = changes.title || !last_ ? readTitle(*window) : last_->title;
    const std::vector<std::uint32_t> desktop = c.readCardinals(*window, "_NET_WM_DESKTOP");
    if (!desktop.empty()) snapshot.desktop = desktop.front();
    snapshot.clientMachine = c.readText(*window, "WM_CLIENT_MACHINE");
    snapshot.fullscreen =
        fullscreenAtom != 0 && std::find(states.begin(), states.end(), fullscreenAtom) != states.end();
    last_ = snapshot;
    return snapshot;
  } catch (const X11ClientError& error) {
    last_.reset();
    throw X11ForegroundReadException(error.code());
  }
}

std::optional<std::string> X11EwmhForegroundSnapshotReader::readTitle(std::uint32_t window) {
  std::optional<std::string> title = client_->readText(window, "_NET_WM_NAME");
  if (!title) title = client_->readText(window, "WM_NAME");
  return title;
}

bool X11EwmhForegroundSnapshotReader::readsProperty(std::uint32_t atom) {
  if (atom == XCB_ATOM_WM_CLASS || atom == XCB_ATOM_WM_CLIENT_MACHINE) return true;
  for (const char* name : {"_NET_WM_STATE", "_NET_WM_PID", "_NET_WM_DESKTOP"}) {
    const std::uint32_t known = client_->propertyAtomId(name);
    // An atom the server does not know yet: nothing tells it apart.
    if (known == 0 || known == atom) return true;
  }
  return false;
}

X11EwmhForegroundSnapshotReader::Changes X11EwmhForegroundSnapshotReader::takeChanges(std::uint32_t window) {
  X11NativeClient& c = *client_;
  if (window != watched_window_) {
    last_.reset();
    if (watched_window_ != 0) c.watchPropertyChanges(watched_window_, false);
    // Watch before reading, so a change in between is reported.
    c.watchPropertyChanges(window, true);
    c.takePropertyChanges();
    watched_window_ = window;
    return {true, true};
  }
  Changes changes;
  for (const auto& [changedWindow, atom] : c.takePropertyChanges()) {
    if (changedWindow != window) continue;
    if (net_wm_name_atom_ == 0) net_wm_name_atom_ = c.propertyAtomId("_NET_WM_NAME");
    const bool title = atom == XCB_ATOM_WM_NAME || (atom != 0 && atom == net_wm_name_atom_);
    changes.title = changes.title || title;
    // The user-time stamp changes at every key press: only what a snapshot
    // holds counts.
    changes.any = changes.any || title || readsProperty(atom);
  }
  return changes;
}

Task<std::optional<X11ForegroundSnapshot>> X11EwmhForegroundSnapshotReader::read() { co_return readNow(); }

void X11EwmhForegroundSnapshotReader::dispose() { client_->close(); }

std::optional<X11SourceEventKind> foregroundChangeKind(const std::optional<X11ForegroundSnapshot>& previous,
                                                      const X11ForegroundSnapshot& current) {
  if (previous && *previous == current) return std::nullopt;
  if (!previous || previous->window != current.window) return X11SourceEventKind::focusChanged;
  if (previous->processId != current.processId || previous->wmClassInstance != current.wmClassInstance ||
      previous->wmClass != current.wmClass || previous->title != current.title ||
      previous->clientMachine != current.clientMachine) {
    return X11SourceEventKind::windowMetadataChanged;
  }
  if (previous->desktop == current.desktop) return X11SourceEventKind::fullscreenChanged;
  return X11SourceEventKind::workspaceChanged;
}

X11SourceEvent foregroundEvent(const X11ForegroundSnapshot& snapshot, X11SourceEventKind kind, std::int64_t number,
                               Instant observedAt) {
  X11SourceEvent event;
  event.id = "foreground-" + std::to_string(number);
  event.observedAt = observedAt;
  event.kind = kind;
  event.appId = snapshot.wmClass ? snapshot.wmClass : snapshot.wmClassInstance;
  event.appName = event.appId;
  event.windowId = snapshot.windowId();
  event.title = snapshot.title;
  event.workspaceId = snapshot.workspaceId();
  event.fullscreen = snapshot.fullscreen;
  Json metadata = Json::object();
  metadata["window"] = snapshot.windowId();
  if (snapshot.processId) metadata["processId"] = *snapshot.processId;
  if (snapshot.wmClassInstance) metadata["wmClassInstance"] = *snapshot.wmClassInstance;
  if (snapshot.wmClass) metadata["wmClass"] = *snapshot.wmClass;
  if (snapshot.clientMachine) metadata["clientMachine"] = *snapshot.clientMachine;
  event.metadataJson = metadata.dump();
  return event;
}

namespace {

using Listening = PollListening<X11SourceEvent>;

Task<void> pollForeground(std::shared_ptr<Listening> listening, std::shared_ptr<X11ForegroundSnapshotReader> reader,
                          const Clock& clock, Duration interval, Duration reobserveEvery) {
  std::optional<X11ForegroundSnapshot> previous;
  Instant lastEmittedAt{};
  std::int64_t next = 1;
  while (!listening->cancelled()) {
    Task<std::optional<std::optional<X11ForegroundSnapshot>>> attempt = listening->attempt(reader->read());
    std::optional<std::optional<X11ForegroundSnapshot>> read = co_await std::move(attempt);
    if (!read) co_return;
    const std::optional<X11ForegroundSnapshot>& snapshot = *read;
    if (!snapshot) {
      previous.reset();
    } else if (auto kind = foregroundChangeKind(previous, *snapshot)) {
      lastEmittedAt = clock.now();
      listening->sink().add(foregroundEvent(*snapshot, *kind, next++, lastEmittedAt));
      previous = snapshot;
    } else if (reobserveEvery > Duration::zero() && clock.now() - lastEmittedAt >= reobserveEvery) {
      lastEmittedAt = clock.now();
      listening->sink().add(foregroundEvent(*snapshot, X11SourceEventKind::active, next++, lastEmittedAt));
    }
    co_await listening->wait(interval);
  }
}

}  // namespace

X11ForegroundEventSource::X11ForegroundEventSource(std::shared_ptr<X11ForegroundSnapshotReader> reader,
                                                   const Clock& clock, Duration pollInterval, Duration reobserveEvery)
    : reader_(std::move(reader)), clock_(clock), poll_interval_(pollInterval), reobserve_every_(reobserveEvery) {}

std::shared_ptr<X11SourceEventStream> X11ForegroundEventSource::events() {
  return std::make_shared<X11SourceEventStream>(
      [reader = reader_, &clock = clock_, interval = poll_interval_, reobserveEvery = reobserve_every_](
          std::shared_ptr<SourceSink<X11SourceEvent>> sink) -> std::function<void()> {
        auto listening = std::make_shared<Listening>(std::move(sink));
        detach(pollForeground(listening, reader, clock, interval, reobserveEvery));
        return [listening] { listening->cancel(); };
      });
}

}  // namespace qv::tracking
