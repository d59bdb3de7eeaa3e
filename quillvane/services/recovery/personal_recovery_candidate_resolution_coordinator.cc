#include "quillvane/services/recovery/personal_recovery_candidate_resolution_coordinator.h"

#include <algorithm>
#include <set>

#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/personal_recovery_candidate_unlock.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"

namespace qv::recovery {
namespace {

using recovery_hold::LocalRecoveryBlockerReason;
using recovery_hold::LocalRecoveryPendingKeyBundle;
using recovery_hold::LocalRecoveryPendingPhase;
using recovery_hold::LocalRecoveryPendingState;

constexpr char kResolvedReceiptContract[] = "personal_candidate_resolved_history_receipt.v1";
constexpr char kSelectionRequestContract[] = "personal_recovery_candidate_selection_request.v1";
constexpr char kAuthorityMismatch[] = "candidate_source_authority_mismatch";

const std::set<std::string> kAuthorizableStates = {"staging", "candidate_staged", "blocked", "conflicting"};

bool byOperationId(const PersonalRecoveryCandidateAuthorization& a, const PersonalRecoveryCandidateAuthorization& b) {
  return compareUtf16(a.operationId, b.operationId) < 0;
}

// The pending recovery's input with candidate history changes refused.
class CommittedInputLoader {
 public:
  explicit CommittedInputLoader(std::shared_ptr<PersonalRecoveryHistoryComparisonService> service)
      : service_(std::move(service)) {}
  Task<PersonalRecoveryHistoryResolutionInput> operator()() const { return service_->loadResolutionInput(false); }

 private:
  std::shared_ptr<PersonalRecoveryHistoryComparisonService> service_;
};

PersonalRecoveryResolutionInputLoader loaderOver(std::shared_ptr<PersonalRecoveryHistoryComparisonService> service) {
  return CommittedInputLoader(std::move(service));
}

// The hold still carries the selected operation's complete source authority.
bool holdMatchesSelection(const recovery_hold::LocalRecoveryPendingInspection& hold,
                          const std::optional<LocalRecoveryPendingKeyBundle>& bundle, const std::optional<Json>& entry,
                          const PersonalRecoveryCandidateAuthorization& authorization, const std::string& selected) {
  if (hold.reason != LocalRecoveryBlockerReason::pending || !hold.state || !bundle || !entry) return false;
  const LocalRecoveryPendingState& state = *hold.state;
  return state.phase == LocalRecoveryPendingPhase::localHistoryCommitted &&
         lowerAsciiText(state.operationId) == selected && state.sourcePreRekey &&
         state.sourcePreRekey->verifiedReadable && bundle->backupUnlockSecret &&
         lowerAsciiText(bundle->operationId) == selected && bundle->sourceUmkKeyId == state.sourceUmkKeyId &&
         lowerAsciiText(bundle->candidateUmkKeyId) == authorization.candidateUmkKeyId &&
         bundle->candidatePersonalDekId &&
         lowerAsciiText(*bundle->candidatePersonalDekId) == authorization.candidatePersonalDekId &&
         state.candidatePersonalDekId && (*entry)["source_umk_key_id"] == state.sourceUmkKeyId &&
         (*entry)["candidate_umk_key_id"] == state.candidateUmkKeyId &&
         (*entry)["candidate_personal_dek_id"] == *state.candidatePersonalDekId;
}

const PersonalRecoveryCandidateAuthorization* authorizationFor(const PersonalRecoveryCandidateOverview& overview,
                                                               const std::string& operationId) {
  for (const PersonalRecoveryCandidateAuthorization& authorization : overview.authorizations) {
    if (authorization.operationId == lowerAsciiText(operationId)) return &authorization;
  }
  return nullptr;
}

Json wireList(const std::vector<PersonalEncryptedHistoryRecord>& records) {
  Json list = Json::array();
  for (const PersonalEncryptedHistoryRecord& record : records) list.push_back(record.toWireJson());
  return list;
}

// A still-current check of an upload: the history loaded again must be the
// one being contributed.
class StillTheContributedHistory {
 public:
  StillTheContributedHistory(std::shared_ptr<PersonalRecoveryHistoryComparisonService> comparison,
                             std::string checkpoint, std::string recordsDigest)
      : comparison_(std::move(comparison)),
        checkpoint_(std::move(checkpoint)),
        recordsDigest_(std::move(recordsDigest)) {}

