// The history resolution panel over the real resolution service, as a
// person walks it on a real X display: a profile re-keyed on real files and
// the session's keyring, the loopback backend's history snapshot and the
// real artifact store. Pointer and keyboard only; each effect is read back
// (on screen and on disk) before the next step.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/screens/recovery/personal_recovery_history_resolution_panel.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_binding_check.h"
#include "quillvane/services/recovery/testing/rekey_world.h"

namespace qv::recovery_screens {
namespace {

namespace fs = std::filesystem;
using namespace test;
using recovery::PersonalEncryptedHistoryRecord;
using recovery::PersonalRecoveryResolutionMode;

class RecoveryPanelsWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  RecoveryPanelsWalk() {
    world_.unlock();
    world_.addSealed("p-0", 0);
    world_.addSealed("p-1", 10, /*deleted=*/true);
    world_.addSealed("p-2", 20);
    recovery::LocalPersonalRekeyPreparation preparation = runTask(world_.orchestrator->preparePersonalRekey());
    runTask(world_.orchestrator->completePersonalRekey(std::move(preparation)));
    state_ = *runTask(world_.hold->inspect()).state;
    store_ = std::make_shared<recovery::PersonalResolvedHistoryArtifactStore>(
        world_.profileId(), world_.profileDir() / "recovery", world_.storage);
    auto comparison = comparisonService();
    service_ = std::make_shared<recovery::PersonalRecoveryHistoryResolutionService>(
        [comparison]() { return comparison->loadResolutionInput(false); }, world_.hold, store_);
  }

  void serve(const std::vector<PersonalEncryptedHistoryRecord>& records) {
    qv::test::FakeBackend::HistorySnapshotScript script;
    script.operationId = state_.operationId;
    script.principal = recovery::test::kPrincipal;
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
        if (const auto* n = std::get_if<std::int64_t>(&value)) {
          object[row.columns()[i]] = *n;
        } else if (const auto* t = std::get_if<std::string>(&value)) {
          object[row.columns()[i]] = *t;
        } else {
          object[row.columns()[i]] = nullptr;
        }
      }
      records.push_back(PersonalEncryptedHistoryRecord::fromLocalRow(object, recovery::test::kPrincipal));
    }
    return records;
  }
  nlohmann::ordered_json stagedOperation() {
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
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
  std::shared_ptr<recovery::PersonalRecoveryHistoryComparisonService> comparisonService() {
    recovery::PersonalRecoveryHistoryComparisonCollaborators with;
    with.snapshotClient = std::make_shared<recovery::PersonalRecoveryHistorySnapshotClient>(api_.api());
    with.holdStore = world_.hold;
    with.sourceBackup = std::make_shared<recovery::LocalRecoverySourceBackupService>(
        world_.hold, world_.dataRoot() / "backups", world_.temporary());
    with.database = world_.database;
    with.canonicalPrincipalId = recovery::test::kPrincipal;
    with.databaseFileName = "local.sqlite";
    with.operationBindingCheck =
        recovery::operationBindingCheckOver([this]() -> Task<std::vector<nlohmann::ordered_json>> {
          co_return std::vector<nlohmann::ordered_json>{stagedOperation()};
        });
    return std::make_shared<recovery::PersonalRecoveryHistoryComparisonService>(std::move(with));
  }
  fs::path resolvedFile() {
    return store_->fileFor(recovery::PersonalResolvedHistoryKind::plain, state_.operationId);
  }

  PersonalRecoveryHistoryResolutionPanel& open() {
    PersonalRecoveryHistoryResolutionPanelServices services;
    std::shared_ptr<recovery::PersonalRecoveryHistoryResolutionController> controller = service_;
    services.controller = [controller] { return controller; };
    panel_ = std::make_unique<PersonalRecoveryHistoryResolutionPanel>(std::move(services));
    window_.hold(*panel_);
    return *panel_;
  }

  recovery::test::RekeyWorld world_;
  access::test::PortalApiWorld api_{recovery::test::kPrincipal};
  recovery_hold::LocalRecoveryPendingState state_;
  std::shared_ptr<recovery::PersonalResolvedHistoryArtifactStore> store_;
  std::shared_ptr<recovery::PersonalRecoveryHistoryResolutionService> service_;
  PanelWindow window_;
  std::unique_ptr<PersonalRecoveryHistoryResolutionPanel> panel_;
};

TEST_F(RecoveryPanelsWalk, AServerDeletionIsChosenInMergeAndTheResolvedHistoryIsProtected) {
  // The server deleted p-0, which this device kept: a deletion conflict.
  std::vector<PersonalEncryptedHistoryRecord> server = localRecords();
  ASSERT_EQ(server.size(), 3u);
  server[0].isDeleted = true;
  serve(server);
  PersonalRecoveryHistoryResolutionPanel& panel = open();

  click(panel.resolveButton());
  ASSERT_TRUE(testing::runUntil([&] { return !panel.modeRadios().empty() && !panel.controller().inspecting(); }))
      << textOf(panel.errorLabel());
  testing::pumpEvents();
  EXPECT_FALSE(shows(panel.errorLabel())) << textOf(panel.errorLabel());
  EXPECT_EQ(textOf(panel.countsLabel()), "Local-only: 0 \u00b7 Server-only: 0\nOne-sided changes: 0 \u00b7 Conflicts: 1");
  Gtk::RadioButton* merge = nullptr;
  for (const auto& radio : panel.modeRadios()) {
    if (radio->get_label() == "Merge all non-conflicting changes") merge = radio.get();
  }
  ASSERT_NE(merge, nullptr);
  click(*merge);
  ASSERT_TRUE(testing::runUntil([&] { return merge->get_active() && panel.conflictCards().size() == 1u; }));
  EXPECT_EQ(panel.conflictCards()[0]->heading().get_text(), "Deletion conflict");
  EXPECT_FALSE(panel.finalizeButton()->get_sensitive());
  click(panel.conflictCards()[0]->serverRadio());
  ASSERT_TRUE(testing::runUntil([&] { return panel.finalizeButton()->get_sensitive(); }));

  click(*panel.finalizeButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel.confirmation() && panel.confirmation()->dialog().get_mapped(); }));
  EXPECT_FALSE(fs::exists(resolvedFile())) << "nothing is written before the confirmation";
  click(panel.confirmation()->confirmButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel.resolvedHeading() != nullptr || panel.errorLabel() != nullptr; },
                                std::chrono::seconds(60)));
  ASSERT_EQ(panel.errorLabel(), nullptr) << textOf(panel.errorLabel());
  EXPECT_EQ(textOf(panel.resolvedCounts()),
            "3 records (2 tombstones). Server reconnection is not yet complete. Sync remains blocked.");
  EXPECT_TRUE(fs::exists(resolvedFile()));

  // After a restart the same press finds the protected history.
  panel_.reset();
  PersonalRecoveryHistoryResolutionPanel& reopened = open();
  click(reopened.resolveButton());
  ASSERT_TRUE(testing::runUntil([&] { return reopened.resolvedHeading() != nullptr; }));
  EXPECT_EQ(textOf(reopened.resolvedCounts()),
            "3 records (2 tombstones). Server reconnection is not yet complete. Sync remains blocked.");
  EXPECT_EQ(reopened.abortButton(), nullptr) << "no new draft";
}

}  // namespace
}  // namespace qv::recovery_screens
