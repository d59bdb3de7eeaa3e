#include "quillvane/services/recovery/personal_recovery_resolved_artifact.h"

#include <algorithm>
#include <set>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

constexpr char kResolvedContract[] = "personal_resolved_history.v1";
constexpr char kCandidateResolvedContract[] = "personal_candidate_resolved_history.v1";
constexpr char kCandidateBindingContract[] = "personal_candidate_resolution_binding.v1";
constexpr char kContributionReceiptContract[] = "personal_recovery_candidate_contribution_receipt.v1";
constexpr char kResolvedReceiptContract[] = "personal_resolved_history_receipt.v1";

constexpr char kInvalidArtifact[] = "Invalid resolved Personal history.";
constexpr char kMalformedArtifact[] = "Malformed resolved Personal history.";
constexpr char kBindingChanged[] = "Resolved-history binding changed.";
constexpr char kArtifactUnverified[] = "Resolved Personal history did not verify.";
constexpr char kMalformedChoices[] = "Malformed conflict choices.";
constexpr char kInvalidCandidateBinding[] = "Invalid candidate-resolution binding.";
constexpr char kMalformedCandidateBinding[] = "Malformed candidate-resolution binding.";
constexpr char kMalformedResolvedReceipt[] = "Malformed resolved-history receipt.";

void requireResolved(bool holds, const char* message) {
  if (!holds) throw crypto::FormatError(message);
}

// A count read as an integer that equals `expected`, without narrowing.
bool isCountOf(const Json& value, std::int64_t expected) {
  return isRecoveryCount(value) && value.get<std::int64_t>() == expected;
}

bool hasOnlyLowerCase(const std::string& text) { return text == lowerAsciiText(text); }

bool bindingIsWellFormed(const PersonalRecoveryResolutionBinding& binding) {
  const auto& aliases = binding.recognizedLocalOwnerAliases;
  return isRecoveryUuidText(binding.operationId) && !binding.canonicalPrincipalId.empty() && !aliases.empty() &&
         isStrictlyAscending(aliases) && !binding.sourceBackupId.empty() &&
         access::isDigestText(binding.sourceArtifactSha256) && access::isDigestText(binding.sourceHistoryCheckpoint) &&
         access::isDigestText(binding.candidateHistoryCheckpoint) && access::isDigestText(binding.serverManifestId) &&
         access::isDigestText(binding.serverHistoryCheckpoint);
}

bool recordIdsAscend(const std::vector<PersonalEncryptedHistoryRecord>& records) {
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (compareUtf16(records[i - 1].recordId, records[i].recordId) >= 0) return false;
  }
  return true;
}

bool sameBindingMembers(const Json& stored, const PersonalRecoveryResolutionBinding& expected) {
  if (!stored.is_object()) return false;
  const Json written = expected.toArtifactJson();
  if (stored.size() != written.size()) return false;
  for (const auto& [key, value] : written.items()) {
    if (!stored.contains(key) || stored[key] != value) return false;
  }
  return true;
}

}  // namespace

std::string writtenValueOf(PersonalRecoveryResolutionMode mode) {
  switch (mode) {
    case PersonalRecoveryResolutionMode::automaticEqual: return "automatic_equal";
    case PersonalRecoveryResolutionMode::merge: return "merge";
    case PersonalRecoveryResolutionMode::adoptServer: return "adopt_server";
    case PersonalRecoveryResolutionMode::adoptLocal: return "adopt_local";
  }
  return "merge";
}

PersonalRecoveryResolutionMode resolutionModeFromWrittenValue(const Json& value) {
  for (const auto mode : {PersonalRecoveryResolutionMode::automaticEqual, PersonalRecoveryResolutionMode::merge,
                          PersonalRecoveryResolutionMode::adoptServer, PersonalRecoveryResolutionMode::adoptLocal}) {
    if (value == writtenValueOf(mode)) return mode;
  }
  throw crypto::FormatError("Unsupported resolution mode.");
}

