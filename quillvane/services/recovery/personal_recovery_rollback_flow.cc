#include "quillvane/services/recovery/personal_recovery_rollback_flow.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "quillvane/services/access/query_parameter.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/local_recovery_candidate_backup_service.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"
#include "quillvane/services/recovery/personal_recovery_local_history_adopter.h"
#include "quillvane/utils/text_pattern.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/database/database.h"

namespace qv::recovery {
namespace {

using journals::PersonalRecoveryRollbackJournal;
using journals::PersonalRecoveryRollbackPhase;
using recovery_hold::LocalRecoveryPendingKeyBundle;
using recovery_hold::LocalRecoveryPendingPhase;
using recovery_hold::LocalRecoveryPendingState;
using Phase = PersonalRecoveryRollbackPhase;

constexpr char kLocalOnly[] = "local-only";
constexpr std::size_t kDetailLimit = 240;

constexpr char kNotEligible[] = "Safe rollback is unavailable for this pending recovery.";
constexpr char kKeyMissing[] = "Retained source or candidate key material is unavailable.";
constexpr char kHeadUnproven[] = "The retained local-only source key head was not recorded.";
constexpr char kSourceKeyMissing[] = "The retained source Personal key is unavailable.";
constexpr char kHistoryUnreadable[] = "Personal history could not be compared safely.";
constexpr char kObservationUnavailable[] = "Authenticated server observation is unavailable.";
constexpr char kForwardOnly[] = "Server mutation has started; resume forward recovery.";
constexpr char kAuthorityChanged[] = "Source Personal authority no longer matches the server.";
constexpr char kPreparationBindingChanged[] = "The rollback operation binding changed during preparation.";
constexpr char kBindingMissing[] = "The retained rollback protocol binding is unavailable.";
constexpr char kServerBindingChanged[] = "The server rollback operation or hold binding changed.";
constexpr char kStatusUnverified[] = "The server rollback protocol binding did not verify.";
constexpr char kRetainedMismatch[] = "The rollback protocol does not match retained recovery state.";
constexpr char kHoldMismatch[] = "The prepared rollback hold did not verify.";
constexpr char kReceiptMismatch[] = "The server rollback receipt did not verify.";
constexpr char kLocalOnlySync[] = "Local-only rollback must leave sync disabled.";
constexpr char kPendingMissing[] = "Rollback retention is missing. Contact support.";
constexpr char kResumeMismatch[] = "Rollback resume choices do not match the durable journal.";
constexpr char kCleanupMismatch[] = "Rollback cleanup does not match the pending recovery.";
constexpr char kBackupChanged[] = "The verified candidate rollback backup changed.";
constexpr char kCandidateChanged[] =
    "Candidate history changed after rollback was prepared. Resume forward recovery to preserve it.";
constexpr char kReadbackFailed[] = "Restored Personal authority could not be verified.";
constexpr char kRestoredChanged[] = "Restored Personal history changed while rollback was active.";
constexpr char kAlreadyStarted[] = "Safe rollback has already started and must be resumed.";

[[noreturn]] void fail(const std::string& code, const std::string& detail) {
  throw PersonalRecoveryRollbackException(code, detail);
}

bool sameId(const std::string& a, const std::string& b) { return lowerAsciiText(a) == lowerAsciiText(b); }

bool isForwardState(const std::string& state) {
  static const std::vector<std::string> kForward = {"mutation_started", "umk_promoted", "dek_promoted",
                                                    "history_applied",  "server_verified", "completed",
                                                    "abandoned"};
  return std::find(kForward.begin(), kForward.end(), state) != kForward.end();
}

using access::percentEncoded;

// Only a UUID names an operation on the server.
std::string operationPath(const std::string& operationId, const std::string& leaf) {
  if (!isRecoveryUuidText(operationId)) fail("rollback_not_eligible", kNotEligible);
  return "/portal/personal-recovery/operations/" + percentEncoded(operationId) + "/" + leaf;
}

Json checkpointDocument(const PersonalHistoryCheckpoint& checkpoint) {
  Json document = Json::object();
  document["contract"] = kPersonalHistoryCheckpointContract;
  document["status"] = "available";
  document["digest"] = checkpoint.digest;
  document["record_count"] = checkpoint.recordCount;
  document["tombstone_count"] = checkpoint.tombstoneCount;
  return document;
}

bool checkpointMatches(const PersonalHistoryCheckpoint& checkpoint, const Json& expected) {
  return expected.is_object() && expected.value("digest", Json()) == checkpoint.digest &&
         expected.value("record_count", Json()) == checkpoint.recordCount &&
         expected.value("tombstone_count", Json()) == checkpoint.tombstoneCount;
}

Json postWriteCheckpointOf(const PersonalRecoveryRollbackJournal& journal) {
  if (!journal.localAdoption || !journal.localAdoption->is_object()) return Json();
  return journal.localAdoption->value("post_write_checkpoint", Json());
}

PersonalRecoveryRollbackPreview previewOf(const PersonalRecoveryResolutionDraft& draft) {
  PersonalRecoveryRollbackPreview preview;
  preview.draft = std::make_shared<const PersonalRecoveryResolutionDraft>(draft);
  for (const PersonalRecoveryConflictDisplay& conflict : draft.conflicts()) {
    preview.conflictingRecordIds.push_back(conflict.recordId);
  }
  return preview;
}

// UTF-8 code points of `text` (already valid).
std::vector<std::string> codePoints(const std::string& text) {
  std::vector<std::string> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    length = std::min(length, text.size() - i);
    points.push_back(text.substr(i, length));
    i += length;
  }
  return points;
}

bool isControl(const std::string& point) {
  if (point.size() == 1) {
    const auto c = static_cast<unsigned char>(point[0]);
    return c < 0x20 || c == 0x7F;
  }
  // U+0080 to U+009F.
  return point.size() == 2 && static_cast<unsigned char>(point[0]) == 0xC2 &&
         static_cast<unsigned char>(point[1]) < 0xA0;
}

Task<void> dropContentKey(std::shared_ptr<schema::Database> database, std::string dekId) {
  sqlite::Args args;
  args.emplace_back(std::move(dekId));
  co_await database->connection().remove("DELETE FROM content_keys WHERE domain = 'personal' AND id = ?",
                                         std::move(args));
}

class AdoptAuthority {
 public:
  AdoptAuthority(std::shared_ptr<keys::EpochKeyManager> keys, crypto::SecretKey umk, std::string umkKeyId,
                 crypto::SecretKey dek, std::string dekId, std::string operationId)
      : keys_(std::move(keys)),
        umk_(std::move(umk)),
        umk_key_id_(std::move(umkKeyId)),
        dek_(std::move(dek)),
        dek_id_(std::move(dekId)),
        operation_(std::move(operationId)) {}
  Task<void> operator()() const { return restore(keys_, umk_, umk_key_id_, dek_, dek_id_, operation_); }

