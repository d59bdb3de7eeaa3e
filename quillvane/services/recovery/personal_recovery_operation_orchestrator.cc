#include "quillvane/services/recovery/personal_recovery_operation_orchestrator.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/ids/uuid.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/dek_wrap.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/random_source.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using recovery_hold::LocalRecoveryPendingKeyBundle;
using recovery_hold::LocalRecoveryPendingPhase;
using recovery_hold::LocalRecoveryPendingState;
using Issue = PersonalRecoveryComparisonIssue;

constexpr char kTag[] = "[RECOVERY_STAGE] ";

[[noreturn]] void fail(const char* code, const std::string& message) {
  throw PersonalRecoveryOperationException(code, message);
}

bool rollbackAllowed(const LocalRecoveryPendingState& pending, const PersonalRecoveryComparison& comparison) {
  if (pending.phase != LocalRecoveryPendingPhase::localHistoryCommitted) return false;
  if (!comparison.snapshot().diagnostics.empty()) return false;
  return std::all_of(comparison.issues().begin(), comparison.issues().end(),
                     [](Issue issue) { return issue == Issue::historyDiverged || issue == Issue::localHistoryChanged; });
}

OJson dekWrapMaterial(const crypto::DekWrapRecord& wrap, const std::string& wrapId) {
  OJson metadata = OJson::object();
  for (const auto& [key, value] : wrap.metadata.items()) {
    if (key.rfind("uploaded_to_server", 0) == 0 || key == "last_upload_attempt_id") continue;
    metadata[key] = value;
  }
  metadata["wrap_id"] = wrapId;
  return {{"dek_id", wrap.dekId},
          {"umk_key_id", wrap.accessKeyId},
          {"wrap_id", wrapId},
          {"ciphertext", wrap.ciphertext},
          {"metadata", metadata}};
}

OJson sourceDekWrap(const std::string& wrapId, const std::string& dekId, const std::string& umkKeyId,
                    const std::string& envelope) {
  return {{"wrap_id", wrapId},
          {"dek_id", dekId},
          {"umk_key_id", umkKeyId},
          {"ciphertext",
           crypto::b64UrlNoPad(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()))},
          {"metadata", {{"wrap_id", wrapId}}}};
}

}  // namespace

PersonalRecoveryOperationOrchestrator::PersonalRecoveryOperationOrchestrator(
    PersonalRecoveryOperationOrchestratorCollaborators with)
    : with_(std::move(with)) {
  if (!with_.uuidGenerator) with_.uuidGenerator = [] { return generateUuidV4(); };
}

Task<PersonalRecoveryOperationStatus> PersonalRecoveryOperationOrchestrator::stageExistingCandidate() {
  PersonalRecoveryOperationStatus status = co_await stage(false);
  co_return status;
}

Task<PersonalRecoveryOperationStatus> PersonalRecoveryOperationOrchestrator::stageExistingCandidateForRollback() {
  PersonalRecoveryOperationStatus status = co_await stage(true);
  co_return status;
}

