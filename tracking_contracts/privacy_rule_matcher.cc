#include "tracking_contracts/privacy_rule_matcher.h"

#include <cstdio>
#include <mutex>

namespace qv::tracking {
namespace {

std::mutex& reporterMutex() {
  static std::mutex mutex;
  return mutex;
}

PrivacyRuleLimitReporter& reporter() {
  static PrivacyRuleLimitReporter instance;
  return instance;
}

void reportLimit(std::size_t number, PrivacyRuleTarget target, bool countsAsMatch) {
  const std::string line = "Automated tracking event=privacy_rule.search_limit mode=appOnly rule=" +
                           std::to_string(number) + " target=" + std::string(enumName(target)) +
                           " counts_as=" + (countsAsMatch ? "match" : "no_match");
  std::lock_guard lock(reporterMutex());
  if (reporter()) {
    reporter()(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

void setPrivacyRuleLimitReporter(PrivacyRuleLimitReporter sink) {
  std::lock_guard lock(reporterMutex());
  reporter() = std::move(sink);
}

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
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const PrivacyRule& rule = rules[index];
    const std::optional<std::string>& value = subject.valueFor(rule.target);
    if (!value) continue;
    switch (rule.pattern.searchIn(*value)) {
      case RegularExpression::SearchOutcome::match:
        actions.insertAll(rule.actions);
        break;
      case RegularExpression::SearchOutcome::noMatch:
        break;
      case RegularExpression::SearchOutcome::limitExceeded: {
        const bool failClosed = rule.hidesOrDrops();
        if (rule.pattern.firstLimitReport()) reportLimit(index + 1, rule.target, failClosed);
        if (failClosed) actions.insertAll(rule.actions);
        break;
      }
    }
  }
  return actions;
}

bool PrivacyRuleMatcher::matches(const PrivacyPattern& pattern, const std::optional<std::string>& value) const {
  return value.has_value() && pattern.occursIn(*value);
}

}  // namespace qv::tracking
