// AutotrackingPrivacyOperationController: what the privacy operation chooser
// may offer for one selected activity, and the turning of a choice into a
// rule request. A choice made for another activity or another operation set
// than the one held now never becomes a request: dispatch throws instead.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "base/async/notifier.h"
#include "quillvane/services/autotracking/capture/privacy_operations.h"

namespace qv {

// The rule the user asked for, ready for the day timeline controller.
struct AutotrackingPrivacyOperationIntent {
  autotracking::AutotrackingPrivacyRulePrefill prefill;
};

// A one-time apply failed; its message is shown in the dialog as it is.
class AutotrackingPrivacyOperationApplyException : public std::runtime_error {
 public:
  explicit AutotrackingPrivacyOperationApplyException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

using AutotrackingPrivacyOperationSetRef = std::shared_ptr<const autotracking::AutotrackingPrivacyOperationSet>;

// The production catalogue, shared without a copy so that identity holds.
AutotrackingPrivacyOperationSetRef productionPrivacyOperations();

class AutotrackingPrivacyOperationController : public ChangeNotifier {
 public:
  AutotrackingPrivacyOperationController(AutotrackingPrivacyOperationSetRef operations,
                                         autotracking::AutotrackingPrivacySafeMatchContext matchContext);

  const AutotrackingPrivacyOperationSetRef& operations() const { return operations_; }
  const autotracking::AutotrackingPrivacySafeMatchContext& matchContext() const { return matchContext_; }

  // Stores both and notifies when either is another object than the held one.
  void update(autotracking::AutotrackingPrivacySafeMatchContext matchContext,
              AutotrackingPrivacyOperationSetRef operations);

  // Unavailable ("This privacy operation is unavailable.") for a descriptor
  // that is not the very one the held set keeps under its id.
  autotracking::AutotrackingPrivacyOperationAvailability availabilityFor(
      const autotracking::AutotrackingPrivacyOperationDescriptor& operation) const;

  // A literal, enabled rule of priority 100 on the match's value. Throws
  // AutotrackingPrivacyOperationSelectionException unless the operation is
  // held, the match belongs to the held context and the operation offers it.
  AutotrackingPrivacyOperationIntent dispatch(const autotracking::AutotrackingPrivacySafeMatch& match,
                                              const autotracking::AutotrackingPrivacyOperationDescriptor& operation) const;

  // Whether `match` is the kind of one of the operation's available matches.
  bool offersKind(const autotracking::AutotrackingPrivacyOperationDescriptor& operation,
                  autotracking::AutotrackingPrivacySafeMatchKind kind) const;

 private:
  bool holds(const autotracking::AutotrackingPrivacyOperationDescriptor& operation) const;

  AutotrackingPrivacyOperationSetRef operations_;
  autotracking::AutotrackingPrivacySafeMatchContext matchContext_;
};

}  // namespace qv
