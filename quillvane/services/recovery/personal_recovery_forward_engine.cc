#include "quillvane/services/recovery/personal_recovery_forward_engine.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/async/background.h"
#include "quillvane/services/access/query_parameter.h"
#include "quillvane/services/access/personal_canonical_json.h"
#include "quillvane/services/access/personal_dek_activation_contract.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"
#include "quillvane/services/recovery/personal_recovery_staging_pages.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using recovery_hold::LocalRecoveryPendingKeyBundle;
using recovery_hold::LocalRecoveryPendingState;

constexpr int kAdvanceRounds = 12;
constexpr std::int64_t kFetchPageSize = 50;
constexpr char kStatePath[] = "convergence";
constexpr char kHoldPath[] = "hold";
constexpr char kStagingPagePath[] = "/recovery/personal-history-staging/pages/";
constexpr char kStagingCompletePath[] = "/recovery/personal-history-staging/complete/";
constexpr char kApplyPath[] = "/recovery/personal-history-apply/";
constexpr char kFetchPath[] = "/recovery/personal-history-fetch/";
constexpr char kActivationReadbackPath[] = "/portal/personal-dek-activation-lineage/?request_id=";
constexpr char kReceiptUnverified[] = "The complete recovery activation receipt did not verify.";
constexpr char kFetchMalformed[] = "Recovery fetch-back response was malformed.";
constexpr char kFetchPagination[] = "Recovery fetch-back pagination was invalid.";
constexpr char kFetchMismatch[] = "Recovery fetch-back did not match the resolved artifact.";

[[noreturn]] void fail(const char* code, const std::string& message) {
  throw PersonalRecoveryForwardException(code, message);
}

bool succeeded(const HttpResponse& response) { return response.status >= 200 && response.status <= 299; }

// "<label> failed (<status>). ..." with the body's `code`, else its
// `machine_code`, else the step's own code.
[[noreturn]] void failHttp(const HttpResponse& response, const char* label, const char* defaultCode) {
  std::string code = defaultCode;
  const Json body = Json::parse(response.body, nullptr, false);
  if (!body.is_discarded() && body.is_object()) {
    const auto found = body.find("code");
    if (found != body.end() && found->is_string()) {
      code = found->get<std::string>();
    } else if (found == body.end() || found->is_null()) {
      const auto machine = body.find("machine_code");
      if (machine != body.end() && machine->is_string()) code = machine->get<std::string>();
    }
  }
  fail(code.c_str(), std::string(label) + " failed (" + std::to_string(response.status) +
                         "). Local recovery remains pending.");
}

using access::percentEncoded;

PersonalRecoveryForwardStatus parseStatus(const HttpResponse& response) {
  if (!succeeded(response)) failHttp(response, "Recovery progression", "recovery_progression_failed");
  const Json body = Json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    fail("malformed_convergence_response", "The Personal recovery response was malformed.");
  }
  try {
    return PersonalRecoveryForwardStatus::fromJson(body);
  } catch (const crypto::FormatError&) {
    fail("malformed_convergence_response", "The Personal recovery response was malformed.");
  }
}

bool sameId(const std::string& a, const std::string& b) { return lowerAsciiText(a) == lowerAsciiText(b); }

Json wireRecords(const PersonalResolvedHistoryArtifact& artifact) {
  Json records = Json::array();
  for (const PersonalEncryptedHistoryRecord& record : artifact.records()) records.push_back(record.toWireJson());
  return records;
}

Json digestRecords(const Json& records) {
  Json list = Json::array({"personal_resolved_envelopes.v1"});
  for (const Json& record : records) list.push_back(record);
  return list;
}

bool isCheckpointObject(const Json& checkpoint) {
  if (!checkpoint.is_object() || checkpoint.size() != 5) return false;
  for (const char* key : {"contract", "status", "digest", "record_count", "tombstone_count"}) {
    if (!checkpoint.contains(key)) return false;
  }
  return checkpoint["contract"] == "personal_history_checkpoint.v1" && checkpoint["status"] == "available" &&
         isRecoveryDigest(checkpoint["digest"]) &&
         areRecoveryCounts(checkpoint["record_count"], checkpoint["tombstone_count"]);
}

