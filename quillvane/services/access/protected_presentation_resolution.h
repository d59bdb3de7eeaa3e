// The data-key lookup behind every Epoch shown on screen: the key manager's
// resolveDekForEpoch, where the expected holds of the personal access flows
// read as "remote unavailable" instead of failing the display. Exactly five
// refusals count as holds, each reported by its code:
//   PersonalRecoveryRollbackMutationBlocked      "recovery_rollback"
//   LocalRecoveryPendingException                "local_recovery_pending"
//   PersonalDataAccessCheckFailure               its diagnostic
//   PersonalAuthorityReconstructionSyncException "authority_reconstruction"
//   PersonalAccessReconciliationRequired         "reconciliation_required"
// Any other failure propagates unchanged.
#pragma once

#include <functional>
#include <string>

#include "base/async/task.h"
#include "quillvane_crypto/records/dek_resolution_result.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::keys {
class EpochKeyManager;
}

namespace qv::access {

using ExpectedHoldReporter = std::function<void(const std::string& holdCode)>;

Task<crypto::DekResolutionResult> resolveDekForProtectedPresentation(schema::EpochEntity epoch,
                                                                     keys::EpochKeyManager& keyManager,
                                                                     ExpectedHoldReporter onExpectedHold = {});

}  // namespace qv::access
