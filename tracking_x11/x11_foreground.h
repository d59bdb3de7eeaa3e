// The foreground source: once a second it reads the active window that an
// EWMH window manager publishes on the root window, with the few properties
// that name the application, the title, the workspace and the fullscreen
// state, and emits a source event when something of that changed, and an
// `active` one when the same window has stayed in front for the
// re-observation interval (the driver drops those while the person is away).
// The reader obtains the snapshot; the source decides what changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "tracking_x11/x11_native_client.h"
#include "tracking_x11/x11_source_event.h"

namespace qv::tracking {

class X11ForegroundReadException : public X11CodedError {
 public:
  explicit X11ForegroundReadException(std::string code)
      : X11CodedError("X11 foreground read failed: ", std::move(code)) {}
};

struct X11ForegroundSnapshot {
  std::uint32_t window = 0;
  std::optional<std::uint32_t> processId{};
  std::optional<std::string> wmClassInstance{};
  std::optional<std::string> wmClass{};
  std::optional<std::string> title{};
  std::optional<std::uint32_t> desktop{};
  std::optional<std::string> clientMachine{};
  bool fullscreen = false;

  // "0x" and the window id in lower-case hexadecimal.
  std::string windowId() const;
  std::optional<std::string> workspaceId() const;
  bool operator==(const X11ForegroundSnapshot&) const = default;
};

class X11ForegroundSnapshotReader {
 public:
  virtual ~X11ForegroundSnapshotReader() = default;
  // The active window, or none when no window is active.
  virtual Task<std::optional<X11ForegroundSnapshot>> read() = 0;
  virtual void dispose() = 0;
};

class X11EwmhForegroundSnapshotReader final : public X11ForegroundSnapshotReader {
 public:
  // Without a client it opens one on the environment's display, and throws
  // "x-display-unavailable" when that fails.
  explicit X11EwmhForegroundSnapshotReader(std::unique_ptr<X11NativeClient> client = nullptr);

  // The snapshot itself, synchronously; an X failure throws the reader's
  // exception with the client's code.
  std::optional<X11ForegroundSnapshot> readNow();
  Task<std::optional<X11ForegroundSnapshot>> read() override;
  // Closes the client.
  void dispose() override;
  X11NativeClient& client() { return *client_; }

 private:
  // What the server reported changed on the window in front since the last
  // read. A window that comes to the front is watched from then on and
  // counts as changed whole.
  struct Changes {
    bool any = false;
    bool title = false;
  };
  Changes takeChanges(std::uint32_t window);
  // Whether a snapshot holds the property (the title aside).
  bool readsProperty(std::uint32_t atom);
  std::optional<std::string> readTitle(std::uint32_t window);

  std::unique_ptr<X11NativeClient> client_;
  std::uint32_t watched_window_ = 0;
  std::uint32_t net_wm_name_atom_ = 0;
  // The last snapshot of the watched window. Its properties are read again
  // only when the server reports a change of one of them (a title can be
  // megabytes long), so a poll of an unchanged window is one round trip.
  std::optional<X11ForegroundSnapshot> last_;
};

class X11ForegroundEventSource {
 public:
  static constexpr std::chrono::seconds kPollInterval{1};

  // The source never disposes the reader. A `reobserveEvery` of zero never
  // re-observes.
  X11ForegroundEventSource(std::shared_ptr<X11ForegroundSnapshotReader> reader, const Clock& clock,
                           Duration pollInterval = kPollInterval, Duration reobserveEvery = Duration::zero());

  // Single subscription: polling starts at listen and ends when the listener
  // cancels or a read fails (the error is delivered, then the end).
  std::shared_ptr<X11SourceEventStream> events();

 private:
  std::shared_ptr<X11ForegroundSnapshotReader> reader_;
  const Clock& clock_;
  Duration poll_interval_;
  Duration reobserve_every_;
};

// The event for `current` after `previous` (none: nothing to emit).
std::optional<X11SourceEventKind> foregroundChangeKind(const std::optional<X11ForegroundSnapshot>& previous,
                                                      const X11ForegroundSnapshot& current);
X11SourceEvent foregroundEvent(const X11ForegroundSnapshot& snapshot, X11SourceEventKind kind, std::int64_t number,
                               Instant observedAt);

}  // namespace qv::tracking