struct FetchPage {
  Json manifest;
  Json records;
  std::optional<std::int64_t> nextOffset;
};

FetchPage parseFetchPage(const Json& body, const std::string& operationId, const std::string& holdGeneration) {
  auto malformed = [] { fail("fetch_back_mismatch", kFetchMalformed); };
  if (!body.is_object() || body.size() != 7) malformed();
  for (const char* key : {"contract", "scope", "operation_id", "hold_generation", "manifest", "records", "next_offset"}) {
    if (!body.contains(key)) malformed();
  }
  if (body["contract"] != "personal_recovery_fetch_page.v1" || body["scope"] != "personal" ||
      !body["operation_id"].is_string() || !sameId(body["operation_id"].get<std::string>(), operationId) ||
      body["hold_generation"] != holdGeneration || !body["manifest"].is_object() || !body["records"].is_array()) {
    malformed();
  }
  for (const Json& record : body["records"]) {
    if (!record.is_object()) malformed();
  }
  const Json& next = body["next_offset"];
  if (!next.is_null() && !isRecoveryCount(next)) malformed();
  const Json& manifest = body["manifest"];
  if (manifest.size() != 6) malformed();
  for (const char* key : {"contract", "encrypted_envelope_digest", "post_write_checkpoint", "record_count",
                          "tombstone_count", "server_verified"}) {
    if (!manifest.contains(key)) malformed();
  }
  if (manifest["contract"] != "personal_recovery_fetch_manifest.v1" ||
      !isRecoveryDigest(manifest["encrypted_envelope_digest"]) || !isCheckpointObject(manifest["post_write_checkpoint"]) ||
      !isRecoveryCount(manifest["record_count"]) || !isRecoveryCount(manifest["tombstone_count"]) ||
      !manifest["server_verified"].is_boolean()) {
    malformed();
  }
  FetchPage page;
  page.manifest = manifest;
  page.records = body["records"];
  if (!next.is_null()) page.nextOffset = next.get<std::int64_t>();
  return page;
}

// What the activation receipt must prove about this recovery.
struct ReceiptExpectations {
  std::string requestId;
  std::string holdGeneration;
  std::string canonicalPrincipalId;
  std::string artifactSha256;
  LocalRecoveryPendingState pending;
};

Json verifiedActivationResponse(const HttpResponse& response, const ReceiptExpectations& expected) {
  if (!succeeded(response)) failHttp(response, "Recovery activation read-back", "activation_receipt_mismatch");
  try {
    const Json body = Json::parse(response.body);
    const Json& receipt = body.at("activation_receipt");
    const Json& candidate = receipt.at("candidate_authority");
    Json request = Json::object();
    request["contract"] = access::kActivationRequestContract;
    for (const char* member : {"request_id", "request_digest", "canonical_principal_id", "transition_mode",
                               "predecessor", "expected_pointer", "umk_lineage_head", "mode_evidence"}) {
      request[member] = receipt.at(member);
    }
    Json candidateRequest = Json::object();
    candidateRequest["dek_id"] = candidate.at("dek_id");
    candidateRequest["generation"] = candidate.at("pointer_generation");
    request["candidate"] = std::move(candidateRequest);
    const Json validRequest = access::validatePersonalDekActivationRequest(request);
    const Json validResponse = access::validatePersonalDekActivationResponse(body, validRequest);

    const Json& evidence = receipt.at("mode_evidence");
    const Json& head = receipt.at("umk_lineage_head");
    const Json& previous = receipt.at("previous_authority");
    const Json& pointer = receipt.at("expected_pointer");
    const LocalRecoveryPendingState& pending = expected.pending;
    const std::string sourceDek = evidence.at("source_dek_id").get<std::string>();
    bool ok = receipt.at("request_id") == expected.requestId &&
              receipt.at("canonical_principal_id") == expected.canonicalPrincipalId &&
              receipt.at("transition_mode") == "recovery_promotion" &&
              sameId(evidence.at("operation_id").get<std::string>(), pending.operationId) &&
              evidence.at("hold_generation") == expected.holdGeneration &&
              std::find(pending.sourcePersonalDekIds.begin(), pending.sourcePersonalDekIds.end(), sourceDek) !=
                  pending.sourcePersonalDekIds.end() &&
              (!pending.sourcePersonalDekHeadId || sourceDek == *pending.sourcePersonalDekHeadId) &&
              pending.candidatePersonalDekId && evidence.at("candidate_dek_id") == *pending.candidatePersonalDekId &&
              evidence.at("resolved_history_artifact_digest") == expected.artifactSha256 &&
              evidence.at("umk_transition_receipt_id") == head.at("receipt_id") &&
              evidence.at("umk_transition_receipt_digest") == head.at("receipt_digest") &&
              head.at("umk_key_id") == pending.candidateUmkKeyId && previous.at("kind") == "dek" &&
              previous.at("dek_id") == pointer.at("dek_id") &&
              previous.at("pointer_generation") == pointer.at("generation");
    if (ok) return validResponse;
  } catch (const PersonalRecoveryForwardException&) {
    throw;
  } catch (const std::exception&) {
  }
  fail("activation_receipt_mismatch", kReceiptUnverified);
}

