#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/time/iso8601.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery_hold {

namespace {

using crypto::FormatError;

constexpr char kSnapshotContract[] = "source_pre_rekey.v1";
constexpr char kBackupFormat[] = "quillvane-desktop-state-backup.v2";

const struct {
  LocalRecoveryPendingPhase phase;
  const char* stored;
  const char* name;
} kPhases[] = {
    {LocalRecoveryPendingPhase::stagingCandidate, "staging_candidate", "stagingCandidate"},
    {LocalRecoveryPendingPhase::candidatePrepared, "candidate_prepared", "candidatePrepared"},
    {LocalRecoveryPendingPhase::localHistoryCommitted, "local_history_committed", "localHistoryCommitted"},
};

bool isIn(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Json optionalText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

void checkAuthorityIdentifiers(const LocalRecoveryPendingState& state) {
  bool valid = !state.sourcePersonalDekIds.empty() && state.sourceUmkKeyId != state.candidateUmkKeyId;
  if (state.sourcePersonalDekHeadId && !isIn(state.sourcePersonalDekIds, *state.sourcePersonalDekHeadId)) {
    valid = false;
  }
  for (const auto& id : state.sourceRecordDekIds) {
    if (!isIn(state.sourcePersonalDekIds, id)) valid = false;
  }
  if (!valid) throw FormatError("Invalid recovery authority identifiers.");
}

void checkPhaseConsistency(const LocalRecoveryPendingState& state) {
  const bool hasDek = state.candidatePersonalDekId.has_value();
  const bool hasCheckpoint = state.candidateHistoryCheckpoint.has_value();
  switch (state.phase) {
    case LocalRecoveryPendingPhase::localHistoryCommitted:
      if (!hasDek || !hasCheckpoint) throw FormatError("Incomplete recovery candidate state.");
      break;
    case LocalRecoveryPendingPhase::candidatePrepared:
      if (!hasDek) throw FormatError("Incomplete recovery candidate state.");
      break;
    case LocalRecoveryPendingPhase::stagingCandidate:
      if (hasDek || hasCheckpoint) throw FormatError("Invalid recovery staging state.");
      break;
  }
  if (hasDek && isIn(state.sourcePersonalDekIds, *state.candidatePersonalDekId)) {
    throw FormatError("Recovery candidate reuses source authority.");
  }
}

Instant readCreatedAt(const Json& document) {
  const std::string text = hold_fields::requiredString(document, "created_at_utc");
  try {
    return parseIso8601(text, TimeZone::utc());
  } catch (const InvalidTimestampError&) {
    throw FormatError("Invalid recovery creation timestamp.");
  }
}

}  // namespace

namespace hold_fields {

bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

std::string requiredString(const Json& document, const char* member) {
  const auto found = document.find(member);
  if (found == document.end() || !found->is_string() || isBlank(found->get_ref<const std::string&>())) {
    throw FormatError(kRequiredMissing);
  }
  return found->get<std::string>();
}

std::optional<std::string> optionalString(const Json& document, const char* member) {
  const auto found = document.find(member);
  if (found == document.end() || found->is_null()) return std::nullopt;
  if (!found->is_string() || isBlank(found->get_ref<const std::string&>())) throw FormatError(kInvalidField);
  return found->get<std::string>();
}

std::optional<int> versionIn(const Json& document, int low, int high) {
  const auto found = document.find("version");
  if (found == document.end() || !found->is_number_integer()) return std::nullopt;
  const auto version = found->get<std::int64_t>();
  if (version < low || version > high) return std::nullopt;
  return static_cast<int>(version);
}

std::vector<std::string> identifierList(const Json& value) {
  if (!value.is_array()) throw FormatError("Invalid recovery state identifier list.");
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& element : value) {
    if (!element.is_string() || isBlank(element.get_ref<const std::string&>())) {
      throw FormatError("Invalid recovery state identifier list.");
    }
    if (!seen.insert(element.get<std::string>()).second) throw FormatError("Duplicate recovery state identifier.");
    ids.push_back(element.get<std::string>());
  }
  return ids;
}

}  // namespace hold_fields

std::string storedTextOf(LocalRecoveryPendingPhase phase) {
  for (const auto& entry : kPhases) {
    if (entry.phase == phase) return entry.stored;
  }
  return {};
}

