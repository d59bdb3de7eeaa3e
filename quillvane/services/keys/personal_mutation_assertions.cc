// Whether personal key material may change now: a mutation bound to a staged
// set-up asks the set-up import guard, one bound to a recovery operation asks
// that operation's guard, any other the ordinary storage guard.
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane_crypto/errors.h"

namespace qv::keys {

using crypto::StateError;

Task<void> EpochKeyManager::assertSetupImportAllowed(const PersonalMutationBinding& binding) {
  if (!options_.personalSetupImportGuard || !binding.setupDekId || binding.setupDekId->empty()) {
    throw StateError("Personal setup import requires exact key binding.");
  }
  co_await options_.personalSetupImportGuard(*binding.setupRequestId, binding.expectedUmkKeyId.value_or(""),
                                             *binding.setupDekId);
}

Task<void> EpochKeyManager::assertUnboundOrSetupMutationAllowed(const PersonalMutationBinding& binding) {
  if (binding.setupRequestId) {
    co_await assertSetupImportAllowed(binding);
  } else if (options_.personalDekStorageGuard) {
    co_await options_.personalDekStorageGuard();
  }
}

Task<void> EpochKeyManager::assertPersonalDekMutationAllowed(PersonalMutationBinding binding) {
  if (binding.setupRequestId || !binding.recoveryOperationId) {
    co_await assertUnboundOrSetupMutationAllowed(binding);
    co_return;
  }
  if (!options_.personalRecoveryCandidateStorageGuard) {
    throw StateError("Recovery candidate DEK mutation requires operation-bound authority.");
  }
  if (!binding.expectedUmkKeyId || binding.expectedUmkKeyId->empty()) {
    throw StateError("Recovery candidate DEK mutation requires the candidate UMK binding.");
  }
  co_await options_.personalRecoveryCandidateStorageGuard(*binding.recoveryOperationId, *binding.expectedUmkKeyId);
}

Task<void> EpochKeyManager::assertPersonalAuthorityMutationAllowed(PersonalMutationBinding binding) {
  if (binding.setupRequestId || !binding.recoveryOperationId) {
    co_await assertUnboundOrSetupMutationAllowed(binding);
    co_return;
  }
  if (!binding.expectedUmkKeyId || binding.expectedUmkKeyId->empty()) {
    throw StateError("Personal recovery authority mutation requires exact key binding.");
  }
  const bool source = binding.recoveryMutation == crypto::PersonalRecoveryAuthorityMutation::sourceUmk;
  const RecoveryBoundKeyCheck& guard =
      source ? options_.personalRecoverySourceUmkGuard : options_.personalRecoveryCandidateUmkGuard;
  if (!guard) throw StateError("Personal recovery authority mutation requires operation binding.");
  co_await guard(*binding.recoveryOperationId, *binding.expectedUmkKeyId);
}

}  // namespace qv::keys
