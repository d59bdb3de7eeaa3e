// One observation of KWin as the KDE transports carry it, before it becomes a
// collector envelope of "kde.kwin". The source event id is stable for a
// delivery and for a repeated observation, so the journal keeps one row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/instant.h"
#include "tracking_contracts/enum_names.h"

namespace qv::tracking {

enum class KdeWaylandSourceEventKind {
  focusChanged,
  appChanged,
  windowMetadataChanged,
  workspaceChanged,
  idleStarted,
  idleEnded,
  screenLocked,
  screenUnlocked,
  systemSuspended,
  systemResumed,
  collectorStateChanged,
};

template <>
struct EnumNames<KdeWaylandSourceEventKind> {
  static constexpr std::string_view typeName = "KdeWaylandSourceEventKind";
  static constexpr std::array<std::string_view, 11> names = {
      "focusChanged", "appChanged",     "windowMetadataChanged", "workspaceChanged", "idleStarted",
      "idleEnded",    "screenLocked",   "screenUnlocked",        "systemSuspended",  "systemResumed",
      "collectorStateChanged"};
};

struct KdeWaylandSourceEvent {
  std::string sourceEventId;
  Instant observedAt{};
  KdeWaylandSourceEventKind kind = KdeWaylandSourceEventKind::focusChanged;
  std::optional<std::string> resourceClass{};
  std::optional<std::string> resourceName{};
  // Resource class and process id joined by ":".
  std::optional<std::string> windowId{};
  // KWin's own window handle.
  std::optional<std::string> internalId{};
  std::optional<std::string> caption{};
  std::optional<std::string> url{};
  std::optional<std::string> workspaceId{};
  bool isIdle = false;
  bool isLocked = false;
  bool isFullscreen = false;
  // true locked, false unlocked, none when not given or "unknown".
  std::optional<bool> authoritativeLocked{};
  std::optional<std::int64_t> lifecycleOrder{};
  std::optional<std::string> bootSessionId{};
  // A JSON object as text; never holds the title or the URL.
  std::string payloadJson;
  // Set when the peer waits for an acknowledgement once the event is journaled.
  std::optional<std::string> deliveryId{};

  bool operator==(const KdeWaylandSourceEvent&) const = default;
};

}  // namespace qv::tracking
