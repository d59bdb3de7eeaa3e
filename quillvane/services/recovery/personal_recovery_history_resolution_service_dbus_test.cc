// The history resolution service over a profile re-keyed on real files and
// the session's keyring, the loopback backend's history snapshot and the
// real artifact store: a draft finalized into one protected history, what a
// change in between does, the reopen after a restart and for the forward
// recovery (without the network), and the local-only input.
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/epochs/personal_history_decryptability_verifier.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_binding_check.h"
#include "quillvane/services/recovery/testing/rekey_world.h"

namespace qv::recovery {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using Mode = PersonalRecoveryResolutionMode;
using test::RekeyWorld;

Task<void> acceptAll(const PersonalResolvedHistoryArtifact&) { co_return; }

class HistoryResolutionService : public ::testing::Test {
 protected:
  explicit HistoryResolutionService(bool withHistory = true) {
    world_.unlock();
    if (withHistory) {
      world_.addSealed("p-0", 0);
      world_.addSealed("p-1", 10, /*deleted=*/true);
      world_.addSealed("p-2", 20);
    }
    LocalPersonalRekeyPreparation preparation = runTask(world_.orchestrator->preparePersonalRekey());
    runTask(world_.orchestrator->completePersonalRekey(std::move(preparation)));
    state_ = *runTask(world_.hold->inspect()).state;
    bundle_ = runTask(world_.hold->readPendingBundleForRecovery(state_.operationId));
    serve(localRecords());
    comparison_ = comparisonService();
    store_ = std::make_shared<PersonalResolvedHistoryArtifactStore>(world_.profileId(), world_.profileDir() / "recovery",
                                                                    world_.storage);
    service_ = std::make_shared<PersonalRecoveryHistoryResolutionService>(
        [comparison = comparison_]() { return comparison->loadResolutionInput(false); }, world_.hold, store_);
  }

