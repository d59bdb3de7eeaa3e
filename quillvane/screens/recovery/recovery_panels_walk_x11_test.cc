// The history resolution and rollback panels over the real resolution
// service and rollback flow, as a person walks them on a real X display: a
// profile re-keyed on real files and the session's keyring, the loopback
// backend's history snapshot and recovery service, and the real artifact
// stores. Pointer and keyboard only; each effect is read back (on screen and
// on disk) before the next step.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/di/di_personal_recovery_completion.h"
#include "quillvane/screens/recovery/personal_recovery_completion_panel.h"
#include "quillvane/screens/recovery/personal_recovery_history_resolution_panel.h"
#include "quillvane/screens/recovery/personal_recovery_rollback_panel.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"
#include "quillvane/services/recovery/personal_recovery_completion_service.h"
#include "quillvane/services/recovery/personal_recovery_forward_engine.h"
#include "quillvane/services/recovery/personal_recovery_local_history_adopter.h"
#include "quillvane/services/recovery/personal_recovery_team_grant_service.h"
#include "quillvane/services/recovery/local_recovery_candidate_backup_service.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_recovery_rollback_flow.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_binding_check.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "testing/fakes/fake_recovery_service.h"

namespace qv::recovery_screens {
namespace {

namespace fs = std::filesystem;
using namespace test;
using recovery::PersonalEncryptedHistoryRecord;
using recovery::PersonalRecoveryResolutionMode;

Task<bool> walkYes() { co_return true; }

// What the completion asked of the sync owner.
struct WalkSync {
  int stops = 0;
  int starts = 0;
  std::vector<std::string> passes;
};

Task<void> walkVerifiedPass(std::shared_ptr<WalkSync> sync, std::shared_ptr<SynchronizationBloc> settings,
                            std::string scope) {
  const bool active = co_await settings->isHttpSyncActive();
  if (!active) throw std::runtime_error("Recovery HTTP sync is not ready to run.");
  sync->passes.push_back(scope);
}

class RecoveryPanelsWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  RecoveryPanelsWalk() {
    world_.unlock();
    world_.addSealed("p-0", 0);
    world_.addSealed("p-1", 10, /*deleted=*/true);
    world_.addSealed("p-2", 20);
    source_dek_id_ = world_.activeDekId();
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