 private:
  static Task<void> restore(std::shared_ptr<keys::EpochKeyManager> keys, crypto::SecretKey umk, std::string umkKeyId,
                            crypto::SecretKey dek, std::string dekId, std::string operationId) {
    const std::string sourceUmkKeyId = umkKeyId;
    co_await keys->restoreRecoverySourceUmk(std::move(umk), std::move(umkKeyId), operationId);
    co_await keys->addRecoveryPersonalDek(std::move(dek), std::move(dekId), std::move(operationId));
    // The person's confirmation of the candidate's Access Code replaced the
    // source's set-up marker; with the source back, its set-up stands again,
    // or every later sync change is refused as unconfirmed.
    const std::optional<std::string> marker = co_await keys->readPersonalAccessSetupMarker();
    if (marker && namesAnotherUmk(*marker, sourceUmkKeyId)) co_await keys->markPersonalAccessSetupCompleted();
  }

  static bool namesAnotherUmk(const std::string& marker, const std::string& umkKeyId) {
    for (const std::string prefix : {"complete:", "device-confirmed:"}) {
      if (marker.rfind(prefix, 0) == 0) return marker.substr(prefix.size()) != umkKeyId;
    }
    return false;
  }

  std::shared_ptr<keys::EpochKeyManager> keys_;
  crypto::SecretKey umk_;
  std::string umk_key_id_;
  crypto::SecretKey dek_;
  std::string dek_id_;
  std::string operation_;
};

}  // namespace