std::string valueNameOf(LocalRecoveryPendingPhase phase) {
  for (const auto& entry : kPhases) {
    if (entry.phase == phase) return entry.name;
  }
  return {};
}

LocalRecoveryPendingPhase readPhase(const Json& value) {
  for (const auto& entry : kPhases) {
    if (value.is_string() && value.get_ref<const std::string&>() == entry.stored) return entry.phase;
  }
  throw FormatError("Unsupported recovery-pending state.");
}

Json LocalRecoverySourceSnapshot::toJson() const {
  Json document = Json::object();
  document["contract"] = kSnapshotContract;
  document["backup_id"] = backupId;
  document["source_history_checkpoint"] = sourceHistoryCheckpoint;
  document["artifact_sha256"] = artifactSha256;
  document["format"] = format;
  document["replica_locations"] = replicaLocations;
  document["verified_readable"] = verifiedReadable;
  return document;
}

LocalRecoverySourceSnapshot LocalRecoverySourceSnapshot::fromJson(const Json& value) {
  const bool exact = access::exactKeys(value, {"contract", "backup_id", "source_history_checkpoint", "artifact_sha256",
                                               "format", "replica_locations", "verified_readable"});
  if (!exact || value["contract"] != kSnapshotContract) throw FormatError("Unsupported source snapshot contract.");
  LocalRecoverySourceSnapshot snapshot;
  snapshot.replicaLocations = hold_fields::identifierList(value["replica_locations"]);
  snapshot.backupId = hold_fields::requiredString(value, "backup_id");
  snapshot.artifactSha256 = hold_fields::requiredString(value, "artifact_sha256");
  snapshot.sourceHistoryCheckpoint = hold_fields::requiredString(value, "source_history_checkpoint");
  snapshot.format = hold_fields::requiredString(value, "format");
  const bool valid = !snapshot.replicaLocations.empty() && access::isDigest(Json(snapshot.artifactSha256)) &&
                     access::isDigest(Json(snapshot.sourceHistoryCheckpoint)) && snapshot.format == kBackupFormat &&
                     value["verified_readable"] == true;
  if (!valid) throw FormatError("Invalid source pre-rekey snapshot.");
  snapshot.verifiedReadable = true;
  return snapshot;
}

Json LocalRecoveryPriorSyncConfiguration::toJson() const {
  Json document = Json::object();
  document["http_enabled"] = httpEnabled;
  document["filesystem_enabled"] = filesystemEnabled;
  document["filesystem_root"] = optionalText(filesystemRoot);
  return document;
}

LocalRecoveryPriorSyncConfiguration LocalRecoveryPriorSyncConfiguration::fromJson(const Json& value) {
  const auto invalid = [] { return FormatError("Invalid prior sync configuration."); };
  if (!value.is_object()) throw invalid();
  const Json http = value.value("http_enabled", Json());
  const Json filesystem = value.value("filesystem_enabled", Json());
  const Json root = value.value("filesystem_root", Json());
  if (!http.is_boolean() || !filesystem.is_boolean() || !(root.is_null() || root.is_string())) throw invalid();
  LocalRecoveryPriorSyncConfiguration configuration;
  configuration.httpEnabled = http.get<bool>();
  configuration.filesystemEnabled = filesystem.get<bool>();
  if (root.is_string()) configuration.filesystemRoot = root.get<std::string>();
  if (configuration.filesystemEnabled &&
      (!configuration.filesystemRoot || hold_fields::isBlank(*configuration.filesystemRoot))) {
    throw invalid();
  }
  return configuration;
}

int LocalRecoveryPendingState::version() const {
  if (!sourcePreRekey) return historyCheckpointContract ? 2 : 1;
  return sourcePersonalDekHeadId ? 4 : 3;
}

