// The small vocabulary the X11 sources speak before their events become
// collector envelopes, and the merge of a capture session's source streams.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_x11/source_stream.h"

namespace qv::tracking {

enum class X11SourceEventKind {
  focusChanged,
  windowMetadataChanged,
  idleStarted,
  idleEnded,
  screenLocked,
  screenUnlocked,
  systemSuspended,
  systemResumed,
  workspaceChanged,
  fullscreenChanged,
  // The same window still in front.
  active,
};

template <>
struct EnumNames<X11SourceEventKind> {
  static constexpr std::string_view typeName = "X11SourceEventKind";
  static constexpr std::array<std::string_view, 11> names = {
      "focusChanged",    "windowMetadataChanged", "idleStarted",   "idleEnded",        "screenLocked",
      "screenUnlocked",  "systemSuspended",       "systemResumed", "workspaceChanged", "fullscreenChanged",
      "active"};
};

struct X11SourceEvent {
  // Unique within its source and run: "foreground-", "lifecycle-" or
  // "logind-sleep-" and a number.
  std::string id;
  Instant observedAt{};
  X11SourceEventKind kind = X11SourceEventKind::focusChanged;
  std::optional<std::string> appId{};
  std::optional<std::string> appName{};
  std::optional<std::string> windowId{};
  std::optional<std::string> title{};
  std::optional<std::string> workspaceId{};
  bool idle = false;
  bool locked = false;
  bool fullscreen = false;
  // A JSON object as text.
  std::optional<std::string> metadataJson{};
  bool operator==(const X11SourceEvent&) const = default;
};

using X11SourceEventStream = SourceStream<X11SourceEvent>;

// One stream of every event and error of `streams` as they come; it ends
// when all of them have ended (at once when there are none). Cancelling it
// cancels every source.
std::shared_ptr<X11SourceEventStream> mergeX11EventStreams(std::vector<std::shared_ptr<X11SourceEventStream>> streams);

}  // namespace qv::tracking
