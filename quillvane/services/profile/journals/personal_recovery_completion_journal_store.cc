#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"

#include <array>
#include <set>
#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/profile/journals/journal_store_core.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/json_support.h"

namespace qv::journals {

namespace {

using Journal = PersonalRecoveryCompletionJournal;
using Phase = PersonalRecoveryCompletionPhase;
using Selection = PersonalRecoverySyncSelection;

constexpr char kContract[] = "personal_recovery_completion_journal.v1";
constexpr char kMalformed[] = "Malformed recovery completion journal.";
constexpr char kForeign[] = "Foreign recovery completion journal.";
constexpr char kProfileMismatch[] = "Recovery completion journal profile mismatch.";
constexpr char kBindingChanged[] = "Recovery completion journal binding changed.";
constexpr char kNotVerified[] = "Recovery completion journal did not verify.";
constexpr char kBackward[] = "Recovery completion journal cannot move backward.";
constexpr char kTerminallyBound[] = "Team grant outcomes are already terminally bound.";

constexpr std::array<const char*, 7> kPhaseNames{"localAdopted",         "serverCompleted", "syncStagingCleaned",
                                                 "localMaterialCleaned", "pendingCleared",  "ordinarySyncVerified",
                                                 "completed"};
constexpr std::array<const char*, 3> kSelectionNames{"disabled", "http", "filesystem"};

void require(bool condition) {
  if (!condition) throw crypto::FormatError(kMalformed);
}

template <std::size_t N>
std::optional<std::size_t> indexOf(const std::array<const char*, N>& names, const std::string& name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == names[i]) return i;
  }
  return std::nullopt;
}

bool nonEmptyText(const Json& value) { return recovery::isNonEmptyText(value); }

bool isCount(const Json& value) { return recovery::isRecoveryCount(value); }

bool validCheckpoint(const Json& checkpoint) {
  return access::exactKeys(checkpoint, {"contract", "status", "digest", "record_count", "tombstone_count"}) &&
         checkpoint["contract"] == "personal_history_checkpoint.v1" && checkpoint["status"] == "available" &&
         checkpoint["digest"].is_string() && checkpoint["digest"].get_ref<const std::string&>().size() == 64 &&
         isCount(checkpoint["record_count"]) && isCount(checkpoint["tombstone_count"]) &&
         checkpoint["tombstone_count"].get<std::int64_t>() <= checkpoint["record_count"].get<std::int64_t>();
}

bool validAdoption(const Json& adoption, bool localOnly) {
  if (localOnly) {
    return access::exactKeys(adoption, {"contract", "post_write_checkpoint"}) &&
           adoption["contract"] == "personal_recovery_local_only_completion.v1" &&
           validCheckpoint(adoption["post_write_checkpoint"]);
  }
  if (!access::exactKeys(adoption, {"contract", "post_write_checkpoint", "encrypted_envelope_digest", "record_count",
                                    "tombstone_count"})) {
    return false;
  }
  const Json& checkpoint = adoption["post_write_checkpoint"];
  return adoption["contract"] == "personal_recovery_local_adoption.v1" && validCheckpoint(checkpoint) &&
         adoption["encrypted_envelope_digest"].is_string() &&
         adoption["encrypted_envelope_digest"].get_ref<const std::string&>().size() == 64 &&
         adoption["record_count"] == checkpoint["record_count"] &&
         adoption["tombstone_count"] == checkpoint["tombstone_count"];
}

bool validOutcomes(const Json& outcomes) {
  std::set<std::string> seen;
  for (const auto& outcome : outcomes) {
    if (!access::exactKeys(outcome, {"workspace_id", "status"}) || !nonEmptyText(outcome["workspace_id"])) return false;
    const Json& status = outcome["status"];
    if (status != "not_needed" && status != "verified" && status != "requires_admin" && status != "unavailable") {
      return false;
    }
    if (!seen.insert(outcome["workspace_id"].get<std::string>()).second) return false;
  }
  return true;
}

Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

}  // namespace

std::string completionPhaseName(Phase phase) { return kPhaseNames.at(static_cast<std::size_t>(phase)); }

std::string syncSelectionName(Selection selection) { return kSelectionNames.at(static_cast<std::size_t>(selection)); }

Journal Journal::advance(Phase next, std::optional<Json> receipt) const {
  if (next < phase) throw crypto::StateError(kBackward);
  Journal copy = *this;
  copy.phase = next;
  if (receipt) copy.serverReceipt = std::move(receipt);
  return copy;
}

Journal Journal::refreshTeamGrantOutcomes(Json outcomes) const {
  if (phase != Phase::localAdopted || serverReceipt) throw crypto::StateError(kTerminallyBound);
  Journal copy = *this;
  copy.teamGrantOutcomes = std::move(outcomes);
  return copy;
}

Journal::Json Journal::completionRequest() const {
  return Json{{"contract", "personal_recovery_completion_request.v1"},
              {"hold_generation", holdGeneration},
              {"local_adoption", localAdoption},
              {"team_grant_outcomes", teamGrantOutcomes}};
}

