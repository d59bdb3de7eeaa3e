// For the completion tests: a profile re-keyed on real files and the
// session's keyring (RekeyWorld), its committed candidate history stored as
// the resolved artifact in the real store, the operation opened on the
// loopback recovery service, and the completion service over all of it with
// the real forward engine, adopter, Team grant service, source backup service
// and sync settings. The sync owner records what it is asked; its verified
// pass requires HTTP sync to be active, as the governor's does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_encrypted_history_record.h"
#include "quillvane/services/recovery/personal_recovery_completion_service.h"
#include "quillvane/services/recovery/personal_recovery_forward_engine.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"
#include "quillvane/services/recovery/personal_recovery_local_history_adopter.h"
#include "quillvane/services/recovery/personal_recovery_team_grant_service.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "testing/fakes/fake_recovery_service.h"

namespace qv::recovery::test {

inline Task<void> completionWorldAccept(const PersonalResolvedHistoryArtifact&) { co_return; }
inline Task<PersonalResolvedHistoryArtifact> completionWorldGive(PersonalResolvedHistoryArtifact artifact) {
  co_return artifact;
}
inline Task<bool> completionWorldYes() { co_return true; }

// The forward reopen over the real store.
class CompletionWorldReopen final : public PersonalRecoveryHistoryResolutionController {
 public:
  CompletionWorldReopen(std::shared_ptr<PersonalResolvedHistoryArtifactStore> store, std::string dekId,
                        crypto::SecretKey key, std::string operationId)
      : store_(std::move(store)), dek_id_(std::move(dekId)), key_(std::move(key)), operation_(std::move(operationId)) {}
  Task<PersonalRecoveryResolutionDraft> inspectForResolution() override { throw std::logic_error("unused"); }
  Task<PersonalResolvedHistoryStoredArtifact> finalize(PersonalRecoveryResolutionDraft,
                                                       PersonalRecoveryResolutionRequest) override {
    throw std::logic_error("unused");
  }
  Task<std::optional<PersonalResolvedHistoryStoredArtifact>> reopenAfterRestart() override {
    throw std::logic_error("unused");
  }
  Task<PersonalResolvedHistoryStoredArtifact> reopenForForwardRecovery() override {
    return store_->reopenForForwardRecovery(dek_id_, key_, operation_, completionWorldAccept);
  }

 private:
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> store_;
  std::string dek_id_;
  crypto::SecretKey key_;
  std::string operation_;
};

// What the completion asked of the sync owner.
struct CompletionWorldSync {
  int stops = 0;
  int starts = 0;
  std::vector<std::string> passes;
  // Runs inside the verified pass, before it succeeds; throwing fails it.
  std::function<void()> duringPass;
};

class CompletionWorld {
 public:
  // `root`, `profileId` and `backendUrl`: a child process's view of its
  // parent's world; none makes a new one with its own recovery service.
  CompletionWorld(std::optional<std::filesystem::path> root = std::nullopt,
                  std::optional<std::string> profileId = std::nullopt,
                  std::optional<std::string> backendUrl = std::nullopt)
      : rekey("data", profileId, root ? root : std::optional<std::filesystem::path>(root_.path())),
        backendUrl_(backendUrl) {
    if (!backendUrl_) service = std::make_unique<qv::test::FakeRecoveryService>(api.backend());
    journals = std::make_shared<journals::PersonalRecoveryCompletionJournalStore>(rekey.profileId(), rekey.storage);
    artifacts = std::make_shared<PersonalResolvedHistoryArtifactStore>(rekey.profileId(), rekey.profileDir() / "recovery",
                                                                       rekey.storage);
    sourceBackup = std::make_shared<LocalRecoverySourceBackupService>(rekey.hold, rekey.dataRoot() / "backups",
                                                                      rekey.temporary());
  }