Json holdAcquisitionBody(const PersonalRecoveryForwardStatus& status, const PersonalResolvedHistoryStoredArtifact& stored) {
  const PersonalRecoveryResolutionBinding& binding = stored.artifact.binding();
  Json manifest = Json::object();
  manifest["contract"] = "personal_history_snapshot_manifest.v1";
  manifest["manifest_id"] = binding.serverManifestId;
  manifest["history_checkpoint"] = status.expectedHistoryCheckpoint();
  Json resolved = Json::object();
  resolved["contract"] = "personal_recovery_resolved_binding.v1";
  resolved["operation_id"] = status.operationId();
  resolved["canonical_principal_id"] = binding.canonicalPrincipalId;
  resolved["candidate_umk_key_id"] = status.candidateUmkKeyId();
  resolved["candidate_personal_dek_id"] = status.candidatePersonalDekId();
  resolved["recognized_local_owner_aliases"] = binding.recognizedLocalOwnerAliases;
  resolved["server_manifest"] = std::move(manifest);
  resolved["receipt"] = stored.receipt.toJson();
  Json body = Json::object();
  body["contract"] = "personal_recovery_hold_acquisition.v1";
  body["expected_observation_version"] = status.expectedObservationVersion();
  body["resolved_artifact"] = std::move(resolved);
  return body;
}

Json scopedBody(const char* contract, const std::string& operationId, const std::string& holdGeneration) {
  Json body = Json::object();
  body["contract"] = contract;
  body["scope"] = "personal";
  body["operation_id"] = operationId;
  body["hold_generation"] = holdGeneration;
  return body;
}

std::string fetchPath(const std::string& operationId, const std::string& holdGeneration, std::int64_t offset) {
  return std::string(kFetchPath) + "?scope=personal&operation_id=" + percentEncoded(operationId) +
         "&hold_generation=" + percentEncoded(holdGeneration) + "&page_size=" + std::to_string(kFetchPageSize) +
         "&offset=" + std::to_string(offset);
}

std::vector<Json> buildBodies(std::string principal, Json checkpoint, std::string holdGeneration,
                              std::string operationId, const PersonalResolvedHistoryStoredArtifact* stored) {
  return buildPersonalRecoveryStagingPageBodies(principal, checkpoint, holdGeneration, operationId, *stored);
}