  // The server completion over the real forward engine, adopter, Team
  // grants, journals and sync settings, against the loopback recovery service.
  std::shared_ptr<recovery::PersonalRecoveryCompletionOrchestrator> completion() {
    if (completion_) return completion_;
    recovery::PersonalRecoveryForwardEngineCollaborators forward;
    forward.api = api_.api();
    forward.holdStore = world_.hold;
    forward.resolution = service_;
    forward.runRecoveryPromotion = walkYes;
    forward.lineageEnrolled = walkYes;
    auto remote = std::make_shared<KeyWrapRemoteService>(forward.api, world_.logger);
    recovery::PersonalRecoveryCompletionCollaborators with;
    with.profileId = world_.profileId();
    with.canonicalPrincipalId = recovery::test::kPrincipal;
    with.database = world_.database;
    with.api = forward.api;
    with.engine = std::make_shared<recovery::PersonalRecoveryForwardEngine>(std::move(forward));
    with.adopter = std::make_shared<recovery::PersonalRecoveryLocalHistoryAdopter>(world_.database);
    with.teamGrants = std::make_shared<recovery::PersonalRecoveryTeamGrantService>(world_.keyManager, remote, world_.hold);
    with.journals = journals_;
    with.holdStore = world_.hold;
    with.sourceBackup = std::make_shared<recovery::LocalRecoverySourceBackupService>(
        world_.hold, world_.dataRoot() / "backups", world_.temporary());
    with.artifacts = store_;
    with.keyManager = world_.keyManager;
    with.settings = recoverySyncSettingsOver(world_.settings);
    std::shared_ptr<WalkSync> sync = sync_;
    std::shared_ptr<SynchronizationBloc> settings = world_.settings;
    with.sync.stop = [sync]() -> Task<void> {
      ++sync->stops;
      co_return;
    };
    with.sync.start = [sync]() -> Task<void> {
      ++sync->starts;
      co_return;
    };
    with.sync.personalScopeId = []() -> Task<std::string> { co_return std::string("scope-personal"); };
    with.sync.verifiedPersonalSync = [sync, settings](std::string scope) { return walkVerifiedPass(sync, settings, scope); };
    completion_ = std::make_shared<recovery::PersonalRecoveryCompletionService>(std::move(with));
    return completion_;
  }
  // The staged operation on the recovery service, expecting the server
  // history the resolution was made against.
  void openOperation(const std::string& serverHistoryCheckpoint, int records, int tombstones) {
    recovery_service_ = std::make_unique<qv::test::FakeRecoveryService>(api_.backend());
    qv::test::FakeRecoveryService::Operation operation;
    operation.operationId = state_.operationId;
    operation.canonicalPrincipalId = recovery::test::kPrincipal;
    operation.sourceUmkKeyId = state_.sourceUmkKeyId;
    operation.candidateUmkKeyId = state_.candidateUmkKeyId;
    operation.candidatePersonalDekId = *state_.candidatePersonalDekId;
    operation.sourcePersonalDekId = state_.sourcePersonalDekHeadId.value_or(state_.sourcePersonalDekIds.front());
    operation.expectedObservationVersion = std::string(64, '7');
    operation.expectedHistoryCheckpoint = {{"contract", "personal_history_checkpoint.v1"},
                                           {"status", "available"},
                                           {"digest", serverHistoryCheckpoint},
                                           {"record_count", records},
                                           {"tombstone_count", tombstones}};
    recovery_service_->addOperation(std::move(operation));
  }

  // The rollback over the real flow, its journal, artifact store, candidate
  // backup and adopter; the server's inspection still names the source
  // authority and lists the staged operation. `localOnly`: no server
  // operation, the rollback stays on this device.
  std::shared_ptr<recovery::PersonalRecoveryRollbackFlow> rollback(bool localOnly = false) {
    recovery::PersonalRecoveryRollbackCollaborators with;
    with.profileId = world_.profileId();
    with.canonicalPrincipalId = recovery::test::kPrincipal;
    with.database = world_.database;
    with.holdStore = world_.hold;
    with.journal = rollback_journal_;
    with.comparison = comparisonService();
    with.artifacts = std::make_shared<recovery::PersonalRecoveryRollbackArtifactStore>(
        world_.profileId(), world_.profileDir() / "recovery", world_.storage);
    with.candidateBackup = std::make_shared<recovery::LocalRecoveryCandidateBackupService>(
        world_.profileId(), world_.profileDir() / "recovery", world_.storage, world_.temporary());
    with.adopter = std::make_shared<recovery::PersonalRecoveryLocalHistoryAdopter>(world_.database);
    with.keyManager = world_.keyManager;
    with.api = api_.api();
    std::shared_ptr<SynchronizationBloc> settings = world_.settings;
    std::shared_ptr<WalkSync> sync = sync_;
    with.sync.leaveSyncDisabledAfterRecovery = [settings]() { return settings->leaveSyncDisabledAfterRecovery(); };
    with.sync.restoreHttpAfterRecovery = [settings](std::string node, std::string scope,
                                                    std::optional<std::string> rebaseline) {
      return settings->restoreHttpAfterRecovery(std::move(node), std::move(scope), std::move(rebaseline));
    };
    with.sync.suspendHttpSync = [settings]() { return settings->suspendHttpSync(); };
    with.sync.recoveryPersonalSyncScopeId = []() -> Task<std::string> { co_return std::string("scope-personal"); };
    with.sync.verifiedRecoveryNetworkSync = [sync, settings](std::string scope) {
      return walkVerifiedPass(sync, settings, scope);
    };
    with.sync.start = [sync]() -> Task<void> {
      ++sync->starts;
      co_return;
    };
    with.sync.stop = [sync]() -> Task<void> {
      ++sync->stops;
      co_return;
    };
    with.localOnlyEligible = [localOnly]() -> Task<bool> { co_return localOnly; };
    if (localOnly) return std::make_shared<recovery::PersonalRecoveryRollbackFlow>(std::move(with));
    recovery::PersonalRecoveryRollbackObservation observation;
    observation.observationVersion = std::string(64, '7');
    observation.umkLatestKeyId = state_.sourceUmkKeyId;
    observation.activeDekId = source_dek_id_;
    recovery::PersonalRecoveryOperationSnapshot operation;
    operation.operationId = state_.operationId;
    operation.sourceUmkKeyId = state_.sourceUmkKeyId;
    operation.candidateUmkKeyId = state_.candidateUmkKeyId;
    operation.sourcePersonalDekIds = state_.sourcePersonalDekIds;
    operation.candidatePersonalDekId = *state_.candidatePersonalDekId;
    operation.state = "candidate_staged";
    observation.operations = {operation};
    with.inspectServer = [observation]() -> Task<recovery::PersonalRecoveryRollbackObservation> {
      co_return observation;
    };
    with.stageForRollback = []() -> Task<void> { co_return; };
    return std::make_shared<recovery::PersonalRecoveryRollbackFlow>(std::move(with));
  }