namespace rollback_preparation {

std::string displayableDetail(const std::string& detail) {
  std::string kept;
  std::size_t count = 0;
  bool cut = false;
  for (const std::string& point : codePoints(validUtf8(detail))) {
    if (isControl(point)) continue;
    if (count == kDetailLimit) {
      cut = true;
      break;
    }
    kept += point;
    ++count;
  }
  return cut ? kept + "..." : kept;
}

Json readResponseObject(int status, const std::string& body) {
  const Json decoded = Json::parse(body, nullptr, false);
  const bool object = !decoded.is_discarded() && decoded.is_object();
  if (status >= 200 && status <= 299 && object) return decoded;
  std::string code = "rollback_request_failed";
  std::string detail = "Personal recovery rollback request failed (" + std::to_string(status) + ").";
  if (object) {
    const auto foundCode = decoded.find("code");
    if (foundCode != decoded.end() && foundCode->is_string()) code = foundCode->get<std::string>();
    const auto foundDetail = decoded.find("detail");
    if (foundDetail != decoded.end() && foundDetail->is_string()) detail = foundDetail->get<std::string>();
  }
  fail(code, displayableDetail(detail));
}

void assertRetainedProtocolBinding(const LocalRecoveryPendingKeyBundle& bundle, const std::string& capability,
                                   std::int64_t generation) {
  if (!bundle.recoveryCapability && !bundle.cutoverGeneration) return;
  const Json retainedCapability = bundle.recoveryCapability ? Json(*bundle.recoveryCapability) : Json();
  const Json retainedGeneration = bundle.cutoverGeneration ? Json(*bundle.cutoverGeneration) : Json();
  if (!isValidPersonalRecoveryProtocolBinding(retainedCapability, retainedGeneration) ||
      *bundle.recoveryCapability != capability || *bundle.cutoverGeneration != generation) {
    fail("rollback_binding_mismatch", kRetainedMismatch);
  }
}

std::optional<PersonalRecoveryOperationSnapshot> matchingOperation(const PersonalRecoveryRollbackObservation& snapshot,
                                                                   const std::string& operationId) {
  std::optional<PersonalRecoveryOperationSnapshot> found;
  int matches = 0;
  for (const PersonalRecoveryOperationSnapshot& operation : snapshot.operations) {
    if (!sameId(operation.operationId, operationId)) continue;
    ++matches;
    found = operation;
  }
  if (matches != 1) return std::nullopt;
  return found;
}

void refuseForwardState(const PersonalRecoveryRollbackObservation& snapshot, const std::string& operationId) {
  const std::optional<PersonalRecoveryOperationSnapshot> operation = matchingOperation(snapshot, operationId);
  if (operation && isForwardState(operation->state)) fail("rollback_forward_only", kForwardOnly);
}

std::string acceptedHoldGeneration(const Json& response, const HoldExpectations& expected) {
  const auto text = [&](const char* member) {
    const auto found = response.find(member);
    return found != response.end() && found->is_string() ? found->get<std::string>() : std::string("\x01");
  };
  const bool accepted =
      response.is_object() && response.value("contract", Json()) == "personal_recovery_hold.v1" &&
      response.value("availability", Json()) == "available" && response.value("present", Json()) == true &&
      response.value("state", Json()) == "prepared" && sameId(text("operation_id"), expected.operationId) &&
      sameId(text("candidate_umk_key_id"), expected.candidateUmkKeyId) &&
      sameId(text("candidate_personal_dek_id"), expected.candidatePersonalDekId) &&
      text("expected_observation_version") == expected.observationVersion &&
      response.value("record_count", Json()) == expected.recordCount &&
      response.value("tombstone_count", Json()) == expected.tombstoneCount && isRecoveryUuid(response.value("hold_generation", Json()));
  if (!accepted) fail("rollback_hold_mismatch", kHoldMismatch);
  return response["hold_generation"].get<std::string>();
}

bool sourceEqualsLocal(const PersonalRecoveryHistoryResolutionInput& input) {
  if (input.sourceRecords.size() != input.localRecords.size()) return false;
  const auto side = [&](PersonalHistorySide which) -> const std::map<std::string, epochs::PersonalHistoryRecordInspection>* {
    const auto found = input.inspections.find(which);
    return found == input.inspections.end() ? nullptr : &found->second;
  };
  const auto* sourceSide = side(PersonalHistorySide::source);
  const auto* localSide = side(PersonalHistorySide::local);
  std::map<std::string, std::optional<std::string>> source;
  for (const PersonalEncryptedHistoryRecord& record : input.sourceRecords) {
    std::optional<std::string> value;
    if (sourceSide) {
      const auto found = sourceSide->find(record.recordId);
      if (found != sourceSide->end()) value = found->second.comparisonValue;
    }
    source[record.recordId] = value;
  }
  for (const PersonalEncryptedHistoryRecord& record : input.localRecords) {
    const auto entry = source.find(record.recordId);
    if (entry == source.end() || !entry->second || !localSide) return false;
    const auto local = localSide->find(record.recordId);
    if (local == localSide->end() || !local->second.comparisonValue || *local->second.comparisonValue != *entry->second) {
      return false;
    }
  }
  return true;
}

PersonalHistoryCheckpoint checkpointOfRecords(const std::string& canonicalPrincipalId,
                                              const std::vector<PersonalEncryptedHistoryRecord>& records) {
  std::vector<PersonalHistoryRow> rows;
  rows.reserve(records.size());
  for (const PersonalEncryptedHistoryRecord& record : records) {
    PersonalHistoryRow row = PersonalHistoryRow::object();
    row["id"] = record.recordId;
    row["start"] = record.start;
    row["end"] = record.end ? PersonalHistoryRow(*record.end) : PersonalHistoryRow();
    row["title"] = "";
    row["body"] = "";
    row["category"] = "";
    row["project_key"] = record.projectKey ? PersonalHistoryRow(*record.projectKey) : PersonalHistoryRow();
    row["project_key_canonical"] =
        record.projectKeyCanonical ? PersonalHistoryRow(*record.projectKeyCanonical) : PersonalHistoryRow();
    row["is_deleted"] = record.isDeleted;
    row["hlc"] = record.hlc;
    row["node_id"] = record.nodeId;
    row["modified"] = record.modified;
    row["is_encrypted"] = 1;
    row["encrypted_payload"] = record.encryptedPayload;
    row["dek_id"] = record.dekId;
    row["payload_hash"] = record.payloadId;
    row["visibility"] = "private";
    row["workspace_id"] = nullptr;
    row["is_billable"] = record.isBillable ? PersonalHistoryRow(*record.isBillable) : PersonalHistoryRow();
    rows.push_back(std::move(row));
  }
  return PersonalHistoryCheckpointCalculator::calculateFromRows(canonicalPrincipalId, rows);
}

Json localAdoptionProof(const PersonalRecoveryRollbackArtifact& artifact) {
  const PersonalRecoveryRollbackBinding& binding = artifact.binding();
  Json proof = Json::object();
  proof["contract"] = "personal_recovery_rollback_local_adoption.v1";
  proof["post_write_checkpoint"] =
      checkpointDocument(checkpointOfRecords(binding.canonicalPrincipalId, artifact.records()));
  proof["encrypted_envelope_digest"] = artifact.encryptedEnvelopeDigest();
  proof["source_umk_key_id"] = binding.sourceUmkKeyId;
  proof["source_personal_dek_id"] = binding.sourcePersonalDekId;
  proof["record_count"] = artifact.recordCount();
  proof["tombstone_count"] = artifact.tombstoneCount();
  return proof;
}

std::optional<std::string> uploadRebaseline(const PersonalRecoveryRollbackArtifact& artifact) {
  std::optional<std::string> greatest;
  for (const PersonalEncryptedHistoryRecord& record : artifact.records()) {
    if (!greatest || record.modified > *greatest) greatest = record.modified;
  }
  return greatest;
}

PersonalResolvedHistoryArtifact asResolvedArtifact(const PersonalRecoveryRollbackArtifact& artifact,
                                                   const LocalRecoveryPendingState& state) {
  const PersonalRecoveryRollbackBinding& rollback = artifact.binding();
  PersonalRecoveryResolutionBinding binding;
  binding.profileId = rollback.profileId;
  binding.operationId = rollback.operationId;
  binding.canonicalPrincipalId = rollback.canonicalPrincipalId;
  binding.recognizedLocalOwnerAliases = rollback.recognizedLocalOwnerAliases;
  binding.sourceBackupId = rollback.sourceBackupId;
  binding.sourceArtifactSha256 = rollback.sourceArtifactSha256;
  binding.sourceHistoryCheckpoint = state.sourceHistoryCheckpoint;
  binding.candidateHistoryCheckpoint = rollback.candidateHistoryCheckpoint;
  binding.serverManifestId = rollback.serverManifestId;
  binding.serverHistoryCheckpoint = rollback.serverHistoryCheckpoint;
  const PersonalRecoveryResolutionMode mode = artifact.mode() == kRollbackModeDirectSource
                                                  ? PersonalRecoveryResolutionMode::automaticEqual
                                                  : PersonalRecoveryResolutionMode::merge;
  return PersonalResolvedHistoryArtifact(std::move(binding), rollback.sourcePersonalDekId, artifact.conflictChoices(),
                                         mode, artifact.records());
}

Json candidateBackupIdentity(const LocalRecoveryCandidateBackup& backup) {
  Json identity = Json::object();
  identity["contract"] = "candidate_before_rollback_reference.v1";
  identity["backup_id"] = backup.backupId;
  identity["operation_id"] = backup.operationId;
  identity["candidate_history_checkpoint"] = backup.candidateHistoryCheckpoint;
  identity["artifact_sha256"] = backup.artifactSha256;
  return identity;
}

crypto::SecretKey sourcePersonalDekBytes(const LocalRecoveryPendingState& state,
                                         const LocalRecoveryPendingKeyBundle& bundle, std::optional<std::string> dekId) {
  const std::optional<std::string> id = dekId ? dekId : state.sourcePersonalDekHeadId;
  if (!id || id->empty()) fail("rollback_source_key_missing", kSourceKeyMissing);
  for (const auto& [held, key] : bundle.sourceRecordDeks) {
    if (held == *id) {
      if (key.size() != 32) break;
      return key;
    }
  }
  fail("rollback_source_key_missing", kSourceKeyMissing);
}

std::string localOnlyManifestId(const std::string& operationId, const std::string& canonicalPrincipalId) {
  return canonicalRecoveryDigest(
      Json::array({"personal_recovery_local_only_manifest.v1", operationId, canonicalPrincipalId}));
}

}  // namespace rollback_preparation