std::string personalResolvedEnvelopeDigest(const std::vector<PersonalEncryptedHistoryRecord>& records) {
  Json covered = Json::array({"personal_resolved_envelopes.v1"});
  for (const auto& record : records) covered.push_back(record.toWireJson());
  return canonicalRecoveryDigest(covered);
}

// --- Candidate resolution binding

PersonalCandidateResolutionBinding::PersonalCandidateResolutionBinding(
    std::vector<Json> candidateKeys, std::string competingSetDigest,
    std::map<std::string, std::string, Utf16Less> conflictChoices, std::vector<Json> contributionReceipts,
    std::vector<std::string> operationIds, std::string serverHistoryCheckpoint, std::string serverManifestId,
    std::string serverObservationVersion)
    : candidateKeys_(std::move(candidateKeys)),
      competingSetDigest_(std::move(competingSetDigest)),
      conflictChoices_(std::move(conflictChoices)),
      contributionReceipts_(std::move(contributionReceipts)),
      operationIds_(std::move(operationIds)),
      serverHistoryCheckpoint_(std::move(serverHistoryCheckpoint)),
      serverManifestId_(std::move(serverManifestId)),
      serverObservationVersion_(std::move(serverObservationVersion)) {
  validate();
}

void PersonalCandidateResolutionBinding::validate() const {
  const auto require = [](bool holds) { requireResolved(holds, kInvalidCandidateBinding); };
  for (const std::string* digest :
       {&competingSetDigest_, &serverObservationVersion_, &serverManifestId_, &serverHistoryCheckpoint_}) {
    require(access::isDigestText(*digest));
  }
  require(operationIds_.size() >= 2);
  require(isStrictlyAscending(operationIds_));
  require(std::all_of(operationIds_.begin(), operationIds_.end(),
                      [](const std::string& id) { return isRecoveryUuidText(id); }));
  require(candidateKeys_.size() == operationIds_.size() && contributionReceipts_.size() == operationIds_.size());
  for (const auto& [recordId, source] : conflictChoices_) {
    require(!recordId.empty() && (source == "server" || std::find(operationIds_.begin(), operationIds_.end(),
                                                                  source) != operationIds_.end()));
  }
  for (std::size_t i = 0; i < operationIds_.size(); ++i) {
    const Json& key = candidateKeys_[i];
    const Json& receipt = contributionReceipts_[i];
    require(access::exactKeys(key, {"operation_id", "source_umk_key_id", "candidate_umk_key_id",
                                    "candidate_personal_dek_id"}));
    require(access::exactKeys(receipt, {"contract", "operation_id", "contribution_id", "competing_set_digest",
                                        "candidate_umk_key_id", "candidate_personal_dek_id",
                                        "candidate_history_checkpoint", "manifest_digest",
                                        "encrypted_envelope_digest", "page_count", "record_count",
                                        "tombstone_count"}));
    require(key["operation_id"] == operationIds_[i] && receipt["operation_id"] == operationIds_[i]);
    require(isRecoveryUuid(key["source_umk_key_id"]) && isRecoveryUuid(key["candidate_umk_key_id"]) &&
            isRecoveryUuid(key["candidate_personal_dek_id"]));
    require(receipt["contract"] == kContributionReceiptContract &&
            receipt["competing_set_digest"] == competingSetDigest_ &&
            receipt["candidate_umk_key_id"] == key["candidate_umk_key_id"] &&
            receipt["candidate_personal_dek_id"] == key["candidate_personal_dek_id"]);
    require(isRecoveryUuid(receipt["contribution_id"]));
    require(isRecoveryDigest(receipt["candidate_history_checkpoint"]) && isRecoveryDigest(receipt["manifest_digest"]) &&
            isRecoveryDigest(receipt["encrypted_envelope_digest"]));
    require(isRecoveryCount(receipt["page_count"]) && receipt["page_count"].get<std::int64_t>() >= 1);
    require(areRecoveryCounts(receipt["record_count"], receipt["tombstone_count"]));
  }
}

