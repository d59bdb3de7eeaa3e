#include "tracking_contracts/privacy_rule_matcher.h"

namespace qv::tracking {

PrivacyMatchSubject PrivacyMatchSubject::fromEnvelope(const CollectorEventEnvelope& envelope) {
  const CollectorEventPayload& payload = envelope.payload;
  return PrivacyMatchSubject{
      .appId = payload.appId,
      .appName = payload.appName,
      .windowTitle = payload.windowTitle,
      .url = payload.url,
      .workspaceId = payload.workspaceId,
      .collectorKey = envelope.collectorKey,
  };
}

const std::optional<std::string>& PrivacyMatchSubject::valueFor(PrivacyRuleTarget target) const {
  switch (target) {
    case PrivacyRuleTarget::appId:
      return appId;
    case PrivacyRuleTarget::appName:
      return appName;
    case PrivacyRuleTarget::windowTitle:
      return windowTitle;
    case PrivacyRuleTarget::url:
      return url;
    case PrivacyRuleTarget::workspaceId:
      return workspaceId;
    case PrivacyRuleTarget::collectorKey:
      return collectorKey;
  }
  return collectorKey;
}

PrivacyActionSet PrivacyRuleMatcher::match(const std::vector<PrivacyRule>& rules,
                                           const CollectorEventEnvelope& envelope) const {
  return matchSubject(rules, PrivacyMatchSubject::fromEnvelope(envelope));
}

PrivacyActionSet PrivacyRuleMatcher::matchSubject(const std::vector<PrivacyRule>& rules,
                                                  const PrivacyMatchSubject& subject) const {
  PrivacyActionSet actions;
  for (const PrivacyRule& rule : rules) {
    if (matches(rule.pattern, subject.valueFor(rule.target))) actions.insertAll(rule.actions);
  }
  return actions;
}

bool PrivacyRuleMatcher::matches(const PrivacyPattern& pattern, const std::optional<std::string>& value) const {
  return value.has_value() && pattern.occursIn(*value);
}

}  // namespace qv::tracking