  PersonalRecoveryHistoryResolutionPanel& open(bool withCompletion = false) {
    PersonalRecoveryHistoryResolutionPanelServices services;
    std::shared_ptr<recovery::PersonalRecoveryHistoryResolutionController> controller = service_;
    services.controller = [controller] { return controller; };
    if (withCompletion) {
      auto orchestrator = completion();
      services.completionPanel = [orchestrator] {
        return std::make_unique<PersonalRecoveryCompletionPanel>([orchestrator] { return orchestrator; });
      };
    }
    panel_ = std::make_unique<PersonalRecoveryHistoryResolutionPanel>(std::move(services));
    window_.hold(*panel_);
    return *panel_;
  }

  recovery::test::RekeyWorld world_;
  access::test::PortalApiWorld api_{recovery::test::kPrincipal};
  recovery_hold::LocalRecoveryPendingState state_;
  std::string source_dek_id_;
  std::shared_ptr<journals::PersonalRecoveryRollbackJournalStore> rollback_journal_ =
      std::make_shared<journals::PersonalRecoveryRollbackJournalStore>(world_.profileId(), world_.storage);
  std::shared_ptr<recovery::PersonalResolvedHistoryArtifactStore> store_;
  std::shared_ptr<recovery::PersonalRecoveryHistoryResolutionService> service_;
  std::shared_ptr<journals::PersonalRecoveryCompletionJournalStore> journals_ =
      std::make_shared<journals::PersonalRecoveryCompletionJournalStore>(world_.profileId(), world_.storage);
  std::unique_ptr<qv::test::FakeRecoveryService> recovery_service_;
  std::shared_ptr<WalkSync> sync_ = std::make_shared<WalkSync>();
  std::shared_ptr<recovery::PersonalRecoveryCompletionOrchestrator> completion_;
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

TEST_F(RecoveryPanelsWalk, TheProtectedHistoryIsCompletedForwardWithHttpSyncRestored) {
  serve(localRecords());
  PersonalRecoveryHistoryResolutionPanel& panel = open(/*withCompletion=*/true);
  click(panel.resolveButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel.finalizeButton() != nullptr && !panel.controller().inspecting(); }))
      << textOf(panel.errorLabel());
  ASSERT_EQ(panel.modeRadios().size(), 1u);
  EXPECT_EQ(panel.modeRadios()[0]->get_label(), "Use the equal history automatically");
  click(*panel.finalizeButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel.confirmation() && panel.confirmation()->dialog().get_mapped(); }));
  click(panel.confirmation()->confirmButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel.resolvedHeading() != nullptr || panel.errorLabel() != nullptr; },
                                std::chrono::seconds(60)));
  ASSERT_EQ(panel.errorLabel(), nullptr) << textOf(panel.errorLabel());
  EXPECT_EQ(textOf(panel.resolvedCounts()),
            "3 records (1 tombstones). Server reconnection is not yet complete. Sync remains blocked.");
  openOperation(panel.controller().storedArtifact()->artifact.binding().serverHistoryCheckpoint, 3, 1);

  // The dialog's window takes no more clicks without a window manager: the
  // panel, as it is, moves to a window of its own.
  window_.release(panel);
  PanelWindow next;
  next.hold(panel);
  auto* completionPanel = dynamic_cast<PersonalRecoveryCompletionPanel*>(panel.completionPanel());
  ASSERT_NE(completionPanel, nullptr);
  ASSERT_NE(completionPanel->completeButton(), nullptr);
  EXPECT_FALSE(completionPanel->completeButton()->get_sensitive()) << "no sync choice yet";
  click(completionPanel->httpRadio());
  ASSERT_TRUE(testing::runUntil([&] { return completionPanel->completeButton()->get_sensitive(); }));
  click(*completionPanel->completeButton());
  ASSERT_TRUE(testing::runUntil(
      [&] { return completionPanel->confirmation() && completionPanel->confirmation()->dialog().get_mapped(); }));
  click(completionPanel->confirmation()->confirmButton());
  ASSERT_TRUE(testing::runUntil(
      [&] { return !completionPanel->resultLabels().empty() || completionPanel->messageLabel() != nullptr; },
      std::chrono::seconds(120)));
  ASSERT_TRUE(completionPanel->resultLabels().size() >= 2u) << textOf(completionPanel->messageLabel());
  EXPECT_EQ(std::string(completionPanel->resultLabels()[0]->get_text()), "Personal recovery is complete.");
  EXPECT_EQ(std::string(completionPanel->resultLabels()[1]->get_text()), "Sync choice: http");
  const auto journal = runTask(journals_->read());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journals::completionPhaseName(journal->phase), "completed");
  EXPECT_EQ(runTask(world_.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none)
      << "the hold is released";
  EXPECT_EQ(sync_->passes, (std::vector<std::string>{"scope-personal"}));
  next.release(panel);
}