namespace prep = rollback_preparation;

PersonalRecoveryRollbackObservation PersonalRecoveryRollbackObservation::of(
    const PersonalRecoveryInspectionSnapshot& snapshot) {
  PersonalRecoveryRollbackObservation observation;
  observation.observationVersion = snapshot.observationVersion;
  observation.umkLatestKeyId = snapshot.umkLatestKeyId;
  observation.activeDekId = snapshot.activeDekId;
  observation.operations = snapshot.operations;
  return observation;
}

// What every phase of one run works with.
struct PersonalRecoveryRollbackFlow::Run {
  Run(LocalRecoveryPendingState state, LocalRecoveryPendingKeyBundle bundle, crypto::SecretKey sourceDek,
      PersonalRecoveryStoredRollbackArtifact stored, bool localOnly)
      : state(std::move(state)),
        bundle(std::move(bundle)),
        sourceDek(std::move(sourceDek)),
        stored(std::move(stored)),
        localOnly(localOnly) {}

  LocalRecoveryPendingState state;
  LocalRecoveryPendingKeyBundle bundle;
  crypto::SecretKey sourceDek;
  PersonalRecoveryStoredRollbackArtifact stored;
  bool localOnly;
};

PersonalRecoveryRollbackFlow::PersonalRecoveryRollbackFlow(PersonalRecoveryRollbackCollaborators with)
    : with_(std::move(with)) {}

Task<std::optional<PersonalRecoveryRollbackJournal>> PersonalRecoveryRollbackFlow::readJournal() {
  std::optional<PersonalRecoveryRollbackJournal> journal = co_await with_.journal->read();
  if (!journal || journal->phase != Phase::completed) co_return journal;
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  if (inspection.state && !sameId(inspection.state->operationId, journal->binding.operationId)) co_return std::nullopt;
  co_return journal;
}

Task<PersonalRecoveryRollbackPreview> PersonalRecoveryRollbackFlow::preview() {
  const std::optional<PersonalRecoveryRollbackJournal> journal = co_await readJournal();
  if (journal) fail("rollback_already_started", kAlreadyStarted);
  PersonalRecoveryRollbackPreview prepared = co_await prepare();
  co_return prepared;
}

Task<PersonalRecoveryRollbackPreview> PersonalRecoveryRollbackFlow::prepare() {
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  const bool eligible = inspection.isValidPending() && inspection.state &&
                        inspection.state->phase == LocalRecoveryPendingPhase::localHistoryCommitted &&
                        inspection.state->sourcePreRekey && inspection.state->sourcePreRekey->verifiedReadable &&
                        inspection.state->candidatePersonalDekId && inspection.state->candidateHistoryCheckpoint &&
                        isRecoveryUuidText(inspection.state->operationId);
  if (!eligible) fail("rollback_not_eligible", kNotEligible);
  const LocalRecoveryPendingState state = *inspection.state;
  const LocalRecoveryPendingKeyBundle bundle = co_await with_.holdStore->readPendingBundleForRecovery(state.operationId);
  const bool keysHeld = bundle.sourceUmk.size() == 32 && bundle.candidateUmk.size() == 32 &&
                        bundle.candidatePersonalDek && bundle.candidatePersonalDek->size() == 32 &&
                        bundle.candidatePersonalDekId == state.candidatePersonalDekId;
  if (!keysHeld) fail("rollback_key_missing", kKeyMissing);
  bool localOnly = false;
  if (with_.localOnlyEligible) localOnly = co_await with_.localOnlyEligible();
  if (localOnly) {
    PersonalRecoveryRollbackPreview local = co_await prepareLocalOnly(state, bundle);
    co_return local;
  }
  PersonalRecoveryRollbackPreview server = co_await prepareOnServer(state, bundle);
  co_return server;
}

Task<PersonalRecoveryRollbackPreview> PersonalRecoveryRollbackFlow::prepareLocalOnly(
    const LocalRecoveryPendingState& state, const LocalRecoveryPendingKeyBundle& bundle) {
  if (!state.sourcePersonalDekHeadId) fail("rollback_source_head_unproven", kHeadUnproven);
  prep::sourcePersonalDekBytes(state, bundle, state.sourcePersonalDekHeadId);
  PersonalRecoveryHistoryResolutionInput input = co_await with_.comparison->loadLocalOnlyResolutionInput();
  const PersonalRecoveryResolutionDraft draft = engine_.createDraft(std::move(input));
  if (draft.onlyAbortAvailable()) fail("rollback_history_unreadable", kHistoryUnreadable);
  PersonalRecoveryRollbackPreview preview = previewOf(draft);
  preview.localOnly = true;
  preview.observationVersion = canonicalRecoveryDigest(Json::array({"personal_recovery_local_only_observation.v1",
                                                                    state.operationId, state.sourceUmkKeyId,
                                                                    *state.sourcePersonalDekHeadId}));
  preview.sourceUmkKeyId = state.sourceUmkKeyId;
  preview.sourcePersonalDekId = *state.sourcePersonalDekHeadId;
  preview.candidateUmkKeyId = state.candidateUmkKeyId;
  preview.candidatePersonalDekId = *state.candidatePersonalDekId;
  preview.candidateHistoryCheckpoint =
      prep::checkpointOfRecords(with_.canonicalPrincipalId, draft.input().localRecords).digest;
  preview.restoresSourceDirectly = prep::sourceEqualsLocal(draft.input());
  co_return preview;
}

