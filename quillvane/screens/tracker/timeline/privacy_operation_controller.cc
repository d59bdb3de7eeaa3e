#include "quillvane/screens/tracker/timeline/privacy_operation_controller.h"

#include <algorithm>

namespace qv {

using autotracking::AutotrackingPrivacyOperationAvailability;
using autotracking::AutotrackingPrivacyOperationDescriptor;
using autotracking::AutotrackingPrivacyOperationSelectionException;
using autotracking::AutotrackingPrivacyRulePrefill;
using autotracking::AutotrackingPrivacySafeMatch;
using autotracking::AutotrackingPrivacySafeMatchContext;
using autotracking::AutotrackingPrivacySafeMatchKind;

AutotrackingPrivacyOperationSetRef productionPrivacyOperations() {
  return AutotrackingPrivacyOperationSetRef(std::shared_ptr<void>(),
                                            &autotracking::AutotrackingPrivacyOperationSet::production());
}

AutotrackingPrivacyOperationController::AutotrackingPrivacyOperationController(
    AutotrackingPrivacyOperationSetRef operations, AutotrackingPrivacySafeMatchContext matchContext)
    : operations_(std::move(operations)), matchContext_(std::move(matchContext)) {}

void AutotrackingPrivacyOperationController::update(AutotrackingPrivacySafeMatchContext matchContext,
                                                    AutotrackingPrivacyOperationSetRef operations) {
  if (matchContext.identity() == matchContext_.identity() && operations.get() == operations_.get()) return;
  matchContext_ = std::move(matchContext);
  operations_ = std::move(operations);
  notifyListeners();
}

bool AutotrackingPrivacyOperationController::holds(const AutotrackingPrivacyOperationDescriptor& operation) const {
  return operations_ && (*operations_)[operation.id()] == &operation;
}

AutotrackingPrivacyOperationAvailability AutotrackingPrivacyOperationController::availabilityFor(
    const AutotrackingPrivacyOperationDescriptor& operation) const {
  if (holds(operation)) return AutotrackingPrivacyOperationAvailability::resolve(matchContext_, operation);
  AutotrackingPrivacyOperationAvailability unavailable;
  unavailable.unavailableReason = "This privacy operation is unavailable.";
  return unavailable;
}

bool AutotrackingPrivacyOperationController::offersKind(const AutotrackingPrivacyOperationDescriptor& operation,
                                                        AutotrackingPrivacySafeMatchKind kind) const {
  const AutotrackingPrivacyOperationAvailability availability = availabilityFor(operation);
  return availability.isAvailable &&
         std::any_of(availability.matches.begin(), availability.matches.end(),
                     [kind](const AutotrackingPrivacySafeMatch& match) { return match.kind == kind; });
}

AutotrackingPrivacyOperationIntent AutotrackingPrivacyOperationController::dispatch(
    const AutotrackingPrivacySafeMatch& match, const AutotrackingPrivacyOperationDescriptor& operation) const {
  if (!holds(operation) || !matchContext_.owns(match)) throw AutotrackingPrivacyOperationSelectionException();
  const AutotrackingPrivacyOperationAvailability availability = availabilityFor(operation);
  const bool offered = std::any_of(availability.matches.begin(), availability.matches.end(),
                                   [&match](const AutotrackingPrivacySafeMatch& candidate) {
                                     return candidate.kind == match.kind && candidate.value == match.value &&
                                            candidate.context == match.context;
                                   });
  if (!availability.isAvailable || !offered) throw AutotrackingPrivacyOperationSelectionException();
  return AutotrackingPrivacyOperationIntent{AutotrackingPrivacyRulePrefill::from(operation, match)};
}

}  // namespace qv