TEST_F(RecoveryPanelsWalk, ARekeyIsRolledBackSafelyToTheSourceWithHttpSyncRestored) {
  serve(localRecords());
  openOperation(std::string(64, '5'), 0, 0);
  PersonalRecoveryRollbackPanel panel(rollback());
  window_.hold(panel);
  EXPECT_EQ(panel.rollbackButton(), nullptr) << "nothing to run before the check";

  click(panel.checkButton());
  ASSERT_TRUE(testing::runUntil([&] { return !panel.busy() && (panel.previewLine() || panel.messageLabel()); },
                                std::chrono::seconds(60)));
  ASSERT_TRUE(shows(panel.previewLine())) << textOf(panel.messageLabel());
  EXPECT_EQ(textOf(panel.previewLine()),
            "Source, candidate, and server history are unchanged; the verified source snapshot can be restored "
            "directly.");
  EXPECT_TRUE(panel.conflictFields().empty());
  ASSERT_NE(panel.restoreHttpSyncBox(), nullptr);
  EXPECT_FALSE(panel.restoreHttpSyncBox()->get_active());
  EXPECT_FALSE(runTask(rollback_journal_->read())) << "a check writes nothing";
  click(*panel.restoreHttpSyncBox());
  ASSERT_TRUE(testing::runUntil([&] { return panel.restoreHttpSync(); }));

  ASSERT_NE(panel.rollbackButton(), nullptr);
  EXPECT_EQ(std::string(panel.rollbackButton()->label().get_text()), "Safe rollback\u2026");
  click(*panel.rollbackButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel.confirmation() && panel.confirmation()->dialog().get_mapped(); }));
  EXPECT_FALSE(runTask(rollback_journal_->read())) << "nothing is written before the confirmation";
  EXPECT_EQ(std::string(panel.confirmation()->confirmButton().get_label()), "Roll back safely");
  click(panel.confirmation()->confirmButton());
  ASSERT_TRUE(testing::runUntil([&] { return !panel.busy() && !panel.confirmation() && panel.messageLabel(); },
                                std::chrono::seconds(120)));
  EXPECT_EQ(textOf(panel.messageLabel()), "Personal recovery rollback completed.");

  const auto journal = runTask(rollback_journal_->read());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journals::rollbackPhaseName(journal->phase), "completed");
  EXPECT_EQ(journal->syncSelection, "http");
  EXPECT_EQ(recovery_service_->count(qv::test::FakeRecoveryService::Route::rollback), 1u);
  EXPECT_EQ(runTask(world_.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none)
      << "the hold is released";
  const auto umk = runTask(world_.keyManager->resolveUmk());
  ASSERT_TRUE(umk);
  EXPECT_EQ(umk->keyId, state_.sourceUmkKeyId) << "the source key is current again";
  EXPECT_FALSE(runTask(world_.keyManager->resolveUmk(state_.candidateUmkKeyId))) << "the candidate key is gone";
  EXPECT_EQ(world_.activeDekId(), source_dek_id_);
  EXPECT_EQ(world_.preferences->getBool("quillvane_http_sync_enabled"), std::optional<bool>(true));
  EXPECT_EQ(sync_->passes, (std::vector<std::string>{"scope-personal"}));
  EXPECT_EQ(sync_->starts, 1);
  window_.release(panel);
}