Task<PersonalRecoveryRollbackPreview> PersonalRecoveryRollbackFlow::prepareOnServer(
    const LocalRecoveryPendingState& state, const LocalRecoveryPendingKeyBundle& bundle) {
  if (!with_.inspectServer || !with_.stageForRollback) fail("rollback_observation_unavailable", kObservationUnavailable);
  const std::string& operationId = state.operationId;
  PersonalRecoveryRollbackObservation snapshot = co_await with_.inspectServer();
  prep::refuseForwardState(snapshot, operationId);
  std::optional<PersonalRecoveryOperationSnapshot> operation = prep::matchingOperation(snapshot, operationId);
  if (!operation || operation->state != "candidate_staged") {
    co_await with_.stageForRollback();
    snapshot = co_await with_.inspectServer();
    prep::refuseForwardState(snapshot, operationId);
    operation = prep::matchingOperation(snapshot, operationId);
  }
  const std::optional<std::string> active = snapshot.activeDekId;
  const auto& sourceDeks = state.sourcePersonalDekIds;
  const bool authorityHolds =
      operation && operation->state == "candidate_staged" && operation->blockers.empty() &&
      sameId(operation->sourceUmkKeyId, state.sourceUmkKeyId) &&
      sameId(operation->candidateUmkKeyId, state.candidateUmkKeyId) &&
      sameId(operation->candidatePersonalDekId, *state.candidatePersonalDekId) && snapshot.umkLatestKeyId &&
      sameId(*snapshot.umkLatestKeyId, state.sourceUmkKeyId) && active &&
      std::find(sourceDeks.begin(), sourceDeks.end(), *active) != sourceDeks.end() &&
      (!state.sourcePersonalDekHeadId || *state.sourcePersonalDekHeadId == *active);
  if (!authorityHolds) fail("rollback_authority_changed", kAuthorityChanged);

  const PersonalRecoveryForwardStatus status = co_await readProtocolStatus(operationId);
  const bool bound = sameId(status.operationId(), operationId) && status.state() == "candidate_staged" &&
                     sameId(status.sourceUmkKeyId(), state.sourceUmkKeyId) &&
                     sameId(status.candidateUmkKeyId(), state.candidateUmkKeyId) &&
                     sameId(status.candidatePersonalDekId(), *state.candidatePersonalDekId) &&
                     status.expectedObservationVersion() == snapshot.observationVersion;
  if (!bound) fail("rollback_authority_changed", kPreparationBindingChanged);
  prep::assertRetainedProtocolBinding(bundle, status.recoveryCapability(), status.cutoverGeneration());
  prep::sourcePersonalDekBytes(state, bundle, *active);

  PersonalRecoveryHistoryResolutionInput input = co_await with_.comparison->loadResolutionInput(true);
  const PersonalRecoveryResolutionDraft draft = engine_.createDraft(std::move(input));
  if (draft.onlyAbortAvailable()) fail("rollback_history_unreadable", kHistoryUnreadable);
  PersonalRecoveryRollbackPreview preview = previewOf(draft);
  preview.localOnly = false;
  preview.observationVersion = snapshot.observationVersion;
  preview.sourceUmkKeyId = state.sourceUmkKeyId;
  preview.sourcePersonalDekId = *active;
  preview.candidateUmkKeyId = state.candidateUmkKeyId;
  preview.candidatePersonalDekId = *state.candidatePersonalDekId;
  preview.candidateHistoryCheckpoint =
      prep::checkpointOfRecords(with_.canonicalPrincipalId, draft.input().localRecords).digest;
  preview.restoresSourceDirectly = draft.input().comparison.historiesEqual() && prep::sourceEqualsLocal(draft.input());
  preview.recoveryCapability = status.recoveryCapability();
  preview.cutoverGeneration = status.cutoverGeneration();
  co_return preview;
}

Task<PersonalRecoveryForwardStatus> PersonalRecoveryRollbackFlow::readProtocolStatus(std::string operationId) {
  const HttpResponse response = co_await with_.api->authenticatedPortalGet(operationPath(operationId, "convergence/"));
  const Json body = prep::readResponseObject(response.status, response.body);
  bool malformed = false;
  std::optional<PersonalRecoveryForwardStatus> status;
  try {
    status = PersonalRecoveryForwardStatus::fromJson(body);
  } catch (const crypto::FormatError&) {
    malformed = true;
  }
  if (malformed) fail("rollback_binding_mismatch", kStatusUnverified);
  co_return *status;
}

Task<void> PersonalRecoveryRollbackFlow::assertProtocolBinding(const PersonalRecoveryRollbackJournal& journal,
                                                               const LocalRecoveryPendingKeyBundle& bundle,
                                                               bool holdRequired) {
  const PersonalRecoveryForwardStatus status = co_await readProtocolStatus(journal.binding.operationId);
  const bool journaled = journal.recoveryCapability && journal.cutoverGeneration;
  if (!journaled && !(status.recoveryCapability() == "legacy" && status.cutoverGeneration() == 0)) {
    fail("rollback_binding_missing", kBindingMissing);
  }
  prep::assertRetainedProtocolBinding(bundle, status.recoveryCapability(), status.cutoverGeneration());
  const PersonalRecoveryRollbackBinding& binding = journal.binding;
  bool bound = sameId(status.operationId(), binding.operationId) && status.state() == "candidate_staged" &&
               sameId(status.sourceUmkKeyId(), binding.sourceUmkKeyId) &&
               sameId(status.candidateUmkKeyId(), binding.candidateUmkKeyId) &&
               sameId(status.candidatePersonalDekId(), binding.candidatePersonalDekId) &&
               (!journaled || (status.recoveryCapability() == *journal.recoveryCapability &&
                               status.cutoverGeneration() == *journal.cutoverGeneration)) &&
               status.expectedObservationVersion() == journal.observationVersion;
  if (bound && holdRequired) {
    bound = status.holdGeneration() && journal.holdGeneration && *status.holdGeneration() == *journal.holdGeneration &&
            status.holdState() == std::optional<std::string>("prepared") &&
            status.holdRecordCount() == journal.artifactReceipt.value("record_count", Json()).get<std::int64_t>() &&
            status.holdTombstoneCount() == journal.artifactReceipt.value("tombstone_count", Json()).get<std::int64_t>();
  }
  if (!bound) fail("rollback_binding_mismatch", kServerBindingChanged);
}

Task<std::string> PersonalRecoveryRollbackFlow::acquireHold(const PersonalRecoveryRollbackJournal& journal,
                                                            const PersonalRecoveryRollbackArtifactReference& receipt,
                                                            const LocalRecoveryPendingKeyBundle& bundle) {
  co_await assertProtocolBinding(journal, bundle, false);
  Json request = Json::object();
  request["contract"] = "personal_recovery_rollback_hold_acquisition.v1";
  request["expected_observation_version"] = journal.observationVersion;
  request["recognized_local_owner_aliases"] = journal.binding.recognizedLocalOwnerAliases;
  request["rollback_artifact_receipt"] = receipt.toJson();
  const HttpResponse response = co_await with_.api->authenticatedPortalPost(
      operationPath(journal.binding.operationId, "rollback/hold/"), std::move(request));
  const Json body = prep::readResponseObject(response.status, response.body);
  prep::HoldExpectations expected;
  expected.operationId = journal.binding.operationId;
  expected.candidateUmkKeyId = journal.binding.candidateUmkKeyId;
  expected.candidatePersonalDekId = journal.binding.candidatePersonalDekId;
  expected.observationVersion = journal.observationVersion;
  expected.recordCount = receipt.recordCount;
  expected.tombstoneCount = receipt.tombstoneCount;
  std::string generation = prep::acceptedHoldGeneration(body, expected);
  co_return generation;
}

