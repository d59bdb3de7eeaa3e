#include "quillvane/screens/integrations/autotracking_privacy_treatment.h"

namespace qv::autotracking {
namespace {

using Action = AutotrackingPrivacyAction;
using Kind = AutotrackingPrivacyTreatmentKind;
using Time = AutotrackingHiddenActivityTimeTreatment;
using Treatment = AutotrackingPrivacyTreatment;
using Operation = QuillvaneAutotrackingActivityCurationOperation;

}  // namespace

std::string_view nameOf(Treatment treatment) {
  switch (treatment) {
    case Treatment::trackWithoutScreenshots: return "trackWithoutScreenshots";
    case Treatment::trackAppOnly: return "trackAppOnly";
    case Treatment::hideAsWork: return "hideAsWork";
    case Treatment::hideAsBreak: return "hideAsBreak";
    case Treatment::hideWithoutTime: return "hideWithoutTime";
    case Treatment::doNotRecord: return "doNotRecord";
  }
  return "";
}

std::string_view nameOf(Kind kind) {
  switch (kind) {
    case Kind::trackWithoutScreenshots: return "trackWithoutScreenshots";
    case Kind::trackAppOnly: return "trackAppOnly";
    case Kind::hideActivity: return "hideActivity";
    case Kind::doNotRecord: return "doNotRecord";
  }
  return "";
}

std::string_view nameOf(Time time) {
  switch (time) {
    case Time::work: return "work";
    case Time::breakTime: return "breakTime";
    case Time::doNotCount: return "doNotCount";
  }
  return "";
}

std::string toString(Treatment treatment) { return "AutotrackingPrivacyTreatment." + std::string(nameOf(treatment)); }
std::string toString(Kind kind) { return "AutotrackingPrivacyTreatmentKind." + std::string(nameOf(kind)); }
std::string toString(Time time) { return "AutotrackingHiddenActivityTimeTreatment." + std::string(nameOf(time)); }

Kind kindOf(Treatment treatment) {
  switch (treatment) {
    case Treatment::trackWithoutScreenshots: return Kind::trackWithoutScreenshots;
    case Treatment::trackAppOnly: return Kind::trackAppOnly;
    case Treatment::doNotRecord: return Kind::doNotRecord;
    default: return Kind::hideActivity;
  }
}

std::optional<Time> hiddenTimeOf(Treatment treatment) {
  switch (treatment) {
    case Treatment::hideAsWork: return Time::work;
    case Treatment::hideAsBreak: return Time::breakTime;
    case Treatment::hideWithoutTime: return Time::doNotCount;
    default: return std::nullopt;
  }
}

Treatment hideTreatmentFor(Time time) {
  switch (time) {
    case Time::work: return Treatment::hideAsWork;
    case Time::breakTime: return Treatment::hideAsBreak;
    case Time::doNotCount: return Treatment::hideWithoutTime;
  }
  return Treatment::hideAsWork;
}

bool isHideTreatment(Treatment treatment) { return kindOf(treatment) == Kind::hideActivity; }

std::set<Action> actionsOf(Treatment treatment) {
  switch (treatment) {
    case Treatment::trackWithoutScreenshots: return {Action::suppressAtSource};
    case Treatment::trackAppOnly: return {Action::suppressAtSource, Action::redactTitle, Action::redactUrl};
    case Treatment::doNotRecord: return {Action::suppressAtSource, Action::dropBeforeStorage};
    default: return {};
  }
}

std::optional<Operation> curationOperationOf(Treatment treatment) {
  switch (treatment) {
    case Treatment::hideAsWork: return Operation::countTimeOnly;
    case Treatment::hideAsBreak: return Operation::countAsBreak;
    case Treatment::hideWithoutTime: return Operation::excludeEntirely;
    default: return std::nullopt;
  }
}

std::optional<Treatment> treatmentFromRule(const AutotrackingPrivacyRule& rule) {
  if (rule.activityCurationOperation) {
    switch (*rule.activityCurationOperation) {
      case Operation::excludeEntirely: return Treatment::hideWithoutTime;
      case Operation::countTimeOnly: return Treatment::hideAsWork;
      case Operation::countAsBreak: return Treatment::hideAsBreak;
    }
  }
  const std::set<Action> actions(rule.actions.begin(), rule.actions.end());
  for (Treatment candidate : {Treatment::trackWithoutScreenshots, Treatment::trackAppOnly, Treatment::doNotRecord}) {
    if (actionsOf(candidate) == actions) return candidate;
  }
  return std::nullopt;
}

Treatment treatmentForKind(Kind kind, Treatment current) {
  switch (kind) {
    case Kind::trackWithoutScreenshots: return Treatment::trackWithoutScreenshots;
    case Kind::trackAppOnly: return Treatment::trackAppOnly;
    case Kind::doNotRecord: return Treatment::doNotRecord;
    case Kind::hideActivity: return isHideTreatment(current) ? current : Treatment::hideAsWork;
  }
  return current;
}

std::string_view listLabelOf(Treatment treatment) {
  switch (treatment) {
    case Treatment::trackWithoutScreenshots: return "Track without screenshots";
    case Treatment::trackAppOnly: return "Track app only";
    case Treatment::hideAsWork: return "Hide activity; keep time as work";
    case Treatment::hideAsBreak: return "Hide activity; mark time as a break";
    case Treatment::hideWithoutTime: return "Hide activity; remove its time too";
    case Treatment::doNotRecord: return "Do not record";
  }
  return "";
}

std::string_view labelOf(Kind kind) {
  switch (kind) {
    case Kind::trackWithoutScreenshots: return "Track without screenshots";
    case Kind::trackAppOnly: return "Track app only";
    case Kind::hideActivity: return "Hide activity";
    case Kind::doNotRecord: return "Do not record";
  }
  return "";
}

std::string_view explanationOf(Kind kind) {
  switch (kind) {
    case Kind::trackWithoutScreenshots: return "Keep activity details and time. Do not capture screenshots.";
    case Kind::trackAppOnly:
      return "Keep the app name and time. Do not keep window titles, web addresses or screenshots.";
    case Kind::hideActivity:
      return "Keep collecting matching activity, but hide it and its evidence from review. Disable or delete this "
             "rule to reveal retained evidence again. Normal retention still applies. Keeping time as work needs "
             "neighboring work; otherwise the activity stays visible for resolution.";
    case Kind::doNotRecord:
      return "Discard future matching activity before Quillvane stores it locally. No screenshots or time will be "
             "available for review. Existing recorded activity is unchanged.";
  }
  return "";
}

std::string_view labelOf(Time time) {
  switch (time) {
    case Time::work: return "Keep its time as work";
    case Time::breakTime: return "Mark its time as a break";
    case Time::doNotCount: return "Remove its time too";
  }
  return "";
}

std::string_view explanationOf(Time time) {
  switch (time) {
    case Time::work:
      return "Keep its duration as surrounding work. Requires neighboring work; otherwise matching activity stays "
             "visible with an unresolved notice.";
    case Time::breakTime: return "Keep its duration as break time.";
    case Time::doNotCount: return "Leave its duration out of work and break totals.";
  }
  return "";
}

}  // namespace qv::autotracking