TEST_F(RecoveryPanelsWalk, ARollbackOverAServerDeletionTakesThePersonsSideAndKeepsSyncOff) {
  // The server deleted p-0, which this device kept.
  std::vector<PersonalEncryptedHistoryRecord> server = localRecords();
  ASSERT_EQ(server.size(), 3u);
  server[0].isDeleted = true;
  serve(server);
  openOperation(std::string(64, '5'), 0, 0);
  PersonalRecoveryRollbackPanel panel(rollback());
  window_.hold(panel);

  click(panel.checkButton());
  ASSERT_TRUE(testing::runUntil([&] { return !panel.busy() && (panel.previewLine() || panel.messageLabel()); },
                                std::chrono::seconds(60)));
  ASSERT_TRUE(shows(panel.previewLine())) << textOf(panel.messageLabel());
  EXPECT_EQ(textOf(panel.previewLine()),
            "Candidate and server history will be preserved through loss-safe history resolution.");
  ASSERT_EQ(panel.conflictFields().size(), 1u);
  Gtk::ComboBoxText& field = *panel.conflictFields()[0];
  EXPECT_EQ(field.get_accessible()->get_name(), "Conflict p-0");

  // Without a side the run asks for one and opens nothing.
  ASSERT_NE(panel.rollbackButton(), nullptr);
  click(*panel.rollbackButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel.messageLabel() != nullptr; }));
  EXPECT_EQ(textOf(panel.messageLabel()), "Choose every conflicting record first.");
  EXPECT_EQ(panel.confirmation(), nullptr);

  // The server's side, by pointer through the drop-down's menu.
  click(field);
  ASSERT_TRUE(testing::runUntil([&] { return field.property_popup_shown().get_value(); }));
  AtkObject* popup = gtk_combo_box_get_popup_accessible(GTK_COMBO_BOX(field.gobj()));
  ASSERT_NE(popup, nullptr);
  auto* menu = dynamic_cast<Gtk::Container*>(Glib::wrap(gtk_accessible_get_widget(GTK_ACCESSIBLE(popup))));
  ASSERT_NE(menu, nullptr);
  std::vector<Gtk::Widget*> items = menu->get_children();
  ASSERT_EQ(items.size(), 2u);
  click(*items[1]);
  ASSERT_TRUE(testing::runUntil([&] { return field.get_active_id() == "server"; }));
  ASSERT_TRUE(testing::runUntil([&] { return !field.property_popup_shown().get_value(); }));

  click(*panel.rollbackButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel.confirmation() && panel.confirmation()->dialog().get_mapped(); }));
  click(panel.confirmation()->confirmButton());
  ASSERT_TRUE(testing::runUntil(
      [&] { return !panel.busy() && !panel.confirmation() && textOf(panel.messageLabel()) != kRollbackChooseEvery; },
      std::chrono::seconds(120)));
  EXPECT_EQ(textOf(panel.messageLabel()), "Personal recovery rollback completed.");

  const auto journal = runTask(rollback_journal_->read());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journals::rollbackPhaseName(journal->phase), "completed");
  EXPECT_EQ(journal->syncSelection, "disabled");
  EXPECT_EQ(runTask(world_.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none);
  EXPECT_EQ(runTask(world_.keyManager->resolveUmk())->keyId, state_.sourceUmkKeyId);
  std::vector<bool> deleted;
  for (const PersonalEncryptedHistoryRecord& record : localRecords()) deleted.push_back(record.isDeleted);
  EXPECT_EQ(deleted, (std::vector<bool>{true, true, false})) << "the server's deletion of p-0 was taken";
  EXPECT_EQ(world_.preferences->getBool("quillvane_http_sync_enabled"), std::optional<bool>(false));
  EXPECT_EQ(sync_->starts, 0);
  window_.release(panel);
}