  Task<bool> operator()() const {
    const PersonalRecoveryHistoryResolutionInput again = co_await comparison_->loadResolutionInput(false);
    const bool same = again.candidateHistoryCheckpoint == checkpoint_ &&
                      canonicalRecoveryDigest(wireList(again.localRecords)) == recordsDigest_;
    co_return same;
  }

 private:
  std::shared_ptr<PersonalRecoveryHistoryComparisonService> comparison_;
  std::string checkpoint_;
  std::string recordsDigest_;
};

// Refuses a verified artifact of another candidate resolution.
class SameCandidateResolution {
 public:
  explicit SameCandidateResolution(std::string digest) : digest_(std::move(digest)) {}

  Task<void> operator()(const PersonalResolvedHistoryArtifact& artifact) const {
    const auto& binding = artifact.candidateResolutionBinding();
    if (!binding || binding->digest() != digest_) {
      failCandidateResolution("candidate_resolution_changed", "The protected candidate resolution changed.");
    }
    co_return;
  }

 private:
  std::string digest_;
};

class CandidateArtifactBuilder {
 public:
  CandidateArtifactBuilder(PersonalRecoveryResolutionBinding binding, std::string dekId,
                           std::vector<PersonalEncryptedHistoryRecord> records,
                           PersonalCandidateResolutionBinding candidateBinding)
      : binding_(std::move(binding)),
        dekId_(std::move(dekId)),
        records_(std::move(records)),
        candidateBinding_(std::move(candidateBinding)) {}

  Task<PersonalResolvedHistoryArtifact> operator()() const {
    co_return PersonalResolvedHistoryArtifact(binding_, dekId_, {}, PersonalRecoveryResolutionMode::merge, records_,
                                              candidateBinding_);
  }

