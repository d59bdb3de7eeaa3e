// AutotrackingPrivacyPolicy: the two capture consents of a profile and its
// ordered privacy rules, with the JSON form the profile's preferences keep.
// Values are immutable; reading refuses any member of the wrong type with
// AutotrackingPrivacyFormatError, so one bad rule makes the policy unreadable.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::autotracking {

class AutotrackingPrivacyFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class AutotrackingPrivacyTarget { appId, appName, windowTitle, url, workspaceId, collectorKey };
enum class AutotrackingPrivacyMatchKind { literal, regexp };
enum class AutotrackingPrivacyAction {
  suppressAtSource,
  dropBeforeStorage,
  localOnly,
  redactTitle,
  redactUrl,
  countAsBreak,
  neverSuggest,
  neverMergeIntoWork,
  forcePrivate,
};
enum class ActivityCurationOperation { excludeEntirely, countTimeOnly, countAsBreak };

std::string_view nameOf(AutotrackingPrivacyTarget target);
std::string_view nameOf(AutotrackingPrivacyMatchKind kind);
std::string_view nameOf(AutotrackingPrivacyAction action);
// The stored form: "exclude_entirely", "count_time_only", "count_as_break".
std::string_view nameOf(ActivityCurationOperation operation);

struct AutotrackingPrivacyRule {
  bool applyToAcceptedEpochEvidence = false;
  std::string id;
  AutotrackingPrivacyTarget target = AutotrackingPrivacyTarget::appId;
  std::string pattern;
  std::vector<AutotrackingPrivacyAction> actions;  // no repeats, first place kept
  AutotrackingPrivacyMatchKind matchKind = AutotrackingPrivacyMatchKind::literal;
  bool enabled = true;
  std::int64_t priority = 100;
  std::optional<ActivityCurationOperation> activityCurationOperation;

  static AutotrackingPrivacyRule fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;
  // The id a rule saved before ids existed gets on every read.
  static std::string legacyRuleId(AutotrackingPrivacyTarget target, std::string_view pattern);

  friend bool operator==(const AutotrackingPrivacyRule&, const AutotrackingPrivacyRule&) = default;
};

struct AutotrackingPrivacyPolicy {
  std::vector<AutotrackingPrivacyRule> rules;
  bool captureWindowTitles = true;
  bool captureScreenshots = false;

  static AutotrackingPrivacyPolicy fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  friend bool operator==(const AutotrackingPrivacyPolicy&, const AutotrackingPrivacyPolicy&) = default;
};

}  // namespace qv::autotracking