bool Journal::verifiesServerReceipt(const std::optional<Json>& receipt) const {
  if (!receipt) return false;
  const Json& r = *receipt;
  if (!access::exactKeys(r, {"contract", "receipt_id", "operation_id", "hold_generation", "candidate_umk_key_id",
                             "candidate_personal_dek_id", "local_adoption", "team_grant_outcomes", "completed_at",
                             "replay_request", "replay_request_digest"})) {
    return false;
  }
  try {
    if (!r["replay_request"].is_object()) return false;
    const std::string replay = access::canonicalContractJson(r["replay_request"]);
    if (replay != access::canonicalContractJson(completionRequest())) return false;
    if (r["replay_request_digest"] != access::contractDigest(r["replay_request"], "")) return false;
  } catch (const crypto::FormatError&) {
    return false;
  }
  return r["contract"] == "personal_recovery_completion_receipt.v1" && nonEmptyText(r["receipt_id"]) &&
         r["operation_id"] == operationId && r["hold_generation"] == holdGeneration &&
         r["candidate_umk_key_id"].is_string() && r["candidate_personal_dek_id"].is_string() &&
         recovery::isDateTimeText(r["completed_at"]) && deepEqual(r["local_adoption"], localAdoption) &&
         deepEqual(r["team_grant_outcomes"], teamGrantOutcomes);
}

Journal::Json Journal::toJson() const {
  Json document{{"contract", kContract},
                {"profile_id", profileId},
                {"operation_id", operationId},
                {"hold_generation", holdGeneration}};
  if (recoveryCapability) document["recovery_capability"] = *recoveryCapability;
  if (cutoverGeneration) document["cutover_generation"] = *cutoverGeneration;
  document["phase"] = completionPhaseName(phase);
  document["local_adoption"] = localAdoption;
  document["upload_rebaseline"] = orNull(uploadRebaseline);
  document["sync_selection"] = syncSelectionName(syncSelection);
  document["team_grant_outcomes"] = teamGrantOutcomes;
  document["filesystem_path"] = orNull(filesystemPath);
  document["filesystem_target_proven_empty_or_equivalent"] = filesystemTargetProvenEmptyOrEquivalent;
  document["server_receipt"] = serverReceipt ? *serverReceipt : Json();
  return document;
}

Journal Journal::fromJson(const Json& d) {
  require(d.is_object());
  const bool hasPair = d.contains("recovery_capability") || d.contains("cutover_generation");
  std::vector<std::string> members{"contract",          "profile_id",     "operation_id",        "hold_generation",
                                   "phase",             "local_adoption", "upload_rebaseline",   "sync_selection",
                                   "team_grant_outcomes", "filesystem_path",
                                   "filesystem_target_proven_empty_or_equivalent", "server_receipt"};
  if (hasPair) {
    members.emplace_back("recovery_capability");
    members.emplace_back("cutover_generation");
  }
  require(access::exactKeys(d, members));
  if (hasPair) {
    require(recovery::isValidPersonalRecoveryProtocolBinding(d["recovery_capability"], d["cutover_generation"]));
  }
  require(d["contract"] == kContract && nonEmptyText(d["profile_id"]) && nonEmptyText(d["operation_id"]) &&
          nonEmptyText(d["hold_generation"]) && d["phase"].is_string() && d["local_adoption"].is_object() &&
          (d["upload_rebaseline"].is_null() || d["upload_rebaseline"].is_string()) &&
          d["sync_selection"].is_string() && d["team_grant_outcomes"].is_array() &&
          (d["filesystem_path"].is_null() || d["filesystem_path"].is_string()) &&
          d["filesystem_target_proven_empty_or_equivalent"].is_boolean() &&
          (d["server_receipt"].is_null() || d["server_receipt"].is_object()));
  const auto selection = indexOf(kSelectionNames, d["sync_selection"].get<std::string>());
  require(selection.has_value());
  const auto phase = indexOf(kPhaseNames, d["phase"].get<std::string>());
  require(phase.has_value());
  require(validOutcomes(d["team_grant_outcomes"]));

  Journal j;
  j.profileId = d["profile_id"].get<std::string>();
  j.operationId = d["operation_id"].get<std::string>();
  j.holdGeneration = d["hold_generation"].get<std::string>();
  if (hasPair) {
    j.recoveryCapability = d["recovery_capability"].get<std::string>();
    j.cutoverGeneration = d["cutover_generation"].get<std::int64_t>();
  }
  j.phase = static_cast<Phase>(*phase);
  j.localAdoption = d["local_adoption"];
  if (d["upload_rebaseline"].is_string()) j.uploadRebaseline = d["upload_rebaseline"].get<std::string>();
  j.syncSelection = static_cast<Selection>(*selection);
  j.teamGrantOutcomes = d["team_grant_outcomes"];
  if (d["filesystem_path"].is_string()) j.filesystemPath = d["filesystem_path"].get<std::string>();
  j.filesystemTargetProvenEmptyOrEquivalent = d["filesystem_target_proven_empty_or_equivalent"].get<bool>();
  if (d["server_receipt"].is_object()) j.serverReceipt = d["server_receipt"];

  require(validAdoption(j.localAdoption, j.isLocalOnly()));
  if (j.syncSelection == Selection::filesystem) {
    const std::string path = j.filesystemPath.value_or("");
    require(path.find_first_not_of(" \t\r\n\f\v") != std::string::npos && j.filesystemTargetProvenEmptyOrEquivalent);
  } else {
    require(!j.filesystemPath && !j.filesystemTargetProvenEmptyOrEquivalent);
  }
  if (j.isLocalOnly()) {
    require(!j.serverReceipt && !hasPair);
  } else if (j.phase == Phase::localAdopted) {
    require(!j.serverReceipt);
  } else {
    require(j.verifiesServerReceipt(j.serverReceipt));
  }
  return j;
}

