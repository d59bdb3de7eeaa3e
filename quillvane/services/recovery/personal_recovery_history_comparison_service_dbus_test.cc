// The history comparison service over a real re-keyed profile (real files,
// the session's keyring) and the loopback backend's snapshot: what a
// committed hold yields, and how the hold's state, a changed candidate
// history, a changed operation and a lost connection surface.
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_binding_check.h"
#include "quillvane/services/recovery/testing/rekey_world.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using test::RekeyWorld;

class HistoryComparison : public ::testing::Test {
 protected:
  HistoryComparison() {
    world_.unlock();
    world_.addSealed("p-0", 0);
    world_.addSealed("p-1", 10, /*deleted=*/true);
    world_.addSealed("p-2", 20);
    LocalPersonalRekeyPreparation preparation = runTask(world_.orchestrator->preparePersonalRekey());
    runTask(world_.orchestrator->completePersonalRekey(std::move(preparation)));
    state_ = *runTask(world_.hold->inspect()).state;
    serveLocalHistory();
    operations_ = {stagedOperation()};
  }

  // The server holds exactly the local candidate history.
  void serveLocalHistory() {
    qv::test::FakeBackend::HistorySnapshotScript script;
    script.operationId = state_.operationId;
    script.principal = test::kPrincipal;
    script.aliases = {"u1"};
    for (const PersonalEncryptedHistoryRecord& record : localRecords()) script.records.push_back(record.toWireJson());
    api_.backend().enableRecoveryHistorySnapshot(script);
  }
  std::vector<PersonalEncryptedHistoryRecord> localRecords() {
    std::vector<PersonalEncryptedHistoryRecord> records;
    auto read = [this]() -> Task<sqlite::Rows> {
      return world_.database->connection().select(
          "SELECT id, start, \"end\", project_key, project_key_canonical, user_id, is_deleted, hlc, node_id, modified, "
          "is_encrypted, encrypted_payload, dek_id, payload_hash, visibility, workspace_id, is_billable FROM epochs "
          "WHERE visibility = 'private' ORDER BY id");
    };
    for (const sqlite::Row& row : runTask(world_.database->withDeletedRecords(read))) {
      nlohmann::json object = nlohmann::json::object();
      for (std::size_t i = 0; i < row.size(); ++i) {
        const sql::Value& value = row.values()[i];
        if (const auto* n = std::get_if<std::int64_t>(&value)) object[row.columns()[i]] = *n;
        else if (const auto* t = std::get_if<std::string>(&value)) object[row.columns()[i]] = *t;
        else object[row.columns()[i]] = nullptr;
      }
      records.push_back(PersonalEncryptedHistoryRecord::fromLocalRow(object, test::kPrincipal));
    }
    return records;
  }

  // The operation a fresh inspection lists for this hold.
  OJson stagedOperation() {
    OJson ids = OJson::array();
    for (const std::string& id : state_.sourcePersonalDekIds) ids.push_back(id);
    for (const std::string& id : state_.sourceRecordDekIds) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return {{"operation_id", state_.operationId},
            {"state", "candidate_staged"},
            {"source_umk_key_id", state_.sourceUmkKeyId},
            {"candidate_umk_key_id", state_.candidateUmkKeyId},
            {"candidate_personal_dek_id", *state_.candidatePersonalDekId},
            {"source_personal_dek_ids", ids}};
  }

  PersonalRecoveryHistoryComparisonService service() {
    PersonalRecoveryHistoryComparisonCollaborators with;
    with.snapshotClient = std::make_shared<PersonalRecoveryHistorySnapshotClient>(api_.api());
    with.holdStore = world_.hold;
    with.sourceBackup = std::make_shared<LocalRecoverySourceBackupService>(
        world_.hold, world_.dataRoot() / "backups", world_.temporary());
    with.database = world_.database;
    with.canonicalPrincipalId = test::kPrincipal;
    with.databaseFileName = "local.sqlite";
    with.operationBindingCheck = operationBindingCheckOver([this]() -> Task<std::vector<OJson>> {
      co_return operations_;
    });
    return PersonalRecoveryHistoryComparisonService(std::move(with));
  }

  std::pair<std::string, std::string> failure(bool allowChanges = false) {
    try {
      runTask(service().loadResolutionInput(allowChanges));
    } catch (const PersonalRecoveryHistorySnapshotException& error) {
      return {error.code(), error.message()};
    }
    return {"(loaded)", ""};
  }
  void writeState(const recovery_hold::LocalRecoveryPendingState& state) {
    runTask(world_.storage->write(recovery_hold::kLocalRecoveryPendingStateKey, state.toJson().dump()));
  }

  RekeyWorld world_;
  access::test::PortalApiWorld api_{test::kPrincipal};
  recovery_hold::LocalRecoveryPendingState state_;
  std::vector<OJson> operations_;
};