 private:
  PersonalRecoveryResolutionBinding binding_;
  std::string dekId_;
  std::vector<PersonalEncryptedHistoryRecord> records_;
  PersonalCandidateResolutionBinding candidateBinding_;
};

std::vector<Json> receiptDocuments(const std::vector<PersonalRecoveryCandidateContributionReceipt>& receipts) {
  std::vector<Json> documents;
  for (const auto& receipt : receipts) documents.push_back(receipt.document());
  return documents;
}

Json listOf(const std::vector<Json>& documents) {
  Json list = Json::array();
  for (const Json& document : documents) list.push_back(document);
  return list;
}

PersonalRecoveryCandidateOverview overviewOf(
    std::vector<PersonalRecoveryCandidateAuthorization> authorizations,
    std::map<std::string, std::optional<PersonalRecoveryCandidateContributionReceipt>> receipts,
    std::string localOperationId) {
  PersonalRecoveryCandidateOverview overview;
  overview.authorizations = std::move(authorizations);
  overview.receipts = std::move(receipts);
  overview.localOperationId = std::move(localOperationId);
  return overview;
}

PersonalRecoveryCandidatePreparedResolution preparedOf(
    PersonalRecoveryCandidateOverview overview, PersonalRecoveryInspectionSnapshot snapshot,
    PersonalRecoveryHistoryResolutionInput input, std::vector<PersonalRecoveryCandidateContributionReceipt> receipts,
    std::map<std::string, crypto::SecretKey> umks, std::map<std::string, crypto::SecretKey> deks,
    PersonalRecoveryCandidateDraft draft) {
  return PersonalRecoveryCandidatePreparedResolution{std::move(overview), std::move(snapshot), std::move(input),
                                                     std::move(receipts), std::move(umks),     std::move(deks),
                                                     std::move(draft)};
}

PersonalRecoveryCandidateSource sourceOf(std::string id, std::vector<PersonalEncryptedHistoryRecord> records,
                                         std::map<std::string, crypto::SecretKey> keys) {
  PersonalRecoveryCandidateSource source;
  source.sourceId = std::move(id);
  source.records = std::move(records);
  source.keys = std::move(keys);
  return source;
}

// Adds `key` under `dekId` unless another key holds that id.
void addKey(std::map<std::string, crypto::SecretKey>& keys, const std::string& dekId, const crypto::SecretKey& key) {
  const auto [at, added] = keys.try_emplace(lowerAsciiText(dekId), key);
  if (!added && !samePersonalCandidateKeyBytes(at->second, key)) {
    failCandidateResolution("candidate_key_confusion", "Two recovery candidates disagree about one Personal key identity.");
  }
}

Json resolvedReceiptOf(const PersonalRecoveryCandidateAuthorization& authorization,
                       const PersonalRecoveryInspectionSnapshot& snapshot, const std::vector<Json>& receipts,
                       const PersonalResolvedHistoryReference& reference) {
  Json receipt = Json::object();
  receipt["contract"] = kResolvedReceiptContract;
  receipt["selected_operation_id"] = authorization.operationId;
  receipt["selected_candidate_umk_key_id"] = authorization.candidateUmkKeyId;
  receipt["selected_candidate_personal_dek_id"] = authorization.candidatePersonalDekId;
  receipt["competing_set_digest"] = authorization.competingSetDigest;
  receipt["server_observation_version"] = snapshot.observationVersion;
  receipt["contribution_receipts_digest"] = canonicalRecoveryDigest(listOf(receipts));
  receipt["artifact_sha256"] = reference.artifactSha256;
  receipt["logical_manifest_sha256"] = reference.plaintextManifestSha256;
  receipt["encrypted_envelope_digest"] = reference.encryptedEnvelopeDigest;
  receipt["record_count"] = reference.recordCount;
  receipt["tombstone_count"] = reference.tombstoneCount;
  return receipt;
}

Json selectionRequestOf(const PersonalRecoveryCandidateAuthorization& authorization,
                        const PersonalRecoveryInspectionSnapshot& snapshot, const Json& resolvedReceipt,
                        const std::vector<Json>& receipts) {
  Json request = Json::object();
  request["contract"] = kSelectionRequestContract;
  request["canonical_principal_id"] = authorization.canonicalPrincipalId;
  request["expected_observation"] = snapshot.observation;
  request["competing_set_digest"] = authorization.competingSetDigest;
  request["selected_operation_id"] = authorization.operationId;
  request["resolved_artifact_receipt"] = resolvedReceipt;
  request["contribution_receipts"] = listOf(receipts);
  return request;
}

[[noreturn]] void failSelectionResumed() {
  failCandidateResolution("candidate_selection_resumed",
                          "The selected recovery candidate was restored. Continue recovery to apply it.");
}

}  // namespace

bool PersonalRecoveryCandidateOverview::allContributionsComplete() const {
  return std::all_of(receipts.begin(), receipts.end(), [](const auto& entry) { return entry.second.has_value(); });
}

PersonalRecoveryCandidateResolutionCoordinator::PersonalRecoveryCandidateResolutionCoordinator(
    PersonalRecoveryCandidateResolutionCollaborators with)
    : with_(std::move(with)) {}

Task<PersonalRecoveryCandidateOverview> PersonalRecoveryCandidateResolutionCoordinator::inspect() {
  const recovery_hold::LocalRecoveryPendingInspection held = co_await with_.holdStore->inspect();
  const std::optional<recovery_hold::LocalRecoveryCandidateSelectionEvidence> evidence =
      co_await with_.holdStore->readCandidateSelectionEvidence();

  // An interrupted selection of this recovery is finished first, and the
  // competition is never resolved twice.
  if (evidence && held.state &&
      (held.state->operationId == evidence->losingPendingState.operationId ||
       held.state->operationId == evidence->selectedPendingState.operationId)) {
    if (canonicalRecoveryDigest(evidence->selectionRequest) != evidence->selectionRequestDigest) {
      failCandidateResolution("candidate_selection_evidence_invalid",
                              "Protected candidate selection evidence could not be verified.");
    }
    if (!evidence->selectionReceiptDigest) {
      const Json response = co_await with_.contributions->selectRequest(evidence->selectionRequest);
      validatePersonalCandidateSelectionResponse(response, *evidence, evidence->selectionRequest,
                                                 evidence->selectionRequestDigest);
      co_await with_.holdStore->commitCandidateSelection(canonicalRecoveryDigest(response),
                                                         evidence->selectionRequestDigest);
    } else {
      const bool replayed = co_await with_.holdStore->replayCommittedCandidateSelection(evidence->selectionRequestDigest);
      if (!replayed) {
        failCandidateResolution("candidate_selection_evidence_invalid",
                                "Protected candidate selection evidence could not be verified.");
      }
    }
    failSelectionResumed();
  }

  const recovery_hold::LocalRecoveryPendingInspection hold = co_await with_.holdStore->inspect();
  if (hold.reason != LocalRecoveryBlockerReason::pending || !hold.state) {
    failCandidateResolution("invalid_local_pending_state", "A complete local recovery candidate is required.");
  }
  const LocalRecoveryPendingState state = *hold.state;
  const std::string localOperationId = lowerAsciiText(state.operationId);

  const PersonalRecoveryComparison comparison = co_await with_.inspection->inspectAndCompare();
  const PersonalRecoveryInspectionSnapshot& snapshot = comparison.snapshot();
  if (snapshot.operationStatus != "competing" || snapshot.resolutionStatus != "resolved" || snapshot.holdPresent ||
      snapshot.operations.size() <= 1) {
    failCandidateResolution("candidate_resolution_blocked",
                            "Competing candidates are not ready for loss-safe resolution.");
  }

  std::vector<PersonalRecoveryCandidateAuthorization> authorizations;
  for (const PersonalRecoveryOperationSnapshot& operation : snapshot.operations) {
    if (!kAuthorizableStates.contains(operation.state)) continue;
    PersonalRecoveryCandidateAuthorization authorization = co_await with_.contributions->authorize(operation.operationId);
    authorizations.push_back(std::move(authorization));
  }
  std::sort(authorizations.begin(), authorizations.end(), byOperationId);

  const PersonalRecoveryCandidateAuthorization* own = nullptr;
  for (const auto& authorization : authorizations) {
    if (authorization.operationId == localOperationId) own = &authorization;
  }
  if (authorizations.size() <= 1 || !own) {
    failCandidateResolution("candidate_set_incomplete", "The complete competing candidate set is unavailable.");
  }

  PersonalRecoveryCandidateUnlocker unlocker(with_.keyWraps, with_.keyManager, with_.holdStore,
                                             loaderOver(with_.comparison));
  const std::optional<Json> ownEntry = own->operationEntry(localOperationId);
  const PersonalRecoveryLocalAuthorityEvidence authority =
      co_await unlocker.validateLocalAuthority(state, ownEntry.value_or(Json::object()));

  std::vector<std::string> authorizedIds;
  for (const auto& authorization : authorizations) authorizedIds.push_back(authorization.operationId);
  for (const auto& authorization : authorizations) {
    std::vector<std::string> listed = authorization.operationIds();
    for (std::string& id : listed) id = lowerAsciiText(id);
    if (authorization.competingSetDigest != authorizations.front().competingSetDigest || listed != authorizedIds) {
      failCandidateResolution("candidate_set_changed", "The competing candidate set changed.");
    }
  }

  std::map<std::string, std::optional<PersonalRecoveryCandidateContributionReceipt>> receipts;
  for (const auto& authorization : authorizations) {
    std::optional<PersonalRecoveryCandidateContributionReceipt> receipt =
        co_await with_.contributions->currentReceipt(authorization);
    receipts.emplace(authorization.operationId, std::move(receipt));
  }
  const auto& ownReceipt = receipts.at(localOperationId);
  if (ownReceipt && ownReceipt->candidateHistoryCheckpoint() != authority.history.candidateHistoryCheckpoint) {
    failCandidateResolution("candidate_contribution_changed",
                            "This device contribution does not match its frozen history.");
  }
  co_return overviewOf(std::move(authorizations), std::move(receipts), localOperationId);
}

Task<PersonalRecoveryCandidateContributionReceipt>
PersonalRecoveryCandidateResolutionCoordinator::contributeCurrentCandidate() {
  const PersonalRecoveryCandidateOverview overview = co_await inspect();
  const PersonalRecoveryCandidateAuthorization* own = authorizationFor(overview, overview.localOperationId);
  if (!own) failMalformedCandidateResolution();
  const PersonalRecoveryHistoryResolutionInput input = co_await with_.comparison->loadResolutionInput(false);
  const StillTheContributedHistory stillCurrent(with_.comparison, input.candidateHistoryCheckpoint,
                                                canonicalRecoveryDigest(wireList(input.localRecords)));
  PersonalRecoveryCandidateContributionReceipt receipt = co_await with_.contributions->upload(
      *own, input.candidateHistoryCheckpoint, input.localRecords, stillCurrent);
  co_return receipt;
}

Task<PersonalRecoveryCandidatePreparedResolution> PersonalRecoveryCandidateResolutionCoordinator::prepare(
    std::map<std::string, std::string> secrets) {
  PersonalRecoveryCandidateOverview overview = co_await inspect();
  if (!overview.allContributionsComplete()) {
    failCandidateResolution("candidate_contribution_missing",
                            "Each originating device must contribute its candidate history first.");
  }
  const PersonalRecoveryComparison comparison = co_await with_.inspection->inspectAndCompare();
  PersonalRecoveryHistoryResolutionInput input = co_await with_.comparison->loadResolutionInput(false);
  const recovery_hold::LocalRecoveryPendingInspection hold = co_await with_.holdStore->inspect();
  if (!hold.state) {
    failCandidateResolution("invalid_local_pending_state", "A complete local recovery candidate is required.");
  }
  const LocalRecoveryPendingKeyBundle bundle =
      co_await with_.holdStore->readPendingBundleForRecovery(hold.state->operationId);

  PersonalRecoveryCandidateUnlocker unlocker(with_.keyWraps, with_.keyManager, with_.holdStore,
                                             loaderOver(with_.comparison));
  std::map<std::string, crypto::SecretKey> umks;
  std::map<std::string, crypto::SecretKey> deks;
  for (const PersonalRecoveryCandidateAuthorization& authorization : overview.authorizations) {
    if (authorization.operationId == overview.localOperationId) {
      const bool matches = lowerAsciiText(bundle.candidateUmkKeyId) == authorization.candidateUmkKeyId &&
                           bundle.candidatePersonalDekId &&
                           lowerAsciiText(*bundle.candidatePersonalDekId) == authorization.candidatePersonalDekId &&
                           bundle.candidatePersonalDek.has_value();
      if (!matches) {
        failCandidateResolution("candidate_key_confusion", "The retained local candidate keys do not match the operation.");
      }
      umks.emplace(authorization.operationId, bundle.candidateUmk);
      deks.emplace(authorization.operationId, *bundle.candidatePersonalDek);
      continue;
    }
    const auto typed = secrets.find(authorization.operationId);
    std::optional<std::string> secret;
    if (typed != secrets.end()) secret = typed->second;
    PersonalRecoveryCandidateKeys keys = co_await unlocker.unlockCandidate(authorization, secret);
    umks.emplace(authorization.operationId, std::move(keys.candidateUmk));
    deks.emplace(authorization.operationId, std::move(keys.candidatePersonalDek));
  }

  std::vector<PersonalRecoveryCandidateContributionReceipt> receipts;
  for (const auto& [operationId, receipt] : overview.receipts) receipts.push_back(*receipt);
  std::sort(receipts.begin(), receipts.end(), [](const auto& a, const auto& b) {
    return compareUtf16(a.operationId(), b.operationId()) < 0;
  });

  std::vector<PersonalRecoveryCandidateSource> sources;
  for (const PersonalRecoveryCandidateAuthorization& authorization : overview.authorizations) {
    PersonalRecoveryCandidateContribution contribution =
        co_await with_.contributions->fetch(authorization, *overview.receipts.at(authorization.operationId));
    std::map<std::string, crypto::SecretKey> keys;
    keys.emplace(authorization.candidatePersonalDekId, deks.at(authorization.operationId));
    sources.push_back(sourceOf(authorization.operationId, std::move(contribution.records), std::move(keys)));
  }

  std::map<std::string, crypto::SecretKey> known;
  for (const auto& [dekId, key] : bundle.sourceRecordDeks) addKey(known, dekId, key);
  for (const PersonalRecoveryCandidateAuthorization& authorization : overview.authorizations) {
    addKey(known, authorization.candidatePersonalDekId, deks.at(authorization.operationId));
  }
  std::set<std::string> missing;
  for (const PersonalEncryptedHistoryRecord& record : input.serverSnapshot.records) {
    if (!known.contains(lowerAsciiText(record.dekId))) missing.insert(lowerAsciiText(record.dekId));
  }
  for (const std::string& dekId : missing) {
    crypto::SecretKey covered = co_await unlocker.unlockCoveredDek(dekId, overview.authorizations, umks);
    addKey(known, dekId, covered);
  }
  sources.push_back(sourceOf(kServerCandidateSourceId, input.serverSnapshot.records, known));

  PersonalRecoveryCandidateDraft draft = co_await with_.mergeEngine->createDraft(std::move(sources));
  co_return preparedOf(std::move(overview), comparison.snapshot(), std::move(input), std::move(receipts),
                       std::move(umks), std::move(deks), std::move(draft));
}

Task<Json> PersonalRecoveryCandidateResolutionCoordinator::finalize(
    bool winnerConfirmed, PersonalRecoveryCandidateChoices choices,
    const PersonalRecoveryCandidatePreparedResolution& prepared, std::string selectedOperationId) {
  const std::string selected = lowerAsciiText(selectedOperationId);
  if (selected != prepared.overview.localOperationId) {
    failCandidateResolution(kAuthorityMismatch, "Another candidate can be continued only from its originating device.");
  }
  if (!winnerConfirmed) {
    failCandidateResolution("winner_confirmation_required", "Confirm the winning recovery candidate explicitly.");
  }
  const auto count = std::count_if(prepared.overview.authorizations.begin(), prepared.overview.authorizations.end(),
                                   [&](const auto& a) { return a.operationId == selected; });
  if (count != 1) failMalformedCandidateResolution();
  const PersonalRecoveryCandidateAuthorization authorization = *authorizationFor(prepared.overview, selected);

  const recovery_hold::LocalRecoveryPendingInspection hold = co_await with_.holdStore->inspect();
  std::optional<LocalRecoveryPendingKeyBundle> bundle;
  if (hold.state) {
    LocalRecoveryPendingKeyBundle read = co_await with_.holdStore->readPendingBundleForRecovery(hold.state->operationId);
    bundle = std::move(read);
  }
  const std::optional<Json> entry = authorization.operationEntry(selected);
  if (!holdMatchesSelection(hold, bundle, entry, authorization, selected)) {
    failCandidateResolution(kAuthorityMismatch, "The selected candidate does not match the retained source authority.");
  }
  const LocalRecoveryPendingState state = *hold.state;
  const crypto::SecretKey& candidateUmk = prepared.candidateUmks.at(selected);
  const crypto::SecretKey& candidateDek = prepared.candidatePersonalDeks.at(selected);

  std::vector<PersonalEncryptedHistoryRecord> resolved = co_await with_.mergeEngine->resolve(
      choices, prepared.draft, candidateDek, authorization.candidatePersonalDekId);

  std::vector<Json> candidateKeys = authorization.operations;
  std::sort(candidateKeys.begin(), candidateKeys.end(), [](const Json& a, const Json& b) {
    return compareUtf16(a["operation_id"].get<std::string>(), b["operation_id"].get<std::string>()) < 0;
  });
  std::vector<std::string> operationIds;
  for (const auto& each : prepared.overview.authorizations) operationIds.push_back(each.operationId);
  const std::vector<Json> receipts = receiptDocuments(prepared.receipts);
  const PersonalCandidateResolutionBinding candidateBinding(
      candidateKeys, authorization.competingSetDigest, choices, receipts, operationIds,
      prepared.input.comparison.serverHistoryCheckpoint, prepared.input.comparison.serverManifestId,
      prepared.snapshot.observationVersion);
  PersonalRecoveryResolutionBinding binding = prepared.input.binding();
  binding.operationId = selected;

  PersonalRecoveryCandidateUnlocker unlocker(with_.keyWraps, with_.keyManager, with_.holdStore,
                                             loaderOver(with_.comparison));
  const PersonalRecoveryLocalAuthorityEvidence authority =
      co_await unlocker.validateLocalAuthority(state, *entry);
  if (!samePersonalCandidateKeyBytes(authority.bundle.candidateUmk, candidateUmk) ||
      !samePersonalCandidateKeyBytes(authority.bundle.candidatePersonalDek, candidateDek)) {
    failCandidateResolution(kAuthorityMismatch, "The retained candidate keys changed after preparation.");
  }

  const PersonalResolvedHistoryStoredArtifact stored = co_await with_.artifacts->persistCandidateOrReuse(
      binding, CandidateArtifactBuilder(binding, authorization.candidatePersonalDekId, std::move(resolved), candidateBinding),
      authorization.candidatePersonalDekId, candidateUmk, SameCandidateResolution(candidateBinding.digest()));

  const Json resolvedReceipt = resolvedReceiptOf(authorization, prepared.snapshot, receipts, stored.receipt);
  const Json request = selectionRequestOf(authorization, prepared.snapshot, resolvedReceipt, receipts);
  const std::string requestDigest = canonicalRecoveryDigest(request);

  co_await with_.holdStore->prepareCandidateSelection(candidateDek, authorization.candidatePersonalDekId, candidateUmk,
                                                      authorization.candidateUmkKeyId, state.operationId, request,
                                                      requestDigest);
  // From here on an interruption is finished by the next inspect.
  const Json response = co_await with_.contributions->selectRequest(request);
  const std::optional<recovery_hold::LocalRecoveryCandidateSelectionEvidence> evidence =
      co_await with_.holdStore->readCandidateSelectionEvidence();
  if (!evidence) failMalformedCandidateResolution();
  validatePersonalCandidateSelectionResponse(response, *evidence, request, requestDigest);
  co_await with_.holdStore->commitCandidateSelection(canonicalRecoveryDigest(response), requestDigest);
  co_return response;
}

}  // namespace qv::recovery
