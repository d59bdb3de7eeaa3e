// Applies privacy rules to one observation: every rule whose pattern occurs in
// the field it targets contributes all its actions, and the result is their
// union in order of first insertion. No rule is short-circuited; a rule whose
// field is absent never matches. Stateless: one constant instance serves every
// caller, at capture time and again during review. A search that gives up
// at its limits fails closed: it matches for a rule that hides or drops
// something (PrivacyRule::hidesOrDrops) and not for the others.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tracking_contracts/collector_event.h"
#include "tracking_contracts/privacy_rule.h"

namespace qv::tracking {

// The six values privacy rules test, exactly as the collector delivered them.
struct PrivacyMatchSubject {
  std::optional<std::string> appId{};
  std::optional<std::string> appName{};
  std::optional<std::string> windowTitle{};
  std::optional<std::string> url{};
  std::optional<std::string> workspaceId{};
  std::optional<std::string> collectorKey{};

  static PrivacyMatchSubject fromEnvelope(const CollectorEventEnvelope& envelope);
  const std::optional<std::string>& valueFor(PrivacyRuleTarget target) const;
};

// Where the matcher reports a rule whose search gave up at its limits, once
// per rule (by its number in the list, from 1; never the value searched).
// The default writes the line to standard error; an empty one restores it.
// The application installs one that writes to the session log.
using PrivacyRuleLimitReporter = std::function<void(const std::string& line)>;
void setPrivacyRuleLimitReporter(PrivacyRuleLimitReporter reporter);

class PrivacyRuleMatcher {
 public:
  PrivacyActionSet match(const std::vector<PrivacyRule>& rules, const CollectorEventEnvelope& envelope) const;
  PrivacyActionSet matchSubject(const std::vector<PrivacyRule>& rules, const PrivacyMatchSubject& subject) const;
  // False for an absent value.
  bool matches(const PrivacyPattern& pattern, const std::optional<std::string>& value) const;
};

}  // namespace qv::tracking