Task<Json> PersonalRecoveryRollbackFlow::completeOnPortal(const PersonalRecoveryRollbackJournal& journal) {
  const HttpResponse response = co_await with_.api->authenticatedPortalPost(
      operationPath(journal.binding.operationId, "rollback/"), journal.completionRequest());
  const Json receipt = prep::readResponseObject(response.status, response.body);
  if (!journal.validatesPortalReceipt(receipt)) fail("rollback_receipt_mismatch", kReceiptMismatch);
  co_return receipt;
}

Task<PersonalHistoryCheckpoint> PersonalRecoveryRollbackFlow::currentCheckpoint() {
  PersonalHistoryCheckpoint checkpoint =
      co_await PersonalHistoryCheckpointCalculator::calculate(with_.canonicalPrincipalId, *with_.database);
  co_return checkpoint;
}

Task<void> PersonalRecoveryRollbackFlow::assertRestoredHistoryUnchanged(const PersonalRecoveryRollbackJournal& journal) {
  const PersonalHistoryCheckpoint current = co_await currentCheckpoint();
  if (!checkpointMatches(current, postWriteCheckpointOf(journal))) {
    fail("rollback_restored_history_changed", kRestoredChanged);
  }
}

Task<bool> PersonalRecoveryRollbackFlow::restoreSelectedSync(PersonalRecoveryRollbackJournal journal, bool localOnly) {
  co_await assertRestoredHistoryUnchanged(journal);
  if (localOnly || journal.syncSelection == "disabled") {
    co_await with_.sync.leaveSyncDisabledAfterRecovery();
    co_return false;
  }
  std::exception_ptr failure;
  try {
    const std::string scope = co_await with_.sync.recoveryPersonalSyncScopeId();
    co_await with_.sync.restoreHttpAfterRecovery(with_.database->nodeId(), scope, journal.uploadRebaseline);
    co_await with_.sync.verifiedRecoveryNetworkSync(scope);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await with_.sync.stop();
    co_await with_.sync.suspendHttpSync();
    std::rethrow_exception(failure);
  }
  co_return true;
}

namespace {

class RestoreInZone {
 public:
  RestoreInZone(std::function<Task<bool>(PersonalRecoveryRollbackJournal, bool)> restore,
                PersonalRecoveryRollbackJournal journal, bool localOnly)
      : restore_(std::move(restore)), journal_(std::move(journal)), local_only_(localOnly) {}
  Task<bool> operator()() const { return restore_(journal_, local_only_); }

 private:
  std::function<Task<bool>(PersonalRecoveryRollbackJournal, bool)> restore_;
  PersonalRecoveryRollbackJournal journal_;
  bool local_only_;
};

class BoundRestore {
 public:
  explicit BoundRestore(PersonalRecoveryRollbackFlow* flow, Task<bool> (PersonalRecoveryRollbackFlow::*method)(
                                                                PersonalRecoveryRollbackJournal, bool))
      : flow_(flow), method_(method) {}
  Task<bool> operator()(PersonalRecoveryRollbackJournal journal, bool localOnly) const {
    return (flow_->*method_)(std::move(journal), localOnly);
  }

 private:
  PersonalRecoveryRollbackFlow* flow_;
  Task<bool> (PersonalRecoveryRollbackFlow::*method_)(PersonalRecoveryRollbackJournal, bool);
};

}  // namespace

Task<bool> PersonalRecoveryRollbackFlow::restoreSelectedSyncInZone(PersonalRecoveryRollbackJournal journal,
                                                                   bool localOnly) {
  std::function<Task<bool>()> action =
      RestoreInZone(BoundRestore(this, &PersonalRecoveryRollbackFlow::restoreSelectedSync), std::move(journal),
                    localOnly);
  const bool restored = co_await with_.journal->runAuthorizedSyncRestore<bool>(std::move(action));
  co_return restored;
}

Task<void> PersonalRecoveryRollbackFlow::startSync() {
  std::exception_ptr failure;
  try {
    co_await with_.sync.start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await with_.sync.stop();
    co_await with_.sync.suspendHttpSync();
    std::rethrow_exception(failure);
  }
}

// Phase localMaterialCleaned, at the start of a run or reached by it.
Task<void> PersonalRecoveryRollbackFlow::finishCleanup(PersonalRecoveryRollbackJournal journal) {
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  if (inspection.state) {
    if (!sameId(inspection.state->operationId, journal.binding.operationId)) {
      fail("rollback_binding_mismatch", kCleanupMismatch);
    }
    co_await with_.holdStore->clearAfterCompletion(inspection.state->operationId);
  }
  const bool localOnly = journal.binding.serverManifestId ==
                         prep::localOnlyManifestId(journal.binding.operationId, journal.binding.canonicalPrincipalId);
  const bool restored = co_await restoreSelectedSyncInZone(journal, localOnly);
  co_await with_.journal->write(journal.advance(Phase::completed));
  if (restored) co_await startSync();
}

Task<LocalRecoveryCandidateBackup> PersonalRecoveryRollbackFlow::candidateBackupFor(
    const PersonalRecoveryRollbackBinding& binding, crypto::SecretKey sourceDek) {
  LocalRecoveryCandidateBackup backup = co_await with_.candidateBackup->createOrVerify(
      binding.candidateHistoryCheckpoint, binding.canonicalPrincipalId, with_.database, binding.operationId,
      std::move(sourceDek), binding.sourcePersonalDekId);
  co_return backup;
}

