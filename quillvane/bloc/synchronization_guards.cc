#include "quillvane/bloc/synchronization_guards.h"

#include <utility>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"

namespace qv {
namespace {

Task<void> runOrdinarySteps(OrdinarySyncGuardSteps steps) {
  if (steps.personalAccessSetupComplete) co_await steps.personalAccessSetupComplete();
  std::shared_ptr<PersonalAuthorityReconstructionLifecycle> lifecycle =
      steps.lifecycle ? steps.lifecycle() : nullptr;
  if (lifecycle) co_await lifecycle->assertOrdinarySyncAllowed();
  if (steps.reconciliationAllowsMutation) co_await steps.reconciliationAllowsMutation();
  if (steps.rollbackAllowsPersonalMutation) co_await steps.rollbackAllowsPersonalMutation();
}

Task<void> checkHttpAccess(bool authenticated, AuthorityLifecycleLookup lookup) {
  std::shared_ptr<PersonalAuthorityReconstructionLifecycle> lifecycle =
      authenticated && lookup ? lookup() : nullptr;
  if (!lifecycle || !lifecycle->hasFinishedRun()) throw HttpSyncAccountAccessUnavailable();
  const PersonalAuthorityState state = lifecycle->status().state;
  if (state != PersonalAuthorityState::notRequired && state != PersonalAuthorityState::restored) {
    throw HttpSyncAccountAccessUnavailable();
  }
  co_return;
}

}  // namespace

SyncGuard composeOrdinarySyncGuard(OrdinarySyncGuardSteps steps) {
  return [steps = std::move(steps)] { return runOrdinarySteps(steps); };
}

SyncGuard composeHttpSyncGuard(bool authenticated, AuthorityLifecycleLookup lifecycle) {
  return [authenticated, lifecycle = std::move(lifecycle)] { return checkHttpAccess(authenticated, lifecycle); };
}

}  // namespace qv
