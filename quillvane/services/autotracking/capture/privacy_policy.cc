#include "quillvane/services/autotracking/capture/privacy_policy.h"

#include <algorithm>
#include <array>
#include <utility>

#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/bytes.h"

namespace qv::autotracking {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 6> kTargets = {"appId", "appName", "windowTitle",
                                                      "url",   "workspaceId", "collectorKey"};
constexpr std::array<std::string_view, 2> kMatchKinds = {"literal", "regexp"};
constexpr std::array<std::string_view, 9> kActions = {"suppressAtSource", "dropBeforeStorage", "localOnly",
                                                      "redactTitle",      "redactUrl",         "countAsBreak",
                                                      "neverSuggest",     "neverMergeIntoWork", "forcePrivate"};

template <class Enum, std::size_t N>
Enum parseName(const std::array<std::string_view, N>& names, const json& value, std::string_view what) {
  if (!value.is_string()) throw AutotrackingPrivacyFormatError(std::string(what) + " must be a string.");
  const std::string& text = value.get_ref<const std::string&>();
  const auto found = std::find(names.begin(), names.end(), text);
  if (found == names.end()) throw AutotrackingPrivacyFormatError("Unknown " + std::string(what) + ": " + text);
  return static_cast<Enum>(found - names.begin());
}

const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

bool boolMember(const json& object, const char* key, bool fallback) {
  const json* value = member(object, key);
  if (!value) return fallback;
  if (!value->is_boolean()) throw AutotrackingPrivacyFormatError(std::string(key) + " must be a bool.");
  return value->get<bool>();
}

std::string requiredString(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) throw AutotrackingPrivacyFormatError(std::string(key) + " must be a string.");
  return value->get<std::string>();
}

std::vector<AutotrackingPrivacyAction> parseActions(const json& object) {
  const json* value = member(object, "actions");
  if (!value || !value->is_array()) throw AutotrackingPrivacyFormatError("actions must be a list.");
  std::vector<AutotrackingPrivacyAction> actions;
  for (const json& name : *value) {
    const auto action = parseName<AutotrackingPrivacyAction>(kActions, name, "privacy action");
    if (std::find(actions.begin(), actions.end(), action) == actions.end()) actions.push_back(action);
  }
  return actions;
}

std::optional<QuillvaneAutotrackingActivityCurationOperation> parseCuration(const json& object) {
  const json* value = member(object, "activityCurationOperation");
  if (!value || !value->is_string()) return std::nullopt;
  try {
    return parseActivityCurationOperation(value->get_ref<const std::string&>());
  } catch (const tracking::FormatError& error) {
    throw AutotrackingPrivacyFormatError(error.what());
  }
}

}  // namespace

std::string_view nameOf(AutotrackingPrivacyTarget target) { return kTargets[static_cast<std::size_t>(target)]; }
std::string_view nameOf(AutotrackingPrivacyMatchKind kind) { return kMatchKinds[static_cast<std::size_t>(kind)]; }
std::string_view nameOf(AutotrackingPrivacyAction action) { return kActions[static_cast<std::size_t>(action)]; }
std::string toString(AutotrackingPrivacyTarget target) {
  return "AutotrackingPrivacyTarget." + std::string(nameOf(target));
}
std::string toString(AutotrackingPrivacyMatchKind kind) {
  return "AutotrackingPrivacyMatchKind." + std::string(nameOf(kind));
}
std::string toString(AutotrackingPrivacyAction action) {
  return "AutotrackingPrivacyAction." + std::string(nameOf(action));
}

tracking::PrivacyRuleTarget captureTargetOf(AutotrackingPrivacyTarget target) {
  using Capture = tracking::PrivacyRuleTarget;
  switch (target) {
    case AutotrackingPrivacyTarget::appId:
      return Capture::appId;
    case AutotrackingPrivacyTarget::appName:
      return Capture::appName;
    case AutotrackingPrivacyTarget::windowTitle:
      return Capture::windowTitle;
    case AutotrackingPrivacyTarget::url:
      return Capture::url;
    case AutotrackingPrivacyTarget::workspaceId:
      return Capture::workspaceId;
    case AutotrackingPrivacyTarget::collectorKey:
      return Capture::collectorKey;
  }
  return Capture::appId;
}

