#include "quillvane/services/recovery/personal_recovery_local_only_completion_service.h"

#include <utility>
#include <vector>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/database/database.h"

namespace qv::recovery {
namespace local_only_completion_detail {

using Journal = journals::PersonalRecoveryCompletionJournal;
using Phase = journals::PersonalRecoveryCompletionPhase;
using Json = nlohmann::ordered_json;
using recovery_hold::LocalRecoveryPendingInspection;
using recovery_hold::LocalRecoveryPendingPhase;
using recovery_hold::LocalRecoveryPendingState;

constexpr char kLocalOnly[] = "local-only";
constexpr char kInspectionPath[] = "/portal/personal-recovery/inspection/";
constexpr char kMalformedInspection[] = "Malformed recovery inspection.";

// A committed candidate history the hold still describes in full.
bool isCommitted(const LocalRecoveryPendingInspection& inspection) {
  const auto& state = inspection.state;
  return inspection.isValidPending() && state && state->phase == LocalRecoveryPendingPhase::localHistoryCommitted &&
         state->candidatePersonalDekId && state->candidateHistoryCheckpoint && state->sourcePreRekey;
}

bool startsWithAny(const std::string& key) {
  for (const char* prefix : {"quillvane_http_sync_cursor_v2::", "quillvane_http_upload_cursor_v1::",
                             "quillvane_http_sync_interval_seconds_v2::"}) {
    if (key.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

Task<sqlite::Rows> teamOrScopedRows(std::shared_ptr<schema::Database> database) {
  sqlite::Rows rows = co_await database->connection().select(
      "SELECT 1 FROM epochs WHERE visibility = 'team' OR (workspace_id IS NOT NULL AND workspace_id <> '') LIMIT 1");
  co_return rows;
}

class TeamOrScopedRows {
 public:
  explicit TeamOrScopedRows(std::shared_ptr<schema::Database> database) : database_(std::move(database)) {}
  Task<sqlite::Rows> operator()() const { return teamOrScopedRows(database_); }

 private:
  std::shared_ptr<schema::Database> database_;
};

}  // namespace local_only_completion_detail

using namespace local_only_completion_detail;

PersonalRecoveryLocalOnlyCompletionService::PersonalRecoveryLocalOnlyCompletionService(
    PersonalRecoveryLocalOnlyCompletionCollaborators with)
    : with_(std::move(with)) {}

Task<std::optional<journals::PersonalRecoveryCompletionJournal>>
PersonalRecoveryLocalOnlyCompletionService::readCompletionJournal() {
  std::optional<Journal> journal = co_await with_.journals->read();
  co_return journal;
}

Task<bool> PersonalRecoveryLocalOnlyCompletionService::proveAuthenticatedRemoteAbsence(
    std::shared_ptr<QuillvaneApiService> api) {
  const HttpResponse response = co_await api->authenticatedPortalGet(kInspectionPath);
  if (response.status < 200 || response.status > 299) {
    throw crypto::StateError("Authenticated recovery inspection is unavailable.");
  }
  const Json body = Json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || body.value("contract", Json()) != "personal_recovery_inspection.v2") {
    throw crypto::FormatError(kMalformedInspection);
  }
  const Json eligibility = body.value("local_only_eligibility", Json());
  if (!eligibility.is_object() ||
      eligibility.value("contract", Json()) != "personal_recovery_local_only_eligibility.v1" ||
      !eligibility.value("eligible", Json()).is_boolean() || !eligibility.value("blockers", Json()).is_array()) {
    throw crypto::FormatError(kMalformedInspection);
  }
  co_return eligibility["eligible"].get<bool>() && eligibility["blockers"].empty();
}

bool PersonalRecoveryLocalOnlyCompletionService::hasHttpTransportState() const {
  const PreferenceStore& p = *with_.preferences;
  if (p.getBool("quillvane_http_sync_enabled").value_or(false)) return true;
  if (p.getBool("quillvane_http_sync_suspended_v1").value_or(false)) return true;
  if (!p.getString("quillvane_http_sync_cursor").value_or("").empty()) return true;
  if (p.getInt("quillvane_http_sync_interval_seconds").has_value()) return true;
  if (p.getString("quillvane_sync_authority_v1") == std::optional<std::string>("http")) return true;
  if (p.containsKey("quillvane_sync_authority_migration_v1") ||
      p.containsKey("quillvane_sync_authority_migration_snapshot_v1")) {
    return true;
  }
  for (const auto& [key, value] : p.values()) {
    if (startsWithAny(key)) return true;
  }
  return false;
}

Task<bool> PersonalRecoveryLocalOnlyCompletionService::hasBlockingTeamOrFolderState() {
  const std::vector<std::string> workspaces = co_await with_.keyManager->listAvailableTeamWorkspaces();
  if (!workspaces.empty()) co_return true;
  const sqlite::Rows rows = co_await with_.database->withDeletedRecords(TeamOrScopedRows(with_.database));
  if (!rows.empty()) co_return true;
  if (!with_.preferences->getString("quillvane_syncPath").value_or("").empty()) co_return true;
  co_return with_.preferences->containsKey("quillvane_syncPath_secureBookmark");
}

Task<bool> PersonalRecoveryLocalOnlyCompletionService::isEligible() {
  const bool blocking = co_await hasBlockingTeamOrFolderState();
  if (blocking || hasHttpTransportState()) co_return false;
  const std::optional<PersonalRemoteBindingEvidence> evidence = co_await with_.evidence->read();
  if (evidence && (evidence->httpTargetObserved || evidence->filesystemTargetObserved ||
                   evidence->nodeCursorOrRequestObserved || evidence->remotePublicationOrReadbackObserved)) {
    co_return false;
  }
  if (with_.proveRemoteAbsence) {
    std::optional<bool> proven;
    try {
      proven = co_await with_.proveRemoteAbsence();
    } catch (...) {
      // An unreachable or unreadable server check falls back on the evidence.
    }
    if (proven) co_return *proven;
  }
  co_return evidence.has_value();
}

Task<bool> PersonalRecoveryLocalOnlyCompletionService::isReadyToComplete() {
  const bool eligible = co_await isEligible();
  if (!eligible) co_return false;
  const std::optional<Journal> journal = co_await with_.journals->read();
  if (journal && journal->isLocalOnly() && journal->phase != Phase::completed) co_return true;
  const LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  co_return isCommitted(inspection);
}

Task<void> PersonalRecoveryLocalOnlyCompletionService::complete() {
  co_await flight_.run(0, Start(this));
}

Task<void> PersonalRecoveryLocalOnlyCompletionService::completion() {
  const bool eligible = co_await isEligible();
  if (!eligible) throw crypto::StateError("Local-only recovery eligibility was not proven.");

  const std::optional<Journal> journal = co_await with_.journals->read();
  const LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  if (journal) {
    const bool current = journal->phase != Phase::completed || !inspection.state ||
                         inspection.state->operationId == journal->operationId;
    if (current) {
      if (!journal->isLocalOnly()) throw crypto::StateError("Another recovery completion journal is active.");
      if (journal->phase >= Phase::localMaterialCleaned) {
        co_await with_.holdStore->clearAfterCompletion(journal->operationId);
        co_await with_.settings->leaveSyncDisabledAfterRecovery();
        if (journal->phase != Phase::completed) co_await with_.journals->write(journal->advance(Phase::completed));
        co_return;
      }
    }
  }

  if (!isCommitted(inspection)) throw crypto::StateError("Committed local recovery is unavailable.");
  const LocalRecoveryPendingState state = *inspection.state;
  const recovery_hold::LocalRecoveryPendingKeyBundle bundle =
      co_await with_.holdStore->readPendingBundleForRecovery(state.operationId);

  std::string principal = with_.canonicalPrincipalId.value_or("");
  if (principal.empty()) {
    const std::optional<std::string> user = co_await with_.keyManager->getCurrentUserId();
    principal = user.value_or("");
  }
  if (principal.empty()) throw crypto::StateError("Local Personal ownership could not be proven.");

  const std::string dekId = *state.candidatePersonalDekId;
  const std::optional<keys::ResolvedKey> umk = co_await with_.keyManager->resolveUmk(state.candidateUmkKeyId);
  // After a restart the candidate key is only in storage until resolved once.
  if (!with_.keyManager->getPersonalDek(dekId)) {
    try {
      co_await with_.keyManager->resolvePersonalDekById(dekId);
    } catch (...) {
      // A key that cannot be loaded fails the revalidation below.
    }
  }
  const std::optional<crypto::SecretKey> dek = with_.keyManager->getPersonalDek(dekId);
  const bool revalidated = umk && umk->keyId == state.candidateUmkKeyId && umk->key == bundle.candidateUmk &&
                           bundle.candidatePersonalDekId == state.candidatePersonalDekId && bundle.candidatePersonalDek &&
                           bundle.candidatePersonalDek->size() == 32 && dek && *dek == *bundle.candidatePersonalDek;
  if (!revalidated) throw crypto::StateError("Candidate access could not be revalidated.");

  const PersonalHistoryCheckpoint checkpoint = co_await PersonalHistoryCheckpointCalculator::calculate(principal, *with_.database);
  if (checkpoint.digest != *state.candidateHistoryCheckpoint) {
    throw crypto::StateError("Committed candidate history changed.");
  }

  Journal written;
  written.profileId = with_.profileId;
  written.operationId = state.operationId;
  written.holdGeneration = kLocalOnly;
  written.phase = Phase::localAdopted;
  Json post = Json::object();
  post["contract"] = kPersonalHistoryCheckpointContract;
  post["status"] = "available";
  post["digest"] = checkpoint.digest;
  post["record_count"] = checkpoint.recordCount;
  post["tombstone_count"] = checkpoint.tombstoneCount;
  written.localAdoption = Json::object();
  written.localAdoption["contract"] = "personal_recovery_local_only_completion.v1";
  written.localAdoption["post_write_checkpoint"] = std::move(post);
  written.syncSelection = journals::PersonalRecoverySyncSelection::disabled;
  co_await with_.journals->write(written);

  co_await with_.keyManager->retainOnlyPersonalKeys(dekId, state.candidateUmkKeyId);
  co_await with_.sourceBackup->removeVerifiedReplicasAfterCompletion(*state.sourcePreRekey);
  co_await with_.artifacts->removeAfterCompletion(state.operationId);
  written = written.advance(Phase::localMaterialCleaned);
  co_await with_.journals->write(written);

  // The hold first: leaving sync disabled refuses while it stands.
  co_await with_.holdStore->clearAfterCompletion(state.operationId);
  co_await with_.settings->leaveSyncDisabledAfterRecovery();
  co_await with_.journals->write(written.advance(Phase::completed));
}

}  // namespace qv::recovery
