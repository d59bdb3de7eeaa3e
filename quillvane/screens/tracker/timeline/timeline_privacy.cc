#include "quillvane/screens/tracker/timeline/timeline_privacy.h"

namespace qv {

using autotracking::AutotrackingPrivacyAction;
using autotracking::AutotrackingPrivacyRule;
using autotracking::AutotrackingPrivacyTarget;

std::string ProductionTimelinePrivacyState::label() const {
  if (titleHidden || actions.contains(AutotrackingPrivacyAction::forcePrivate)) return "Private";
  if (actions.contains(AutotrackingPrivacyAction::countAsBreak)) return "Break";
  if (actions.contains(AutotrackingPrivacyAction::localOnly)) return "On this device";
  if (actions.contains(AutotrackingPrivacyAction::neverSuggest)) return "Not suggested";
  if (privacyProtected) return "Privacy rule";
  return "Standard";
}

TimelinePrivacyRuleSet::TimelinePrivacyRuleSet(std::shared_ptr<const autotracking::AutotrackingPrivacyPolicy> policy)
    : policy_(std::move(policy)) {
  if (!policy_) return;
  for (const AutotrackingPrivacyRule& rule : policy_->rules) {
    if (!rule.enabled || rule.pattern.empty()) continue;
    rules_.push_back(Compiled{&rule, rule.effectivePattern()});
  }
}

bool TimelinePrivacyRuleSet::matches(const Compiled& compiled, const std::string& value) const {
  if (!compiled.pattern) return false;
  switch (compiled.pattern->searchIn(value)) {
    case tracking::RegularExpression::SearchOutcome::match:
      return true;
    case tracking::RegularExpression::SearchOutcome::limitExceeded:
      return compiled.rule->hidesOrDrops();
    case tracking::RegularExpression::SearchOutcome::noMatch:
      break;
  }
  return false;
}

std::set<AutotrackingPrivacyAction> TimelinePrivacyRuleSet::actionsFor(const std::vector<std::string>& appNames,
                                                                       const std::vector<std::string>& appIds,
                                                                       const std::optional<std::string>& windowTitle,
                                                                       const std::optional<std::string>& workspaceId) const {
  std::set<AutotrackingPrivacyAction> actions;
  for (const Compiled& compiled : rules_) {
    bool matched = false;
    auto tryValue = [&](const std::string& value) { matched = matched || matches(compiled, value); };
    switch (compiled.rule->target) {
      case AutotrackingPrivacyTarget::windowTitle:
        if (windowTitle) tryValue(*windowTitle);
        break;
      case AutotrackingPrivacyTarget::appName:
        for (const auto& value : appNames) tryValue(value);
        break;
      case AutotrackingPrivacyTarget::appId:
        for (const auto& value : appIds) tryValue(value);
        break;
      case AutotrackingPrivacyTarget::workspaceId:
        if (workspaceId) tryValue(*workspaceId);
        break;
      case AutotrackingPrivacyTarget::url:
      case AutotrackingPrivacyTarget::collectorKey:
        break;
    }
    if (matched) actions.insert(compiled.rule->actions.begin(), compiled.rule->actions.end());
  }
  return actions;
}

}  // namespace qv
