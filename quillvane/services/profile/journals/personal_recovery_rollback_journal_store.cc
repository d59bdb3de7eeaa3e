#include "quillvane/services/profile/journals/personal_recovery_rollback_journal_store.h"

#include <array>
#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/json_support.h"

namespace qv::journals {

namespace {

using Phase = PersonalRecoveryRollbackPhase;
using recovery::canonicallyEqual;
using recovery::isRecoveryCount;
using recovery::isRecoveryDigest;

constexpr char kContract[] = "personal_recovery_rollback_journal.v1";
constexpr char kMalformed[] = "Malformed rollback journal.";
constexpr char kMalformedCandidate[] = "Malformed rollback candidate backup.";
constexpr char kMalformedBoundary[] = "Malformed rollback journal boundary.";
constexpr char kForeignProfile[] = "Rollback journal belongs to another profile.";
constexpr char kInvalidBinding[] = "Rollback journal has an invalid protocol binding.";
constexpr char kRegress[] = "Rollback journal cannot regress or change binding.";
constexpr char kNotDurable[] = "Rollback journal was not durable.";
constexpr char kNotMonotonic[] = "Rollback journal phases must advance monotonically.";
constexpr char kRestoreNotReady[] = "Rollback sync restore is not ready.";
constexpr char kLocalOnly[] = "local-only";

constexpr std::array<const char*, 6> kPhaseNames{"artifact_prepared",        "hold_prepared",
                                                 "local_adopted",            "portal_receipt_persisted",
                                                 "local_material_cleaned",   "completed"};

int step(Phase phase) { return static_cast<int>(phase); }

void require(bool condition, const char* message) {
  if (!condition) throw crypto::FormatError(message);
}

Json orNull(const std::optional<Json>& value) { return value ? *value : Json(); }
Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

bool isNullOrText(const Json& value) { return value.is_null() || value.is_string(); }
bool isNullOrObject(const Json& value) { return value.is_null() || value.is_object(); }

bool validCandidateBackup(const Json& identity, const recovery::PersonalRecoveryRollbackBinding& binding) {
  return access::exactKeys(identity, {"contract", "backup_id", "operation_id", "candidate_history_checkpoint",
                                      "artifact_sha256"}) &&
         identity["contract"] == "candidate_before_rollback_reference.v1" &&
         recovery::isRecoveryUuid(identity["backup_id"]) && identity["operation_id"] == binding.operationId &&
         identity["candidate_history_checkpoint"] == binding.candidateHistoryCheckpoint &&
         isRecoveryDigest(identity["artifact_sha256"]);
}

bool validLocalAdoption(const Json& adoption, const recovery::PersonalRecoveryRollbackBinding& binding) {
  if (!access::exactKeys(adoption, {"contract", "source_umk_key_id", "source_personal_dek_id",
                                    "encrypted_envelope_digest", "record_count", "tombstone_count",
                                    "post_write_checkpoint"})) {
    return false;
  }
  const Json& records = adoption["record_count"];
  const Json& tombstones = adoption["tombstone_count"];
  if (adoption["contract"] != "personal_recovery_rollback_local_adoption.v1" ||
      adoption["source_umk_key_id"] != binding.sourceUmkKeyId ||
      adoption["source_personal_dek_id"] != binding.sourcePersonalDekId ||
      !isRecoveryDigest(adoption["encrypted_envelope_digest"]) || !isRecoveryCount(records) ||
      !isRecoveryCount(tombstones) || tombstones.get<std::int64_t>() > records.get<std::int64_t>()) {
    return false;
  }
  const Json& checkpoint = adoption["post_write_checkpoint"];
  return access::exactKeys(checkpoint, {"contract", "status", "digest", "record_count", "tombstone_count"}) &&
         checkpoint["contract"] == "personal_history_checkpoint.v1" && checkpoint["status"] == "available" &&
         isRecoveryDigest(checkpoint["digest"]) && checkpoint["record_count"] == records &&
         checkpoint["tombstone_count"] == tombstones;
}

bool acceptedPair(const std::optional<std::string>& capability, const std::optional<std::int64_t>& generation) {
  if (!capability && !generation) return true;
  if (!capability || !generation) return false;
  return recovery::isValidPersonalRecoveryProtocolBinding(*capability, *generation);
}

}  // namespace

std::string rollbackPhaseName(Phase phase) { return kPhaseNames.at(static_cast<std::size_t>(phase)); }

std::optional<Phase> rollbackPhaseNamed(const std::string& name) {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (name == kPhaseNames[i]) return static_cast<Phase>(i);
  }
  return std::nullopt;
}