tracking::PrivacyRuleAction captureActionOf(AutotrackingPrivacyAction action) {
  using Capture = tracking::PrivacyRuleAction;
  switch (action) {
    case AutotrackingPrivacyAction::suppressAtSource:
      return Capture::suppressAtSourceWhenPossible;
    case AutotrackingPrivacyAction::dropBeforeStorage:
      return Capture::dropBeforeJournal;
    case AutotrackingPrivacyAction::localOnly:
      return Capture::localOnly;
    case AutotrackingPrivacyAction::redactTitle:
      return Capture::redactTitle;
    case AutotrackingPrivacyAction::redactUrl:
      return Capture::redactUrl;
    case AutotrackingPrivacyAction::countAsBreak:
      return Capture::countAsBreak;
    case AutotrackingPrivacyAction::neverSuggest:
      return Capture::neverShowInSuggestions;
    case AutotrackingPrivacyAction::neverMergeIntoWork:
      return Capture::neverMergeIntoWork;
    case AutotrackingPrivacyAction::forcePrivate:
      return Capture::forcePrivateSession;
  }
  return Capture::localOnly;
}

bool AutotrackingPrivacyRule::hidesOrDrops() const {
  if (activityCurationOperation) return true;
  tracking::PrivacyRule capture;
  for (AutotrackingPrivacyAction action : actions) capture.actions.insert(captureActionOf(action));
  return capture.hidesOrDrops();
}

std::optional<std::string> AutotrackingPrivacyRule::patternProblem() const {
  if (matchKind != AutotrackingPrivacyMatchKind::regexp) return std::nullopt;
  try {
    tracking::PrivacyPattern::regularExpression(pattern);
  } catch (const tracking::InvalidRegularExpressionError& error) {
    return error.reason();
  }
  return std::nullopt;
}

std::optional<tracking::PrivacyPattern> AutotrackingPrivacyRule::effectivePattern() const {
  if (matchKind == AutotrackingPrivacyMatchKind::literal) return tracking::PrivacyPattern::literal(pattern);
  try {
    return tracking::PrivacyPattern::regularExpression(pattern);
  } catch (const tracking::InvalidRegularExpressionError&) {
    if (hidesOrDrops()) return tracking::PrivacyPattern::literal("");
    return std::nullopt;
  }
}

bool AutotrackingPrivacyRule::matches(const std::optional<std::string>& value) const {
  if (!enabled || !value || pattern.empty()) return false;
  const std::optional<tracking::PrivacyPattern> effective = effectivePattern();
  if (!effective) return false;
  switch (effective->searchIn(*value)) {
    case tracking::RegularExpression::SearchOutcome::match:
      return true;
    case tracking::RegularExpression::SearchOutcome::limitExceeded:
      return hidesOrDrops();
    case tracking::RegularExpression::SearchOutcome::noMatch:
      break;
  }
  return false;
}

std::string AutotrackingPrivacyRule::legacyRuleId(AutotrackingPrivacyTarget target, std::string_view pattern) {
  std::string text = std::string(nameOf(target)) + ":" + std::string(pattern);
  std::string encoded = crypto::b64UrlNoPad(crypto::asBytes(text));
  while (encoded.size() % 4 != 0) encoded.push_back('=');
  return "legacy-" + encoded;
}