PersonalCandidateResolutionBinding PersonalCandidateResolutionBinding::fromJson(const Json& document) {
  const auto require = [](bool holds) { requireResolved(holds, kMalformedCandidateBinding); };
  require(access::exactKeys(document, {"contract", "competing_set_digest", "operation_ids", "candidate_keys",
                                       "contribution_receipts", "server_observation_version", "server_manifest_id",
                                       "server_history_checkpoint", "conflict_choices"}));
  require(document["contract"] == kCandidateBindingContract);
  for (const char* list : {"operation_ids", "candidate_keys", "contribution_receipts", "conflict_choices"}) {
    require(document[list].is_array());
  }
  std::map<std::string, std::string, Utf16Less> choices;
  for (const Json& element : document["conflict_choices"]) {
    require(access::exactKeys(element, {"record_id", "selected_source"}));
    require(element["record_id"].is_string() && element["selected_source"].is_string());
    require(choices.emplace(element["record_id"].get<std::string>(), element["selected_source"].get<std::string>())
                .second);
  }
  const auto digestOf = [&](const char* member) {
    const Json& value = document[member];
    require(value.is_string() || value.is_null());
    return value.is_null() ? std::string() : value.get<std::string>();
  };
  const std::string competingSet = digestOf("competing_set_digest");
  const std::string observation = digestOf("server_observation_version");
  const std::string manifest = digestOf("server_manifest_id");
  const std::string checkpoint = digestOf("server_history_checkpoint");
  std::vector<std::string> operationIds;
  for (const Json& id : document["operation_ids"]) {
    require(id.is_string());
    operationIds.push_back(id.get<std::string>());
  }
  std::vector<Json> keys;
  for (const Json& key : document["candidate_keys"]) {
    require(key.is_object());
    keys.push_back(key);
  }
  std::vector<Json> receipts;
  for (const Json& receipt : document["contribution_receipts"]) {
    require(receipt.is_object());
    receipts.push_back(receipt);
  }
  return {std::move(keys),        competingSet, std::move(choices), std::move(receipts),
          std::move(operationIds), checkpoint,   manifest,           observation};
}

Json PersonalCandidateResolutionBinding::toJson() const {
  Json choices = Json::array();
  for (const auto& [recordId, source] : conflictChoices_) {
    choices.push_back(Json{{"record_id", recordId}, {"selected_source", source}});
  }
  return Json{{"contract", kCandidateBindingContract},
              {"competing_set_digest", competingSetDigest_},
              {"operation_ids", operationIds_},
              {"candidate_keys", candidateKeys_},
              {"contribution_receipts", contributionReceipts_},
              {"server_observation_version", serverObservationVersion_},
              {"server_manifest_id", serverManifestId_},
              {"server_history_checkpoint", serverHistoryCheckpoint_},
              {"conflict_choices", std::move(choices)}};
}

// --- Resolved artifact

PersonalResolvedHistoryArtifact::PersonalResolvedHistoryArtifact(
    PersonalRecoveryResolutionBinding binding, std::string candidateDekId,
    PersonalRecoveryConflictChoices conflictChoices, PersonalRecoveryResolutionMode mode,
    std::vector<PersonalEncryptedHistoryRecord> records,
    std::optional<PersonalCandidateResolutionBinding> candidateResolutionBinding)
    : binding_(std::move(binding)),
      candidateDekId_(std::move(candidateDekId)),
      conflictChoices_(std::move(conflictChoices)),
      mode_(mode),
      records_(std::move(records)),
      candidateResolutionBinding_(std::move(candidateResolutionBinding)),
      encryptedEnvelopeDigest_(personalResolvedEnvelopeDigest(records_)) {
  validate();
}