PersonalRecoveryRollbackJournal PersonalRecoveryRollbackJournal::advance(Phase next, Advance values) const {
  if (step(next) < step(phase) || step(next) > step(phase) + 1) throw crypto::StateError(kNotMonotonic);
  PersonalRecoveryRollbackJournal copy = *this;
  copy.phase = next;
  if (values.holdGeneration) copy.holdGeneration = std::move(values.holdGeneration);
  if (values.localAdoption) copy.localAdoption = std::move(values.localAdoption);
  if (values.portalReceipt) copy.portalReceipt = std::move(values.portalReceipt);
  if (values.uploadRebaseline) copy.uploadRebaseline = std::move(values.uploadRebaseline);
  return copy;
}

Json PersonalRecoveryRollbackJournal::completionRequest() const {
  Json aliases = Json::array();
  for (const auto& alias : binding.recognizedLocalOwnerAliases) aliases.push_back(alias);
  return Json{{"contract", "personal_recovery_rollback_completion_request.v1"},
              {"hold_generation", orNull(holdGeneration)},
              {"expected_observation_version", observationVersion},
              {"recognized_local_owner_aliases", std::move(aliases)},
              {"rollback_artifact_receipt", artifactReceipt},
              {"local_adoption", orNull(localAdoption)}};
}

bool PersonalRecoveryRollbackJournal::validatesPortalReceipt(const Json& receipt) const {
  const Json adoption = orNull(localAdoption);
  if (holdGeneration == kLocalOnly) {
    return access::exactKeys(receipt, {"contract", "operation_id", "local_adoption"}) &&
           receipt["contract"] == "personal_recovery_local_only_rollback_receipt.v1" &&
           receipt["operation_id"] == binding.operationId && canonicallyEqual(receipt["local_adoption"], adoption);
  }
  if (!access::exactKeys(receipt, {"contract", "receipt_id", "operation_id", "hold_generation", "source_umk_key_id",
                                   "source_personal_dek_id", "rollback_artifact_receipt", "local_adoption",
                                   "completed_at", "replay_request", "replay_request_digest"})) {
    return false;
  }
  const Json request = completionRequest();
  return receipt["contract"] == "personal_recovery_rollback_receipt.v1" &&
         recovery::isRecoveryUuid(receipt["receipt_id"]) && receipt["operation_id"] == binding.operationId &&
         receipt["hold_generation"] == orNull(holdGeneration) &&
         receipt["source_umk_key_id"] == binding.sourceUmkKeyId &&
         receipt["source_personal_dek_id"] == binding.sourcePersonalDekId &&
         canonicallyEqual(receipt["rollback_artifact_receipt"], artifactReceipt) &&
         canonicallyEqual(receipt["local_adoption"], adoption) && recovery::isDateTimeText(receipt["completed_at"]) &&
         canonicallyEqual(receipt["replay_request"], request) &&
         receipt["replay_request_digest"] == recovery::canonicalRecoveryDigest(request);
}

Json PersonalRecoveryRollbackJournal::toJson() const {
  Json document{{"contract", kContract},
                {"profile_id", profileId},
                {"binding", binding.toJson()},
                {"phase", rollbackPhaseName(phase)},
                {"observation_version", observationVersion},
                {"artifact_receipt", artifactReceipt},
                {"candidate_backup_identity", candidateBackupIdentity}};
  if (recoveryCapability) document["recovery_capability"] = *recoveryCapability;
  if (cutoverGeneration) document["cutover_generation"] = *cutoverGeneration;
  document["hold_generation"] = orNull(holdGeneration);
  document["local_adoption"] = orNull(localAdoption);
  document["portal_receipt"] = orNull(portalReceipt);
  document["upload_rebaseline"] = orNull(uploadRebaseline);
  document["sync_selection"] = syncSelection;
  return document;
}

