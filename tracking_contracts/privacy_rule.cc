#include "tracking_contracts/privacy_rule.h"

#include <algorithm>
#include <vector>

#include "base/text/utf16_order.h"

namespace qv::tracking {

Json actionNamesToJson(const PrivacyActionSet& actions) {
  std::vector<std::string_view> names;
  for (PrivacyRuleAction action : actions) names.push_back(enumName(action));
  std::sort(names.begin(), names.end(), Utf16Less());
  Json json = Json::array();
  for (std::string_view name : names) json.push_back(std::string(name));
  return json;
}

PrivacyPattern PrivacyPattern::literal(std::string text) { return PrivacyPattern(std::move(text)); }

PrivacyPattern PrivacyPattern::regularExpression(std::string source) {
  PrivacyPattern pattern(source);
  pattern.expression_.emplace(RegularExpression::ecmaScript(std::move(source)));
  return pattern;
}

bool PrivacyPattern::occursIn(std::string_view value) const {
  return searchIn(value) == RegularExpression::SearchOutcome::match;
}

RegularExpression::SearchOutcome PrivacyPattern::searchIn(std::string_view value) const {
  if (expression_) return expression_->searchWithinLimits(value);
  return value.find(source_) != std::string_view::npos ? RegularExpression::SearchOutcome::match
                                                       : RegularExpression::SearchOutcome::noMatch;
}

bool PrivacyRule::hidesOrDrops() const {
  // Only the two that shape sessions leave the observation as it is.
  for (PrivacyRuleAction action : actions) {
    if (action != PrivacyRuleAction::countAsBreak && action != PrivacyRuleAction::neverMergeIntoWork) return true;
  }
  return false;
}

Json PrivacyRule::toJson() const {
  Json json = Json::object();
  json["target"] = std::string(enumName(target));
  json["patternKind"] = pattern.isRegularExpression() ? "regexp" : "literal";
  json["pattern"] = pattern.source();
  json["actions"] = actionNamesToJson(actions);
  return json;
}

PrivacyRule PrivacyRule::fromJson(const Json& json) {
  requireObject(json, "privacy rule");
  std::string source = requireText(json, "pattern");
  std::optional<std::string> kind = optionalText(json, "patternKind");
  PrivacyRule rule;
  rule.pattern = kind == "regexp" ? PrivacyPattern::regularExpression(std::move(source))
                                  : PrivacyPattern::literal(std::move(source));
  rule.target = requireEnum<PrivacyRuleTarget>(json, "target");
  const Json* actions = presentMember(json, "actions");
  if (actions == nullptr || !actions->is_array()) throw TypeError("actions must be a list");
  for (const Json& name : *actions) {
    if (!name.is_string()) throw TypeError("actions must hold strings");
    rule.actions.insert(parseEnumName<PrivacyRuleAction>(name.get<std::string>()));
  }
  return rule;
}

}  // namespace qv::tracking