class BodiesJob {
 public:
  BodiesJob(std::string principal, Json checkpoint, std::string holdGeneration, std::string operationId,
            const PersonalResolvedHistoryStoredArtifact* stored)
      : principal_(std::move(principal)),
        checkpoint_(std::move(checkpoint)),
        hold_(std::move(holdGeneration)),
        operation_(std::move(operationId)),
        stored_(stored) {}
  std::vector<Json> operator()() const { return buildBodies(principal_, checkpoint_, hold_, operation_, stored_); }

 private:
  std::string principal_;
  Json checkpoint_;
  std::string hold_;
  std::string operation_;
  const PersonalResolvedHistoryStoredArtifact* stored_;
};

}  // namespace

std::string personalRecoveryOperationPath(const std::string& operationId, const std::string& leaf) {
  if (!isRecoveryUuidText(operationId)) {
    fail("invalid_local_pending_state", "A complete local Personal recovery is required.");
  }
  return "/portal/personal-recovery/operations/" + percentEncoded(operationId) + "/" + leaf + "/";
}

struct PersonalRecoveryForwardEngine::Context {
  Context(LocalRecoveryPendingState pending, PersonalResolvedHistoryStoredArtifact stored)
      : pending(std::move(pending)), stored(std::move(stored)) {}

  LocalRecoveryPendingState pending;
  PersonalResolvedHistoryStoredArtifact stored;
};

PersonalRecoveryForwardEngine::PersonalRecoveryForwardEngine(PersonalRecoveryForwardEngineCollaborators with)
    : with_(std::move(with)) {}

Task<PersonalRecoveryForwardEngine::Context> PersonalRecoveryForwardEngine::openContext(bool requireCandidateDek) {
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  if (!inspection.isValidPending() || !inspection.state ||
      (requireCandidateDek && !inspection.state->candidatePersonalDekId) ||
      !isRecoveryUuidText(inspection.state->operationId)) {
    fail("invalid_local_pending_state", "A complete local Personal recovery is required.");
  }
  LocalRecoveryPendingState pending = *inspection.state;
  PersonalResolvedHistoryStoredArtifact stored = co_await with_.resolution->reopenForForwardRecovery();
  const PersonalRecoveryResolutionBinding& binding = stored.artifact.binding();
  if (binding.operationId != pending.operationId || binding.profileId != pending.profileId ||
      !pending.candidatePersonalDekId || stored.artifact.candidateDekId() != *pending.candidatePersonalDekId ||
      !pending.candidateHistoryCheckpoint || binding.candidateHistoryCheckpoint != *pending.candidateHistoryCheckpoint) {
    fail("resolved_artifact_binding_mismatch", "Resolved Personal history does not match local recovery.");
  }
  co_return Context(std::move(pending), std::move(stored));
}

Task<PersonalRecoveryForwardStatus> PersonalRecoveryForwardEngine::readStatus(const Context& context) {
  const HttpResponse response =
      co_await with_.api->authenticatedPortalGet(personalRecoveryOperationPath(context.pending.operationId, kStatePath));
  PersonalRecoveryForwardStatus status = parseStatus(response);
  co_return status;
}

Task<void> PersonalRecoveryForwardEngine::bindStatus(const Context& context, const PersonalRecoveryForwardStatus& status) {
  const LocalRecoveryPendingState& pending = context.pending;
  const PersonalResolvedHistoryArtifact& artifact = context.stored.artifact;
  const bool bound =
      sameId(status.operationId(), pending.operationId) && sameId(status.sourceUmkKeyId(), pending.sourceUmkKeyId) &&
      sameId(status.candidateUmkKeyId(), pending.candidateUmkKeyId) && pending.candidatePersonalDekId &&
      sameId(status.candidatePersonalDekId(), *pending.candidatePersonalDekId) &&
      status.expectedHistoryCheckpoint().value("digest", Json()) == artifact.binding().serverHistoryCheckpoint &&
      (!status.holdGeneration() || (status.holdRecordCount() == artifact.recordCount() &&
                                    status.holdTombstoneCount() == artifact.tombstoneCount()));
  if (!bound) fail("operation_binding_mismatch", "Server recovery bindings did not match local recovery.");
  bool changed = false;
  try {
    co_await with_.holdStore->writeRecoveryProtocolBinding(
        recovery_hold::personalDekActivationRequestIdFor(pending.operationId), status.cutoverGeneration(),
        pending.operationId, status.recoveryCapability(), status.holdGeneration());
  } catch (const crypto::StateError& error) {
    if (std::string(error.what()) != "Recovery protocol binding changed.") throw;
    changed = true;
  }
  if (changed) fail("operation_binding_mismatch", "The retained recovery protocol binding changed.");
}

