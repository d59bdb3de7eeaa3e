#include "quillvane/services/recovery/personal_identity_ownership_mutation_coordinator.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "base/async/detach.h"
#include "base/http/http_message.h"
#include "base/ids/uuid.h"
#include "quillvane/services/access/recovery_value_forms.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/authority/personal_recovery_source_attestation_coordinator.h"
#include "quillvane/services/profile/journals/journal_store_core.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_identity_ownership_preflight_client.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {

namespace {

using Json = IdentityMutationJson;
using Coordinator = PersonalIdentityOwnershipMutationCoordinator;
using Phase = journals::PersonalIdentityOwnershipMutationPhase;
using Exception = PersonalIdentityOwnershipMutationException;

Exception failure(const char* code) {
  struct Row {
    const char* code;
    const char* message;
    bool retry;
  };
  static constexpr Row kRows[] = {
      {"invalid_identity_ownership_mutation_request", "The selected local identity is invalid.", false},
      {"identity_ownership_request_conflict", "Another identity repair request must be resolved first.", false},
      {"identity_ownership_alias_ineligible", "This local identity is not eligible for automatic repair.", false},
      {"identity_ownership_operation_ineligible", "A complete recovery operation is required.", false},
      {"identity_ownership_source_binding_mismatch", "The protected recovery source package changed.", false},
      {"identity_ownership_postflight_changed", "Identity repair committed but terminal verification is pending.",
       true},
      {"identity_ownership_mutation_unavailable", "Identity repair is temporarily unavailable.", true},
      {"identity_ownership_artifact_invalid", "Identity repair evidence is malformed.", false},
      {"identity_ownership_journal_conflict", "Identity repair state could not advance safely.", false},
      {"identity_ownership_request_not_found", "No pending identity repair request was found.", false},
  };
  for (const Row& row : kRows) {
    if (std::string_view(row.code) == code) return Exception(row.code, row.message, row.retry);
  }
  return Exception(code, kIdentityRepairUnavailable, true);
}

// The coordinator's failure mapping: its own failures and those of its
// collaborators pass; malformed documents and refused journal writes
// become its codes.
std::exception_ptr mapped(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Exception&) {
    return error;
  } catch (const crypto::FormatError&) {
    return std::make_exception_ptr(failure("identity_ownership_artifact_invalid"));
  } catch (const nlohmann::json::exception&) {
    return std::make_exception_ptr(failure("identity_ownership_artifact_invalid"));
  } catch (const crypto::StateError&) {
    return std::make_exception_ptr(failure("identity_ownership_journal_conflict"));
  } catch (...) {
    return error;
  }
}

bool eligible(const PersonalIdentityOwnershipPreflightComparison& comparison, const std::string& aliasId) {
  if (!comparison.gaps().empty()) return false;
  const auto& results = comparison.snapshot().results();
  const auto count = std::count_if(results.begin(), results.end(),
                                   [&](const PersonalIdentityOwnershipAliasResult& r) { return r.aliasId == aliasId; });
  if (count != 1) return false;
  const auto found = std::find_if(results.begin(), results.end(),
                                  [&](const PersonalIdentityOwnershipAliasResult& r) { return r.aliasId == aliasId; });
  return found->clientNominated && found->classification == "unassigned_no_personal_history" &&
         found->safeAction == "collect_source_package_proof" && !found->personalHistoryPresent &&
         found->recordCount == 0 && found->tombstoneCount == 0;
}

