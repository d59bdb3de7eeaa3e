#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include "base/async/background.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot_client.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_schema/database/database.h"
#include "sql/sqlite/row.h"

namespace qv::recovery {

using recovery_hold::LocalRecoveryBlockerReason;
using recovery_hold::LocalRecoveryPendingPhase;
using recovery_hold::LocalRecoveryPendingState;
using Failure = PersonalRecoveryHistorySnapshotException;

namespace {

using RowJson = nlohmann::json;
using Record = PersonalEncryptedHistoryRecord;
using Keys = std::map<std::string, crypto::SecretKey>;

constexpr char kLocalHistory[] =
    "SELECT id, start, \"end\", title, body, category, project_key, project_key_canonical, user_id, is_deleted, hlc, "
    "node_id, modified, is_encrypted, encrypted_payload, dek_id, payload_hash, visibility, workspace_id, is_billable "
    "FROM epochs WHERE visibility = 'private' ORDER BY id ASC";

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

RowJson jsonOf(const sql::Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  if (const auto* real = std::get_if<double>(&value)) return *real;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* blob = std::get_if<sql::Blob>(&value)) return std::string(blob->begin(), blob->end());
  return nullptr;
}

// Off the loop: every record of every side opened once with the keys.
PersonalHistoryInspections inspectAll(const std::vector<Record>& source, const std::vector<Record>& local,
                                      const std::vector<Record>& server, const Keys& keys) {
  PersonalHistoryInspections inspections;
  const std::pair<PersonalHistorySide, const std::vector<Record>*> sides[] = {
      {PersonalHistorySide::source, &source}, {PersonalHistorySide::local, &local}, {PersonalHistorySide::server, &server}};
  for (const auto& [side, records] : sides) {
    auto& bySide = inspections[side];
    for (const Record& record : *records) {
      bySide.insert_or_assign(record.recordId, epochs::EpochPersonalHistoryDecryptabilityVerifier::inspectNow(record, keys));
    }
  }
  return inspections;
}

}  // namespace

PersonalRecoveryHistoryComparisonService::PersonalRecoveryHistoryComparisonService(
    PersonalRecoveryHistoryComparisonCollaborators with)
    : with_(std::move(with)) {}

Task<PersonalRecoveryHistoryResolutionInput> PersonalRecoveryHistoryComparisonService::loadResolutionInput(
    bool allowCandidateHistoryChanges) {
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  if (inspection.reason != LocalRecoveryBlockerReason::pending || !inspection.state) {
    throw Failure(recovery_hold::valueNameOf(inspection.reason), inspection.safeMessage());
  }
  const LocalRecoveryPendingState& state = *inspection.state;
  if (state.phase != LocalRecoveryPendingPhase::localHistoryCommitted || !state.candidatePersonalDekId ||
      !state.candidateHistoryCheckpoint) {
    throw Failure::candidateHistoryUnavailable();
  }
  std::optional<PersonalRecoveryHistoryResolutionInput> loaded;
  bool failed = false;
  try {
    loaded = co_await loadCommitted(state, allowCandidateHistoryChanges);
  } catch (const Failure&) {
    throw;
  } catch (...) {
    failed = true;
  }
  // Unreadable holds or backups, refused rows and transport errors alike.
  if (failed) throw Failure::comparisonFailed();
  co_return std::move(*loaded);
}

Task<PersonalRecoveryHistoryResolutionInput> PersonalRecoveryHistoryComparisonService::loadCommitted(
    LocalRecoveryPendingState state, bool allowCandidateHistoryChanges) {
  co_await with_.operationBindingCheck(state);
  const recovery_hold::LocalRecoveryPendingKeyBundle bundle =
      co_await with_.holdStore->readPendingBundleForRecovery(state.operationId);
  LocalRecoverySourceHistory source =
      co_await with_.sourceBackup->readPersonalHistoryAfterRestart(with_.canonicalPrincipalId, with_.databaseFileName);
  std::vector<Record> local = co_await readCurrentLocalHistory(allowCandidateHistoryChanges);
  PersonalRecoveryHistorySnapshot server =
      co_await with_.snapshotClient->fetch(with_.canonicalPrincipalId, state.operationId);

  Keys keys;
  for (const auto& [dekId, key] : bundle.sourceRecordDeks) keys.insert_or_assign(lowered(dekId), key);
  if (bundle.candidatePersonalDekId && bundle.candidatePersonalDek) {
    keys.insert_or_assign(lowered(*bundle.candidatePersonalDekId), *bundle.candidatePersonalDek);
  }
  auto inspect = [source = source.records, local, server = server.records, keys = std::move(keys)]() {
    return inspectAll(source, local, server, keys);
  };
  PersonalHistoryInspections inspections = co_await runInBackground(std::move(inspect));

  PersonalRecoveryHistoryResolutionInput input;
  input.comparison = comparePersonalRecoveryHistories(inspections, local, state.operationId, server, source.records);
  input.profileId = state.profileId;
  input.canonicalPrincipalId = with_.canonicalPrincipalId;
  input.recognizedLocalOwnerAliases = server.manifest.recognizedLocalOwnerAliases;
  input.sourceBackupId = source.verification.backupId;
  input.sourceArtifactSha256 = source.verification.artifactSha256;
  input.sourceHistoryCheckpoint = state.sourceHistoryCheckpoint;
  input.candidateHistoryCheckpoint = state.candidateHistoryCheckpoint.value_or("");
  input.serverSnapshot = std::move(server);
  input.sourceRecords = std::move(source.records);
  input.localRecords = std::move(local);
  input.inspections = std::move(inspections);
  co_return input;
}