Task<Json> PersonalRecoveryForwardEngine::readActivationReceipt(const Context& context, const std::string& requestId,
                                                                const std::string& holdGeneration) {
  const HttpResponse response = co_await with_.api->authenticatedPortalGet(kActivationReadbackPath + requestId);
  ReceiptExpectations expected;
  expected.requestId = requestId;
  expected.holdGeneration = holdGeneration;
  expected.canonicalPrincipalId = context.stored.artifact.binding().canonicalPrincipalId;
  expected.artifactSha256 = context.stored.receipt.artifactSha256;
  expected.pending = context.pending;
  Json verified = verifiedActivationResponse(response, expected);
  co_return verified;
}

Task<void> PersonalRecoveryForwardEngine::verifyReadback(const Context& context,
                                                         const PersonalRecoveryForwardStatus& status) {
  if (status.recoveryCapability() == "legacy") co_return;
  const LocalRecoveryPendingKeyBundle bundle =
      co_await with_.holdStore->readPendingBundleForRecovery(context.pending.operationId);
  if (!bundle.recoveryHoldGeneration || !bundle.dekActivationRequestId || !bundle.recoveryCapability ||
      !bundle.cutoverGeneration ||
      (status.holdGeneration() && *status.holdGeneration() != *bundle.recoveryHoldGeneration)) {
    fail("hold_binding_mismatch", "The retained recovery activation hold did not verify.");
  }
  const std::string requestId = *bundle.dekActivationRequestId;
  const Json first = co_await readActivationReceipt(context, requestId, *bundle.recoveryHoldGeneration);
  bool refused = false;
  try {
    co_await with_.holdStore->writeRecoveryProtocolBinding(requestId, *bundle.cutoverGeneration,
                                                           context.pending.operationId, *bundle.recoveryCapability,
                                                           bundle.recoveryHoldGeneration, first);
  } catch (const crypto::StateError&) {
    refused = true;
  }
  if (refused) fail("activation_receipt_mismatch", "The retained recovery activation receipt changed.");
  const Json second = co_await readActivationReceipt(context, requestId, *bundle.recoveryHoldGeneration);
  if (access::canonicalPersonalDekActivationJson(first) != access::canonicalPersonalDekActivationJson(second)) {
    fail("activation_receipt_mismatch", "The exact recovery activation read-back changed.");
  }
}

