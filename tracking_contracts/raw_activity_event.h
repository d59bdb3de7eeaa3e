// One normalized observation, as the raw event journal stores it. Built only
// by normalization; subjects are absent when the capture depth is cue-only or
// a privacy rule redacted them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time/instant.h"
#include "tracking_contracts/activity_enums.h"
#include "tracking_contracts/collector_event.h"
#include "tracking_contracts/privacy_rule.h"

namespace qv::tracking {

struct RawActivityEvent {
  // The envelope's id, or "capture-unavailable:<digest>" for a boundary that
  // stands in for a dropped observation.
  std::string eventId{};
  std::string collectorKey{};
  std::int64_t collectorSequence = 0;
  std::string bootSessionId{};
  Instant observedAt{};
  Instant recordedAt{};
  std::string normalizationRulesetVersion{};  // "normalization.v2"
  CollectorEventType eventType = CollectorEventType::active;
  std::optional<std::string> subjectAppId{};
  std::optional<std::string> subjectAppNameRaw{};
  std::optional<std::string> subjectWindowIdRaw{};
  std::optional<std::string> subjectWindowTitleRaw{};
  std::optional<std::string> subjectUrlRaw{};
  std::optional<std::string> workspaceIdRaw{};
  bool isIdle = false;
  bool isLocked = false;
  bool isFullscreen = false;
  std::optional<bool> authoritativeLockState{};
  std::optional<std::int64_t> lifecycleOrder{};
  bool isSystemWindow = false;  // always false in this system
  bool isPrivateMatch = false;  // a rule redacted the title or the URL
  bool isExcludedMatch = false;  // a rule keeps the activity out of suggestions
  SuggestionPolicy suggestionPolicy = SuggestionPolicy::normal;
  RedactionPolicyApplied redactionPolicyApplied = RedactionPolicyApplied::none;
  PrivacyActionSet matchedPrivacyActions{};
  std::optional<std::string> normalizedSubjectFingerprint{};
  std::optional<std::string> payloadJson{};

  bool operator==(const RawActivityEvent&) const = default;
};

}  // namespace qv::tracking
