#include "quillvane/services/access/personal_authority_gate.h"

#include <utility>

#include "base/http/http_errors.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/key_manager_errors.h"

namespace qv {
namespace gate_detail {

using State = PersonalAuthorityState;
using Next = PersonalAuthorityNextAction;
using Outcome = PersonalAuthorityReconstructionOutcome;

constexpr const char* kPointersAvailable = "Personal authority pointers are available.";
constexpr const char* kUnmatchedPrincipal =
    "Personal authority could not be matched to this authenticated profile. Inspect the account identity before "
    "enabling sync.";
constexpr const char* kForeignJournal =
    "A protected Personal authority request belongs to a different profile identity. Inspect Personal recovery "
    "before enabling sync.";
constexpr const char* kRecoveryActive =
    "Personal recovery is already active. Resume that recovery before authority pointers can be checked.";
constexpr const char* kObservationUnavailable =
    "Personal authority status could not be verified. Sync remains paused; retry after connectivity returns.";
constexpr const char* kSetupInProgress =
    "Access setup was started but has not finished. Finish the saved setup before enabling sync.";
constexpr const char* kNotSetUp = "Data access has not been set up for this account.";
constexpr const char* kAccountRecovery = "Account recovery is in progress. Continue recovery in Data access.";
constexpr const char* kDataAccessUnchecked = "Data access setup could not be checked. No reconstruction was requested.";
constexpr const char* kAwaitingReadback =
    "Personal authority reconstruction is awaiting exact server read-back. Sync remains paused; retry after "
    "connectivity returns.";
constexpr const char* kRestoredUnverified =
    "Personal authority reconstruction completed but restored pointers could not be verified. Inspect Personal "
    "authority before enabling sync.";
constexpr const char* kResumedVerified =
    "Pending Personal authority reconstruction was resumed and verified by exact server read-back.";
constexpr const char* kRestoredVerified =
    "Personal authority pointers were restored and verified by exact server read-back.";
constexpr const char* kMalformedEvidence =
    "Protected Personal authority evidence is malformed. Inspect Personal authority before enabling sync.";
constexpr const char* kConflictingState =
    "Personal authority state conflicts with the protected request. Inspect Personal authority before enabling sync.";
constexpr const char* kDefaultUmkLabel = "latest Personal Access key";
constexpr const char* kDekLabel = "active personal DEK";

PersonalAuthorityStatus gateStatus(State state, Next next, std::string message,
                                 std::optional<std::string> reason = std::nullopt,
                                 std::optional<std::string> requested = std::nullopt) {
  PersonalAuthorityStatus status;
  status.state = state;
  status.nextAction = next;
  status.message = std::move(message);
  status.reasonCode = std::move(reason);
  status.requestedReconstruction = std::move(requested);
  return status;
}

PersonalAuthorityStatus containedStatus(std::string message, std::optional<std::string> reason = std::nullopt,
                                  std::optional<std::string> requested = std::nullopt) {
  return gateStatus(State::contained, Next::inspectPersonalAuthority, std::move(message), std::move(reason),
                  std::move(requested));
}

PersonalAuthorityStatus unavailableStatus() {
  return gateStatus(State::pending, Next::retryAfterConnectivityReturns, kObservationUnavailable,
                  "authority_observation_unavailable");
}

std::string trimmedPrincipal(const std::string& text) {
  constexpr const char* kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool isUnreachableLookup(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiTransportError&) {
    return true;
  } catch (const HttpError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace gate_detail
using namespace gate_detail;

// What the pointer lookups saw.
struct PersonalAuthorityGate::Observation {
  bool umkMissing = false;
  bool dekMissing = false;
  bool unavailable = false;
  // The label of a 409 lookup, and whether entries stay readable despite it.
  std::optional<std::string> conflictLabel;
  bool conflictReadable = false;
};

PersonalAuthorityGate::PersonalAuthorityGate(std::string canonicalPrincipalId,
                                             std::shared_ptr<PersonalAuthorityReconstructionCoordinator> coordinator,
                                             PersonalAuthorityGateOperations operations,
                                             PersonalAuthorityVerificationMemory memory)
    : canonicalPrincipalId_(std::move(canonicalPrincipalId)),
      coordinator_(std::move(coordinator)),
      operations_(std::move(operations)),
      memory_(std::move(memory)),
      status_(gateStatus(State::notRequired, Next::none, kPointersAvailable)) {}

Subscription PersonalAuthorityGate::addListener(std::function<void()> listener) {
  return changes_.addListener(std::move(listener));
}

Task<PersonalAuthorityStatus> PersonalAuthorityGate::run() { co_return co_await runChained(false); }

Task<PersonalAuthorityStatus> PersonalAuthorityGate::retryDiscardingBlockedReconstruction() {
  co_return co_await runChained(true);
}

Task<void> PersonalAuthorityGate::assertPersonalMutationAllowed() const {
  PersonalAuthorityStatus current = status_;
  if (!current.needsAttention()) co_return;
  if (current.allowsLocalReadCache() && verifiedHere_) co_return;
  throw PersonalAuthorityReconstructionSyncException(std::move(current));
}

Task<PersonalAuthorityStatus> PersonalAuthorityGate::runChained(bool discardBlocked) {
  SerialGate::Guard turn = co_await runs_->acquire();
  PersonalAuthorityStatus outcome;
  try {
    co_await loadVerificationMemory();
    if (discardBlocked) co_await coordinator_->discardBlockedJournal();
    outcome = co_await check();
  } catch (...) {
    outcome = statusForFailure(std::current_exception());
  }
  status_ = outcome;
  hasCompletedRun_ = true;
  try {
    co_await rememberIfVerified(outcome);
  } catch (...) {
    // The memory only widens what may run offline later; the verdict stands.
  }
  turn.release();
  changes_.notifyListeners();
  co_return outcome;
}

Task<PersonalAuthorityStatus> PersonalAuthorityGate::check() {
  const std::string principal = trimmedPrincipal(canonicalPrincipalId_);
  if (principal.empty()) co_return containedStatus(kUnmatchedPrincipal);
  const std::optional<access::Json> journaled = co_await coordinator_->pendingPreflightRequest();
  if (journaled) {
    const access::Json& owner = (*journaled)["canonical_principal_id"];
    if (!owner.is_string() || owner.get<std::string>() != principal) co_return containedStatus(kForeignJournal);
    co_return co_await resumeJournaled(*journaled);
  }
  const bool recovering = co_await operations_.hasPendingRecovery();
  if (recovering) co_return gateStatus(State::recoveryInProgress, Next::resumeRecovery, kRecoveryActive);
  bool strict = hasCompletedRun_ && !status_.allowsLocalReadCache();
  const Observation seen = co_await observePointers(strict);
  if (seen.unavailable) co_return unavailableStatus();
  if (!seen.conflictLabel && !seen.umkMissing && !seen.dekMissing) {
    co_return gateStatus(State::notRequired, Next::none, kPointersAvailable);
  }
  std::string requested;
  if (!seen.conflictLabel) requested = seen.umkMissing && seen.dekMissing ? "umk_and_dek" : seen.umkMissing ? "umk" : "dek";
  co_return co_await askDataAccessState(seen, requested);
}

Task<PersonalAuthorityStatus> PersonalAuthorityGate::resumeJournaled(const access::Json& preflightRequest) {
  const std::string requested = preflightRequest["requested_reconstruction"].get<std::string>();
  const Outcome outcome = co_await coordinator_->resume();
  co_return co_await finishReconstruction(outcome, requested, true);
}

Task<PersonalAuthorityGate::Observation> PersonalAuthorityGate::observePointers(bool& strict) {
  Observation seen;
  std::exception_ptr failure;
  try {
    const std::optional<std::string> umk = co_await operations_.fetchLatestUmkKeyId();
    seen.umkMissing = !umk.has_value();
    if (seen.umkMissing) strict = true;
    const std::optional<std::string> dek = co_await operations_.fetchActivePersonalDekId();
    seen.dekMissing = !dek.has_value();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return seen;
  try {
    std::rethrow_exception(failure);
  } catch (const crypto::PersonalAuthorityLookupFailure& lookup) {
    const int status = lookup.statusCode();
    if (status >= 500 && status <= 599 && !strict) {
      seen.unavailable = true;
      co_return seen;
    }
    if (status == 409) {
      seen.conflictLabel = lookup.resource().value_or(kDefaultUmkLabel);
      seen.conflictReadable = *seen.conflictLabel == kDekLabel && !strict;
      co_return seen;
    }
    throw;
  } catch (...) {
    if (!strict && isUnreachableLookup(failure)) {
      seen.unavailable = true;
      co_return seen;
    }
    throw;
  }
}

Task<PersonalAuthorityStatus> PersonalAuthorityGate::askDataAccessState(const Observation& seen,
                                                                        const std::string& requested) {
  PersonalDataAccessObservation observed;
  try {
    observed = co_await operations_.inspectDataAccessState();
  } catch (const PersonalDataAccessCheckFailure& failure) {
    co_return gateStatus(State::pending, Next::retryAfterConnectivityReturns,
                       std::string(kDataAccessUnchecked) + "\n" + failure.diagnostic(), "data_access_state_unavailable");
  } catch (...) {
    co_return gateStatus(State::pending, Next::retryAfterConnectivityReturns, kDataAccessUnchecked,
                       "data_access_state_unavailable");
  }
  switch (observed.state) {
    case PersonalDataAccessState::setupInProgress:
      co_return gateStatus(State::setupInProgress, Next::inspectPersonalAuthority, kSetupInProgress, "setup_in_progress");
    case PersonalDataAccessState::recoveryInProgress:
      co_return gateStatus(State::recoveryInProgress, Next::resumeRecovery, kAccountRecovery, "recovery_in_progress");
    case PersonalDataAccessState::notSetUp:
      if (seen.conflictLabel) {
        co_return containedStatus("The " + *seen.conflictLabel +
                                " lookup conflicts with the account setup check. Check Data access again.",
                            "authority_lookup_conflict");
      }
      co_return gateStatus(State::notSetUp, Next::none, kNotSetUp);
    case PersonalDataAccessState::existing:
      break;
  }
  if (seen.conflictLabel) {
    std::string message = "The server reported a conflict while checking Personal authority (" + *seen.conflictLabel +
                          " lookup: HTTP 409). This is an account-state problem, not a connectivity problem; "
                          "retrying will not resolve it. ";
    if (seen.conflictReadable) message += "Entries remain readable with the keys on this device. ";
    message += "Sync remains paused.";
    co_return containedStatus(std::move(message),
                        seen.conflictReadable ? "authority_server_conflict" : "authority_lookup_conflict");
  }
  const Outcome outcome = co_await coordinator_->reconstructFor(trimmedPrincipal(canonicalPrincipalId_), requested);
  co_return co_await finishReconstruction(outcome, requested, false);
}

Task<PersonalAuthorityStatus> PersonalAuthorityGate::finishReconstruction(Outcome outcome, std::string requested,
                                                                          bool resumed) {
  if (outcome == Outcome::blocked) {
    const std::optional<std::string> code = coordinator_->lastCode();
    co_return containedStatus("Could not check your access setup. Reconstruction diagnostic: " +
                            code.value_or("reconstruction_not_verified") + ".",
                        code, requested);
  }
  if (outcome == Outcome::pending) {
    co_return gateStatus(State::pending, Next::retryAfterConnectivityReturns, kAwaitingReadback, std::nullopt, requested);
  }
  const std::optional<std::string> umk = co_await operations_.fetchLatestUmkKeyId();
  const std::optional<std::string> dek = co_await operations_.fetchActivePersonalDekId();
  if (!umk || !dek) co_return containedStatus(kRestoredUnverified, std::nullopt, requested);
  co_return gateStatus(State::restored, Next::none, resumed ? kResumedVerified : kRestoredVerified, std::nullopt,
                     requested);
}

Task<void> PersonalAuthorityGate::loadVerificationMemory() {
  if (memoryLoaded_) co_return;
  memoryLoaded_ = true;
  const std::string principal = trimmedPrincipal(canonicalPrincipalId_);
  if (!memory_.wasVerified || principal.empty()) co_return;
  try {
    verifiedHere_ = co_await memory_.wasVerified(principal);
  } catch (...) {
    verifiedHere_ = false;
  }
}

Task<void> PersonalAuthorityGate::rememberIfVerified(const Status& status) {
  if (status.state != State::notRequired && status.state != State::restored) co_return;
  const bool already = verifiedHere_;
  verifiedHere_ = true;
  const std::string principal = trimmedPrincipal(canonicalPrincipalId_);
  if (already || !memory_.rememberVerified || principal.empty()) co_return;
  co_await memory_.rememberVerified(principal);
}

PersonalAuthorityStatus PersonalAuthorityGate::statusForFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const crypto::FormatError&) {
    return containedStatus(kMalformedEvidence);
  } catch (const crypto::StateError&) {
    return containedStatus(kConflictingState);
  } catch (...) {
    return gateStatus(State::pending, Next::retryAfterConnectivityReturns, kObservationUnavailable);
  }
}

Task<std::shared_ptr<PersonalAuthorityGate>> initializePersonalAuthority(
    std::shared_ptr<QuillvaneApiService> api, std::string canonicalPrincipalId,
    std::shared_ptr<PersonalAuthorityReconstructionCoordinator> coordinator,
    std::function<Task<bool>()> hasPendingRecovery, std::shared_ptr<KeyWrapRemoteService> remote,
    PersonalAuthorityVerificationMemory memory) {
  auto client = std::make_shared<PersonalDataAccessStateClient>(api, canonicalPrincipalId);
  PersonalAuthorityGateOperations operations;
  operations.inspectDataAccessState = [client] { return client->inspectObservation(); };
  operations.fetchLatestUmkKeyId = [remote] { return remote->fetchLatestUmkKid(); };
  operations.fetchActivePersonalDekId = [remote, principal = canonicalPrincipalId] {
    return remote->fetchActivePersonalDekId(principal);
  };
  operations.hasPendingRecovery = std::move(hasPendingRecovery);
  auto gate = std::make_shared<PersonalAuthorityGate>(std::move(canonicalPrincipalId), std::move(coordinator),
                                                      std::move(operations), std::move(memory));
  co_await gate->run();
  co_return gate;
}

namespace gate_detail {

Task<bool> storedPrincipalIs(std::shared_ptr<SecureStorage> storage, std::string principal) {
  const std::optional<std::string> stored = co_await storage->read(kPersonalAuthorityVerifiedKey);
  co_return stored && *stored == principal;
}

Task<void> storePrincipal(std::shared_ptr<SecureStorage> storage, std::string principal) {
  co_await storage->write(kPersonalAuthorityVerifiedKey, std::move(principal));
}

}  // namespace gate_detail
using namespace gate_detail;

PersonalAuthorityVerificationMemory secureStorageVerificationMemory(std::shared_ptr<SecureStorage> storage) {
  PersonalAuthorityVerificationMemory memory;
  if (!storage) return memory;
  memory.wasVerified = [storage](std::string principal) { return storedPrincipalIs(storage, std::move(principal)); };
  memory.rememberVerified = [storage](std::string principal) { return storePrincipal(storage, std::move(principal)); };
  return memory;
}

const char* personalAuthorityStateName(PersonalAuthorityState state) {
  switch (state) {
    case State::notRequired: return "notRequired";
    case State::notSetUp: return "notSetUp";
    case State::setupInProgress: return "setupInProgress";
    case State::recoveryInProgress: return "recoveryInProgress";
    case State::pending: return "pending";
    case State::contained: return "contained";
    case State::restored: return "restored";
  }
  return "unknown";
}

const char* personalAuthorityNextActionName(PersonalAuthorityNextAction action) {
  switch (action) {
    case Next::none: return "none";
    case Next::inspectPersonalAuthority: return "inspectPersonalAuthority";
    case Next::retryAfterConnectivityReturns: return "retryAfterConnectivityReturns";
    case Next::resumeRecovery: return "resumeRecovery";
  }
  return "unknown";
}

}  // namespace qv
