// AutotrackingPrivacyPolicy: the two capture consents of a profile and its
// ordered privacy rules, with the JSON form the profile's preferences keep.
// Values are immutable; reading refuses any member of the wrong type with
// AutotrackingPrivacyFormatError, so one bad rule makes the policy unreadable.
// A rule matches through the capture side's ECMAScript engine, so the
// timeline labels what capture hides with the same answer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_autotracking/activity_curation.h"
#include "tracking_contracts/privacy_rule.h"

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

std::string_view nameOf(AutotrackingPrivacyTarget target);
std::string_view nameOf(AutotrackingPrivacyMatchKind kind);
std::string_view nameOf(AutotrackingPrivacyAction action);
// "AutotrackingPrivacyTarget.appId", "AutotrackingPrivacyMatchKind.regexp",
// "AutotrackingPrivacyAction.redactTitle".
std::string toString(AutotrackingPrivacyTarget target);
std::string toString(AutotrackingPrivacyMatchKind kind);
std::string toString(AutotrackingPrivacyAction action);

// The capture side's value of each (suppressAtSource is
// suppressAtSourceWhenPossible, dropBeforeStorage dropBeforeJournal,
// neverSuggest neverShowInSuggestions, forcePrivate forcePrivateSession).
tracking::PrivacyRuleTarget captureTargetOf(AutotrackingPrivacyTarget target);
tracking::PrivacyRuleAction captureActionOf(AutotrackingPrivacyAction action);

struct AutotrackingPrivacyRule {
  bool applyToAcceptedEpochEvidence = false;
  std::string id;
  AutotrackingPrivacyTarget target = AutotrackingPrivacyTarget::appId;
  std::string pattern;
  std::vector<AutotrackingPrivacyAction> actions;  // no repeats, first place kept
  AutotrackingPrivacyMatchKind matchKind = AutotrackingPrivacyMatchKind::literal;
  bool enabled = true;
  std::int64_t priority = 100;
  std::optional<QuillvaneAutotrackingActivityCurationOperation> activityCurationOperation;

  static AutotrackingPrivacyRule fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;
  // The id a rule saved before ids existed gets on every read.
  static std::string legacyRuleId(AutotrackingPrivacyTarget target, std::string_view pattern);

  // False when disabled, for an absent value or an empty pattern. A literal
  // is a case-sensitive substring; an expression is searched anywhere. A
  // rule that hides or drops something fails closed, as at capture: a search
  // that gives up at its limits matches, and so does every present value
  // while its expression does not compile (until the user edits it).
  bool matches(const std::optional<std::string>& value) const;

  // Whether the rule hides or drops anything of what it matches: a curation
  // operation, or an action other than the two that only shape sessions.
  bool hidesOrDrops() const;
  // Why the expression cannot be used (the engine's words), or nothing for a
  // literal or an expression that compiles.
  std::optional<std::string> patternProblem() const;
  // The pattern matching runs with: the compiled one; for an expression that
  // does not compile, the empty literal (every value) when the rule hides or
  // drops, else nothing (the rule matches nothing).
  std::optional<tracking::PrivacyPattern> effectivePattern() const;

  friend bool operator==(const AutotrackingPrivacyRule&, const AutotrackingPrivacyRule&) = default;
};

struct AutotrackingPrivacyPolicy {
  std::vector<AutotrackingPrivacyRule> rules;
  bool captureWindowTitles = true;
  bool captureScreenshots = false;

  // The fields left absent are copied; the rule list is always a new copy.
  AutotrackingPrivacyPolicy copyWith(std::optional<std::vector<AutotrackingPrivacyRule>> rules = std::nullopt,
                                     std::optional<bool> captureWindowTitles = std::nullopt,
                                     std::optional<bool> captureScreenshots = std::nullopt) const;

  static AutotrackingPrivacyPolicy fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  friend bool operator==(const AutotrackingPrivacyPolicy&, const AutotrackingPrivacyPolicy&) = default;
};

}  // namespace qv::autotracking