  // Seals `privateEpochs` Epochs (the last one a tombstone when `tombstone`),
  // re-keys, stores the committed history as the resolved artifact and opens
  // the operation on the recovery service.
  void rekeyAndStage(int privateEpochs = 3, bool tombstone = true, std::vector<std::string> teamWorkspaces = {}) {
    rekey.unlock();
    for (int i = 0; i < privateEpochs; ++i) {
      rekey.addSealed("e-" + std::to_string(i), i * 10, tombstone && i + 1 == privateEpochs);
    }
    LocalPersonalRekeyPreparation preparation = runTask(rekey.orchestrator->preparePersonalRekey());
    runTask(rekey.orchestrator->completePersonalRekey(std::move(preparation)));
    loadHold();
    std::vector<PersonalEncryptedHistoryRecord> records = committedRecords();
    PersonalResolvedHistoryArtifact artifact(binding(), *state.candidatePersonalDekId, {},
                                             PersonalRecoveryResolutionMode::automaticEqual, records);
    PersonalResolvedHistoryBuilder builder = [artifact]() { return completionWorldGive(artifact); };
    runTask(artifacts->persistOrReuse(binding(), std::move(builder), *state.candidatePersonalDekId, bundle.candidateUmk,
                                      {}, completionWorldAccept));
    qv::test::FakeRecoveryService::Operation operation;
    operation.operationId = state.operationId;
    operation.canonicalPrincipalId = kPrincipal;
    operation.sourceUmkKeyId = state.sourceUmkKeyId;
    operation.candidateUmkKeyId = state.candidateUmkKeyId;
    operation.candidatePersonalDekId = *state.candidatePersonalDekId;
    operation.sourcePersonalDekId = state.sourcePersonalDekHeadId.value_or(state.sourcePersonalDekIds.front());
    operation.expectedObservationVersion = std::string(64, '7');
    operation.expectedHistoryCheckpoint = {{"contract", "personal_history_checkpoint.v1"},
                                           {"status", "available"},
                                           {"digest", std::string(64, '5')},
                                           {"record_count", 0},
                                           {"tombstone_count", 0}};
    operation.teamAffectedWorkspaceIds = std::move(teamWorkspaces);
    service->addOperation(std::move(operation));
  }

  // The hold as stored now (after a re-key or in a child).
  void loadHold() {
    state = *runTask(rekey.hold->inspect()).state;
    bundle = runTask(rekey.hold->readPendingBundleForRecovery(state.operationId));
  }

  PersonalRecoveryResolutionBinding binding() const {
    PersonalRecoveryResolutionBinding b;
    b.profileId = rekey.profileId();
    b.operationId = state.operationId;
    b.canonicalPrincipalId = kPrincipal;
    b.recognizedLocalOwnerAliases = {"u1"};
    b.sourceBackupId = "backup-1";
    b.sourceArtifactSha256 = std::string(64, '1');
    b.sourceHistoryCheckpoint = std::string(64, '2');
    b.candidateHistoryCheckpoint = *state.candidateHistoryCheckpoint;
    b.serverManifestId = std::string(64, '6');
    b.serverHistoryCheckpoint = std::string(64, '5');
    return b;
  }

  // The private rows of the entry database in their exchanged form.
  std::vector<PersonalEncryptedHistoryRecord> committedRecords() {
    auto read = [this]() -> Task<sqlite::Rows> {
      return rekey.database->connection().select("SELECT * FROM epochs WHERE visibility = 'private' ORDER BY id");
    };
    std::vector<PersonalEncryptedHistoryRecord> records;
    for (const sqlite::Row& row : runTask(rekey.database->withDeletedRecords(read))) {
      nlohmann::json object = nlohmann::json::object();
      for (std::size_t i = 0; i < row.size(); ++i) {
        const sql::Value& value = row.values()[i];
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
          object[row.columns()[i]] = *number;
        } else if (const auto* real = std::get_if<double>(&value)) {
          object[row.columns()[i]] = *real;
        } else if (const auto* text = std::get_if<std::string>(&value)) {
          object[row.columns()[i]] = *text;
        } else {
          object[row.columns()[i]] = nullptr;
        }
      }
      records.push_back(PersonalEncryptedHistoryRecord::fromLocalRow(object, kPrincipal));
    }
    return records;
  }