void PersonalResolvedHistoryArtifact::validate() const {
  const auto require = [](bool holds) { requireResolved(holds, kInvalidArtifact); };
  require(bindingIsWellFormed(binding_));
  require(isRecoveryUuidText(lowerAsciiText(candidateDekId_)) && hasOnlyLowerCase(candidateDekId_));
  require(mode_ == PersonalRecoveryResolutionMode::merge || conflictChoices_.empty());
  std::set<std::string> ids;
  for (const auto& record : records_) ids.insert(record.recordId);
  for (const auto& [recordId, choice] : conflictChoices_) require(ids.contains(recordId));
  const auto& aliases = binding_.recognizedLocalOwnerAliases;
  for (const auto& record : records_) {
    require(record.canonicalPrincipalId == binding_.canonicalPrincipalId &&
            std::find(aliases.begin(), aliases.end(), record.ownerAliasId) != aliases.end() &&
            record.dekId == candidateDekId_);
  }
  if (candidateResolutionBinding_) {
    const auto& keys = candidateResolutionBinding_->candidateKeys();
    const auto ours = std::count_if(keys.begin(), keys.end(),
                                    [&](const Json& key) { return key["operation_id"] == binding_.operationId; });
    require(ours == 1);
    const auto entry = std::find_if(keys.begin(), keys.end(),
                                    [&](const Json& key) { return key["operation_id"] == binding_.operationId; });
    require((*entry)["candidate_personal_dek_id"] == candidateDekId_);
  }
  require(recordIdsAscend(records_));
}

std::int64_t PersonalResolvedHistoryArtifact::tombstoneCount() const {
  return std::count_if(records_.begin(), records_.end(),
                       [](const PersonalEncryptedHistoryRecord& record) { return record.isDeleted; });
}

PersonalResolvedHistoryArtifact PersonalResolvedHistoryArtifact::fromJson(
    const Json& document, const PersonalRecoveryResolutionBinding& expectedBinding,
    const std::string& candidatePersonalDekId) {
  const auto malformed = [](bool holds) { requireResolved(holds, kMalformedArtifact); };
  const bool candidate = document.is_object() && document.contains("contract") &&
                         document["contract"] == kCandidateResolvedContract;
  std::vector<std::string> keys = {"contract",        "binding",
                                   "resolution",      "candidate_dek_id",
                                   "record_count",    "tombstone_count",
                                   "encrypted_envelope_digest", "records"};
  if (candidate) keys.push_back("candidate_resolution_binding");
  malformed(access::exactKeys(document, keys));
  malformed(candidate || document["contract"] == kResolvedContract);

  const std::string candidateDekId = lowerAsciiText(candidatePersonalDekId);
  malformed(document["binding"].is_object() && document["resolution"].is_object() &&
            document["candidate_dek_id"] == candidateDekId && document["record_count"].is_number_integer() &&
            document["tombstone_count"].is_number_integer() && document["records"].is_array() &&
            document["encrypted_envelope_digest"].is_string() &&
            (!candidate || document["candidate_resolution_binding"].is_object()));

  requireResolved(sameBindingMembers(document["binding"], expectedBinding), kBindingChanged);

  const Json& resolution = document["resolution"];
  malformed(access::exactKeys(resolution, {"mode", "conflict_choices"}) && resolution["mode"].is_string() &&
            resolution["conflict_choices"].is_array());
  const PersonalRecoveryResolutionMode mode = resolutionModeFromWrittenValue(resolution["mode"]);
  PersonalRecoveryConflictChoices choices = readConflictChoiceList(resolution["conflict_choices"], kMalformedChoices);

  const std::set<std::string> aliases(expectedBinding.recognizedLocalOwnerAliases.begin(),
                                      expectedBinding.recognizedLocalOwnerAliases.end());
  std::vector<PersonalEncryptedHistoryRecord> records;
  records.reserve(document["records"].size());
  for (const Json& record : document["records"]) {
    malformed(record.is_object());
    records.push_back(
        PersonalEncryptedHistoryRecord::fromServerJson(record, expectedBinding.canonicalPrincipalId, aliases));
  }
  std::optional<PersonalCandidateResolutionBinding> candidateBinding;
  if (candidate) candidateBinding = PersonalCandidateResolutionBinding::fromJson(document["candidate_resolution_binding"]);

  PersonalResolvedHistoryArtifact artifact(expectedBinding, candidateDekId, std::move(choices), mode,
                                           std::move(records), std::move(candidateBinding));
  requireResolved(isCountOf(document["record_count"], artifact.recordCount()) &&
                      isCountOf(document["tombstone_count"], artifact.tombstoneCount()) &&
                      document["encrypted_envelope_digest"] == artifact.encryptedEnvelopeDigest(),
                  kArtifactUnverified);
  return artifact;
}