Task<PersonalRecoveryRollbackJournal> PersonalRecoveryRollbackFlow::startFirstRun(
    const PersonalRecoveryRollbackRequest& request) {
  const PersonalRecoveryRollbackPreview preview = co_await prepare();
  if (preview.localOnly && request.restoreHttpSync) fail("rollback_local_only_sync_disabled", kLocalOnlySync);
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  if (!inspection.isValidPending() || !inspection.state) fail("rollback_pending_missing", kPendingMissing);
  const LocalRecoveryPendingState state = *inspection.state;
  const LocalRecoveryPendingKeyBundle bundle = co_await with_.holdStore->readPendingBundleForRecovery(state.operationId);
  const crypto::SecretKey sourceDek = prep::sourcePersonalDekBytes(state, bundle, preview.sourcePersonalDekId);

  const PersonalRecoveryResolutionDraft& draft = *preview.draft;
  PersonalRecoveryResolutionRequest resolution;
  resolution.mode = preview.restoresSourceDirectly && !preview.localOnly ? PersonalRecoveryResolutionMode::automaticEqual
                                                                         : PersonalRecoveryResolutionMode::merge;
  // A draft that offers nothing but the automatic resolution (an empty
  // local-only history, or every record identical while local no longer
  // equals the source) has nothing to merge.
  if (resolution.mode == PersonalRecoveryResolutionMode::merge && draft.automatic()) {
    resolution.mode = PersonalRecoveryResolutionMode::automaticEqual;
  } else {
    resolution.conflictChoices = request.conflictChoices;
  }
  PersonalRecoveryResolvedSelection selection =
      co_await engine_.resolve(sourceDek, lowerAsciiText(preview.sourcePersonalDekId), draft, std::move(resolution));

  const PersonalRecoveryHistoryResolutionInput& input = draft.input();
  PersonalRecoveryRollbackBinding binding;
  binding.profileId = with_.profileId;
  binding.operationId = state.operationId;
  binding.canonicalPrincipalId = with_.canonicalPrincipalId;
  binding.recognizedLocalOwnerAliases = input.recognizedLocalOwnerAliases;
  binding.sourceBackupId = input.sourceBackupId;
  binding.sourceArtifactSha256 = input.sourceArtifactSha256;
  binding.sourceUmkKeyId = lowerAsciiText(preview.sourceUmkKeyId);
  binding.sourcePersonalDekId = lowerAsciiText(preview.sourcePersonalDekId);
  binding.candidateUmkKeyId = lowerAsciiText(preview.candidateUmkKeyId);
  binding.candidatePersonalDekId = lowerAsciiText(preview.candidatePersonalDekId);
  binding.candidateHistoryCheckpoint = preview.candidateHistoryCheckpoint;
  binding.serverManifestId = input.serverSnapshot.manifest.manifestId;
  binding.serverHistoryCheckpoint = input.serverSnapshot.manifest.digest;

  const LocalRecoveryCandidateBackup backup = co_await candidateBackupFor(binding, sourceDek);
  PersonalRecoveryRollbackArtifact artifact(binding, selection.conflictChoices, std::move(selection.records),
                                            preview.restoresSourceDirectly ? kRollbackModeDirectSource
                                                                           : kRollbackModeMerge);
  const PersonalRecoveryStoredRollbackArtifact stored = co_await with_.artifacts->persistOrReuse(
      std::move(artifact), input.serverSnapshot.manifest.recordCount, input.serverSnapshot.manifest.tombstoneCount,
      sourceDek);

  PersonalRecoveryRollbackJournal journal;
  journal.profileId = with_.profileId;
  journal.binding = binding;
  journal.phase = Phase::artifactPrepared;
  journal.observationVersion = preview.observationVersion;
  journal.artifactReceipt = stored.receipt.toJson();
  journal.candidateBackupIdentity = prep::candidateBackupIdentity(backup);
  journal.recoveryCapability = preview.recoveryCapability;
  journal.cutoverGeneration = preview.cutoverGeneration;
  journal.syncSelection = request.restoreHttpSync ? "http" : "disabled";
  co_await with_.journal->write(journal);
  co_return journal;
}

Task<PersonalRecoveryRollbackJournal> PersonalRecoveryRollbackFlow::adoptLocally(PersonalRecoveryRollbackJournal journal,
                                                                                const Run& run) {
  const PersonalRecoveryRollbackArtifact& artifact = run.stored.artifact;
  const PersonalRecoveryRollbackBinding& binding = journal.binding;
  const std::string& operationId = run.state.operationId;
  if (!run.localOnly) co_await assertProtocolBinding(journal, run.bundle, true);
  const Json proof = prep::localAdoptionProof(artifact);
  const Json& postWrite = proof["post_write_checkpoint"];
  const PersonalHistoryCheckpoint before = co_await currentCheckpoint();
  Json adoption = proof;
  std::optional<std::string> rebaseline = prep::uploadRebaseline(artifact);
  if (before.digest == binding.candidateHistoryCheckpoint) {
    PersonalRecoveryLocalAdoptionOptions options;
    options.expectedCurrentCheckpoint = binding.candidateHistoryCheckpoint;
    options.adoptAuthority = AdoptAuthority(with_.keyManager, run.bundle.sourceUmk, run.state.sourceUmkKeyId,
                                            run.sourceDek, binding.sourcePersonalDekId, operationId);
    const PersonalRecoveryLocalAdoptionResult result =
        co_await with_.adopter->adopt(prep::asResolvedArtifact(artifact, run.state), proof, std::move(options));
    adoption = result.localAdoption;
    if (result.uploadRebaseline) rebaseline = result.uploadRebaseline;
  } else if (before.digest != postWrite.value("digest", Json()).get<std::string>()) {
    fail("rollback_candidate_history_changed", kCandidateChanged);
  }

  const std::optional<keys::ResolvedKey> umk = co_await with_.keyManager->resolveUmk(run.state.sourceUmkKeyId);
  const crypto::DekResolutionResult dek = co_await with_.keyManager->resolvePersonalDekById(binding.sourcePersonalDekId);
  const PersonalHistoryCheckpoint after = co_await currentCheckpoint();
  const bool verified = umk && umk->keyId == run.state.sourceUmkKeyId && umk->key == run.bundle.sourceUmk &&
                        dek.status == crypto::DekResolutionStatus::ok && dek.key && *dek.key == run.sourceDek &&
                        checkpointMatches(after, postWrite);
  if (!verified) fail("rollback_local_readback_failed", kReadbackFailed);

  journals::PersonalRecoveryRollbackJournal::Advance values;
  values.localAdoption = adoption;
  values.uploadRebaseline = rebaseline;
  PersonalRecoveryRollbackJournal next = journal.advance(Phase::localAdopted, std::move(values));
  co_await with_.journal->write(next);
  co_return next;
}

