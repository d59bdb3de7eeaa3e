// What the timeline may show of a span or of one activity inside it: its
// privacy state under the profile's current rules, and the rule matcher that
// compiles a policy's patterns once rather than on every block drawn.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/capture/privacy_policy.h"
#include "tracking_contracts/privacy_rule.h"

namespace qv {

struct ProductionTimelinePrivacyState {
  std::set<autotracking::AutotrackingPrivacyAction> actions;
  bool titleHidden = false;
  bool privacyProtected = false;

  // "Private", "Break", "On this device", "Not suggested", "Privacy rule"
  // or "Standard", first that applies.
  std::string label() const;
  bool operator==(const ProductionTimelinePrivacyState&) const = default;

  // For an Epoch whose accepted evidence may have changed since the load.
  static ProductionTimelinePrivacyState protectedUnknown() { return {{}, true, true}; }
};

// The enabled rules of one policy with their expressions compiled. Matches
// as AutotrackingPrivacyRule::matches does, including the fail-closed answers
// of a search that gives up at its limits and of an expression that does
// not compile.
class TimelinePrivacyRuleSet {
 public:
  explicit TimelinePrivacyRuleSet(std::shared_ptr<const autotracking::AutotrackingPrivacyPolicy> policy);

  const autotracking::AutotrackingPrivacyPolicy* policy() const { return policy_.get(); }
  // The union of the actions of every rule that matches one of the values
  // given for its target.
  std::set<autotracking::AutotrackingPrivacyAction> actionsFor(
      const std::vector<std::string>& appNames, const std::vector<std::string>& appIds,
      const std::optional<std::string>& windowTitle, const std::optional<std::string>& workspaceId) const;

 private:
  struct Compiled {
    const autotracking::AutotrackingPrivacyRule* rule;
    // The rule's effective pattern; absent when it matches nothing.
    std::optional<tracking::PrivacyPattern> pattern;
  };
  bool matches(const Compiled& compiled, const std::string& value) const;

  std::shared_ptr<const autotracking::AutotrackingPrivacyPolicy> policy_;
  std::vector<Compiled> rules_;
};

}  // namespace qv