  std::shared_ptr<QuillvaneApiService> client() { return backendUrl_ ? api.apiAt(*backendUrl_) : api.api(); }

  std::shared_ptr<PersonalRecoveryCompletionService> completion() {
    PersonalRecoveryForwardEngineCollaborators forward;
    forward.api = client();
    forward.holdStore = rekey.hold;
    forward.resolution = std::make_shared<CompletionWorldReopen>(artifacts, *state.candidatePersonalDekId,
                                                                 bundle.candidateUmk, state.operationId);
    forward.runRecoveryPromotion = completionWorldYes;
    forward.lineageEnrolled = completionWorldYes;
    auto remote = std::make_shared<KeyWrapRemoteService>(forward.api, rekey.logger);
    PersonalRecoveryCompletionCollaborators with;
    with.profileId = rekey.profileId();
    with.canonicalPrincipalId = kPrincipal;
    with.database = rekey.database;
    with.api = forward.api;
    with.engine = std::make_shared<PersonalRecoveryForwardEngine>(std::move(forward));
    with.adopter = std::make_shared<PersonalRecoveryLocalHistoryAdopter>(rekey.database);
    with.teamGrants = std::make_shared<PersonalRecoveryTeamGrantService>(rekey.keyManager, remote, rekey.hold);
    with.journals = journals;
    with.holdStore = rekey.hold;
    with.sourceBackup = sourceBackup;
    with.artifacts = artifacts;
    with.keyManager = rekey.keyManager;
    with.settings = rekey.settings;
    std::shared_ptr<CompletionWorldSync> sync = syncLog;
    std::shared_ptr<SynchronizationBloc> settings = rekey.settings;
    with.sync.stop = [sync]() -> Task<void> {
      ++sync->stops;
      co_return;
    };
    with.sync.start = [sync]() -> Task<void> {
      ++sync->starts;
      co_return;
    };
    with.sync.personalScopeId = []() -> Task<std::string> { co_return std::string("scope-personal"); };
    with.sync.verifiedPersonalSync = [sync, settings](std::string scope) { return verifiedPass(sync, settings, scope); };
    return std::make_shared<PersonalRecoveryCompletionService>(std::move(with));
  }

  std::optional<journals::PersonalRecoveryCompletionJournal> journal() { return runTask(journals->read()); }
  std::string phase() {
    const auto j = journal();
    return j ? journals::completionPhaseName(j->phase) : std::string("none");
  }

 private:
  static Task<void> verifiedPass(std::shared_ptr<CompletionWorldSync> sync, std::shared_ptr<SynchronizationBloc> settings,
                                 std::string scope) {
    const bool active = co_await settings->isHttpSyncActive();
    if (!active) throw std::runtime_error("Recovery HTTP sync is not ready to run.");
    if (sync->duringPass) sync->duringPass();
    sync->passes.push_back(scope);
  }

  ::qv::test::TempDir root_;

 public:
  RekeyWorld rekey;
  access::test::PortalApiWorld api{kPrincipal};
  std::unique_ptr<qv::test::FakeRecoveryService> service;
  std::shared_ptr<journals::PersonalRecoveryCompletionJournalStore> journals;
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> artifacts;
  std::shared_ptr<LocalRecoverySourceBackupService> sourceBackup;
  std::shared_ptr<CompletionWorldSync> syncLog = std::make_shared<CompletionWorldSync>();
  recovery_hold::LocalRecoveryPendingState state;
  recovery_hold::LocalRecoveryPendingKeyBundle bundle;

 private:
  std::optional<std::string> backendUrl_;
};

}  // namespace qv::recovery::test
