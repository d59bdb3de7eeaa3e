// The six treatments a person picks for a privacy rule, and how each maps
// to the rule's stored actions and curation operation and back. A treatment
// is one of four kinds; the hide kind also says how the hidden time counts.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quillvane/services/autotracking/capture/privacy_policy.h"

namespace qv::autotracking {

enum class AutotrackingPrivacyTreatment {
  trackWithoutScreenshots,
  trackAppOnly,
  hideAsWork,
  hideAsBreak,
  hideWithoutTime,
  doNotRecord,
};
enum class AutotrackingPrivacyTreatmentKind { trackWithoutScreenshots, trackAppOnly, hideActivity, doNotRecord };
enum class AutotrackingHiddenActivityTimeTreatment { work, breakTime, doNotCount };

inline constexpr AutotrackingPrivacyTreatmentKind kAllTreatmentKinds[] = {
    AutotrackingPrivacyTreatmentKind::trackWithoutScreenshots, AutotrackingPrivacyTreatmentKind::trackAppOnly,
    AutotrackingPrivacyTreatmentKind::hideActivity, AutotrackingPrivacyTreatmentKind::doNotRecord};
inline constexpr AutotrackingHiddenActivityTimeTreatment kAllHiddenTimeTreatments[] = {
    AutotrackingHiddenActivityTimeTreatment::work, AutotrackingHiddenActivityTimeTreatment::breakTime,
    AutotrackingHiddenActivityTimeTreatment::doNotCount};

std::string_view nameOf(AutotrackingPrivacyTreatment treatment);
std::string_view nameOf(AutotrackingPrivacyTreatmentKind kind);
std::string_view nameOf(AutotrackingHiddenActivityTimeTreatment time);
// "AutotrackingPrivacyTreatment.hideAsWork" and the like.
std::string toString(AutotrackingPrivacyTreatment treatment);
std::string toString(AutotrackingPrivacyTreatmentKind kind);
std::string toString(AutotrackingHiddenActivityTimeTreatment time);

AutotrackingPrivacyTreatmentKind kindOf(AutotrackingPrivacyTreatment treatment);
// Only for the hide treatments.
std::optional<AutotrackingHiddenActivityTimeTreatment> hiddenTimeOf(AutotrackingPrivacyTreatment treatment);
AutotrackingPrivacyTreatment hideTreatmentFor(AutotrackingHiddenActivityTimeTreatment time);
bool isHideTreatment(AutotrackingPrivacyTreatment treatment);
// Empty for the hide treatments, which work through the curation operation.
std::set<AutotrackingPrivacyAction> actionsOf(AutotrackingPrivacyTreatment treatment);
std::optional<QuillvaneAutotrackingActivityCurationOperation> curationOperationOf(AutotrackingPrivacyTreatment treatment);

// By the curation operation when the rule has one, else by an action set
// equal to a non-hiding treatment's; nothing for any other combination.
std::optional<AutotrackingPrivacyTreatment> treatmentFromRule(const AutotrackingPrivacyRule& rule);
// The treatment a choice of `kind` gives while `current` is shown: a hide
// choice keeps the current hide treatment.
AutotrackingPrivacyTreatment treatmentForKind(AutotrackingPrivacyTreatmentKind kind,
                                              AutotrackingPrivacyTreatment current);

// The rule list's text: "Hide activity; keep time as work" and the like.
std::string_view listLabelOf(AutotrackingPrivacyTreatment treatment);
std::string_view labelOf(AutotrackingPrivacyTreatmentKind kind);
std::string_view explanationOf(AutotrackingPrivacyTreatmentKind kind);
std::string_view labelOf(AutotrackingHiddenActivityTimeTreatment time);
std::string_view explanationOf(AutotrackingHiddenActivityTimeTreatment time);

}  // namespace qv::autotracking