  void serve(const std::vector<PersonalEncryptedHistoryRecord>& records) {
    qv::test::FakeBackend::HistorySnapshotScript script;
    script.operationId = state_.operationId;
    script.principal = test::kPrincipal;
    script.aliases = {"u1"};
    for (const PersonalEncryptedHistoryRecord& record : records) script.records.push_back(record.toWireJson());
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
  std::shared_ptr<PersonalRecoveryHistoryComparisonService> comparisonService() {
    PersonalRecoveryHistoryComparisonCollaborators with;
    with.snapshotClient = std::make_shared<PersonalRecoveryHistorySnapshotClient>(api_.api());
    with.holdStore = world_.hold;
    with.sourceBackup = std::make_shared<LocalRecoverySourceBackupService>(world_.hold, world_.dataRoot() / "backups",
                                                                           world_.temporary());
    with.database = world_.database;
    with.canonicalPrincipalId = test::kPrincipal;
    with.databaseFileName = "local.sqlite";
    with.operationBindingCheck = operationBindingCheckOver([this]() -> Task<std::vector<OJson>> {
      co_return std::vector<OJson>{stagedOperation()};
    });
    return std::make_shared<PersonalRecoveryHistoryComparisonService>(std::move(with));
  }

  PersonalRecoveryResolutionRequest requestOf(Mode mode) {
    PersonalRecoveryResolutionRequest request;
    request.mode = mode;
    return request;
  }
  PersonalResolvedHistoryStoredArtifact finalize(const PersonalRecoveryResolutionDraft& draft, Mode mode) {
    return runTask(service_->finalize(draft, requestOf(mode)));
  }
  template <class Body>
  std::string codeOf(Body body) {
    try {
      body();
    } catch (const PersonalRecoveryResolutionException& error) {
      return error.code() + (error.returnToInspection() ? " (inspect)" : "");
    } catch (const PersonalRecoveryHistorySnapshotException& error) {
      return "snapshot " + error.code();
    } catch (const std::exception& error) {
      return std::string("other ") + error.what();
    }
    return "accepted";
  }
  fs::path resolvedFile() { return store_->fileFor(PersonalResolvedHistoryKind::plain, state_.operationId); }
  std::optional<std::string> receipt() { return runTask(world_.storage->read(kResolvedHistoryReceiptKey)); }

  RekeyWorld world_;
  access::test::PortalApiWorld api_{test::kPrincipal};
  recovery_hold::LocalRecoveryPendingState state_;
  recovery_hold::LocalRecoveryPendingKeyBundle bundle_;
  std::shared_ptr<PersonalRecoveryHistoryComparisonService> comparison_;
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> store_;
  std::shared_ptr<PersonalRecoveryHistoryResolutionService> service_;
};

TEST_F(HistoryResolutionService, ADraftIsFinalizedIntoOneProtectedHistoryUnderTheCandidateKey) {
  const PersonalRecoveryResolutionDraft draft = runTask(service_->inspectForResolution());
  ASSERT_TRUE(draft.automatic());
  EXPECT_FALSE(fs::exists(resolvedFile()));
  const auto stored = finalize(draft, Mode::automaticEqual);
  EXPECT_EQ(stored.receipt.recordCount, 3);
  EXPECT_EQ(stored.receipt.tombstoneCount, 1);
  EXPECT_EQ(*receipt(), stored.receipt.toJson().dump());
  ASSERT_TRUE(fs::exists(resolvedFile()));
  // Sealed afresh under the candidate DEK, readable with it alone.
  const std::map<std::string, crypto::SecretKey> candidateKey = {
      {*state_.candidatePersonalDekId, *bundle_.candidatePersonalDek}};
  for (const PersonalEncryptedHistoryRecord& record : stored.artifact.records()) {
    EXPECT_EQ(record.dekId, *state_.candidatePersonalDekId);
    EXPECT_TRUE(epochs::EpochPersonalHistoryDecryptabilityVerifier::inspectNow(record, candidateKey).decryptable);
  }
  // The same request again reuses the file; a restart reopens it.
  const std::string bytes = readFile(resolvedFile());
  const auto again = finalize(draft, Mode::automaticEqual);
  EXPECT_EQ(readFile(resolvedFile()), bytes);
  EXPECT_EQ(again.receipt.toJson().dump(), stored.receipt.toJson().dump());
  const auto reopened = runTask(service_->reopenAfterRestart());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->receipt.toJson().dump(), stored.receipt.toJson().dump());
}

TEST_F(HistoryResolutionService, AHistoryChangedAfterTheDraftWritesNothing) {
  const PersonalRecoveryResolutionDraft draft = runTask(service_->inspectForResolution());
  EXPECT_EQ(runTask(service_->reopenAfterRestart()), std::nullopt);
  std::vector<PersonalEncryptedHistoryRecord> fewer = localRecords();
  fewer.pop_back();
  serve(fewer);
  EXPECT_EQ(codeOf([&] { finalize(draft, Mode::automaticEqual); }), "resolution_input_changed (inspect)");
  // A local edit since the re-key is refused by the loader itself.
  serve(localRecords());
  runTask(world_.database->connection().customStatement("UPDATE epochs SET project_key = 'EDIT' WHERE id = 'p-2'"));
  EXPECT_EQ(codeOf([&] { finalize(draft, Mode::automaticEqual); }), "snapshot candidate_history_changed");
  EXPECT_FALSE(fs::exists(resolvedFile()));
  EXPECT_FALSE(receipt().has_value());
}

TEST_F(HistoryResolutionService, AnotherRequestForTheOperationIsRefusedByTheStore) {
  // The server lacks p-2: a unique local change, so merge or keep local.
  std::vector<PersonalEncryptedHistoryRecord> fewer = localRecords();
  fewer.pop_back();
  serve(fewer);
  const PersonalRecoveryResolutionDraft draft = runTask(service_->inspectForResolution());
  ASSERT_EQ(draft.availableModes(), (std::vector<Mode>{Mode::merge, Mode::adoptLocal}));
  EXPECT_EQ(codeOf([&] { finalize(draft, Mode::adoptServer); }), "resolution_not_available");
  EXPECT_FALSE(fs::exists(resolvedFile()));
  const auto stored = finalize(draft, Mode::adoptLocal);
  EXPECT_EQ(stored.artifact.mode(), Mode::adoptLocal);
  EXPECT_EQ(stored.receipt.recordCount, 3);
  const std::string bytes = readFile(resolvedFile());
  EXPECT_EQ(codeOf([&] { finalize(draft, Mode::merge); }), "resolution_already_recorded");
  EXPECT_EQ(readFile(resolvedFile()), bytes);
  EXPECT_EQ(*receipt(), stored.receipt.toJson().dump());
  EXPECT_EQ(runTask(service_->reopenAfterRestart())->artifact.mode(), Mode::adoptLocal);
}

TEST_F(HistoryResolutionService, TheForwardReopenNeedsNoNetworkAndOnlyTakesTheHoldsHistory) {
  const auto stored = finalize(runTask(service_->inspectForResolution()), Mode::automaticEqual);
  api_.backend().stop();
  const auto forward = runTask(service_->reopenForForwardRecovery());
  EXPECT_EQ(forward.receipt.toJson().dump(), stored.receipt.toJson().dump());
  EXPECT_EQ(forward.artifact.binding().sourceBackupId, state_.sourcePreRekey->backupId);

  // Another artifact in its place: of another DEK, then of another backup.
  const PersonalRecoveryResolutionBinding binding = stored.artifact.binding();
  const std::string otherDek = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
  const auto replace = [&](PersonalRecoveryResolutionBinding with, const std::string& dek) {
    runTask(store_->removeAfterCompletion(state_.operationId));
    PersonalResolvedHistoryArtifact artifact(with, dek, {}, Mode::automaticEqual, {});
    PersonalResolvedHistoryBuilder builder = [artifact]() -> Task<PersonalResolvedHistoryArtifact> {
      co_return artifact;
    };
    PersonalRecoveryResolutionRequest request;
    runTask(store_->persistOrReuse(with, builder, dek, bundle_.candidateUmk, request, acceptAll));
  };
  replace(binding, otherDek);
  EXPECT_EQ(codeOf([&] { runTask(service_->reopenForForwardRecovery()); }), "resolved_artifact_invalid (inspect)");
  PersonalRecoveryResolutionBinding otherBackup = binding;
  otherBackup.sourceBackupId = "another-backup";
  replace(otherBackup, *state_.candidatePersonalDekId);
  EXPECT_EQ(codeOf([&] { runTask(service_->reopenForForwardRecovery()); }),
            "resolved_artifact_binding_mismatch (inspect)");
  // The hold must have committed its candidate.
  recovery_hold::LocalRecoveryPendingState prepared = state_;
  prepared.phase = recovery_hold::LocalRecoveryPendingPhase::candidatePrepared;
  runTask(world_.storage->write(recovery_hold::kLocalRecoveryPendingStateKey, prepared.toJson().dump()));
  EXPECT_EQ(codeOf([&] { runTask(service_->reopenForForwardRecovery()); }), "invalid_local_pending_state (inspect)");
}

TEST_F(HistoryResolutionService, TheLocalOnlyInputComparesWithAnEmptyServerOfTheOperation) {
  api_.backend().stop();
  const PersonalRecoveryHistoryResolutionInput input = runTask(comparison_->loadLocalOnlyResolutionInput());
  EXPECT_TRUE(input.serverSnapshot.records.empty());
  EXPECT_EQ(input.serverSnapshot.manifest.manifestId,
            canonicalRecoveryDigest(
                Json::array({"personal_recovery_local_only_manifest.v1", state_.operationId, test::kPrincipal})));
  EXPECT_EQ(input.recognizedLocalOwnerAliases, (std::vector<std::string>{test::kPrincipal, "u1"}));
  ASSERT_EQ(input.comparison.evidence.size(), 3u);
  for (const PersonalHistoryRecordEvidence& evidence : input.comparison.evidence) {
    EXPECT_EQ(evidence.classification, PersonalHistoryRecordClassification::localOnly) << evidence.recordId;
  }
  const auto draft = PersonalRecoveryHistoryResolutionEngine().createDraft(input);
  EXPECT_EQ(draft.availableModes(), (std::vector<Mode>{Mode::merge, Mode::adoptLocal}));
  // A hold that has not committed its candidate history.
  recovery_hold::LocalRecoveryPendingState prepared = state_;
  prepared.phase = recovery_hold::LocalRecoveryPendingPhase::candidatePrepared;
  runTask(world_.storage->write(recovery_hold::kLocalRecoveryPendingStateKey, prepared.toJson().dump()));
  EXPECT_EQ(codeOf([&] { runTask(comparison_->loadLocalOnlyResolutionInput()); }),
            "snapshot candidate_history_unavailable");
}

class HistoryResolutionServiceEmpty : public HistoryResolutionService {
 protected:
  HistoryResolutionServiceEmpty() : HistoryResolutionService(false) {}
};

TEST_F(HistoryResolutionServiceEmpty, TheLocalOnlyInputOverAnEmptyHistoryOffersOnlyAutomaticEqual) {
  api_.backend().stop();
  const PersonalRecoveryHistoryResolutionInput input = runTask(comparison_->loadLocalOnlyResolutionInput());
  EXPECT_TRUE(input.comparison.evidence.empty());
  EXPECT_EQ(input.recognizedLocalOwnerAliases, std::vector<std::string>{test::kPrincipal});
  const auto draft = PersonalRecoveryHistoryResolutionEngine().createDraft(input);
  EXPECT_EQ(draft.availableModes(), std::vector<Mode>{Mode::automaticEqual});
}

}  // namespace
}  // namespace qv::recovery
