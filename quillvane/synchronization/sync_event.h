// SyncEvent: one announcement of what sync did, on the event pipe that the
// governor owns and the screens, the session runtime and the update-required
// tracker listen to. The pipe replays its latest event to a new listener,
// then passes on every later one; it starts empty and is never closed.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/stream.h"

namespace qv {

enum class SyncEventType { start, stop, sync, exception };

// The ordinals are fixed: filesystem 0, network 1.
enum class SyncEventSource { filesystem = 0, network = 1 };

// The member name alone ("start", "network").
std::string_view memberName(SyncEventType type);
std::string_view memberName(SyncEventSource source);
// The printed form log lines quote: "SyncEventType.start", "SyncEventSource.network".
std::string toString(SyncEventType type);
std::string toString(SyncEventSource source);

// The optional fields of a `sync` event.
struct SyncEventFields {
  std::optional<std::string> filesystemPath = std::nullopt;
  bool isFullCycle = false;
  std::optional<bool> isPersonalScope = std::nullopt;
};

struct SyncEvent {
  SyncEventType type;
  SyncEventSource source;
  // Only on `sync` events: rows applied from elsewhere plus rows sent or written.
  std::optional<std::int64_t> count = std::nullopt;
  // Only set by the HTTP transport on its `sync` events.
  std::optional<bool> isPersonalScope = std::nullopt;
  // The last scope of a pass in which every earlier scope completed.
  bool isFullCycle = false;
  // The folder the event concerns, when the folder transport names one.
  std::optional<std::string> filesystemPath = std::nullopt;
  // Only on `exception` events.
  std::exception_ptr error = nullptr;

  // A `sync` event of `source` with the pass's row total.
  static SyncEvent sync(SyncEventSource source, std::int64_t count, SyncEventFields fields = {});
  // An `exception` event carrying `error`.
  static SyncEvent exception(SyncEventSource source, std::exception_ptr error,
                             std::optional<std::string> filesystemPath = std::nullopt);
};

// The governor's replaying broadcast of every sync event.
using SyncEventPipe = BehaviorStream<SyncEvent>;

}  // namespace qv
