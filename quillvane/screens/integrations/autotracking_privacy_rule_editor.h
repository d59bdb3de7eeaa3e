// The state of the dialog in which a person writes one privacy rule, apart
// from its widgets: the fields with their initial values, the hide treatment
// set aside while the chosen field cannot hide activity, whether the form may
// be saved, the observed values offered for the pattern, and the rule it
// makes. The rule's id is fixed when the editor opens, so an edit replaces
// the stored rule with the same id.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/notifier.h"
#include "quillvane/screens/integrations/autotracking_privacy_treatment.h"
#include "quillvane/services/autotracking/capture/privacy_policy.h"

namespace qv::autotracking {

using AutotrackingPrivacySuggestions = std::map<AutotrackingPrivacyTarget, std::vector<std::string>>;

// "App ID", "App name", "Window title", "Web address", "Workspace",
// "Internal source".
std::string_view labelOf(AutotrackingPrivacyTarget target);
// Optional sign and decimal digits, or hexadecimal digits after "0x",
// blanks around ignored, within 64 bits.
std::optional<std::int64_t> parsePrivacyRulePriority(std::string_view text);
// `text` with every character that means something in an ECMAScript
// pattern escaped, so the pattern matches the text itself.
std::string escapeForRegularExpression(std::string_view text);

class AutotrackingPrivacyRuleEditor {
 public:
  struct Options {
    std::optional<AutotrackingPrivacyRule> existing;
    // Whether the profile the caller started from is still the active one.
    std::function<bool()> profileCurrent;
    AutotrackingPrivacySuggestions suggestions;
    bool urlSupported = false;
    bool workspaceSupported = false;
    // Told when the active profile may have changed; the dialog checks again.
    ChangeNotifier* profileChanges = nullptr;
  };

  explicit AutotrackingPrivacyRuleEditor(Options options);

  std::string title() const;
  const Options& options() const { return options_; }
  bool editing() const { return options_.existing.has_value(); }
  const std::string& ruleId() const { return rule_id_; }

  // The offered match fields, in order; never the internal source.
  std::vector<AutotrackingPrivacyTarget> targets() const;
  AutotrackingPrivacyTarget target() const { return target_; }
  void chooseTarget(AutotrackingPrivacyTarget target);
  bool canHideActivity() const;

  AutotrackingPrivacyMatchKind matchKind() const { return match_kind_; }
  void chooseMatchKind(AutotrackingPrivacyMatchKind kind) { match_kind_ = kind; }

  const std::string& pattern() const { return pattern_; }
  void setPattern(std::string text) { pattern_ = std::move(text); }
  std::string patternHelperText() const;
  // Whether observed values are offered for the chosen field.
  bool hasSuggestions() const;
  // Changes with the field and the match kind, so completion starts afresh.
  std::string autocompleteKey() const;
  // The observed values of the chosen field that contain `query`, at most 12.
  std::vector<std::string> suggestionsFor(std::string_view query) const;
  // Sets and answers the pattern for a chosen value, escaped for an expression.
  const std::string& selectSuggestion(std::string_view text);

  const std::string& priority() const { return priority_; }
  void setPriority(std::string text) { priority_ = std::move(text); }

  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool applyToAcceptedEpochEvidence() const { return apply_to_accepted_; }
  void setApplyToAcceptedEpochEvidence(bool apply) { apply_to_accepted_ = apply; }

  AutotrackingPrivacyTreatment treatment() const { return treatment_; }
  void chooseTreatment(AutotrackingPrivacyTreatment treatment);
  bool hideTreatmentBlocked() const { return hide_treatment_blocked_; }

  // The form as it stands would make a rule. A pattern the expression
  // engine refuses for its syntax makes it invalid; any other failure of
  // the engine is passed on.
  bool valid() const;
  bool profileCurrent() const { return !options_.profileCurrent || options_.profileCurrent(); }
  bool canSave() const { return valid() && profileCurrent(); }
  // Why Save is disabled, as a sentence for the dialog; nothing while it can
  // save. Failures of the engine other than syntax are passed on.
  std::optional<std::string> saveBlockedReason() const;
  // The rule to save, or nothing while it cannot be saved.
  std::optional<AutotrackingPrivacyRule> save() const;
  AutotrackingPrivacyRule draftRule() const;

  static constexpr std::size_t kMaxSuggestions = 12;
  static constexpr char kHideNotice[] =
      "Hide activity is available only for app name, window title or web address. Choose a supported treatment "
      "before saving this rule.";

 private:
  static bool canHide(AutotrackingPrivacyTarget target);
  void setAsideHideTreatment();

  Options options_;
  std::string rule_id_;
  std::string pattern_;
  std::string priority_;
  AutotrackingPrivacyTarget target_ = AutotrackingPrivacyTarget::appName;
  AutotrackingPrivacyMatchKind match_kind_ = AutotrackingPrivacyMatchKind::literal;
  AutotrackingPrivacyTreatment treatment_ = AutotrackingPrivacyTreatment::hideAsWork;
  bool enabled_ = true;
  bool apply_to_accepted_ = true;
  std::optional<AutotrackingPrivacyTreatment> set_aside_;
  bool hide_treatment_blocked_ = false;
};

}  // namespace qv::autotracking