Json LocalRecoveryPendingState::toJson() const {
  const int documentVersion = version();
  Json document = Json::object();
  document["version"] = documentVersion;
  document["profile_id"] = profileId;
  document["operation_id"] = operationId;
  document["state"] = storedTextOf(phase);
  document["source_umk_key_id"] = sourceUmkKeyId;
  document["source_personal_dek_ids"] = sourcePersonalDekIds;
  if (documentVersion == 4) document["source_personal_dek_head_id"] = *sourcePersonalDekHeadId;
  document["source_record_dek_ids"] = sourceRecordDekIds;
  document["candidate_umk_key_id"] = candidateUmkKeyId;
  document["candidate_personal_dek_id"] = optionalText(candidatePersonalDekId);
  if (sourcePreRekey) {
    document["source_pre_rekey"] = sourcePreRekey->toJson();
  } else {
    document["backup_reference"] = optionalText(backupReference);
    document["source_history_checkpoint"] = sourceHistoryCheckpoint;
  }
  document["candidate_history_checkpoint"] = optionalText(candidateHistoryCheckpoint);
  if (historyCheckpointContract) document["history_checkpoint_contract"] = *historyCheckpointContract;
  document["prior_sync_configuration"] = priorSyncConfiguration.toJson();
  document["created_at_utc"] = formatIso8601Utc(createdAtUtc);
  return document;
}

LocalRecoveryPendingState LocalRecoveryPendingState::fromJson(const Json& document) {
  using namespace hold_fields;
  const std::optional<int> documentVersion = versionIn(document, 1, 4);
  if (!documentVersion) throw FormatError("Unsupported recovery-pending version.");
  const int v = *documentVersion;
  LocalRecoveryPendingState state;
  state.phase = readPhase(document.value("state", Json()));
  state.profileId = requiredString(document, "profile_id");
  state.operationId = requiredString(document, "operation_id");
  state.sourceUmkKeyId = requiredString(document, "source_umk_key_id");
  state.sourcePersonalDekIds = identifierList(document.value("source_personal_dek_ids", Json()));
  if (v == 4) state.sourcePersonalDekHeadId = requiredString(document, "source_personal_dek_head_id");
  state.sourceRecordDekIds = identifierList(document.value("source_record_dek_ids", Json()));
  state.candidateUmkKeyId = requiredString(document, "candidate_umk_key_id");
  state.candidatePersonalDekId = optionalString(document, "candidate_personal_dek_id");
  state.candidateHistoryCheckpoint = optionalString(document, "candidate_history_checkpoint");
  if (v >= 2) state.historyCheckpointContract = requiredString(document, "history_checkpoint_contract");
  if (v >= 3) state.sourcePreRekey = LocalRecoverySourceSnapshot::fromJson(document.value("source_pre_rekey", Json()));
  state.sourceHistoryCheckpoint = state.sourcePreRekey ? state.sourcePreRekey->sourceHistoryCheckpoint
                                                       : requiredString(document, "source_history_checkpoint");
  checkAuthorityIdentifiers(state);
  checkPhaseConsistency(state);
  state.createdAtUtc = readCreatedAt(document);
  if (v <= 2) state.backupReference = requiredString(document, "backup_reference");
  state.priorSyncConfiguration =
      LocalRecoveryPriorSyncConfiguration::fromJson(document.value("prior_sync_configuration", Json()));
  return state;
}

LocalRecoveryPendingState LocalRecoveryPendingState::candidatePrepared(std::string dekId) const {
  LocalRecoveryPendingState next = *this;
  next.phase = LocalRecoveryPendingPhase::candidatePrepared;
  next.candidatePersonalDekId = std::move(dekId);
  next.candidateHistoryCheckpoint.reset();
  return next;
}

LocalRecoveryPendingState LocalRecoveryPendingState::withCandidateHistoryCheckpoint(std::string digest) const {
  if (phase != LocalRecoveryPendingPhase::candidatePrepared || !candidatePersonalDekId ||
      hold_fields::isBlank(digest)) {
    throw crypto::StateError("Candidate history checkpoint cannot be recorded.");
  }
  LocalRecoveryPendingState next = *this;
  next.candidateHistoryCheckpoint = std::move(digest);
  return next;
}

LocalRecoveryPendingState LocalRecoveryPendingState::localHistoryCommitted() const {
  if (!candidatePersonalDekId || !candidateHistoryCheckpoint) {
    throw crypto::StateError("Candidate preparation is incomplete.");
  }
  LocalRecoveryPendingState next = *this;
  next.phase = LocalRecoveryPendingPhase::localHistoryCommitted;
  return next;
}

}  // namespace qv::recovery_hold