Task<PersonalRecoveryOperationStatus> PersonalRecoveryOperationOrchestrator::stage(bool forRollback) {
  // 1-2: a complete hold and the key bundle that belongs to it.
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  if (!inspection.isValidPending() || !inspection.state || !inspection.state->candidatePersonalDekId) {
    fail("invalid_local_pending_state", "A complete profile-bound recovery candidate is required.");
  }
  const LocalRecoveryPendingState pending = *inspection.state;
  LocalRecoveryPendingKeyBundle bundle = co_await with_.holdStore->readPendingBundleForRecovery(pending.operationId);
  if (bundle.operationId != pending.operationId || bundle.candidateUmkKeyId != pending.candidateUmkKeyId ||
      bundle.candidatePersonalDekId != pending.candidatePersonalDekId || !bundle.candidatePersonalDek) {
    fail("candidate_binding_mismatch", "The protected recovery candidate does not match pending state.");
  }

  // 3-4: the server must agree with the hold.
  const PersonalRecoveryComparison comparison = co_await with_.inspection->inspectAndCompare();
  if (!comparison.isCompatible() && !(forRollback && rollbackAllowed(pending, comparison))) {
    fail("inspection_comparison_failed", comparison.safeSummary());
  }

  // 5: create or resume.
  const HttpResponse created = co_await with_.api->authenticatedPortalPost(
      std::string(kPersonalRecoveryOperationsPath),
      personalRecoveryOperationCreationBody(pending, comparison.snapshot().observation));
  std::optional<PersonalRecoveryOperationStatus> last = readPersonalRecoveryOperationResponse(created.status, created.body);
  if (last->recoveryCapability() != recovery_hold::kLineageRecoveryCapability) {
    fail("operation_binding_mismatch", "The server recovery protocol binding did not verify.");
  }
  if (!last->matchesPendingState(pending)) {
    fail("operation_binding_mismatch", "The server operation did not match local pending state.");
  }
  if (with_.logger) with_.logger->info(std::string(kTag) + "Operation " + last->state());

  // 6: the binding is recorded once and never changes.
  bool bindingChanged = false;
  try {
    bundle = co_await with_.holdStore->writeRecoveryProtocolBinding(
        recovery_hold::personalDekActivationRequestIdFor(pending.operationId), last->cutoverGeneration(),
        last->operationId(), last->recoveryCapability());
  } catch (const crypto::StateError& error) {
    if (std::string(error.what()) != "Recovery protocol binding changed.") throw;
    bindingChanged = true;
  }
  if (bindingChanged) fail("operation_binding_mismatch", "The retained recovery protocol binding changed.");

  const std::string stagePath = personalRecoveryOperationStagePath(pending.operationId);
  auto send = [&](const std::string& step, OJson material) -> Task<void> {
    const HttpResponse response = co_await with_.api->authenticatedPortalPost(
        stagePath, personalRecoveryOperationStageBody(step, last->expectedObservation(), material));
    PersonalRecoveryOperationStatus next = readPersonalRecoveryOperationResponse(response.status, response.body);
    if (!next.hasSameBinding(*last)) {
      fail("operation_binding_mismatch", "The server operation binding changed during candidate staging.");
    }
    last = std::move(next);
    if (with_.logger) with_.logger->info(std::string(kTag) + "Stage " + step + " " + last->state());
    if (with_.onStage) with_.onStage(step, *last);
  };

  // 7: the candidate's one recovery method.
  std::optional<crypto::KeyWrapRecord> method;
  int qualifying = 0;
  const std::vector<crypto::KeyWrapRecord> recoveryWraps = co_await with_.keyManager->getStoredRecoveryWraps();
  for (const crypto::KeyWrapRecord& wrap : recoveryWraps) {
    if (wrap.scope != "umk" || wrap.keyId != pending.candidateUmkKeyId ||
        (wrap.wrapType != "recovery" && wrap.wrapType != "recovery_password") ||
        !keys::EpochKeyManager::isRecoveryWrapIdentityProven(wrap)) {
      continue;
    }
    ++qualifying;
    method = wrap;
  }
  if (qualifying != 1) {
    fail("candidate_access_method_unavailable",
         "Exactly one cryptographically identified candidate recovery method is required.");
  }
  OJson methodMaterial = OJson::object();
  methodMaterial["wrap_id"] = method->wrapId;
  methodMaterial["wrap_type"] = method->wrapType;
  methodMaterial["key_id"] = method->keyId;
  methodMaterial["ciphertext"] = method->ciphertext;
  methodMaterial["metadata"] = method->metadata;
  co_await send(std::string(kStageCandidateAccessMethod), std::move(methodMaterial));

  // 8: the key pair, recorded before it is first sent.
  OJson keypair;
  if (bundle.candidateUmkKeypair) {
    keypair = *bundle.candidateUmkKeypair;
  } else {
    const std::optional<OJson> generated =
        co_await with_.keyManager->generateAndWrapUmkKeypair(bundle.candidateUmk, pending.candidateUmkKeyId, true);
    if (!generated || !generated->is_object() || generated->value("umk_key_id", OJson()) != pending.candidateUmkKeyId) {
      fail("candidate_keypair_unavailable", "The candidate UMK keypair could not be prepared.");
    }
    keypair = *generated;
    recovery_hold::LocalRecoveryStagingArtifact artifact;
    artifact.candidateUmkKeypair = keypair;
    bundle = co_await with_.holdStore->writeStagingArtifacts(pending.operationId, std::move(artifact));
  }
  if (keypair.value("umk_key_id", OJson()) != pending.candidateUmkKeyId) {
    fail("candidate_keypair_unavailable", "The candidate UMK keypair could not be prepared.");
  }
  const OJson alg = keypair.contains("alg") && keypair["alg"].is_string() ? keypair["alg"] : OJson("X25519");
  OJson keypairMaterial = OJson::object();
  keypairMaterial["umk_key_id"] = keypair["umk_key_id"];
  keypairMaterial["public_key"] = keypair.value("public_key", OJson());
  keypairMaterial["private_key_wrap"] = keypair.value("private_key_wrap", OJson());
  keypairMaterial["metadata"] = OJson::object();
  keypairMaterial["metadata"]["alg"] = alg;
  co_await send(std::string(kStageCandidateKeypair), std::move(keypairMaterial));

  // 9-10: the candidate content key and its own wrap.
  const std::string candidateDekId = *pending.candidatePersonalDekId;
  OJson contentKeyMaterial = OJson::object();
  contentKeyMaterial["dek_id"] = candidateDekId;
  co_await send(std::string(kStageCandidateContentKey), std::move(contentKeyMaterial));
  std::optional<OJson> candidateWrap;
  int candidateWraps = 0;
  const std::vector<crypto::DekWrapRecord> dekWraps =
      co_await with_.keyManager->getStoredPersonalDekWraps(candidateDekId);
  for (const crypto::DekWrapRecord& wrap : dekWraps) {
    const std::string wrapId = wrap.wrapId();
    const auto metadataId = wrap.metadata.find("wrap_id");
    if (wrap.accessKeyId != pending.candidateUmkKeyId || !isRecoveryUuidText(wrapId) ||
        metadataId == wrap.metadata.end() || *metadataId != wrapId) {
      continue;
    }
    ++candidateWraps;
    candidateWrap = dekWrapMaterial(wrap, wrapId);
  }
  if (candidateWraps != 1) {
    fail("candidate_dek_wrap_unavailable", "The exact existing candidate Personal DEK wrap is unavailable.");
  }
  co_await send(std::string(kStagePersonalDekWrap), *candidateWrap);

  // 11: every other server DEK, wrapped under the candidate UMK.
  std::set<std::string> sourceIds(comparison.snapshot().contentDekIds.begin(),
                                  comparison.snapshot().contentDekIds.end());
  sourceIds.erase(candidateDekId);
  for (const std::string& dekId : sourceIds) {
    const auto raw = std::find_if(bundle.sourceRecordDeks.begin(), bundle.sourceRecordDeks.end(),
                                  [&](const auto& entry) { return entry.first == dekId; });
    if (raw == bundle.sourceRecordDeks.end()) {
      // The server records what coverage is missing before we give up.
      try {
        co_await send(std::string(kStageVerifyCandidateCoverage), OJson::object());
      } catch (const PersonalRecoveryOperationException&) {
      }
      fail("missing_source_dek_material", "Source Personal key material is unavailable.");
    }
    OJson wrap;
    const auto recorded = bundle.candidatePersonalDekWraps.find(dekId);
    if (recorded != bundle.candidatePersonalDekWraps.end()) {
      wrap = *recorded;
    } else {
      const std::string wrapId = with_.uuidGenerator();
      crypto::PersonalDekAadParams aad;
      aad.wrapId = wrapId;
      aad.dekId = dekId;
      aad.accessKeyId = pending.candidateUmkKeyId;
      const std::string envelope =
          crypto::DekWrap(crypto::SecureRandom::instance(), {}).wrapPersonalDek(raw->second, aad, bundle.candidateUmk);
      wrap = sourceDekWrap(wrapId, dekId, pending.candidateUmkKeyId, envelope);
      recovery_hold::LocalRecoveryStagingArtifact artifact;
      artifact.personalDekId = dekId;
      artifact.personalDekWrap = wrap;
      bundle = co_await with_.holdStore->writeStagingArtifacts(pending.operationId, std::move(artifact));
    }
    co_await send(std::string(kStagePersonalDekWrap), wrap);
  }

  // 12.
  co_await send(std::string(kStageVerifyCandidateCoverage), OJson::object());
  if (with_.logger) with_.logger->info(std::string(kTag) + "Operation " + last->state());
  co_return std::move(*last);
}

}  // namespace qv::recovery
