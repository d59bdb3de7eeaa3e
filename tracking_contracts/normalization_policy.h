// What a capture session normalizes under: the operating mode, the capture
// depth and the privacy rules in rule order. The depth decides which event
// types are recorded at all: "full" every one, "cueOnly" all but
// "fullscreenChanged" (and without subjects), "none" nothing.
#pragma once

#include <vector>

#include "tracking_contracts/collector_event.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_contracts/privacy_rule.h"

namespace qv::tracking {

enum class OperatingMode { automatic, assisted, manual };
template <>
struct EnumNames<OperatingMode> {
  static constexpr std::string_view typeName = "OperatingMode";
  static constexpr std::array<std::string_view, 3> names = {"automatic", "assisted", "manual"};
};

enum class CaptureEventDepth { none, cueOnly, full };
template <>
struct EnumNames<CaptureEventDepth> {
  static constexpr std::string_view typeName = "CaptureEventDepth";
  static constexpr std::array<std::string_view, 3> names = {"none", "cueOnly", "full"};
};

struct NormalizationPolicy {
  OperatingMode operatingMode = OperatingMode::automatic;
  CaptureEventDepth captureEventDepth = CaptureEventDepth::full;
  std::vector<PrivacyRule> privacyRules{};

  bool operator==(const NormalizationPolicy&) const = default;
};

bool allowsEventType(const NormalizationPolicy& policy, CollectorEventType eventType);

}  // namespace qv::tracking