bool boundAfterwards(const PersonalIdentityOwnershipPreflightComparison& comparison, const Json& prepareRequest) {
  if (!comparison.gaps().empty()) return false;
  const std::string aliasId = prepareRequest["alias_id"].get<std::string>();
  const auto& results = comparison.snapshot().results();
  const auto bound = std::count_if(results.begin(), results.end(), [&](const PersonalIdentityOwnershipAliasResult& r) {
    return r.aliasId == aliasId && r.classification == "bound_to_principal";
  });
  return bound == 1 && Json(comparison.snapshot().aliasCandidates()) == prepareRequest["nominated_alias_set"];
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Coordinator::PersonalIdentityOwnershipMutationCoordinator(PersonalIdentityOwnershipMutationCollaborators with)
    : api_(std::move(with.api)),
      preflight_(std::move(with.preflight)),
      attestation_(std::move(with.attestation)),
      hold_(std::move(with.hold)),
      backups_(std::move(with.backups)),
      journals_(std::move(with.journals)),
      principal_(std::move(with.canonicalPrincipalId)),
      database_path_(std::move(with.databasePath)),
      uuid_(with.uuid ? std::move(with.uuid) : std::function<std::string()>([] { return generateUuidV4(); })) {}

Task<PersonalIdentityOwnershipMutationResult> Coordinator::bindConfirmedAlias(std::string aliasId) {
  if (running_) {
    if (running_->aliasId != aliasId) throw failure("identity_ownership_request_conflict");
    Task<Result> joined = running_->done.future();
    Result result = co_await std::move(joined);
    co_return result;
  }
  auto flight = std::make_shared<InFlight>();
  flight->aliasId = aliasId;
  running_ = flight;
  Task<Result> outcome = flight->done.future();
  auto fly = [](std::shared_ptr<Coordinator> self, std::shared_ptr<InFlight> flight) -> Task<void> {
    std::exception_ptr error;
    std::optional<Result> result;
    try {
      Task<Result> work = self->start(flight->aliasId);
      result = co_await self->safely(std::move(work));
    } catch (...) {
      error = std::current_exception();
    }
    // Cleared before anyone sees the outcome, so a caller that reacts by
    // calling again starts afresh.
    if (self->running_ == flight) self->running_.reset();
    if (error) {
      flight->done.fail(error);
    } else {
      flight->done.complete(*result);
    }
  };
  detach(fly(shared_from_this(), flight));
  Result result = co_await std::move(outcome);
  co_return result;
}

Task<PersonalIdentityOwnershipMutationResult> Coordinator::resumeSafely() {
  Task<Result> work = resumeJournal();
  Result result = co_await safely(std::move(work));
  co_return result;
}

Task<PersonalIdentityOwnershipMutationResult> Coordinator::safely(Task<Result> work) {
  std::exception_ptr error;
  try {
    Result result = co_await std::move(work);
    co_return result;
  } catch (...) {
    error = mapped(std::current_exception());
  }
  std::rethrow_exception(error);
}

Task<PersonalIdentityOwnershipMutationResult> Coordinator::resumeJournal() {
  std::optional<Journal> journal = co_await journals_->read();
  if (!journal) throw failure("identity_ownership_request_not_found");
  Result result = co_await resume(std::move(*journal), std::nullopt);
  co_return result;
}

// --- Starting a repair

Task<PersonalIdentityOwnershipMutationResult> Coordinator::start(std::string aliasId) {
  if (!access::isRecoveryAlias(Json(aliasId))) throw failure("invalid_identity_ownership_mutation_request");
  std::optional<Journal> journal = co_await journals_->read();
  if (journal) {
    if (journal->prepareRequest()["alias_id"] == aliasId) {
      Result result = co_await resume(std::move(*journal), std::nullopt);
      co_return result;
    }
    // A finished repair of another alias does not hold up this one.
    if (journal->phase() != Phase::verified) throw failure("identity_ownership_request_conflict");
  }
  const PersonalIdentityOwnershipPreflightComparison comparison = co_await preflight_->inspectAndCompare();
  if (!eligible(comparison, aliasId)) throw failure("identity_ownership_alias_ineligible");
  const recovery_hold::LocalRecoveryPendingInspection hold = co_await hold_->inspect();
  if (!hold.isValidPending() || !hold.state) throw failure("identity_ownership_operation_ineligible");
  Json receipt = co_await attestedReceipt();
  const PersonalRecoverySourcePackageBinding binding =
      co_await backups_->buildSourcePackageBindingAfterRestart(principal_, database_path_);
  const Json package = binding.toJson();
  const std::vector<std::string>& candidates = comparison.snapshot().aliasCandidates();
  bool bound = contains(binding.aliasSet, aliasId) && receipt.value("operation_id", Json()) == hold.state->operationId &&
               receipt.contains("source_package") && journals::deepEqual(receipt["source_package"], package);
  for (const std::string& alias : binding.aliasSet) bound = bound && contains(candidates, alias);
  if (!bound) throw failure("identity_ownership_source_binding_mismatch");
  IdentityOwnershipPrepareInput input;
  input.requestId = uuid_();
  input.operationId = hold.state->operationId;
  input.aliasId = aliasId;
  input.nominatedAliasSet = candidates;
  input.expectedObservationVersion = comparison.snapshot().version();
  input.sourcePackage = package;
  input.bindingReceipt = receipt;
  Journal first(journals_->activeProfileId(), buildIdentityOwnershipPrepareRequest(input));
  first = co_await write(std::move(first));
  Result result = co_await resume(std::move(first), std::move(receipt));
  co_return result;
}

// --- Resuming, one phase after another

Task<PersonalIdentityOwnershipMutationResult> Coordinator::resume(Journal journal,
                                                                  std::optional<Json> bindingReceipt) {
  recheckStored(journal);
  while (journal.phase() != Phase::verified) {
    switch (journal.phase()) {
      case Phase::prepareRequested:
        journal = co_await requestChallenge(std::move(journal), std::move(bindingReceipt));
        break;
      case Phase::proofRequested:
        journal = co_await answerChallenge(std::move(journal));
        break;
      case Phase::commitRequested:
        journal = co_await commit(std::move(journal));
        break;
      case Phase::mutationCommitted:
        journal = co_await postflight(std::move(journal));
        break;
      case Phase::verificationRequested:
        journal = co_await verify(std::move(journal));
        break;
      case Phase::verified:
        break;
    }
  }
  if (!journal.mutationReceipt().is_object() || !journal.verificationReceipt().is_object()) {
    throw crypto::FormatError(Journal::kMalformedMessage);
  }
  recheckStored(journal);
  co_return Result{};
}

Task<journals::PersonalIdentityOwnershipMutationJournal> Coordinator::requestChallenge(Journal journal,
                                                                                       std::optional<Json> receipt) {
  if (!receipt) receipt = co_await attestedReceipt();
  co_await assertPackageUnchanged(journal);
  const Json answer = co_await post(kIdentityOwnershipChallengesStep, journal.prepareRequest());
  const Json proof = co_await attestation_->buildIdentityOwnershipProof(*receipt, answer, journal.prepareRequest());
  Journal next = journal.copyWith(Phase::proofRequested, {.challengeResponse = answer, .proofRequest = proof});
  next = co_await write(std::move(next));
  co_return next;
}

Task<journals::PersonalIdentityOwnershipMutationJournal> Coordinator::answerChallenge(Journal journal) {
  co_await assertPackageUnchanged(journal);
  std::optional<Json> envelope;
  try {
    envelope = co_await post(kIdentityOwnershipProofsStep, journal.proofRequest());
  } catch (const Exception& refused) {
    if (refused.code() != kIdentityOwnershipChallengeConflict) throw;
  }
  if (!envelope) {
    // The journaled challenge can no longer be answered: one new one.
    const Json receipt = co_await attestedReceipt();
    const Json answer = co_await post(kIdentityOwnershipChallengesStep, journal.prepareRequest());
    const Json proof = co_await attestation_->buildIdentityOwnershipProof(receipt, answer, journal.prepareRequest());
    Journal reissued = journal.copyWith(Phase::proofRequested, {.challengeResponse = answer, .proofRequest = proof});
    journal = co_await write(std::move(reissued));
    envelope = co_await post(kIdentityOwnershipProofsStep, journal.proofRequest());
  }
  checkIdentityOwnershipProofEnvelope(*envelope, journal.prepareRequest(), journal.challengeResponse(), principal_);
  const Json commitRequest = identityOwnershipCommitRequest(journal.prepareRequest(), *envelope);
  Journal next = journal.copyWith(Phase::commitRequested, {.proofResponse = *envelope, .commitRequest = commitRequest});
  next = co_await write(std::move(next));
  co_return next;
}

Task<journals::PersonalIdentityOwnershipMutationJournal> Coordinator::commit(Journal journal) {
  co_await assertPackageUnchanged(journal);
  const Json receipt = co_await post(kIdentityOwnershipCommitsStep, journal.commitRequest());
  checkIdentityOwnershipMutationReceipt(receipt, journal.prepareRequest(), journal.proofResponse(), principal_);
  Journal next = journal.copyWith(Phase::mutationCommitted, {.mutationReceipt = receipt});
  next = co_await write(std::move(next));
  co_return next;
}

Task<journals::PersonalIdentityOwnershipMutationJournal> Coordinator::postflight(Journal journal) {
  const PersonalIdentityOwnershipPreflightComparison comparison = co_await preflight_->inspectAndCompare();
  if (!boundAfterwards(comparison, journal.prepareRequest())) throw failure("identity_ownership_postflight_changed");
  const Json request = identityOwnershipVerificationRequest(journal.prepareRequest(), journal.mutationReceipt(),
                                                            comparison.snapshot().version());
  Journal next = journal.copyWith(Phase::verificationRequested, {.verificationRequest = request});
  next = co_await write(std::move(next));
  co_return next;
}

Task<journals::PersonalIdentityOwnershipMutationJournal> Coordinator::verify(Journal journal) {
  const Json receipt = co_await post(kIdentityOwnershipVerificationsStep, journal.verificationRequest());
  checkIdentityOwnershipVerificationReceipt(receipt, journal.verificationRequest(), journal.mutationReceipt(),
                                            journal.prepareRequest(), principal_);
  Journal next = journal.copyWith(Phase::verified, {.verificationReceipt = receipt});
  next = co_await write(std::move(next));
  co_return next;
}

// --- Checks and calls

void Coordinator::recheckStored(const Journal& journal) const {
  if (journal.proofResponse().is_object()) {
    checkIdentityOwnershipProofEnvelope(journal.proofResponse(), journal.prepareRequest(), journal.challengeResponse(),
                                        principal_);
  }
  if (journal.mutationReceipt().is_object()) {
    checkIdentityOwnershipMutationReceipt(journal.mutationReceipt(), journal.prepareRequest(), journal.proofResponse(),
                                          principal_);
  }
  if (journal.verificationReceipt().is_object()) {
    checkIdentityOwnershipVerificationReceipt(journal.verificationReceipt(), journal.verificationRequest(),
                                              journal.mutationReceipt(), journal.prepareRequest(), principal_);
  }
}

Task<void> Coordinator::assertPackageUnchanged(const Journal& journal) {
  const Json expected = journal.prepareRequest()["source_package"];
  const PersonalRecoverySourcePackageBinding binding =
      co_await backups_->buildSourcePackageBindingAfterRestart(principal_, database_path_);
  if (!journals::deepEqual(binding.toJson(), expected)) throw failure("identity_ownership_source_binding_mismatch");
}

Task<Json> Coordinator::attestedReceipt() {
  const authority::PersonalRecoverySourceAttestationResult attested = co_await attestation_->startAttestation();
  co_return attested.receipt;
}

Task<Json> Coordinator::post(const char* step, Json body) {
  std::optional<HttpResponse> response;
  try {
    response = co_await api_->authenticatedPortalPost(std::string(kIdentityOwnershipMutationsPath) + step,
                                                      std::move(body));
  } catch (const std::exception&) {
    // No answer at all: the server never saw it, or it is down.
  }
  if (!response) throw failure("identity_ownership_mutation_unavailable");
  co_return readIdentityOwnershipAnswer(response->status, response->body);
}

Task<journals::PersonalIdentityOwnershipMutationJournal> Coordinator::write(Journal journal) {
  co_await journals_->write(journal);
  co_return journal;
}

}  // namespace qv::recovery
