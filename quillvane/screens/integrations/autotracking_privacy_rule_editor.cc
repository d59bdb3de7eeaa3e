#include "quillvane/screens/integrations/autotracking_privacy_rule_editor.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/ids/uuid.h"
#include "base/text/unicode_case.h"
#include "base/text/utf16_order.h"
#include "tracking_contracts/regular_expression.h"
#include "tracking_contracts/white_space.h"

namespace qv::autotracking {
namespace {

using Target = AutotrackingPrivacyTarget;

std::string trimmed(std::string_view text) { return std::string(tracking::trimWhiteSpace(text)); }

// The engine's words for why the expression does not compile, or nothing.
std::optional<std::string> expressionProblem(const std::string& pattern) {
  try {
    tracking::RegularExpression::ecmaScript(pattern);
    return std::nullopt;
  } catch (const tracking::InvalidRegularExpressionError& error) {
    return error.reason();
  }
}

bool compilesAsExpression(const std::string& pattern) { return !expressionProblem(pattern); }

}  // namespace

std::string_view labelOf(Target target) {
  switch (target) {
    case Target::appId: return "App ID";
    case Target::appName: return "App name";
    case Target::windowTitle: return "Window title";
    case Target::url: return "Web address";
    case Target::workspaceId: return "Workspace";
    case Target::collectorKey: return "Internal source";
  }
  return "";
}

std::optional<std::int64_t> parsePrivacyRulePriority(std::string_view text) {
  std::string_view rest = tracking::trimWhiteSpace(text);
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  int base = 10;
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    base = 16;
    rest.remove_prefix(2);
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    const bool digit = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude, base);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string escapeForRegularExpression(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\^$.*+?()[]{}|/-";
  std::string escaped;
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

AutotrackingPrivacyRuleEditor::AutotrackingPrivacyRuleEditor(Options options) : options_(std::move(options)) {
  if (const auto& rule = options_.existing) {
    rule_id_ = rule->id;
    pattern_ = rule->pattern;
    priority_ = std::to_string(rule->priority);
    target_ = rule->target;
    match_kind_ = rule->matchKind;
    treatment_ = treatmentFromRule(*rule).value_or(AutotrackingPrivacyTreatment::trackWithoutScreenshots);
    enabled_ = rule->enabled;
    apply_to_accepted_ = rule->applyToAcceptedEpochEvidence;
  } else {
    rule_id_ = "privacy-" + generateUuidV4();
    priority_ = "100";
  }
  if (!canHideActivity() && isHideTreatment(treatment_)) setAsideHideTreatment();
}

std::string AutotrackingPrivacyRuleEditor::title() const {
  return editing() ? "Edit privacy rule" : "Add privacy rule";
}

std::vector<Target> AutotrackingPrivacyRuleEditor::targets() const {
  std::vector<Target> offered{Target::appId, Target::appName, Target::windowTitle};
  const auto existingTargets = [this](Target target) {
    return options_.existing && options_.existing->target == target;
  };
  if (options_.urlSupported || existingTargets(Target::url)) offered.push_back(Target::url);
  if (options_.workspaceSupported || existingTargets(Target::workspaceId)) offered.push_back(Target::workspaceId);
  return offered;
}

bool AutotrackingPrivacyRuleEditor::canHide(Target target) {
  return target == Target::appName || target == Target::windowTitle || target == Target::url;
}

bool AutotrackingPrivacyRuleEditor::canHideActivity() const { return canHide(target_); }

void AutotrackingPrivacyRuleEditor::setAsideHideTreatment() {
  set_aside_ = treatment_;
  treatment_ = AutotrackingPrivacyTreatment::trackWithoutScreenshots;
  hide_treatment_blocked_ = true;
}

void AutotrackingPrivacyRuleEditor::chooseTarget(Target target) {
  target_ = target;
  if (canHideActivity() && set_aside_) {
    treatment_ = *set_aside_;
    set_aside_.reset();
    hide_treatment_blocked_ = false;
  } else if (!canHideActivity() && isHideTreatment(treatment_)) {
    setAsideHideTreatment();
  }
}

void AutotrackingPrivacyRuleEditor::chooseTreatment(AutotrackingPrivacyTreatment treatment) {
  treatment_ = treatment;
  set_aside_.reset();
  hide_treatment_blocked_ = false;
}

std::string AutotrackingPrivacyRuleEditor::patternHelperText() const {
  return match_kind_ == AutotrackingPrivacyMatchKind::regexp
             ? "Type a regular expression. A suggestion is inserted as escaped text."
             : "Type to filter activity observed for the selected field.";
}

bool AutotrackingPrivacyRuleEditor::hasSuggestions() const {
  auto found = options_.suggestions.find(target_);
  return found != options_.suggestions.end() && !found->second.empty();
}

std::string AutotrackingPrivacyRuleEditor::autocompleteKey() const {
  return "privacy-pattern-autocomplete-" + std::string(nameOf(target_)) + "-" + std::string(nameOf(match_kind_));
}

std::vector<std::string> AutotrackingPrivacyRuleEditor::suggestionsFor(std::string_view query) const {
  auto found = options_.suggestions.find(target_);
  if (found == options_.suggestions.end()) return {};
  const std::string q = toLowerUnicode(tracking::trimWhiteSpace(query));
  struct Candidate {
    std::string value;
    std::string lower;
  };
  std::vector<Candidate> kept;
  std::set<std::string> seen;
  for (const std::string& raw : found->second) {
    std::string value = trimmed(raw);
    if (value.empty()) continue;
    std::string lower = toLowerUnicode(value);
    if (!seen.insert(lower).second) continue;
    if (lower.find(q) == std::string::npos) continue;
    kept.push_back({std::move(value), std::move(lower)});
  }
  std::stable_sort(kept.begin(), kept.end(), [&q](const Candidate& a, const Candidate& b) {
    const bool aStarts = a.lower.rfind(q, 0) == 0;
    const bool bStarts = b.lower.rfind(q, 0) == 0;
    if (aStarts != bStarts) return aStarts;
    return compareUtf16(a.lower, b.lower) < 0;
  });
  std::vector<std::string> answer;
  for (std::size_t i = 0; i < kept.size() && i < kMaxSuggestions; ++i) answer.push_back(std::move(kept[i].value));
  return answer;
}

const std::string& AutotrackingPrivacyRuleEditor::selectSuggestion(std::string_view text) {
  pattern_ = match_kind_ == AutotrackingPrivacyMatchKind::regexp ? escapeForRegularExpression(text) : std::string(text);
  return pattern_;
}

bool AutotrackingPrivacyRuleEditor::valid() const {
  const std::string pattern = trimmed(pattern_);
  if (pattern.empty() || hide_treatment_blocked_ || !parsePrivacyRulePriority(priority_)) return false;
  return match_kind_ != AutotrackingPrivacyMatchKind::regexp || compilesAsExpression(pattern);
}

std::optional<std::string> AutotrackingPrivacyRuleEditor::saveBlockedReason() const {
  const std::string pattern = trimmed(pattern_);
  if (pattern.empty()) return "Enter a pattern to save this rule.";
  if (hide_treatment_blocked_) return "Choose a supported treatment to save this rule.";
  if (match_kind_ == AutotrackingPrivacyMatchKind::regexp) {
    if (const std::optional<std::string> problem = expressionProblem(pattern)) {
      return "This regular expression cannot be used (" + *problem + "). Correct it to save this rule.";
    }
  }
  if (!parsePrivacyRulePriority(priority_)) return "Enter the priority as a whole number to save this rule.";
  if (!profileCurrent()) return "The active profile changed. Cancel and open the rule again.";
  return std::nullopt;
}

std::optional<AutotrackingPrivacyRule> AutotrackingPrivacyRuleEditor::save() const {
  if (!canSave()) return std::nullopt;
  return draftRule();
}

AutotrackingPrivacyRule AutotrackingPrivacyRuleEditor::draftRule() const {
  AutotrackingPrivacyRule rule;
  rule.id = rule_id_;
  rule.target = target_;
  rule.matchKind = match_kind_;
  rule.enabled = enabled_;
  rule.applyToAcceptedEpochEvidence = apply_to_accepted_;
  rule.pattern = trimmed(pattern_);
  const auto actions = actionsOf(treatment_);
  rule.actions.assign(actions.begin(), actions.end());
  rule.priority = parsePrivacyRulePriority(priority_).value_or(100);
  rule.activityCurationOperation = curationOperationOf(treatment_);
  return rule;
}

}  // namespace qv::autotracking
