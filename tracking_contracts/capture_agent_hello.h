// What an out-of-process capture agent (the host-integration service, the KDE
// helper) sends: its hello, with its capabilities, and its acknowledgement of
// a control request. Readers refuse a missing required member, a member of the
// wrong type and an unknown enumeration name (names are case-sensitive); no
// partial record is produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tracking_contracts/capture_health_state.h"
#include "tracking_contracts/collector_metadata.h"
#include "tracking_contracts/json_reading.h"

namespace qv::tracking {

enum class CaptureAgentSessionType { wayland, x11, win32, appkit, other };
template <>
struct EnumNames<CaptureAgentSessionType> {
  static constexpr std::string_view typeName = "CaptureAgentSessionType";
  static constexpr std::array<std::string_view, 5> names = {"wayland", "x11", "win32", "appkit", "other"};
};

enum class CaptureAgentControlCommand {
  healthProbe,
  policyReload,
  startCapture,
  stopCapture,
  restartCapture,
  gracefulShutdown,
};
template <>
struct EnumNames<CaptureAgentControlCommand> {
  static constexpr std::string_view typeName = "CaptureAgentControlCommand";
  static constexpr std::array<std::string_view, 6> names = {"healthProbe",  "policyReload",   "startCapture",
                                                            "stopCapture",  "restartCapture", "gracefulShutdown"};
};

// The capabilities object inside a hello, members in field order. Missing
// screenshot members read as false and "unsupported"; "lifecycleSources" is
// read only when it is an object, each flag missing or null being false.
Json capabilitiesToJson(const CaptureCapabilities& capabilities);
CaptureCapabilities capabilitiesFromJson(const Json& json);

struct CaptureAgentHello {
  std::int64_t protocolVersion = 0;
  std::string agentId{};
  std::string agentVersion{};
  ProtocolFamily platformFamily = ProtocolFamily::other;
  DesktopFamily desktopFamily = DesktopFamily::other;
  CaptureAgentSessionType sessionType = CaptureAgentSessionType::other;
  std::string installPath{};
  std::string bootSessionId{};
  CaptureCapabilities capabilities{};
  CaptureAgentHealthState health = CaptureAgentHealthState::starting;

  Json toJson() const;
  // "protocolVersion" is any JSON number, truncated (4.0 is version 4).
  static CaptureAgentHello fromJson(const Json& json);

  bool operator==(const CaptureAgentHello&) const = default;
};

struct CaptureAgentControlAck {
  std::string requestId{};
  CaptureAgentControlCommand command = CaptureAgentControlCommand::healthProbe;
  bool accepted = false;
  CaptureAgentHealthState health = CaptureAgentHealthState::starting;
  std::optional<std::string> message{};  // written only when present

  Json toJson() const;
  static CaptureAgentControlAck fromJson(const Json& json);

  bool operator==(const CaptureAgentControlAck&) const = default;
};

}  // namespace qv::tracking