Task<Json> PersonalRecoveryForwardEngine::fetchBackAndVerify(const Context& context, const std::string& holdGeneration) {
  const PersonalResolvedHistoryArtifact& artifact = context.stored.artifact;
  const std::string& operationId = context.pending.operationId;
  std::int64_t offset = 0;
  std::optional<Json> manifest;
  Json fetched = Json::array();
  for (;;) {
    const HttpResponse response = co_await with_.api->authenticatedSyncGet(fetchPath(operationId, holdGeneration, offset));
    if (!succeeded(response)) failHttp(response, "Recovery fetch-back", "fetch_back_failed");
    const Json body = Json::parse(response.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) throw crypto::FormatError(kFetchMalformed);
    FetchPage page = parseFetchPage(body, operationId, holdGeneration);
    if (manifest && canonicalRecoveryText(*manifest) != canonicalRecoveryText(page.manifest)) {
      fail("fetch_back_mismatch", "Recovery fetch-back changed between pages.");
    }
    if (!manifest) manifest = page.manifest;
    const std::int64_t recordCount = (*manifest)["record_count"].get<std::int64_t>();
    const auto length = static_cast<std::int64_t>(page.records.size());
    const auto before = static_cast<std::int64_t>(fetched.size());
    bool paged = recordCount == artifact.recordCount() &&
                 (*manifest)["tombstone_count"].get<std::int64_t>() == artifact.tombstoneCount() &&
                 length <= kFetchPageSize && before + length <= recordCount;
    if (page.nextOffset) {
      paged = paged && length > 0 && offset + length == *page.nextOffset && *page.nextOffset < recordCount;
    } else {
      paged = paged && offset + length == recordCount;
    }
    if (!paged) fail("fetch_back_mismatch", kFetchPagination);
    for (Json& record : page.records) fetched.push_back(std::move(record));
    if (!page.nextOffset) break;
    offset = *page.nextOffset;
  }
  const std::string digest = canonicalRecoveryDigest(digestRecords(fetched));
  const Json& last = *manifest;
  const bool matches = canonicalRecoveryText(fetched) == canonicalRecoveryText(wireRecords(artifact)) &&
                       digest == context.stored.receipt.encryptedEnvelopeDigest &&
                       last["encrypted_envelope_digest"] == digest &&
                       last["record_count"] == artifact.recordCount() &&
                       last["tombstone_count"] == artifact.tombstoneCount() && last["server_verified"] == true;
  if (!matches) fail("fetch_back_mismatch", kFetchMismatch);
  Json verification = Json::object();
  verification["contract"] = "personal_recovery_desktop_verification.v1";
  verification["encrypted_envelope_digest"] = digest;
  verification["post_write_checkpoint"] = last["post_write_checkpoint"];
  verification["record_count"] = artifact.recordCount();
  verification["tombstone_count"] = artifact.tombstoneCount();
  co_return verification;
}

Task<void> PersonalRecoveryForwardEngine::stage(const Context& context, const PersonalRecoveryForwardStatus& status,
                                                const std::string& holdGeneration) {
  std::vector<Json> bodies;
  bool tooLarge = false;
  try {
    bodies = co_await runInBackground(BodiesJob(context.stored.artifact.binding().canonicalPrincipalId,
                                                status.expectedHistoryCheckpoint(), holdGeneration,
                                                context.pending.operationId, &context.stored));
  } catch (const PersonalRecoveryStagingPageBuildException&) {
    tooLarge = true;
  }
  if (tooLarge) fail("staged_artifact_too_large", "A recovery record is too large for bounded staging.");
  for (Json& body : bodies) {
    const HttpResponse response = co_await with_.api->authenticatedSyncPost(kStagingPagePath, std::move(body));
    if (!succeeded(response)) failHttp(response, "Recovery input staging", "recovery_sync_step_failed");
  }
  const HttpResponse complete = co_await with_.api->authenticatedSyncPost(
      kStagingCompletePath,
      scopedBody("personal_recovery_staging_complete.v1", context.pending.operationId, holdGeneration));
  if (!succeeded(complete)) failHttp(complete, "Recovery input verification", "recovery_sync_step_failed");
}

Task<PersonalRecoveryForwardStatus> PersonalRecoveryForwardEngine::advance(const Context& context,
                                                                          const std::string& holdGeneration,
                                                                          Json desktopVerification) {
  Json body = Json::object();
  body["contract"] = "personal_recovery_convergence_advance.v1";
  body["hold_generation"] = holdGeneration;
  body["desktop_verification"] = std::move(desktopVerification);
  const HttpResponse response = co_await with_.api->authenticatedPortalPost(
      personalRecoveryOperationPath(context.pending.operationId, kStatePath), std::move(body));
  PersonalRecoveryForwardStatus status = parseStatus(response);
  co_await bindStatus(context, status);
  co_return status;
}