Task<void> PersonalRecoveryRollbackFlow::run(PersonalRecoveryRollbackRequest request) {
  std::optional<PersonalRecoveryRollbackJournal> stored = co_await with_.journal->read();
  const recovery_hold::LocalRecoveryPendingInspection first = co_await with_.holdStore->inspect();
  if (stored && stored->phase == Phase::completed && first.state &&
      !sameId(first.state->operationId, stored->binding.operationId)) {
    stored.reset();
  }

  if (stored && stored->phase == Phase::completed) {
    if (!first.state) co_return;
    co_await with_.holdStore->clearAfterCompletion(first.state->operationId);
    const bool localOnly = stored->binding.serverManifestId ==
                           prep::localOnlyManifestId(stored->binding.operationId, stored->binding.canonicalPrincipalId);
    const bool restored = co_await restoreSelectedSync(*stored, localOnly);
    if (restored) co_await startSync();
    co_return;
  }
  if (stored && stored->phase == Phase::localMaterialCleaned) {
    co_await finishCleanup(*stored);
    co_return;
  }

  PersonalRecoveryRollbackJournal journal;
  LocalRecoveryPendingState state;
  LocalRecoveryPendingKeyBundle bundle;
  if (!stored) {
    journal = co_await startFirstRun(request);
    const recovery_hold::LocalRecoveryPendingInspection again = co_await with_.holdStore->inspect();
    if (!again.state) fail("rollback_pending_missing", kPendingMissing);
    state = *again.state;
  } else {
    if (!first.isValidPending() || !first.state) fail("rollback_pending_missing", kPendingMissing);
    const std::string selection = request.restoreHttpSync ? "http" : "disabled";
    if (!sameId(first.state->operationId, stored->binding.operationId) || selection != stored->syncSelection) {
      fail("rollback_binding_mismatch", kResumeMismatch);
    }
    journal = *stored;
    state = *first.state;
  }
  bundle = co_await with_.holdStore->readPendingBundleForRecovery(state.operationId);

  if (journal.recoveryCapability && journal.cutoverGeneration) {
    prep::assertRetainedProtocolBinding(bundle, *journal.recoveryCapability, *journal.cutoverGeneration);
  }
  const crypto::SecretKey sourceDek = prep::sourcePersonalDekBytes(state, bundle, journal.binding.sourcePersonalDekId);
  const LocalRecoveryCandidateBackup backup = co_await candidateBackupFor(journal.binding, sourceDek);
  if (canonicalRecoveryText(prep::candidateBackupIdentity(backup)) !=
      canonicalRecoveryText(journal.candidateBackupIdentity)) {
    fail("rollback_candidate_backup_changed", kBackupChanged);
  }
  PersonalRecoveryStoredRollbackArtifact reopened = co_await with_.artifacts->reopen(journal.binding, sourceDek);
  const bool localOnly = journal.binding.serverManifestId ==
                         prep::localOnlyManifestId(journal.binding.operationId, journal.binding.canonicalPrincipalId);
  const Run context(state, bundle, sourceDek, std::move(reopened), localOnly);

  if (journal.phase == Phase::artifactPrepared) {
    std::string generation = kLocalOnly;
    if (!localOnly) generation = co_await acquireHold(journal, context.stored.receipt, bundle);
    journals::PersonalRecoveryRollbackJournal::Advance values;
    values.holdGeneration = generation;
    journal = journal.advance(Phase::holdPrepared, std::move(values));
    co_await with_.journal->write(journal);
  }
  if (journal.phase == Phase::holdPrepared) {
    journal = co_await adoptLocally(journal, context);
  }
  if (journal.phase == Phase::localAdopted) {
    co_await assertRestoredHistoryUnchanged(journal);
    Json receipt;
    if (localOnly) {
      receipt = Json::object();
      receipt["contract"] = "personal_recovery_local_only_rollback_receipt.v1";
      receipt["operation_id"] = journal.binding.operationId;
      receipt["local_adoption"] = *journal.localAdoption;
    } else {
      receipt = co_await completeOnPortal(journal);
    }
    journals::PersonalRecoveryRollbackJournal::Advance values;
    values.portalReceipt = receipt;
    journal = journal.advance(Phase::portalReceiptPersisted, std::move(values));
    co_await with_.journal->write(journal);
  }
  if (journal.phase == Phase::portalReceiptPersisted) {
    co_await assertRestoredHistoryUnchanged(journal);
    // A process that resumes after the adoption never unlocked the source
    // keys itself: install them again (the writes repeat what is stored).
    co_await AdoptAuthority(with_.keyManager, context.bundle.sourceUmk, context.state.sourceUmkKeyId,
                            context.sourceDek, journal.binding.sourcePersonalDekId, journal.binding.operationId)();
    co_await with_.keyManager->retainOnlyPersonalKeys(journal.binding.sourcePersonalDekId,
                                                      journal.binding.sourceUmkKeyId);
    // The candidate's content key is the newest one and so the key new
    // private Epochs would be sealed under; its key is gone now.
    co_await dropContentKey(with_.database, journal.binding.candidatePersonalDekId);
    journal = journal.advance(Phase::localMaterialCleaned);
    co_await with_.journal->write(journal);
  }
  if (journal.phase == Phase::localMaterialCleaned) co_await finishCleanup(journal);
}

namespace {

class RunOnce {
 public:
  RunOnce(PersonalRecoveryRollbackFlow* flow, Task<void> (PersonalRecoveryRollbackFlow::*method)(
                                                  PersonalRecoveryRollbackRequest),
          PersonalRecoveryRollbackRequest request)
      : flow_(flow), method_(method), request_(std::move(request)) {}
  Task<void> operator()() const { return (flow_->*method_)(request_); }

 private:
  PersonalRecoveryRollbackFlow* flow_;
  Task<void> (PersonalRecoveryRollbackFlow::*method_)(PersonalRecoveryRollbackRequest);
  PersonalRecoveryRollbackRequest request_;
};

}  // namespace

Task<void> PersonalRecoveryRollbackFlow::runOrResume(PersonalRecoveryRollbackRequest request) {
  return running_.run(0, RunOnce(this, &PersonalRecoveryRollbackFlow::run, std::move(request)));
}

}  // namespace qv::recovery
