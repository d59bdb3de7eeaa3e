#include "quillvane/services/recovery/personal_recovery_completion_service.h"

#include <utility>
#include <vector>

#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/personal_recovery_forward_engine.h"
#include "quillvane/services/recovery/personal_recovery_local_history_adopter.h"
#include "quillvane/services/recovery/personal_recovery_team_grant_service.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane/synchronization/synchronization_governor.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/database/database.h"

namespace qv::recovery {
namespace completion_service_detail {

using Journal = journals::PersonalRecoveryCompletionJournal;
using Phase = journals::PersonalRecoveryCompletionPhase;
using Selection = PersonalRecoverySyncSelection;

constexpr char kMismatch[] = "completion_binding_mismatch";
constexpr char kTargetChanged[] = "The selected post-recovery sync target changed during completion.";
constexpr char kBindingUnverified[] = "The server recovery binding did not verify.";
constexpr char kBindingChanged[] = "The server recovery binding changed before completion.";
constexpr char kMalformedCode[] = "malformed_completion_response";
constexpr char kMalformed[] = "The recovery completion response was malformed.";
constexpr char kReceiptCode[] = "completion_receipt_mismatch";
constexpr char kCleanupPath[] = "/recovery/personal-history-cleanup/";
constexpr char kLineageCapability[] = "personal_dek_activation_lineage.v1";

[[noreturn]] void fail(const char* code, const char* message) { throw PersonalRecoveryCompletionException(code, message); }

bool succeeded(const HttpResponse& response) { return response.status >= 200 && response.status <= 299; }

// "<label> failed (<status>). Recovery will resume safely." with the body's
// `code`, else its `machine_code`, when that is text.
[[noreturn]] void failHttp(const HttpResponse& response, const char* label) {
  std::string code = "recovery_completion_failed";
  const Json body = Json::parse(response.body, nullptr, false);
  if (!body.is_discarded() && body.is_object()) {
    const auto found = body.find("code");
    Json value;
    if (found != body.end() && !found->is_null()) {
      value = *found;
    } else if (body.contains("machine_code")) {
      value = body["machine_code"];
    }
    if (value.is_string()) code = value.get<std::string>();
  }
  throw PersonalRecoveryCompletionException(
      code, std::string(label) + " failed (" + std::to_string(response.status) + "). Recovery will resume safely.");
}

Json objectBody(const HttpResponse& response) {
  Json body = Json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) fail(kMalformedCode, kMalformed);
  return body;
}

Json outcomesJson(const std::vector<PersonalRecoveryTeamGrantOutcome>& outcomes) {
  Json list = Json::array();
  for (const PersonalRecoveryTeamGrantOutcome& outcome : outcomes) list.push_back(outcome.toJson());
  return list;
}

std::vector<PersonalRecoveryTeamGrantOutcome> outcomesOf(const Json& list) {
  std::vector<PersonalRecoveryTeamGrantOutcome> outcomes;
  for (const Json& entry : list) {
    PersonalRecoveryTeamGrantOutcome outcome;
    outcome.workspaceId = entry.value("workspace_id", "");
    outcome.status = entry.value("status", "");
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

bool sameId(const std::string& a, const std::string& b) { return lowerAsciiText(a) == lowerAsciiText(b); }

bool textEquals(const Json& value, const std::optional<std::string>& expected) {
  return expected && value.is_string() && value.get<std::string>() == *expected;
}

// The run a SingleFlight starts: a callable with its own copy of the request.
class CompletionStart {
 public:
  using Runner = std::function<Task<PersonalRecoveryCompletionResult>(PersonalRecoveryCompletionRequest)>;
  CompletionStart(Runner runner, PersonalRecoveryCompletionRequest request)
      : runner_(std::move(runner)), request_(std::move(request)) {}
  Task<PersonalRecoveryCompletionResult> operator()() const { return runner_(request_); }

 private:
  Runner runner_;
  PersonalRecoveryCompletionRequest request_;
};

Task<void> stopOf(std::shared_ptr<SynchronizationGovernor> governor) { co_await governor->stop(); }
Task<void> startOf(std::shared_ptr<SynchronizationGovernor> governor) { co_await governor->start(); }
Task<std::string> scopeOf(std::shared_ptr<SynchronizationGovernor> governor) {
  std::string scope = co_await governor->recoveryPersonalSyncScopeId();
  co_return scope;
}
Task<void> passOf(std::shared_ptr<SynchronizationGovernor> governor, std::string scope) {
  co_await governor->verifiedRecoveryNetworkSync(std::move(scope));
}

}  // namespace completion_service_detail

using namespace completion_service_detail;

PersonalRecoveryCompletionSyncOwner PersonalRecoveryCompletionSyncOwner::of(
    std::shared_ptr<SynchronizationGovernor> governor) {
  PersonalRecoveryCompletionSyncOwner owner;
  owner.stop = [governor] { return stopOf(governor); };
  owner.start = [governor] { return startOf(governor); };
  owner.personalScopeId = [governor] { return scopeOf(governor); };
  owner.verifiedPersonalSync = [governor](std::string scope) { return passOf(governor, std::move(scope)); };
  return owner;
}

PersonalRecoveryCompletionService::PersonalRecoveryCompletionService(PersonalRecoveryCompletionCollaborators with)
    : with_(std::move(with)) {}

Task<std::optional<journals::PersonalRecoveryCompletionJournal>> PersonalRecoveryCompletionService::readCompletionJournal() {
  std::optional<Journal> journal = co_await with_.journals->read();
  co_return journal;
}

Task<PersonalRecoveryCompletionResult> PersonalRecoveryCompletionService::runOrResume(
    PersonalRecoveryCompletionRequest request) {
  if (request.syncSelection == Selection::filesystem || with_.profileId.empty() || with_.canonicalPrincipalId.empty()) {
    fail("filesystem_reconciliation_required", "Filesystem recovery requires an empty or equivalent target.");
  }
  if (flight_.isRunning(0)) {
    if (running_ != request.syncSelection) fail(kMismatch, kTargetChanged);
  } else {
    running_ = request.syncSelection;
  }
  CompletionStart start([this](PersonalRecoveryCompletionRequest r) { return completion(std::move(r)); },
                        std::move(request));
  PersonalRecoveryCompletionResult result = co_await flight_.run(0, std::move(start));
  co_return result;
}

// A run that stops says why in the log: the panel shows only that it paused.
Task<PersonalRecoveryCompletionResult> PersonalRecoveryCompletionService::completion(
    PersonalRecoveryCompletionRequest request) {
  std::exception_ptr failure;
  try {
    PersonalRecoveryCompletionResult result = co_await completionRun(std::move(request));
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  if (with_.logger) {
    std::string phase = "none";
    try {
      if (const std::optional<Journal> journal = co_await with_.journals->read()) {
        phase = journals::completionPhaseName(journal->phase);
      }
    } catch (...) {
      phase = "unreadable";
    }
    with_.logger->warning("[Recovery Completion] Paused at phase " + phase + ": " + describeError(failure));
  }
  std::rethrow_exception(failure);
}

Task<PersonalRecoveryCompletionResult> PersonalRecoveryCompletionService::completionRun(
    PersonalRecoveryCompletionRequest request) {
  std::optional<Journal> journal = co_await with_.journals->read();
  if (journal && journal->phase == Phase::completed) {
    const recovery_hold::LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
    // A completed journal of an earlier recovery says nothing about this one.
    if (inspection.state && !sameId(inspection.state->operationId, journal->operationId)) journal.reset();
  }
  if (journal) {
    if (journal->syncSelection != request.syncSelection || journal->filesystemPath ||
        journal->filesystemTargetProvenEmptyOrEquivalent) {
      fail(kMismatch, kTargetChanged);
    }
    // A device-only journal has no server operation to complete.
    if (journal->phase < Phase::completed && (journal->isLocalOnly() || !journal->recoveryCapability)) {
      fail(kMismatch, kBindingUnverified);
    }
  }
  if (!journal || journal->phase < Phase::ordinarySyncVerified) co_await with_.sync.stop();
  Journal current;
  if (journal) {
    current = *journal;
    if (current.phase == Phase::localAdopted) current = co_await resumeAdopted(current);
  } else {
    current = co_await firstRun(request);
  }
  PersonalRecoveryCompletionPipeline pipeline(*this);
  const Journal finished = co_await pipeline.run(std::move(current));
  PersonalRecoveryCompletionResult result;
  result.teamGrantOutcomes = outcomesOf(finished.teamGrantOutcomes);
  result.syncSelection = request.syncSelection;
  co_return result;
}

Task<PersonalRecoveryCompletionService::Journal> PersonalRecoveryCompletionService::firstRun(
    PersonalRecoveryCompletionRequest request) {
  const PersonalRecoveryForwardStatus status = co_await with_.engine->runOrResume();
  if (!isValidPersonalRecoveryProtocolBinding(Json(status.recoveryCapability()), Json(status.cutoverGeneration())) ||
      !status.holdGeneration()) {
    fail(kMismatch, kBindingUnverified);
  }
  PersonalRecoveryVerifiedHistory verified = co_await with_.engine->reopenVerifiedHistory(status);
  const PersonalRecoveryLocalAdoptionResult adopted =
      co_await with_.adopter->adopt(verified.stored.artifact, verified.localAdoptionProof);
  const std::vector<PersonalRecoveryTeamGrantOutcome> outcomes = co_await with_.teamGrants->followUp(status);
  Journal journal;
  journal.profileId = with_.profileId;
  journal.operationId = status.operationId();
  journal.holdGeneration = *status.holdGeneration();
  journal.recoveryCapability = status.recoveryCapability();
  journal.cutoverGeneration = status.cutoverGeneration();
  journal.phase = Phase::localAdopted;
  journal.localAdoption = adopted.localAdoption;
  journal.uploadRebaseline = adopted.uploadRebaseline;
  journal.syncSelection = request.syncSelection;
  journal.teamGrantOutcomes = outcomesJson(outcomes);
  co_await with_.journals->write(journal);
  co_return journal;
}

Task<PersonalRecoveryCompletionService::Journal> PersonalRecoveryCompletionService::resumeAdopted(Journal journal) {
  const HttpResponse response =
      co_await with_.api->authenticatedPortalGet(personalRecoveryOperationPath(journal.operationId, "convergence"));
  if (!succeeded(response)) failHttp(response, "Recovery completion status");
  const Json body = objectBody(response);
  std::optional<PersonalRecoveryForwardStatus> read;
  try {
    read = PersonalRecoveryForwardStatus::fromJson(body);
  } catch (const crypto::FormatError&) {
    fail(kMismatch, kBindingUnverified);
  }
  const PersonalRecoveryForwardStatus& status = *read;
  const bool bound = (status.serverVerified() || status.completed()) && sameId(status.operationId(), journal.operationId) &&
                     journal.recoveryCapability == status.recoveryCapability() &&
                     journal.cutoverGeneration == status.cutoverGeneration() &&
                     (status.completed() || status.holdGeneration() == journal.holdGeneration);
  if (!bound) fail(kMismatch, kBindingChanged);
  if (status.recoveryCapability() == kLineageCapability) co_await with_.engine->verifyActivationReadback(status);
  if (!status.completed()) {
    const std::vector<PersonalRecoveryTeamGrantOutcome> outcomes = co_await with_.teamGrants->followUp(status);
    Json refreshed = outcomesJson(outcomes);
    if (refreshed != journal.teamGrantOutcomes) {
      journal = journal.refreshTeamGrantOutcomes(std::move(refreshed));
      co_await with_.journals->write(journal);
    }
  }
  co_return journal;
}

Task<void> PersonalRecoveryCompletionService::writeJournal(Journal journal) { co_await with_.journals->write(std::move(journal)); }

Task<nlohmann::ordered_json> PersonalRecoveryCompletionService::completeOnServer(Journal journal) {
  const HttpResponse response = co_await with_.api->authenticatedPortalPost(
      personalRecoveryOperationPath(journal.operationId, "completion"), journal.completionRequest());
  if (!succeeded(response)) failHttp(response, "Recovery completion");
  Json receipt = objectBody(response);
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  const auto& state = inspection.state;
  const bool verified = journal.verifiesServerReceipt(receipt) && state &&
                        sameId(state->operationId, journal.operationId) &&
                        receipt["candidate_umk_key_id"] == state->candidateUmkKeyId &&
                        textEquals(receipt["candidate_personal_dek_id"], state->candidatePersonalDekId);
  if (!verified) fail(kReceiptCode, "The server completion receipt did not verify.");
  co_return receipt;
}

Task<void> PersonalRecoveryCompletionService::cleanServerStaging(Journal journal) {
  const Json* receiptId = nullptr;
  if (journal.serverReceipt && journal.serverReceipt->contains("receipt_id") &&
      (*journal.serverReceipt)["receipt_id"].is_string()) {
    receiptId = &(*journal.serverReceipt)["receipt_id"];
  }
  if (!receiptId) fail(kReceiptCode, "The server completion receipt is unavailable.");
  Json request = Json::object();
  request["contract"] = "personal_recovery_cleanup_request.v1";
  request["scope"] = "personal";
  request["operation_id"] = journal.operationId;
  request["hold_generation"] = journal.holdGeneration;
  request["completion_receipt_id"] = *receiptId;
  const HttpResponse response = co_await with_.api->authenticatedSyncPost(kCleanupPath, request);
  if (!succeeded(response)) failHttp(response, "Recovery staging cleanup");
  const Json answer = objectBody(response);
  const bool clean = answer.value("contract", Json()) == "personal_recovery_cleanup_receipt.v1" &&
                     answer.value("operation_id", Json()) == request["operation_id"] &&
                     answer.value("hold_generation", Json()) == request["hold_generation"] &&
                     answer.value("completion_receipt_id", Json()) == request["completion_receipt_id"] &&
                     answer.value("state", Json()) == "verified_clean";
  if (!clean) fail("cleanup_receipt_mismatch", "Recovery staging cleanup could not be verified.");
}

// Inside the journal's cleanup right: the candidate keys it keeps are read
// while the hold still stands, which every other reader is refused.
Task<void> PersonalRecoveryCompletionService::cleanLocalMaterial(Journal journal) {
  std::function<Task<void>()> cleanup = [this, journal]() { return cleanLocalMaterialAuthorized(journal); };
  co_await with_.journals->runAuthorizedLocalCleanup<void>(std::move(cleanup));
}

Task<void> PersonalRecoveryCompletionService::cleanLocalMaterialAuthorized(Journal journal) {
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  const auto& state = inspection.state;
  if (!state || !sameId(state->operationId, journal.operationId) || !state->candidatePersonalDekId ||
      !state->sourcePreRekey) {
    fail("local_cleanup_unavailable", "Recovery material cleanup could not be resumed.");
  }
  const std::string dekId = *state->candidatePersonalDekId;
  // After a restart the candidate keys may not be in memory yet.
  co_await with_.keyManager->resolveUmk(state->candidateUmkKeyId);
  if (!with_.keyManager->getPersonalDek(dekId)) co_await with_.keyManager->resolvePersonalDekById(dekId);
  co_await with_.keyManager->retainOnlyPersonalKeys(dekId, state->candidateUmkKeyId);
  co_await with_.sourceBackup->removeVerifiedReplicasAfterCompletion(*state->sourcePreRekey);
  co_await with_.artifacts->removeAfterCompletion(journal.operationId);
}

Task<void> PersonalRecoveryCompletionService::clearPendingRecovery(Journal journal) {
  co_await with_.holdStore->clearAfterCompletion(journal.operationId);
}

Task<void> PersonalRecoveryCompletionService::restoreAndVerifySync(Journal journal) {
  const Selection selection = journal.syncSelection;
  std::exception_ptr failure;
  try {
    co_await restoreSync(std::move(journal));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await holdSyncAfterFailure(selection);
  std::rethrow_exception(failure);
}

Task<void> PersonalRecoveryCompletionService::restoreSync(Journal journal) {
  const PersonalHistoryCheckpoint checkpoint =
      co_await PersonalHistoryCheckpointCalculator::calculate(with_.canonicalPrincipalId, *with_.database);
  const Json& expected = journal.localAdoption["post_write_checkpoint"];
  if (expected.value("digest", Json()) != checkpoint.digest ||
      expected.value("record_count", Json()) != checkpoint.recordCount ||
      expected.value("tombstone_count", Json()) != checkpoint.tombstoneCount) {
    fail("ordinary_sync_verification_failed", "Recovered Personal history changed before its first sync.");
  }
  if (journal.syncSelection == Selection::http) {
    const std::string scope = co_await with_.sync.personalScopeId();
    co_await with_.settings.restoreHttp(with_.database->nodeId(), scope, journal.uploadRebaseline);
    co_await with_.sync.verifiedPersonalSync(scope);
  } else {
    co_await with_.settings.leaveSyncDisabled();
  }
  if (journal.syncSelection != Selection::disabled) co_await with_.sync.start();
}

// Sync stays stopped and the chosen target parked; the original failure is
// what the caller sees, whatever these steps meet.
Task<void> PersonalRecoveryCompletionService::holdSyncAfterFailure(Selection selection) {
  try {
    co_await with_.sync.stop();
  } catch (...) {
  }
  try {
    if (selection == Selection::http) {
      co_await with_.settings.suspendHttp();
    } else if (selection == Selection::filesystem) {
      co_await with_.settings.clearFolder();
    } else {
      co_await with_.settings.leaveSyncDisabled();
    }
  } catch (...) {
  }
}

}  // namespace qv::recovery
