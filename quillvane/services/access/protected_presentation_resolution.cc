#include "quillvane/services/access/protected_presentation_resolution.h"

#include <exception>
#include <optional>
#include <utility>

#include "quillvane/services/access/personal_access_reconciliation_gate.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/services/access/personal_data_access_state_client.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/journals/personal_recovery_rollback_journal_store.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"

namespace qv::access {

namespace {

// The hold code of an expected refusal; none for any other error.
std::optional<std::string> holdCodeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const journals::PersonalRecoveryRollbackMutationBlocked&) {
    return "recovery_rollback";
  } catch (const LocalRecoveryPendingException&) {
    return "local_recovery_pending";
  } catch (const PersonalDataAccessCheckFailure& failure) {
    return failure.diagnostic();
  } catch (const PersonalAuthorityReconstructionSyncException&) {
    return "authority_reconstruction";
  } catch (const PersonalAccessReconciliationRequired&) {
    return "reconciliation_required";
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Task<crypto::DekResolutionResult> resolveDekForProtectedPresentation(schema::EpochEntity epoch,
                                                                     keys::EpochKeyManager& keyManager,
                                                                     ExpectedHoldReporter onExpectedHold) {
  std::exception_ptr failure;
  try {
    co_return co_await keyManager.resolveDekForEpoch(std::move(epoch));
  } catch (...) {
    failure = std::current_exception();
  }
  const std::optional<std::string> holdCode = holdCodeOf(failure);
  if (!holdCode) std::rethrow_exception(failure);
  if (onExpectedHold) onExpectedHold(*holdCode);
  co_return crypto::DekResolutionResult::failure(crypto::DekResolutionStatus::remoteUnavailable);
}

}  // namespace qv::access