PersonalRecoveryCompletionJournalStore::PersonalRecoveryCompletionJournalStore(
    std::string activeProfileId, std::shared_ptr<SecureStorage> sessionStorage)
    : activeProfileId_(std::move(activeProfileId)), sessionStorage_(std::move(sessionStorage)) {}

Task<std::optional<Journal>> PersonalRecoveryCompletionJournalStore::read() {
  const std::optional<std::string> text = co_await sessionStorage_->read(kPersonalRecoveryCompletionJournalKey);
  if (!text) co_return std::nullopt;
  const Journal journal = Journal::fromJson(access::decodeObject(*text, kMalformed));
  if (journal.profileId != activeProfileId_) throw crypto::FormatError(kForeign);
  co_return journal;
}

Task<void> PersonalRecoveryCompletionJournalStore::write(Journal journal) {
  if (journal.profileId != activeProfileId_) throw crypto::StateError(kProfileMismatch);
  const std::optional<Journal> stored = co_await read();
  if (stored) {
    const Journal& e = *stored;
    const bool otherBinding = journal.operationId != e.operationId || journal.holdGeneration != e.holdGeneration;
    if (otherBinding) {
      if (e.phase != Phase::completed || journal.phase != Phase::localAdopted) throw crypto::StateError(kBindingChanged);
    } else {
      const bool outcomesMayChange = e.phase == Phase::localAdopted && journal.phase == Phase::localAdopted &&
                                     !e.serverReceipt && !journal.serverReceipt;
      const bool same =
          journal.phase >= e.phase && deepEqual(journal.localAdoption, e.localAdoption) &&
          journal.recoveryCapability == e.recoveryCapability && journal.cutoverGeneration == e.cutoverGeneration &&
          journal.uploadRebaseline == e.uploadRebaseline && journal.syncSelection == e.syncSelection &&
          journal.filesystemPath == e.filesystemPath &&
          journal.filesystemTargetProvenEmptyOrEquivalent == e.filesystemTargetProvenEmptyOrEquivalent &&
          (outcomesMayChange || deepEqual(journal.teamGrantOutcomes, e.teamGrantOutcomes)) &&
          (!e.serverReceipt || (journal.serverReceipt && deepEqual(*journal.serverReceipt, *e.serverReceipt)));
      if (!same) throw crypto::StateError(kBindingChanged);
    }
  }
  const Json offered = journal.toJson();
  const std::string text = Journal::fromJson(offered).toJson().dump();
  co_await sessionStorage_->write(kPersonalRecoveryCompletionJournalKey, text);
  const std::optional<Journal> back = co_await read();
  if (!back || back->toJson().dump() != offered.dump()) throw crypto::StateError(kNotVerified);
}

Task<void> PersonalRecoveryCompletionJournalStore::assertPersonalMutationAllowed() {
  const std::optional<Journal> journal = co_await read();
  if (!journal) co_return;
  if (journal->phase == Phase::pendingCleared || journal->phase == Phase::ordinarySyncVerified) {
    throw PersonalRecoveryCompletionMutationBlocked();
  }
}

namespace {
bool atServerCleanup(const PersonalRecoveryCompletionJournal& journal) {
  return journal.phase == Phase::syncStagingCleaned && !journal.isLocalOnly() && journal.serverReceipt.has_value();
}
}  // namespace

Task<PersonalRecoveryCompletionJournalStore::CapabilityRef> PersonalRecoveryCompletionJournalStore::grantCleanupCapability() {
  const std::optional<Journal> journal = co_await read();
  if (!journal || !atServerCleanup(*journal)) throw crypto::StateError("Recovery material cleanup is not ready.");
  auto capability = std::make_shared<CleanupCapability>();
  capability->operationId = journal->operationId;
  co_return capability;
}

Task<std::optional<std::string>> PersonalRecoveryCompletionJournalStore::authorizedCleanupOperation() {
  const CapabilityRef* found = Context::current().find(cleanupKey_);
  if (found == nullptr || !*found || !(*found)->active) co_return std::nullopt;
  const CapabilityRef capability = *found;
  const std::optional<Journal> journal = co_await read();
  // Checked again after the read: the action may have ended meanwhile.
  if (!journal || !atServerCleanup(*journal) || journal->operationId != capability->operationId ||
      !capability->active) {
    co_return std::nullopt;
  }
  co_return capability->operationId;
}

}  // namespace qv::journals
