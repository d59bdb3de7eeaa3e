// The health of a capture runtime host, also reported by out-of-process
// capture agents, and the one mode capture runs in.
#pragma once

#include "tracking_contracts/enum_names.h"

namespace qv::tracking {

enum class CaptureAgentHealthState { starting, healthy, degraded, blocked, stopped };
template <>
struct EnumNames<CaptureAgentHealthState> {
  static constexpr std::string_view typeName = "CaptureAgentHealthState";
  static constexpr std::array<std::string_view, 5> names = {"starting", "healthy", "degraded", "blocked", "stopped"};
};

// Capture runs inside the application; there is no other mode.
enum class CaptureRuntimeMode { appOnly };
template <>
struct EnumNames<CaptureRuntimeMode> {
  static constexpr std::string_view typeName = "CaptureRuntimeMode";
  static constexpr std::array<std::string_view, 1> names = {"appOnly"};
};

}  // namespace qv::tracking