PersonalRecoveryRollbackJournal PersonalRecoveryRollbackJournal::fromJson(const Json& document,
                                                                          const std::string& profileId) {
  if (!document.is_object()) throw crypto::FormatError("");
  const bool hasPair = document.contains("recovery_capability") || document.contains("cutover_generation");
  std::vector<std::string> members{"contract",         "profile_id",      "binding",        "phase",
                                   "observation_version", "artifact_receipt", "candidate_backup_identity",
                                   "hold_generation",  "local_adoption",  "portal_receipt", "upload_rebaseline",
                                   "sync_selection"};
  if (hasPair) {
    members.emplace_back("recovery_capability");
    members.emplace_back("cutover_generation");
  }
  require(access::exactKeys(document, members), kMalformed);
  if (hasPair) {
    require(recovery::isValidPersonalRecoveryProtocolBinding(document["recovery_capability"],
                                                             document["cutover_generation"]),
            kMalformed);
  }
  require(document["contract"] == kContract && document["profile_id"] == profileId &&
              document["binding"].is_object() && document["phase"].is_string() &&
              isRecoveryDigest(document["observation_version"]) && document["artifact_receipt"].is_object() &&
              document["candidate_backup_identity"].is_object() && isNullOrText(document["hold_generation"]) &&
              isNullOrObject(document["local_adoption"]) && isNullOrObject(document["portal_receipt"]) &&
              (document["upload_rebaseline"].is_null() || recovery::isNonEmptyText(document["upload_rebaseline"])) &&
              (document["sync_selection"] == "disabled" || document["sync_selection"] == "http"),
          kMalformed);
  const auto phase = rollbackPhaseNamed(document["phase"].get<std::string>());
  require(phase.has_value(), kMalformed);
  require(document["binding"].contains("operation_id") && document["binding"]["operation_id"].is_string(),
          kMalformed);

  PersonalRecoveryRollbackJournal journal;
  journal.profileId = profileId;
  journal.binding = recovery::PersonalRecoveryRollbackBinding::fromJson(
      document["binding"], document["binding"]["operation_id"].get<std::string>(), profileId);
  recovery::PersonalRecoveryRollbackArtifactReference::fromJson(document["artifact_receipt"], journal.binding);
  require(validCandidateBackup(document["candidate_backup_identity"], journal.binding), kMalformedCandidate);

  journal.phase = *phase;
  journal.observationVersion = document["observation_version"].get<std::string>();
  journal.artifactReceipt = document["artifact_receipt"];
  journal.candidateBackupIdentity = document["candidate_backup_identity"];
  if (hasPair) {
    journal.recoveryCapability = document["recovery_capability"].get<std::string>();
    journal.cutoverGeneration = document["cutover_generation"].get<std::int64_t>();
  }
  if (!document["hold_generation"].is_null()) journal.holdGeneration = document["hold_generation"].get<std::string>();
  if (!document["local_adoption"].is_null()) journal.localAdoption = document["local_adoption"];
  if (!document["portal_receipt"].is_null()) journal.portalReceipt = document["portal_receipt"];
  if (!document["upload_rebaseline"].is_null()) {
    journal.uploadRebaseline = document["upload_rebaseline"].get<std::string>();
  }
  journal.syncSelection = document["sync_selection"].get<std::string>();

  const int at = step(journal.phase);
  require(at >= 1 || !journal.holdGeneration, kMalformedBoundary);
  require(at >= 2 || (!journal.localAdoption && !journal.uploadRebaseline), kMalformedBoundary);
  require(at >= 3 || !journal.portalReceipt, kMalformedBoundary);
  if (at >= 1) {
    require(journal.holdGeneration &&
                (*journal.holdGeneration == kLocalOnly || recovery::isRecoveryUuidText(*journal.holdGeneration)),
            kMalformedBoundary);
  }
  require(journal.holdGeneration != kLocalOnly || journal.syncSelection == "disabled", kMalformedBoundary);
  if (at >= 2) {
    require(journal.localAdoption && validLocalAdoption(*journal.localAdoption, journal.binding),
            kMalformedBoundary);
  }
  if (at >= 3) {
    require(journal.portalReceipt && journal.validatesPortalReceipt(*journal.portalReceipt), kMalformedBoundary);
  }
  return journal;
}

PersonalRecoveryRollbackJournalStore::PersonalRecoveryRollbackJournalStore(std::string profileId,
                                                                           std::shared_ptr<SecureStorage> storage)
    : profileId_(std::move(profileId)), storage_(std::move(storage)) {
  if (profileId_.empty()) throw crypto::ArgumentError("profileId", "must not be blank", profileId_);
}