Json PersonalResolvedHistoryArtifact::toJson() const {
  Json records = Json::array();
  for (const auto& record : records_) records.push_back(record.toWireJson());
  Json document{{"contract", candidateResolutionBinding_ ? kCandidateResolvedContract : kResolvedContract},
                {"binding", binding_.toArtifactJson()},
                {"resolution", Json{{"mode", writtenValueOf(mode_)},
                                    {"conflict_choices", conflictChoiceListJson(conflictChoices_)}}},
                {"candidate_dek_id", candidateDekId_},
                {"record_count", recordCount()},
                {"tombstone_count", tombstoneCount()},
                {"encrypted_envelope_digest", encryptedEnvelopeDigest_},
                {"records", std::move(records)}};
  if (candidateResolutionBinding_) document["candidate_resolution_binding"] = candidateResolutionBinding_->toJson();
  return document;
}

// --- Receipt

PersonalResolvedHistoryReference PersonalResolvedHistoryReference::fromJson(const Json& document) {
  const auto require = [](bool holds) { requireResolved(holds, kMalformedResolvedReceipt); };
  require(access::exactKeys(document, {"contract", "operation_id", "artifact_sha256", "plaintext_manifest_sha256",
                                       "encrypted_envelope_digest", "resolution_mode", "record_count",
                                       "tombstone_count"}));
  require(document["contract"] == kResolvedReceiptContract);
  require(isRecoveryUuid(document["operation_id"]));
  require(isRecoveryDigest(document["artifact_sha256"]) && isRecoveryDigest(document["plaintext_manifest_sha256"]) &&
          isRecoveryDigest(document["encrypted_envelope_digest"]));
  require(document["resolution_mode"].is_string());
  require(areRecoveryCounts(document["record_count"], document["tombstone_count"]));
  PersonalResolvedHistoryReference reference;
  reference.resolutionMode = resolutionModeFromWrittenValue(document["resolution_mode"]);
  reference.operationId = document["operation_id"].get<std::string>();
  reference.artifactSha256 = document["artifact_sha256"].get<std::string>();
  reference.plaintextManifestSha256 = document["plaintext_manifest_sha256"].get<std::string>();
  reference.encryptedEnvelopeDigest = document["encrypted_envelope_digest"].get<std::string>();
  reference.recordCount = document["record_count"].get<std::int64_t>();
  reference.tombstoneCount = document["tombstone_count"].get<std::int64_t>();
  return reference;
}

Json PersonalResolvedHistoryReference::toJson() const {
  return Json{{"contract", kResolvedReceiptContract},
              {"operation_id", operationId},
              {"artifact_sha256", artifactSha256},
              {"plaintext_manifest_sha256", plaintextManifestSha256},
              {"encrypted_envelope_digest", encryptedEnvelopeDigest},
              {"resolution_mode", writtenValueOf(resolutionMode)},
              {"record_count", recordCount},
              {"tombstone_count", tombstoneCount}};
}

}  // namespace qv::recovery
