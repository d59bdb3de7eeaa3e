// A stretch of one activity, projected from the raw events. Spans whose
// evidence types hold the explicit-exclusion marker are excluded time: the
// sessionizer cuts there and the review leaves them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/instant.h"
#include "tracking_contracts/activity_enums.h"
#include "tracking_contracts/insertion_ordered_set.h"
#include "tracking_contracts/privacy_rule.h"

namespace qv::tracking {

using TextSet = InsertionOrderedSet<std::string>;

inline constexpr std::string_view kExplicitTimeExclusionMarker = "quillvane.activity_curation.explicit_time_exclusion";

// The fields RawActivitySpan::copyWith may replace.
struct RawActivitySpanChanges {
  std::optional<std::string> spanId{};
  std::optional<Instant> startAt{};
  std::optional<Instant> endAt{};
  std::optional<std::int64_t> durationSeconds{};
  std::optional<std::string> normalizedSubjectFingerprint{};
};

struct RawActivitySpan {
  std::string spanId{};
  std::string sourceEventStartId{};
  std::string sourceEventEndId{};
  Instant startAt{};
  Instant endAt{};
  std::string projectionRulesetVersion{};
  std::int64_t durationSeconds = 0;
  std::optional<std::string> appId{};
  std::optional<std::string> appNameDisplay{};
  std::optional<std::string> windowTitleLocal{};
  std::optional<std::string> urlLocal{};
  std::optional<std::string> workspaceId{};
  RawActivityKind activityKind = RawActivityKind::unknown;
  SuggestionPolicy suggestionPolicy = SuggestionPolicy::normal;
  RedactionPolicyApplied redactionPolicyApplied = RedactionPolicyApplied::none;
  PrivacyActionSet matchedPrivacyActions{};
  std::optional<std::string> normalizedSubjectFingerprint{};
  TextSet supportingEvidenceTypes{};
  double confidenceScore = 0;  // 0 to 1

  // A copy with the given fields replaced; an absent argument keeps the old
  // value, so a fingerprint cannot be cleared this way.
  RawActivitySpan copyWith(const RawActivitySpanChanges& changes = {}) const;

  bool operator==(const RawActivitySpan&) const = default;
};

bool isExplicitTimeExclusionSpan(const RawActivitySpan& span);

}  // namespace qv::tracking