Task<PersonalRecoveryForwardStatus> PersonalRecoveryForwardEngine::runOrResume() {
  const Context context = co_await openContext(true);
  PersonalRecoveryForwardStatus status = co_await readStatus(context);
  co_await bindStatus(context, status);
  if (status.completed()) {
    co_await verifyReadback(context, status);
    co_return status;
  }
  if (!status.holdGeneration()) {
    if (status.state() != "candidate_staged") {
      fail("hold_binding_mismatch", "Forward recovery has no active server hold.");
    }
    const HttpResponse acquired = co_await with_.api->authenticatedPortalPost(
        personalRecoveryOperationPath(context.pending.operationId, kHoldPath),
        holdAcquisitionBody(status, context.stored));
    if (!succeeded(acquired)) failHttp(acquired, "Recovery hold acquisition", "hold_acquisition_failed");
    status = co_await readStatus(context);
    co_await bindStatus(context, status);
    // A server that took the hold but still reports none: nothing may be
    // staged without a generation to stage under.
    if (!status.holdGeneration()) fail("hold_binding_mismatch", "Forward recovery has no active server hold.");
  }
  const std::string holdGeneration = *status.holdGeneration();

  if (status.state() == "candidate_staged") {
    co_await stage(context, status, holdGeneration);
    bool enrolled = false;
    if (with_.runRecoveryPromotion) enrolled = co_await with_.runRecoveryPromotion();
    if (!enrolled) {
      fail("source_authority_enrollment_required", "Candidate Personal authority enrollment remains pending.");
    }
    bool lineage = false;
    if (with_.lineageEnrolled) lineage = co_await with_.lineageEnrolled();
    if (!lineage) {
      fail("umk_authority_lineage_unverified", "Candidate Personal authority lineage read-back remains unverified.");
    }
    status = co_await readStatus(context);
    co_await bindStatus(context, status);
  }

  for (int round = 0; round < kAdvanceRounds; ++round) {
    const std::string state = status.state();
    if (state == "candidate_staged" || state == "mutation_started" || state == "umk_promoted") {
      status = co_await advance(context, holdGeneration, Json());
    } else if (state == "dek_promoted") {
      co_await verifyReadback(context, status);
      const HttpResponse applied = co_await with_.api->authenticatedSyncPost(
          kApplyPath, scopedBody("personal_recovery_apply.v1", context.pending.operationId, holdGeneration));
      if (!succeeded(applied)) failHttp(applied, "Recovery history application", "recovery_sync_step_failed");
      status = co_await advance(context, holdGeneration, Json());
    } else if (state == "history_applied") {
      co_await verifyReadback(context, status);
      Json verification = co_await fetchBackAndVerify(context, holdGeneration);
      status = co_await advance(context, holdGeneration, std::move(verification));
    } else if (state == "server_verified") {
      co_await verifyReadback(context, status);
      if (status.holdState() != std::optional<std::string>("mutation_started")) {
        fail("hold_binding_mismatch", "Verified recovery did not retain its forward-only hold.");
      }
      co_return status;
    } else {
      fail("operation_state_mismatch", "Personal recovery cannot advance from its current state.");
    }
  }
  fail("recovery_progression_incomplete", "Personal recovery did not reach server verification.");
}

Task<PersonalRecoveryVerifiedHistory> PersonalRecoveryForwardEngine::reopenVerifiedHistory(
    PersonalRecoveryForwardStatus status) {
  if (!status.serverVerified() || status.holdState() != std::optional<std::string>("mutation_started")) {
    fail("operation_state_mismatch", "Personal recovery is not ready for local adoption.");
  }
  const Context context = co_await openContext(false);
  co_await bindStatus(context, status);
  co_await verifyReadback(context, status);
  Json proof = co_await fetchBackAndVerify(context, *status.holdGeneration());
  proof["contract"] = "personal_recovery_local_adoption.v1";
  co_return PersonalRecoveryVerifiedHistory(context.stored, std::move(proof));
}

Task<void> PersonalRecoveryForwardEngine::verifyActivationReadback(PersonalRecoveryForwardStatus status) {
  const Context context = co_await openContext(false);
  co_await bindStatus(context, status);
  co_await verifyReadback(context, status);
}

}  // namespace qv::recovery