TEST_F(HistoryComparison, ACommittedHoldComparesTheSourceLocalAndServerHistories) {
  const PersonalRecoveryHistoryResolutionInput input = runTask(service().loadResolutionInput());
  ASSERT_EQ(input.comparison.evidence.size(), 3u);
  for (const PersonalHistoryRecordEvidence& evidence : input.comparison.evidence) {
    // Re-encrypted under the candidate key, yet the same records.
    EXPECT_EQ(evidence.classification, PersonalHistoryRecordClassification::identical) << evidence.recordId;
    EXPECT_EQ(evidence.sourceDecryptable, true) << evidence.recordId;
    EXPECT_EQ(evidence.localDecryptable, true) << evidence.recordId;
    EXPECT_EQ(evidence.serverDecryptable, true) << evidence.recordId;
  }
  EXPECT_NE(input.sourceRecords[0].dekId, input.localRecords[0].dekId);
  EXPECT_EQ(input.profileId, world_.profileId());
  EXPECT_EQ(input.sourceBackupId, state_.sourcePreRekey->backupId);
  EXPECT_EQ(input.sourceArtifactSha256, state_.sourcePreRekey->artifactSha256);
  EXPECT_EQ(input.candidateHistoryCheckpoint, *state_.candidateHistoryCheckpoint);
  EXPECT_EQ(input.recognizedLocalOwnerAliases, std::vector<std::string>{"u1"});
  EXPECT_EQ(input.binding().toArtifactJson()["server_manifest_id"], input.serverSnapshot.manifest.manifestId);
  EXPECT_TRUE(world_.temporaryLeftovers().empty());
}

TEST_F(HistoryComparison, ALocalEditAfterTheRekeyIsRefusedUnlessChangesAreAllowed) {
  runTask(world_.database->connection().customStatement("UPDATE epochs SET project_key = 'EDIT' WHERE id = 'p-2'"));
  EXPECT_EQ(failure(), std::make_pair(std::string("candidate_history_changed"),
                                      std::string("Personal recovery candidate history changed unexpectedly.")));
  const PersonalRecoveryHistoryResolutionInput input = runTask(service().loadResolutionInput(true));
  EXPECT_EQ(input.comparison.evidence[2].classification, PersonalHistoryRecordClassification::localChanged);
  EXPECT_EQ(input.comparison.evidence[0].classification, PersonalHistoryRecordClassification::identical);
}

TEST_F(HistoryComparison, TheHoldMustBeCommittedAndWellFormed) {
  recovery_hold::LocalRecoveryPendingState prepared = state_;
  prepared.phase = recovery_hold::LocalRecoveryPendingPhase::candidatePrepared;
  writeState(prepared);
  EXPECT_EQ(failure(), std::make_pair(std::string("candidate_history_unavailable"),
                                      std::string("Personal recovery candidate history is not committed.")));
  runTask(world_.storage->write(recovery_hold::kLocalRecoveryPendingStateKey, "{not json"));
  EXPECT_EQ(failure(), std::make_pair(std::string("malformed"),
                                      std::string("Local recovery state is malformed. Synchronization is blocked to "
                                                  "protect retained history.")));
}

TEST_F(HistoryComparison, AChangedOperationStopsTheComparisonBeforeAnyHistoryIsRead) {
  const struct {
    const char* name;
    std::function<void(OJson&)> edit;
  } cases[] = {
      {"rolled back", [](OJson& o) { o["state"] = "rolled_back"; }},
      {"another candidate key", [](OJson& o) { o["candidate_umk_key_id"] = "other"; }},
      {"a source key missing", [](OJson& o) { o["source_personal_dek_ids"].erase(0); }},
  };
  for (const auto& c : cases) {
    OJson operation = stagedOperation();
    c.edit(operation);
    operations_ = {operation};
    EXPECT_EQ(failure().first, "operation_binding_mismatch") << c.name;
  }
  operations_ = {stagedOperation(), stagedOperation()};
  EXPECT_EQ(failure().first, "operation_binding_mismatch");
  EXPECT_EQ(api_.backend().countOf("GET", qv::test::FakeBackend::kHistorySnapshotPath), 0u);
  operations_ = {stagedOperation()};
  operations_[0]["state"] = "conflicting";
  EXPECT_EQ(failure().first, "(loaded)");
}

TEST_F(HistoryComparison, ALostConnectionAndAnUnreadableBackupAreComparisonFailures) {
  api_.backend().stop();
  EXPECT_EQ(failure(), std::make_pair(std::string("history_comparison_failed"),
                                      std::string("Personal recovery history comparison failed. Return to inspection.")));
  for (const auto& backup : world_.backups()) std::filesystem::remove(backup);
  EXPECT_EQ(failure().first, "history_comparison_failed");
}

}  // namespace
}  // namespace qv::recovery