Task<PersonalRecoveryHistoryResolutionInput> PersonalRecoveryHistoryComparisonService::loadLocalOnlyResolutionInput() {
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await with_.holdStore->inspect();
  if (!inspection.isValidPending() || !inspection.state ||
      inspection.state->phase != LocalRecoveryPendingPhase::localHistoryCommitted ||
      !inspection.state->candidatePersonalDekId || !inspection.state->candidateHistoryCheckpoint) {
    throw Failure::candidateHistoryUnavailable();
  }
  const LocalRecoveryPendingState state = *inspection.state;
  const recovery_hold::LocalRecoveryPendingKeyBundle bundle =
      co_await with_.holdStore->readPendingBundleForRecovery(state.operationId);
  LocalRecoverySourceHistory source =
      co_await with_.sourceBackup->readPersonalHistoryAfterRestart(with_.canonicalPrincipalId, with_.databaseFileName);
  std::vector<Record> local = co_await readCurrentLocalHistory(true);

  std::set<std::string, Utf16Less> aliases = {with_.canonicalPrincipalId};
  for (const Record& record : source.records) aliases.insert(record.ownerAliasId);
  for (const Record& record : local) aliases.insert(record.ownerAliasId);
  PersonalRecoveryHistorySnapshot server;
  server.manifest.manifestId = canonicalRecoveryDigest(
      Json::array({"personal_recovery_local_only_manifest.v1", state.operationId, with_.canonicalPrincipalId}));
  server.manifest.operationId = state.operationId;
  server.manifest.canonicalPrincipalId = with_.canonicalPrincipalId;
  server.manifest.recognizedLocalOwnerAliases.assign(aliases.begin(), aliases.end());
  server.manifest.digest = PersonalHistoryCheckpointCalculator::calculateFromRows(with_.canonicalPrincipalId, {}).digest;

  Keys keys;
  for (const auto& [dekId, key] : bundle.sourceRecordDeks) keys.insert_or_assign(lowered(dekId), key);
  if (bundle.candidatePersonalDekId && bundle.candidatePersonalDek) {
    keys.insert_or_assign(lowered(*bundle.candidatePersonalDekId), *bundle.candidatePersonalDek);
  }
  auto inspect = [source = source.records, local, keys = std::move(keys)]() {
    return inspectAll(source, local, {}, keys);
  };
  PersonalHistoryInspections inspections = co_await runInBackground(std::move(inspect));

  PersonalRecoveryHistoryResolutionInput input;
  input.comparison = comparePersonalRecoveryHistories(inspections, local, state.operationId, server, source.records);
  input.profileId = state.profileId;
  input.canonicalPrincipalId = with_.canonicalPrincipalId;
  input.recognizedLocalOwnerAliases = server.manifest.recognizedLocalOwnerAliases;
  input.sourceBackupId = source.verification.backupId;
  input.sourceArtifactSha256 = source.verification.artifactSha256;
  input.sourceHistoryCheckpoint = state.sourceHistoryCheckpoint;
  input.candidateHistoryCheckpoint = state.candidateHistoryCheckpoint.value_or("");
  input.serverSnapshot = std::move(server);
  input.sourceRecords = std::move(source.records);
  input.localRecords = std::move(local);
  input.inspections = std::move(inspections);
  co_return input;
}

Task<std::vector<Record>> PersonalRecoveryHistoryComparisonService::readCurrentLocalHistory(
    bool allowCandidateHistoryChanges) {
  schema::Database& database = *with_.database;
  auto read = [&database]() -> Task<sqlite::Rows> { return database.connection().select(kLocalHistory); };
  const sqlite::Rows stored = co_await database.withDeletedRecords(read);
  std::vector<RowJson> rows;
  rows.reserve(stored.size());
  for (const sqlite::Row& row : stored) {
    RowJson object = RowJson::object();
    for (std::size_t i = 0; i < row.size(); ++i) object[row.columns()[i]] = jsonOf(row.values()[i]);
    rows.push_back(std::move(object));
  }
  auto hash = [principal = with_.canonicalPrincipalId, rows]() {
    return PersonalHistoryCheckpointCalculator::calculateFromRows(principal, rows);
  };
  const PersonalHistoryCheckpoint checkpoint = co_await runInBackground(std::move(hash));
  if (!allowCandidateHistoryChanges) {
    const recovery_hold::LocalRecoveryHistoryReconstruction reconstruction =
        co_await with_.holdStore->reconstructHistory(checkpoint.digest);
    if (reconstruction.status != recovery_hold::LocalRecoveryHistoryReconstructionStatus::candidateHistoryCommitted) {
      throw Failure::candidateHistoryChanged();
    }
  }
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const RowJson& row : rows) records.push_back(Record::fromLocalRow(row, with_.canonicalPrincipalId));
  co_return records;
}

}  // namespace qv::recovery