Task<std::optional<std::pair<PersonalRecoveryRollbackJournal, std::string>>>
PersonalRecoveryRollbackJournalStore::readStored() {
  const std::optional<std::string> text = co_await storage_->read(kPersonalRecoveryRollbackJournalKey);
  if (!text) co_return std::nullopt;
  const Json document = crypto::parseJsonText(*text);
  co_return std::make_pair(PersonalRecoveryRollbackJournal::fromJson(document, profileId_),
                           recovery::canonicalRecoveryText(document));
}

Task<std::optional<PersonalRecoveryRollbackJournal>> PersonalRecoveryRollbackJournalStore::read() {
  auto stored = co_await readStored();
  if (!stored) co_return std::nullopt;
  co_return std::move(stored->first);
}

Task<void> PersonalRecoveryRollbackJournalStore::write(PersonalRecoveryRollbackJournal journal) {
  if (journal.profileId != profileId_) throw crypto::StateError(kForeignProfile);
  if ((journal.recoveryCapability || journal.cutoverGeneration) &&
      !acceptedPair(journal.recoveryCapability, journal.cutoverGeneration)) {
    throw crypto::StateError(kInvalidBinding);
  }
  // A journal every later read would refuse would lock the profile's
  // personal changes for good, so it is refused before it is stored.
  const Json offered = journal.toJson();
  PersonalRecoveryRollbackJournal::fromJson(offered, profileId_);

  SerialGate::Guard guard = co_await writes_->acquire();
  const auto stored = co_await readStored();
  if (stored) {
    const PersonalRecoveryRollbackJournal& current = stored->first;
    if (current.binding.operationId != journal.binding.operationId) {
      if (current.phase != Phase::completed) throw crypto::StateError(kRegress);
    } else {
      const Json was = current.toJson();
      const auto fillOnce = [&](const char* member) {
        return was[member].is_null() || canonicallyEqual(was[member], offered[member]);
      };
      const bool unchanged =
          canonicallyEqual(was["binding"], offered["binding"]) &&
          was["observation_version"] == offered["observation_version"] &&
          current.recoveryCapability == journal.recoveryCapability &&
          current.cutoverGeneration == journal.cutoverGeneration &&
          canonicallyEqual(was["artifact_receipt"], offered["artifact_receipt"]) &&
          canonicallyEqual(was["candidate_backup_identity"], offered["candidate_backup_identity"]) &&
          was["sync_selection"] == offered["sync_selection"] &&
          (step(journal.phase) == step(current.phase) || step(journal.phase) == step(current.phase) + 1) &&
          fillOnce("hold_generation") && fillOnce("local_adoption") && fillOnce("portal_receipt") &&
          fillOnce("upload_rebaseline");
      if (!unchanged) throw crypto::StateError(kRegress);
    }
  }

  const std::string text = recovery::canonicalRecoveryText(offered);
  co_await storage_->write(kPersonalRecoveryRollbackJournalKey, text);
  const std::optional<std::string> back = co_await storage_->read(kPersonalRecoveryRollbackJournalKey);
  if (!back) throw crypto::StateError(kNotDurable);
  const Json document = crypto::parseJsonText(*back);
  PersonalRecoveryRollbackJournal::fromJson(document, profileId_);
  if (recovery::canonicalRecoveryText(document) != text) throw crypto::StateError(kNotDurable);
}

Task<void> PersonalRecoveryRollbackJournalStore::assertPersonalMutationAllowed() {
  const auto journal = co_await read();
  if (!journal || journal->phase == Phase::completed) co_return;
  const CapabilityRef* capability = Context::current().find(restoreKey_);
  if (capability == nullptr || !*capability || !(*capability)->active) {
    throw PersonalRecoveryRollbackMutationBlocked();
  }
  if ((*capability)->operationId != journal->binding.operationId || journal->phase != Phase::localMaterialCleaned) {
    throw PersonalRecoveryRollbackMutationBlocked();
  }
}

Task<PersonalRecoveryRollbackJournalStore::CapabilityRef> PersonalRecoveryRollbackJournalStore::grantRestoreCapability() {
  const auto journal = co_await read();
  if (!journal || journal->phase != Phase::localMaterialCleaned) throw crypto::StateError(kRestoreNotReady);
  auto capability = std::make_shared<SyncRestoreCapability>();
  capability->operationId = journal->binding.operationId;
  co_return capability;
}

}  // namespace qv::journals