AutotrackingPrivacyRule AutotrackingPrivacyRule::fromJson(const json& object) {
  if (!object.is_object()) throw AutotrackingPrivacyFormatError("A privacy rule must be a JSON object.");
  AutotrackingPrivacyRule rule;
  const json* target = member(object, "target");
  if (!target) throw AutotrackingPrivacyFormatError("target must be a string.");
  rule.target = parseName<AutotrackingPrivacyTarget>(kTargets, *target, "privacy target");
  rule.pattern = requiredString(object, "pattern");
  const json* id = member(object, "id");
  if (id && !id->is_string()) throw AutotrackingPrivacyFormatError("id must be a string.");
  rule.id = id ? id->get<std::string>() : legacyRuleId(rule.target, rule.pattern);
  rule.actions = parseActions(object);
  if (const json* kind = member(object, "matchKind")) {
    rule.matchKind = parseName<AutotrackingPrivacyMatchKind>(kMatchKinds, *kind, "match kind");
  }
  rule.enabled = boolMember(object, "enabled", true);
  rule.applyToAcceptedEpochEvidence = boolMember(object, "applyToAcceptedEpochEvidence", false);
  if (const json* priority = member(object, "priority")) {
    if (!priority->is_number_integer()) throw AutotrackingPrivacyFormatError("priority must be an integer.");
    rule.priority = priority->get<std::int64_t>();
  }
  rule.activityCurationOperation = parseCuration(object);
  return rule;
}

nlohmann::ordered_json AutotrackingPrivacyRule::toJson() const {
  nlohmann::ordered_json actionNames = nlohmann::ordered_json::array();
  for (AutotrackingPrivacyAction action : actions) actionNames.push_back(std::string(nameOf(action)));
  nlohmann::ordered_json object = {{"id", id},
                                   {"target", std::string(nameOf(target))},
                                   {"pattern", pattern},
                                   {"actions", std::move(actionNames)},
                                   {"matchKind", std::string(nameOf(matchKind))},
                                   {"enabled", enabled},
                                   {"applyToAcceptedEpochEvidence", applyToAcceptedEpochEvidence},
                                   {"priority", priority}};
  if (activityCurationOperation) {
    object["activityCurationOperation"] = std::string(wireIdOf(*activityCurationOperation));
  }
  return object;
}

AutotrackingPrivacyPolicy AutotrackingPrivacyPolicy::fromJson(const json& object) {
  if (!object.is_object()) throw AutotrackingPrivacyFormatError("A privacy policy must be a JSON object.");
  AutotrackingPrivacyPolicy policy;
  if (const json* rules = member(object, "rules")) {
    if (!rules->is_array()) throw AutotrackingPrivacyFormatError("rules must be a list.");
    for (const json& rule : *rules) {
      if (rule.is_object()) policy.rules.push_back(AutotrackingPrivacyRule::fromJson(rule));
    }
  }
  policy.captureWindowTitles = boolMember(object, "captureWindowTitles", true);
  policy.captureScreenshots = boolMember(object, "captureScreenshots", false);
  return policy;
}

AutotrackingPrivacyPolicy AutotrackingPrivacyPolicy::copyWith(std::optional<std::vector<AutotrackingPrivacyRule>> rules,
                                                            std::optional<bool> captureWindowTitles,
                                                            std::optional<bool> captureScreenshots) const {
  AutotrackingPrivacyPolicy copy;
  copy.rules = rules ? std::move(*rules) : this->rules;
  copy.captureWindowTitles = captureWindowTitles.value_or(this->captureWindowTitles);
  copy.captureScreenshots = captureScreenshots.value_or(this->captureScreenshots);
  return copy;
}

nlohmann::ordered_json AutotrackingPrivacyPolicy::toJson() const {
  nlohmann::ordered_json ruleObjects = nlohmann::ordered_json::array();
  for (const AutotrackingPrivacyRule& rule : rules) ruleObjects.push_back(rule.toJson());
  return {{"rules", std::move(ruleObjects)},
          {"captureWindowTitles", captureWindowTitles},
          {"captureScreenshots", captureScreenshots}};
}

}  // namespace qv::autotracking