TEST_F(RecoveryPanelsWalk, ALocalOnlyRollbackOffersNoSyncAndRestoresTheSourceOnThisDevice) {
  PersonalRecoveryRollbackPanel panel(rollback(/*localOnly=*/true));
  window_.hold(panel);
  click(panel.checkButton());
  ASSERT_TRUE(testing::runUntil([&] { return !panel.busy() && (panel.previewLine() || panel.messageLabel()); },
                                std::chrono::seconds(60)));
  ASSERT_TRUE(shows(panel.previewLine())) << textOf(panel.messageLabel());
  EXPECT_EQ(textOf(panel.previewLine()),
            "Candidate history is unchanged and authenticated server absence is proven; the verified source "
            "snapshot can be restored directly.");
  EXPECT_EQ(panel.restoreHttpSyncBox(), nullptr) << "sync stays off on this road";

  ASSERT_NE(panel.rollbackButton(), nullptr);
  click(*panel.rollbackButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel.confirmation() && panel.confirmation()->dialog().get_mapped(); }));
  click(panel.confirmation()->confirmButton());
  ASSERT_TRUE(testing::runUntil([&] { return !panel.busy() && !panel.confirmation() && panel.messageLabel(); },
                                std::chrono::seconds(120)));
  EXPECT_EQ(textOf(panel.messageLabel()), "Personal recovery rollback completed.");
  const auto journal = runTask(rollback_journal_->read());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journals::rollbackPhaseName(journal->phase), "completed");
  EXPECT_EQ(runTask(world_.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none);
  EXPECT_EQ(runTask(world_.keyManager->resolveUmk())->keyId, state_.sourceUmkKeyId);
  EXPECT_EQ(world_.activeDekId(), source_dek_id_);
  EXPECT_EQ(world_.preferences->getBool("quillvane_http_sync_enabled"), std::optional<bool>(false));

  // Checked again, the journal is found and no new rollback is prepared.
  click(panel.checkButton());
  ASSERT_TRUE(testing::runUntil([&] { return !panel.busy() && panel.messageLabel(); }));
  EXPECT_EQ(panel.previewLine(), nullptr) << textOf(panel.messageLabel());
  EXPECT_EQ(textOf(panel.messageLabel()), "Rollback has a durable checkpoint and is ready to resume.");
  EXPECT_EQ(textOf(panel.technicalText()), "Saved rollback phase: completed\nJournal parse valid: true");
  window_.release(panel);
}

}  // namespace
}  // namespace qv::recovery_screens
