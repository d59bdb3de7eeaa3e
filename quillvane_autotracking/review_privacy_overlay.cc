#include "quillvane_autotracking/review_privacy_overlay.h"

#include <algorithm>
#include <string>

#include "tracking_contracts/privacy_rule_matcher.h"
#include "tracking_contracts/white_space.h"

namespace qv::autotracking {
namespace {

using tracking::PrivacyActionSet;
using tracking::PrivacyRule;
using tracking::PrivacyRuleAction;
using tracking::RawActivitySpan;

std::vector<PrivacyRule> retainedUrlRules(const std::vector<PrivacyRule>& rules) {
  std::vector<PrivacyRule> retained;
  for (const PrivacyRule& rule : rules) {
    if (rule.target == tracking::PrivacyRuleTarget::url && !rule.actions.contains(PrivacyRuleAction::dropBeforeJournal)) {
      retained.push_back(rule);
    }
  }
  return retained;
}

PrivacyActionSet urlActions(const std::vector<PrivacyRule>& retained, const RawActivitySpan& span) {
  return tracking::PrivacyRuleMatcher().matchSubject(retained, {.url = span.urlLocal});
}

std::string applicationFingerprint(const RawActivitySpan& span) {
  for (const std::optional<std::string>* text : {&span.appId, &span.appNameDisplay}) {
    if (!*text) continue;
    std::string trimmed(tracking::trimWhiteSpace(**text));
    if (!trimmed.empty()) return "app:" + trimmed;
  }
  return "app:unknown";
}

}  // namespace

std::vector<RawActivitySpan> ReviewPrivacyOverlay::apply(const std::vector<PrivacyRule>& rules,
                                                         const std::vector<RawActivitySpan>& spans) {
  std::vector<PrivacyRule> retained = retainedUrlRules(rules);
  if (retained.empty()) return spans;
  std::vector<RawActivitySpan> overlaid;
  overlaid.reserve(spans.size());
  for (const RawActivitySpan& span : spans) {
    PrivacyActionSet matched = urlActions(retained, span);
    if (matched.empty()) {
      overlaid.push_back(span);
      continue;
    }
    RawActivitySpan copy = span;
    bool redactTitle = matched.contains(PrivacyRuleAction::redactTitle);
    bool redactUrl = matched.contains(PrivacyRuleAction::redactUrl);
    if (redactTitle) copy.windowTitleLocal.reset();
    if (redactUrl) copy.urlLocal.reset();
    copy.matchedPrivacyActions.insertAll(matched);
    if (redactTitle || redactUrl) copy.normalizedSubjectFingerprint = applicationFingerprint(span);
    overlaid.push_back(std::move(copy));
  }
  return overlaid;
}

bool ReviewPrivacyOverlay::changesAny(const std::vector<PrivacyRule>& rules, const std::vector<RawActivitySpan>& spans) {
  std::vector<PrivacyRule> retained = retainedUrlRules(rules);
  if (retained.empty()) return false;
  return std::any_of(spans.begin(), spans.end(),
                     [&](const RawActivitySpan& span) { return !urlActions(retained, span).empty(); });
}

bool ReviewPrivacyOverlay::matchesRetainedUrl(const std::vector<PrivacyRule>& rules, const RawActivitySpan& span) {
  std::vector<PrivacyRule> retained = retainedUrlRules(rules);
  if (retained.empty()) return false;
  for (PrivacyRuleAction action : urlActions(retained, span)) {
    if (action != PrivacyRuleAction::dropBeforeJournal) return true;
  }
  return false;
}

}  // namespace qv::autotracking
