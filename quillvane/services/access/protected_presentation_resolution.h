// The data-key lookup behind every Epoch shown on screen: the key manager's
// resolveDekForEpoch, where an expected hold of the personal access flows
// (a recovery, a rollback, a reconciliation, an authority reconstruction)
// reads as "remote unavailable" instead of failing the display.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "base/async/task.h"
#include "quillvane_crypto/records/dek_resolution_result.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::keys {
class EpochKeyManager;
}

namespace qv::access {

// The base of the errors by which the personal access flows hold personal
// data; `holdReason` is the short reason the display traces
// ("recovery_rollback", "local_recovery_pending", "authority_reconstruction",
// "reconciliation_required" or a data-access diagnostic).
class PersonalAccessHold : public std::runtime_error {
 public:
  PersonalAccessHold(std::string reason, const std::string& message)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& holdReason() const { return reason_; }

 private:
  std::string reason_;
};

using ExpectedHoldReporter = std::function<void(const std::string& reason)>;

// Any failure other than a PersonalAccessHold propagates.
Task<crypto::DekResolutionResult> resolveDekForProtectedPresentation(schema::EpochEntity epoch,
                                                                     keys::EpochKeyManager& keyManager,
                                                                     ExpectedHoldReporter onExpectedHold);

}  // namespace qv::access
