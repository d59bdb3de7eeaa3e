// The rollback of a pending local recovery over a profile re-keyed on real
// files and the session's keyring, the real artifact store, candidate
// backup, journal and adopter, and the loopback recovery service: the
// preparation's refusals, both roads run to completion, resumes after a
// failure or a killed process, and what the run refuses.
#include "quillvane/services/recovery/personal_recovery_rollback_flow.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/epochs/personal_history_decryptability_verifier.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/recovery/local_recovery_candidate_backup_service.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot_client.h"
#include "quillvane/services/recovery/personal_recovery_local_history_adopter.h"
#include "quillvane/services/recovery/personal_recovery_operation_binding_check.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "testing/fakes/fake_recovery_service.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using journals::PersonalRecoveryRollbackJournal;
using journals::PersonalRecoveryRollbackPhase;
using test::RekeyWorld;
using Route = qv::test::FakeRecoveryService::Route;
namespace prep = rollback_preparation;

const std::string kObservation(64, '7');
constexpr char kChildVariable[] = "QV_ROLLBACK_CHILD";

struct Failure {
  std::string code;
  std::string detail;
  bool operator==(const Failure&) const = default;
};

template <class F>
Failure failureOf(F&& step) {
  try {
    step();
  } catch (const PersonalRecoveryRollbackException& error) {
    return {error.code(), error.detail()};
  } catch (const std::exception& error) {
    return {"other", error.what()};
  }
  return {"none", ""};
}

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << failure.code << ": " << failure.detail;
}

// What the run asked of sync, and what it is to refuse.
struct SyncLog {
  int starts = 0;
  int stops = 0;
  int suspends = 0;
  int verifiedPasses = 0;
  int restores = 0;
  int disables = 0;
  bool failVerifiedPass = false;
  bool failStart = false;
  std::optional<std::string> rebaseline;
};

// Everything one rollback needs, built over one re-keyed profile.
class RollbackWorld {
 public:
  RollbackWorld(RekeyWorld& world, access::test::PortalApiWorld& api, std::shared_ptr<QuillvaneApiService> client)
      : world_(world), api_(api), client_(std::move(client)) {}

  std::shared_ptr<PersonalRecoveryHistoryComparisonService> comparison(recovery_hold::LocalRecoveryPendingState state) {
    PersonalRecoveryHistoryComparisonCollaborators with;
    with.snapshotClient = std::make_shared<PersonalRecoveryHistorySnapshotClient>(client_);
    with.holdStore = world_.hold;
    with.sourceBackup = std::make_shared<LocalRecoverySourceBackupService>(world_.hold, world_.dataRoot() / "backups",
                                                                           world_.temporary());
    with.database = world_.database;
    with.canonicalPrincipalId = test::kPrincipal;
    with.databaseFileName = "local.sqlite";
    with.operationBindingCheck = [](recovery_hold::LocalRecoveryPendingState) -> Task<void> { co_return; };
    (void)state;
    return std::make_shared<PersonalRecoveryHistoryComparisonService>(std::move(with));
  }

  std::shared_ptr<PersonalRecoveryRollbackFlow> flow(const recovery_hold::LocalRecoveryPendingState& state,
                                                     bool localOnly, std::shared_ptr<SyncLog> sync) {
    PersonalRecoveryRollbackCollaborators with;
    with.profileId = world_.profileId();
    with.canonicalPrincipalId = test::kPrincipal;
    with.database = world_.database;
    with.holdStore = world_.hold;
    with.journal = journal;
    with.comparison = comparison(state);
    with.artifacts = std::make_shared<PersonalRecoveryRollbackArtifactStore>(
        world_.profileId(), world_.profileDir() / "recovery", world_.storage);
    with.candidateBackup = std::make_shared<LocalRecoveryCandidateBackupService>(
        world_.profileId(), world_.profileDir() / "recovery", world_.storage, world_.temporary());
    with.adopter = std::make_shared<PersonalRecoveryLocalHistoryAdopter>(world_.database);
    with.keyManager = world_.keyManager;
    with.api = client_;
    std::shared_ptr<SynchronizationBloc> settings = world_.settings;
    with.sync.leaveSyncDisabledAfterRecovery = [settings, sync]() -> Task<void> {
      ++sync->disables;
      co_await settings->leaveSyncDisabledAfterRecovery();
    };
    with.sync.restoreHttpAfterRecovery = [settings, sync](std::string node, std::string scope,
                                                          std::optional<std::string> rebaseline) -> Task<void> {
      ++sync->restores;
      sync->rebaseline = rebaseline;
      co_await settings->restoreHttpAfterRecovery(std::move(node), std::move(scope), std::move(rebaseline));
    };
    with.sync.suspendHttpSync = [settings, sync]() -> Task<void> {
      ++sync->suspends;
      co_await settings->suspendHttpSync();
    };
    with.sync.recoveryPersonalSyncScopeId = []() -> Task<std::string> { co_return std::string("personal-scope"); };
    with.sync.verifiedRecoveryNetworkSync = [sync](std::string) -> Task<void> {
      ++sync->verifiedPasses;
      if (sync->failVerifiedPass) throw crypto::StateError("Recovery HTTP sync is not ready to run.");
      co_return;
    };
    with.sync.start = [sync]() -> Task<void> {
      ++sync->starts;
      if (sync->failStart) throw std::runtime_error("The sync governor did not start.");
      co_return;
    };
    with.sync.stop = [sync]() -> Task<void> {
      ++sync->stops;
      co_return;
    };
    with.localOnlyEligible = [localOnly]() -> Task<bool> { co_return localOnly; };
    if (!localOnly) {
      with.inspectServer = [this]() -> Task<PersonalRecoveryRollbackObservation> {
        ++inspections;
        if (!snapshots.empty()) {
          PersonalRecoveryRollbackObservation next = snapshots.front();
          snapshots.erase(snapshots.begin());
          co_return next;
        }
        co_return snapshot;
      };
      with.stageForRollback = [this]() -> Task<void> {
        ++stagings;
        co_return;
      };
    }
    return std::make_shared<PersonalRecoveryRollbackFlow>(std::move(with));
  }

  RekeyWorld& world_;
  access::test::PortalApiWorld& api_;
  std::shared_ptr<QuillvaneApiService> client_;
  std::shared_ptr<journals::PersonalRecoveryRollbackJournalStore> journal =
      std::make_shared<journals::PersonalRecoveryRollbackJournalStore>(world_.profileId(), world_.storage);
  PersonalRecoveryRollbackObservation snapshot;
  // Answered first, one per inspection, before `snapshot`.
  std::vector<PersonalRecoveryRollbackObservation> snapshots;
  int inspections = 0;
  int stagings = 0;
};

class RollbackFixture : public ::testing::Test {
 protected:
  explicit RollbackFixture(bool withHistory = true, bool localOnly = false) : local_only_(localOnly) {
    world_.unlock();
    if (withHistory) {
      world_.addSealed("p-0", 0);
      world_.addSealed("p-1", 10, /*deleted=*/true);
      world_.addSealed("p-2", 20);
    }
    sourceDekId_ = world_.activeDekId();
    sourceKey_ = world_.personalKey(sourceDekId_);
    LocalPersonalRekeyPreparation preparation = runTask(world_.orchestrator->preparePersonalRekey());
    runTask(world_.orchestrator->completePersonalRekey(std::move(preparation)));
    state_ = *runTask(world_.hold->inspect()).state;
    bundle_ = runTask(world_.hold->readPendingBundleForRecovery(state_.operationId));
    if (!localOnly) serve();
  }

  // The server's copy equals this device's candidate history.
  void serve() {
    qv::test::FakeBackend::HistorySnapshotScript script;
    script.operationId = state_.operationId;
    script.principal = test::kPrincipal;
    script.aliases = {"u1"};
    for (const PersonalEncryptedHistoryRecord& record : localRecords()) script.records.push_back(record.toWireJson());
    api_.backend().enableRecoveryHistorySnapshot(script);

    PersonalRecoveryOperationSnapshot operation;
    operation.operationId = state_.operationId;
    operation.sourceUmkKeyId = state_.sourceUmkKeyId;
    operation.candidateUmkKeyId = state_.candidateUmkKeyId;
    operation.sourcePersonalDekIds = state_.sourcePersonalDekIds;
    operation.candidatePersonalDekId = *state_.candidatePersonalDekId;
    operation.state = "candidate_staged";
    rollback_.snapshot.observationVersion = kObservation;
    rollback_.snapshot.umkLatestKeyId = state_.sourceUmkKeyId;
    rollback_.snapshot.activeDekId = sourceDekId_;
    rollback_.snapshot.operations = {operation};

    qv::test::FakeRecoveryService::Operation seed;
    seed.operationId = state_.operationId;
    seed.canonicalPrincipalId = test::kPrincipal;
    seed.sourceUmkKeyId = state_.sourceUmkKeyId;
    seed.candidateUmkKeyId = state_.candidateUmkKeyId;
    seed.candidatePersonalDekId = *state_.candidatePersonalDekId;
    seed.sourcePersonalDekId = sourceDekId_;
    seed.expectedObservationVersion = kObservation;
    seed.expectedHistoryCheckpoint = {{"contract", "personal_history_checkpoint.v1"},
                                      {"status", "available"},
                                      {"digest", std::string(64, '5')},
                                      {"record_count", 0},
                                      {"tombstone_count", 0}};
    service_.addOperation(std::move(seed));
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
      records.push_back(PersonalEncryptedHistoryRecord::fromLocalRow(object, test::kPrincipal));
    }
    return records;
  }

  std::shared_ptr<PersonalRecoveryRollbackFlow> flow() { return rollback_.flow(state_, local_only_, sync_); }

  std::optional<std::string> storedJournal() { return runTask(world_.storage->read(journals::kPersonalRecoveryRollbackJournalKey)); }

  void execute(const std::string& sql) {
    runTask(world_.database->connection().update(sql));
  }

  // The titles the private history decrypts to with the source key.
  std::vector<std::string> titlesUnderSourceKey() {
    std::vector<std::string> titles;
    for (const PersonalEncryptedHistoryRecord& record : localRecords()) {
      EXPECT_EQ(record.dekId, lowerAsciiText(sourceDekId_)) << record.recordId;
      std::map<std::string, crypto::SecretKey> keys{{record.dekId, sourceKey_}};
      const auto inspection = runTask(epochs::EpochPersonalHistoryDecryptabilityVerifier::inspect(record, keys));
      titles.push_back(inspection.value ? inspection.value->title : std::string("<sealed>"));
    }
    return titles;
  }

  bool held() { return runTask(world_.hold->inspect()).state.has_value(); }

  std::optional<bool> preference(const std::string& key) { return world_.preferences->getBool(key); }

  bool local_only_;
  qv::test::TempDir root_;
  RekeyWorld world_{"data", std::nullopt, root_.path()};
  access::test::PortalApiWorld api_{test::kPrincipal};
  qv::test::FakeRecoveryService service_{api_.backend()};
  RollbackWorld rollback_{world_, api_, api_.api()};
  std::shared_ptr<SyncLog> sync_ = std::make_shared<SyncLog>();
  std::string sourceDekId_;
  crypto::SecretKey sourceKey_;
  recovery_hold::LocalRecoveryPendingState state_;
  recovery_hold::LocalRecoveryPendingKeyBundle bundle_;
};

// ---------------------------------------------------------------------------
// Preparation

class RollbackPreparation : public RollbackFixture {};

TEST_F(RollbackPreparation, AServerOperationPastStagingIsForwardOnlyBeforeAndAfterARestaging) {
  for (const char* state : {"mutation_started", "abandoned"}) {
    SCOPED_TRACE(state);
    PersonalRecoveryRollbackObservation forward = rollback_.snapshot;
    forward.operations.front().state = state;
    // Seen at once: refused before anything is staged.
    rollback_.snapshots = {forward};
    rollback_.stagings = 0;
    EXPECT_EQ(failureOf([&] { runTask(flow()->preview()); }).code, "rollback_forward_only");
    EXPECT_EQ(rollback_.stagings, 0);

    // Seen only once the missing operation was staged again.
    PersonalRecoveryRollbackObservation none = rollback_.snapshot;
    none.operations.clear();
    rollback_.snapshots = {none, forward};
    EXPECT_EQ(failureOf([&] { runTask(flow()->preview()); }).code, "rollback_forward_only");
    EXPECT_EQ(rollback_.stagings, 1);
  }
  EXPECT_FALSE(storedJournal());
}

TEST_F(RollbackPreparation, TwoOperationsWithThePendingIdCountAsNoneAndLeadToRestaging) {
  PersonalRecoveryRollbackObservation twice = rollback_.snapshot;
  twice.operations.push_back(twice.operations.front());
  twice.operations.back().state = "mutation_started";
  rollback_.snapshots = {twice};
  const PersonalRecoveryRollbackPreview preview = runTask(flow()->preview());
  EXPECT_EQ(rollback_.stagings, 1);
  EXPECT_EQ(rollback_.inspections, 2);
  EXPECT_FALSE(preview.localOnly);
  EXPECT_EQ(preview.observationVersion, kObservation);
  EXPECT_EQ(preview.sourcePersonalDekId, sourceDekId_);
  EXPECT_EQ(preview.recoveryCapability, std::optional<std::string>("personal_dek_activation_lineage.v1"));
  // The server's copy is the candidate history, which differs from the
  // source only by its key: restored as it is.
  EXPECT_TRUE(preview.restoresSourceDirectly);
  EXPECT_TRUE(preview.conflictingRecordIds.empty());
}

TEST_F(RollbackPreparation, TheServersAuthorityMustStillBeTheSource) {
  struct Case {
    const char* name;
    std::function<void(PersonalRecoveryRollbackObservation&)> change;
  };
  const std::vector<Case> cases = {
      {"another latest UMK", [](auto& s) { s.umkLatestKeyId = "0a1b2c3d-0000-4000-8000-00000000abcd"; }},
      {"no active DEK", [](auto& s) { s.activeDekId.reset(); }},
      {"a blocker", [](auto& s) { s.operations.front().blockers = {"team_grant_pending"}; }},
      {"another candidate DEK", [](auto& s) { s.operations.front().candidatePersonalDekId = "other"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersonalRecoveryRollbackObservation changed = rollback_.snapshot;
    c.change(changed);
    rollback_.snapshots = {changed, changed};
    EXPECT_EQ(failureOf([&] { runTask(flow()->preview()); }),
              (Failure{"rollback_authority_changed", "Source Personal authority no longer matches the server."}));
  }
  // An observation the server's status no longer expects.
  PersonalRecoveryRollbackObservation moved = rollback_.snapshot;
  moved.observationVersion = std::string(64, '8');
  rollback_.snapshots = {moved};
  EXPECT_EQ(failureOf([&] { runTask(flow()->preview()); }),
            (Failure{"rollback_authority_changed", "The rollback operation binding changed during preparation."}));
}

TEST_F(RollbackPreparation, ARetainedBindingOfGenerationTwoRefusesAServerReportingZero) {
  recovery_hold::LocalRecoveryPendingKeyBundle bare = bundle_;
  bare.recoveryCapability.reset();
  bare.cutoverGeneration.reset();
  recovery_hold::LocalRecoveryPendingKeyBundle two = bundle_;
  two.recoveryCapability = "personal_dek_activation_lineage.v1";
  two.cutoverGeneration = 2;
  recovery_hold::LocalRecoveryPendingKeyBundle invalid = two;
  invalid.recoveryCapability = "legacy";
  struct Case {
    const char* name;
    const recovery_hold::LocalRecoveryPendingKeyBundle* bundle;
    const char* capability;
    std::int64_t generation;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"nothing retained, anything reported", &bare, "legacy", 7, true},
      {"two retained, two reported", &two, "personal_dek_activation_lineage.v1", 2, true},
      {"two retained, zero reported", &two, "personal_dek_activation_lineage.v1", 0, false},
      {"two retained, legacy reported", &two, "legacy", 2, false},
      {"an invalid pair retained", &invalid, "legacy", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure failure = failureOf([&] { prep::assertRetainedProtocolBinding(*c.bundle, c.capability, c.generation); });
    if (c.passes) {
      EXPECT_EQ(failure.code, "none");
    } else {
      EXPECT_EQ(failure,
                (Failure{"rollback_binding_mismatch", "The rollback protocol does not match retained recovery state."}));
    }
  }
}

TEST(RollbackResponse, ServerAnswersSurfaceTheirCodeAndDetailOrTheStatus) {
  struct Case {
    int status;
    std::string body;
    Failure expected;
  };
  const std::vector<Case> cases = {
      {409, R"({"code":"rollback_window_closed","detail":"The rollback window closed."})",
       {"rollback_window_closed", "The rollback window closed."}},
      {503, "<html><body>Service Unavailable</body></html>",
       {"rollback_request_failed", "Personal recovery rollback request failed (503)."}},
      {200, "[1, 2]", {"rollback_request_failed", "Personal recovery rollback request failed (200)."}},
      {200, "", {"rollback_request_failed", "Personal recovery rollback request failed (200)."}},
      {500, R"({"code": 7, "detail": null})", {"rollback_request_failed", "Personal recovery rollback request failed (500)."}},
      {404, R"({"detail":"No such operation."})", {"rollback_request_failed", "No such operation."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(failureOf([&] { prep::readResponseObject(c.status, c.body); }), c.expected);
  }
  EXPECT_EQ(prep::readResponseObject(201, R"({"a":1})"), (OJson{{"a", 1}}));
}

TEST(RollbackResponse, AServerDetailIsShownAsPlainValidShortText) {
  // Control characters go, broken UTF-8 becomes U+FFFD, markup stays text.
  const std::string detail = std::string("Line\none\t<b>two</b>\x1b[31m\xff") + "\xc2\x85" + "end";
  const std::string body = OJson{{"code", "x"}, {"detail", detail}}.dump(-1, ' ', false, OJson::error_handler_t::replace);
  const Failure shown = failureOf([&] { prep::readResponseObject(400, body); });
  EXPECT_EQ(shown.detail, "Lineone<b>two</b>[31m\xef\xbf\xbd" "end");

  const std::string longDetail(300, 'e');
  EXPECT_EQ(prep::displayableDetail(longDetail), std::string(240, 'e') + "...");
  EXPECT_EQ(prep::displayableDetail(std::string(240, 'e')), std::string(240, 'e'));
  // Characters, not bytes: 241 two-byte letters keep 240 of them.
  std::string wide;
  for (int i = 0; i < 241; ++i) wide += "\xc3\xa9";
  std::string kept;
  for (int i = 0; i < 240; ++i) kept += "\xc3\xa9";
  EXPECT_EQ(prep::displayableDetail(wide), kept + "...");
}

TEST(RollbackHold, OnlyAHoldOfThisOperationWithAUuidGenerationIsAccepted) {
  const prep::HoldExpectations expected{"0a1b2c3d-0000-4000-8000-00000000abcd", "1a1b2c3d-0000-4000-8000-00000000abcd",
                                        "2a1b2c3d-0000-4000-8000-00000000abcd", kObservation, 3, 1};
  const OJson good = {{"contract", "personal_recovery_hold.v1"},
                      {"availability", "available"},
                      {"present", true},
                      {"state", "prepared"},
                      {"operation_id", expected.operationId},
                      {"candidate_umk_key_id", expected.candidateUmkKeyId},
                      {"candidate_personal_dek_id", expected.candidatePersonalDekId},
                      {"expected_observation_version", kObservation},
                      {"record_count", 3},
                      {"tombstone_count", 1},
                      {"hold_generation", "3a1b2c3d-0000-4000-8000-00000000abcd"}};
  EXPECT_EQ(prep::acceptedHoldGeneration(good, expected), "3a1b2c3d-0000-4000-8000-00000000abcd");
  const std::vector<std::pair<const char*, OJson>> changes = {
      {"hold_generation", "generation-1"}, {"hold_generation", nullptr},     {"state", "mutation_started"},
      {"present", false},                  {"availability", "unavailable"}, {"record_count", 2},
      {"tombstone_count", 0},              {"operation_id", "4a1b2c3d-0000-4000-8000-00000000abcd"},
      {"expected_observation_version", std::string(64, '8')},
  };
  for (const auto& [member, value] : changes) {
    SCOPED_TRACE(member);
    OJson changed = good;
    changed[member] = value;
    EXPECT_EQ(failureOf([&] { prep::acceptedHoldGeneration(changed, expected); }),
              (Failure{"rollback_hold_mismatch", "The prepared rollback hold did not verify."}));
  }
}

TEST(RollbackArtifactProofs, AnArtifactWithoutRecordsHasNoRebaselineAndTheEmptyCheckpoint) {
  PersonalRecoveryRollbackBinding binding;
  binding.operationId = "0a1b2c3d-0000-4000-8000-00000000abcd";
  binding.canonicalPrincipalId = test::kPrincipal;
  binding.recognizedLocalOwnerAliases = {test::kPrincipal};
  binding.sourceBackupId = "backup-1";
  binding.sourceArtifactSha256 = std::string(64, '1');
  binding.sourceUmkKeyId = "1a1b2c3d-0000-4000-8000-00000000abcd";
  binding.sourcePersonalDekId = "2a1b2c3d-0000-4000-8000-00000000abcd";
  binding.candidateUmkKeyId = "3a1b2c3d-0000-4000-8000-00000000abcd";
  binding.candidatePersonalDekId = "4a1b2c3d-0000-4000-8000-00000000abcd";
  binding.candidateHistoryCheckpoint = std::string(64, '2');
  binding.serverManifestId = std::string(64, '3');
  binding.serverHistoryCheckpoint = std::string(64, '4');
  const PersonalRecoveryRollbackArtifact artifact(binding, {}, {}, kRollbackModeDirectSource);
  EXPECT_FALSE(prep::uploadRebaseline(artifact));
  const OJson proof = prep::localAdoptionProof(artifact);
  EXPECT_EQ(proof["record_count"], 0);
  EXPECT_EQ(proof["tombstone_count"], 0);
  EXPECT_EQ(proof["post_write_checkpoint"]["digest"],
            PersonalHistoryCheckpointCalculator::calculateFromRows(test::kPrincipal, {}).digest);
}

// ---------------------------------------------------------------------------
// Local-only road

class RollbackLocalOnly : public RollbackFixture {
 protected:
  RollbackLocalOnly() : RollbackFixture(true, true) {}
};

TEST_F(RollbackLocalOnly, LocalEqualToTheSourceExceptHlcOrModifiedCountsAsEqual) {
  execute("UPDATE epochs SET hlc = 'hlc-moved', modified = '2030-01-01T00:00:00.000Z' WHERE id = 'p-0'");
  const PersonalRecoveryRollbackPreview preview = runTask(flow()->preview());
  EXPECT_TRUE(preview.localOnly);
  EXPECT_TRUE(preview.restoresSourceDirectly);
  EXPECT_FALSE(preview.recoveryCapability);
  EXPECT_EQ(preview.sourcePersonalDekId, sourceDekId_);
  EXPECT_EQ(preview.candidateHistoryCheckpoint,
            PersonalHistoryCheckpointCalculator::calculateFromRows(test::kPrincipal, runTask(
                PersonalHistoryCheckpointCalculator::readPrivateRows(*world_.database))).digest);

  // A record deleted since is no longer the source.
  execute("UPDATE epochs SET is_deleted = 1 WHERE id = 'p-2'");
  EXPECT_FALSE(runTask(flow()->preview()).restoresSourceDirectly);
}

TEST_F(RollbackLocalOnly, ARollbackRestoresTheSourceKeysAndHistoryAndLeavesSyncDisabled) {
  runTask(flow()->runOrResume({}));
  const std::optional<PersonalRecoveryRollbackJournal> journal = runTask(rollback_.journal->read());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->phase, PersonalRecoveryRollbackPhase::completed);
  EXPECT_EQ(journal->holdGeneration, std::optional<std::string>("local-only"));
  EXPECT_FALSE(held());
  EXPECT_EQ(titlesUnderSourceKey(), (std::vector<std::string>{"Work on p-0", "Work on p-1", "Work on p-2"}));
  const std::optional<keys::ResolvedKey> umk = runTask(world_.keyManager->resolveUmk());
  ASSERT_TRUE(umk);
  EXPECT_EQ(umk->keyId, state_.sourceUmkKeyId);
  EXPECT_TRUE(umk->key == bundle_.sourceUmk);
  // The candidate keys are gone.
  EXPECT_FALSE(runTask(world_.keyManager->resolveUmk(state_.candidateUmkKeyId)));
  EXPECT_FALSE(world_.keyManager->getPersonalDek(*state_.candidatePersonalDekId));
  EXPECT_EQ(sync_->disables, 1);
  EXPECT_EQ(sync_->starts, 0);
  EXPECT_EQ(preference("quillvane_http_sync_enabled"), std::optional<bool>(false));
  // Personal changes are allowed again, sealed under the source key.
  runTask(rollback_.journal->assertPersonalMutationAllowed());
  EXPECT_EQ(world_.activeDekId(), sourceDekId_);
  world_.addSealed("p-3", 30);
  EXPECT_EQ(titlesUnderSourceKey(), (std::vector<std::string>{"Work on p-0", "Work on p-1", "Work on p-2", "Work on p-3"}));
  // A second call finds nothing more to do.
  runTask(flow()->runOrResume({}));
  EXPECT_EQ(sync_->disables, 1);
}

TEST_F(RollbackLocalOnly, ARequestForHttpSyncIsRefusedBeforeAnythingIsWritten) {
  PersonalRecoveryRollbackRequest request;
  request.restoreHttpSync = true;
  EXPECT_EQ(failureOf([&] { runTask(flow()->runOrResume(request)); }),
            (Failure{"rollback_local_only_sync_disabled", "Local-only rollback must leave sync disabled."}));
  EXPECT_FALSE(storedJournal());
  EXPECT_FALSE(std::filesystem::exists(world_.profileDir() / "recovery"));
  EXPECT_TRUE(held());
}

TEST_F(RollbackLocalOnly, ASecondCallDuringARunSharesItWhateverItsChoices) {
  auto rollback = flow();
  PersonalRecoveryRollbackRequest http;
  http.restoreHttpSync = true;  // refused if it ran on its own
  Task<void> first = rollback->runOrResume({});
  Task<void> second = rollback->runOrResume(http);
  runTask(std::move(first));
  runTask(std::move(second));
  EXPECT_EQ(runTask(rollback_.journal->read())->phase, PersonalRecoveryRollbackPhase::completed);
  EXPECT_EQ(sync_->disables, 1);
}

TEST_F(RollbackLocalOnly, AResumeWithAnotherSyncChoiceIsRefusedAndTheJournalKept) {
  // The first run stops when its hold step cannot be journaled.
  world_.storage->arm(test::HoldWatchingStorage::Trap::fail, [](const std::string& key, const nlohmann::json& document) {
    return key == journals::kPersonalRecoveryRollbackJournalKey && document.value("phase", "") == "hold_prepared";
  });
  EXPECT_EQ(failureOf([&] { runTask(flow()->runOrResume({})); }).code, "other");
  world_.storage->arm(test::HoldWatchingStorage::Trap::none, nullptr);
  const std::optional<std::string> before = storedJournal();
  ASSERT_TRUE(before);
  EXPECT_EQ(runTask(flow()->readJournal())->phase, PersonalRecoveryRollbackPhase::artifactPrepared);
  EXPECT_EQ(failureOf([&] { runTask(flow()->preview()); }).code, "rollback_already_started");

  PersonalRecoveryRollbackRequest http;
  http.restoreHttpSync = true;
  EXPECT_EQ(failureOf([&] { runTask(flow()->runOrResume(http)); }),
            (Failure{"rollback_binding_mismatch", "Rollback resume choices do not match the durable journal."}));
  EXPECT_EQ(storedJournal(), before);

  // The same choice resumes and completes.
  runTask(flow()->runOrResume({}));
  EXPECT_EQ(runTask(rollback_.journal->read())->phase, PersonalRecoveryRollbackPhase::completed);
}

TEST_F(RollbackLocalOnly, AHistoryOutsideBothCheckpointsIsNotAdopted) {
  world_.storage->arm(test::HoldWatchingStorage::Trap::fail, [](const std::string& key, const nlohmann::json& document) {
    return key == journals::kPersonalRecoveryRollbackJournalKey && document.value("phase", "") == "hold_prepared";
  });
  failureOf([&] { runTask(flow()->runOrResume({})); });
  world_.storage->arm(test::HoldWatchingStorage::Trap::none, nullptr);
  execute("UPDATE epochs SET start = start + 60 WHERE id = 'p-2'");
  const std::vector<PersonalEncryptedHistoryRecord> before = localRecords();
  EXPECT_EQ(failureOf([&] { runTask(flow()->runOrResume({})); }),
            (Failure{"rollback_candidate_history_changed",
                     "Candidate history changed after rollback was prepared. Resume forward recovery to preserve it."}));
  EXPECT_EQ(localRecords().size(), before.size());
  EXPECT_EQ(localRecords().front().dekId, *state_.candidatePersonalDekId);
  EXPECT_EQ(runTask(rollback_.journal->read())->phase, PersonalRecoveryRollbackPhase::holdPrepared);
  EXPECT_TRUE(held());
}

TEST_F(RollbackLocalOnly, AnEarlierCompletedJournalDoesNotBlockANewRollback) {
  // The completed rollback of an earlier operation, as this profile keeps it.
  RekeyWorld earlier{"earlier", std::nullopt, root_.path()};
  earlier.unlock();
  earlier.addSealed("e-0", 0);
  LocalPersonalRekeyPreparation preparation = runTask(earlier.orchestrator->preparePersonalRekey());
  runTask(earlier.orchestrator->completePersonalRekey(std::move(preparation)));
  const auto earlierState = *runTask(earlier.hold->inspect()).state;
  RollbackWorld earlierRollback(earlier, api_, nullptr);
  runTask(earlierRollback.flow(earlierState, true, std::make_shared<SyncLog>())->runOrResume({}));
  nlohmann::json completed =
      nlohmann::json::parse(*runTask(earlier.storage->read(journals::kPersonalRecoveryRollbackJournalKey)));
  ASSERT_EQ(completed["phase"], "completed");
  completed["profile_id"] = world_.profileId();
  runTask(world_.storage->write(journals::kPersonalRecoveryRollbackJournalKey, completed.dump()));
  // It reads back as this profile's completed journal.
  ASSERT_EQ(runTask(rollback_.journal->read())->binding.operationId, earlierState.operationId);

  EXPECT_FALSE(runTask(flow()->readJournal()));
  runTask(flow()->preview());
  runTask(flow()->runOrResume({}));
  const std::optional<PersonalRecoveryRollbackJournal> journal = runTask(rollback_.journal->read());
  EXPECT_EQ(journal->binding.operationId, state_.operationId);
  EXPECT_EQ(journal->phase, PersonalRecoveryRollbackPhase::completed);
  EXPECT_FALSE(held());
  EXPECT_EQ(titlesUnderSourceKey(), (std::vector<std::string>{"Work on p-0", "Work on p-1", "Work on p-2"}));
}

class RollbackLocalOnlyEmpty : public RollbackFixture {
 protected:
  RollbackLocalOnlyEmpty() : RollbackFixture(false, true) {}
};

TEST_F(RollbackLocalOnlyEmpty, AnEmptyHistoryRollsBackWithNothingToMerge) {
  const PersonalRecoveryRollbackPreview preview = runTask(flow()->preview());
  ASSERT_TRUE(preview.draft);
  EXPECT_TRUE(preview.draft->automatic());
  runTask(flow()->runOrResume({}));
  const std::optional<PersonalRecoveryRollbackJournal> journal = runTask(rollback_.journal->read());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->phase, PersonalRecoveryRollbackPhase::completed);
  EXPECT_FALSE(journal->uploadRebaseline);
  EXPECT_EQ((*journal->localAdoption)["record_count"], 0);
  EXPECT_FALSE(held());
  EXPECT_EQ(runTask(world_.keyManager->resolveUmk())->keyId, state_.sourceUmkKeyId);
}

// ---------------------------------------------------------------------------
// Server road

class RollbackOrchestrator : public RollbackFixture {};

TEST_F(RollbackOrchestrator, AServerRollbackHoldsCompletesAndRestoresHttpSync) {
  PersonalRecoveryRollbackRequest request;
  request.restoreHttpSync = true;
  runTask(flow()->runOrResume(request));
  const std::optional<PersonalRecoveryRollbackJournal> journal = runTask(rollback_.journal->read());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->phase, PersonalRecoveryRollbackPhase::completed);
  EXPECT_EQ(journal->holdGeneration, service_.holdGeneration(state_.operationId));
  EXPECT_EQ(service_.count(Route::rollbackHold), 1u);
  EXPECT_EQ(service_.count(Route::rollback), 1u);
  ASSERT_TRUE(service_.rollbackReceipt(state_.operationId));
  EXPECT_TRUE(canonicallyEqual(*journal->portalReceipt, *service_.rollbackReceipt(state_.operationId)));
  EXPECT_EQ(titlesUnderSourceKey(), (std::vector<std::string>{"Work on p-0", "Work on p-1", "Work on p-2"}));
  EXPECT_EQ(runTask(world_.keyManager->resolveUmk())->keyId, state_.sourceUmkKeyId);
  EXPECT_FALSE(held());
  EXPECT_EQ(sync_->restores, 1);
  EXPECT_EQ(sync_->verifiedPasses, 1);
  EXPECT_EQ(sync_->starts, 1);
  EXPECT_EQ(sync_->rebaseline, journal->uploadRebaseline);
  EXPECT_TRUE(journal->uploadRebaseline);
  EXPECT_EQ(preference("quillvane_http_sync_enabled"), std::optional<bool>(true));
}

TEST_F(RollbackOrchestrator, ASyncRestoreFailureLeavesTheHoldClearedAndTheNextRunRestoresSyncOnly) {
  PersonalRecoveryRollbackRequest request;
  request.restoreHttpSync = true;
  sync_->failVerifiedPass = true;
  EXPECT_EQ(failureOf([&] { runTask(flow()->runOrResume(request)); }).detail, "Recovery HTTP sync is not ready to run.");
  EXPECT_EQ(runTask(rollback_.journal->read())->phase, PersonalRecoveryRollbackPhase::localMaterialCleaned);
  EXPECT_FALSE(held());
  EXPECT_EQ(sync_->stops, 1);
  EXPECT_EQ(sync_->suspends, 1);
  EXPECT_EQ(preference("quillvane_http_sync_suspended_v1"), std::optional<bool>(true));

  sync_->failVerifiedPass = false;
  runTask(flow()->runOrResume(request));
  EXPECT_EQ(runTask(rollback_.journal->read())->phase, PersonalRecoveryRollbackPhase::completed);
  EXPECT_EQ(service_.count(Route::rollback), 1u);
  EXPECT_EQ(sync_->restores, 2);
  EXPECT_EQ(sync_->starts, 1);
}

TEST_F(RollbackOrchestrator, AStartFailureAfterCompletionLeavesHttpSuspendedAndALaterRunDoesNothing) {
  PersonalRecoveryRollbackRequest request;
  request.restoreHttpSync = true;
  sync_->failStart = true;
  EXPECT_EQ(failureOf([&] { runTask(flow()->runOrResume(request)); }).detail, "The sync governor did not start.");
  EXPECT_EQ(runTask(rollback_.journal->read())->phase, PersonalRecoveryRollbackPhase::completed);
  EXPECT_EQ(sync_->suspends, 1);
  EXPECT_EQ(preference("quillvane_http_sync_suspended_v1"), std::optional<bool>(true));

  sync_->failStart = false;
  runTask(flow()->runOrResume(request));
  EXPECT_EQ(sync_->starts, 1);
  EXPECT_EQ(sync_->restores, 1);
  EXPECT_EQ(preference("quillvane_http_sync_suspended_v1"), std::optional<bool>(true));
}

TEST_F(RollbackOrchestrator, TheServersRefusalSurfacesAndTheRunResumesLater) {
  service_.answerNext(Route::rollback, 409, R"({"code":"rollback_window_closed","detail":"The window\nclosed."})");
  EXPECT_EQ(failureOf([&] { runTask(flow()->runOrResume({})); }), (Failure{"rollback_window_closed", "The windowclosed."}));
  EXPECT_EQ(runTask(rollback_.journal->read())->phase, PersonalRecoveryRollbackPhase::localAdopted);
  runTask(flow()->runOrResume({}));
  EXPECT_EQ(runTask(rollback_.journal->read())->phase, PersonalRecoveryRollbackPhase::completed);
  EXPECT_EQ(sync_->disables, 1);
}

// ---------------------------------------------------------------------------
// Kill points

TEST(RollbackCrashChild, RunsUntilKilled) {
  const char* plan = std::getenv(kChildVariable);
  if (!plan) GTEST_SKIP() << "only as the child of RollbackCrash";
  std::istringstream in(plan);
  std::string root, profile, url, phase, when;
  std::getline(in, root);
  std::getline(in, profile);
  std::getline(in, url);
  std::getline(in, phase);
  std::getline(in, when);
  RekeyWorld world("data", profile, std::filesystem::path(root));
  access::test::PortalApiWorld api{test::kPrincipal};
  const auto state = *runTask(world.hold->inspect()).state;
  RollbackWorld rollback(world, api, api.apiAt(url));
  rollback.snapshot.observationVersion = kObservation;
  rollback.snapshot.umkLatestKeyId = state.sourceUmkKeyId;
  rollback.snapshot.activeDekId = state.sourcePersonalDekHeadId;
  PersonalRecoveryOperationSnapshot operation;
  operation.operationId = state.operationId;
  operation.sourceUmkKeyId = state.sourceUmkKeyId;
  operation.candidateUmkKeyId = state.candidateUmkKeyId;
  operation.sourcePersonalDekIds = state.sourcePersonalDekIds;
  operation.candidatePersonalDekId = *state.candidatePersonalDekId;
  operation.state = "candidate_staged";
  rollback.snapshot.operations = {operation};
  world.storage->arm(when == "before" ? test::HoldWatchingStorage::Trap::killBefore
                                      : test::HoldWatchingStorage::Trap::killAfter,
                     [phase](const std::string& key, const nlohmann::json& document) {
                       return key == journals::kPersonalRecoveryRollbackJournalKey &&
                              document.value("phase", "") == phase;
                     });
  PersonalRecoveryRollbackRequest request;
  request.restoreHttpSync = true;
  runTask(rollback.flow(state, false, std::make_shared<SyncLog>())->runOrResume(request));
  FAIL() << "the run ended before it was killed";
}

struct KillPoint {
  const char* phase;
  const char* when;
};

class RollbackCrash : public RollbackFixture, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(RollbackCrash, TheRerunCompletesWithOneRollbackOnTheServer) {
  const KillPoint point = GetParam();
  const pid_t pid = ::qv::test::spawnSelfCase(
      "RollbackCrashChild.RunsUntilKilled",
      {std::string(kChildVariable) + "=" + root_.path().string() + "\n" + world_.profileId() + "\n" +
       api_.backend().baseUrl() + "\n" + point.phase + "\n" + point.when});
  ASSERT_GT(pid, 0);
  int waited = 0;
  ASSERT_EQ(::waitpid(pid, &waited, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(waited)) << waited;

  PersonalRecoveryRollbackRequest request;
  request.restoreHttpSync = true;
  runTask(flow()->runOrResume(request));
  const std::optional<PersonalRecoveryRollbackJournal> journal = runTask(rollback_.journal->read());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->phase, PersonalRecoveryRollbackPhase::completed);
  EXPECT_LE(service_.count(Route::rollbackHold), 1u);
  EXPECT_EQ(service_.count(Route::rollback), 1u);
  EXPECT_FALSE(held());
  EXPECT_EQ(titlesUnderSourceKey(), (std::vector<std::string>{"Work on p-0", "Work on p-1", "Work on p-2"}));
  // Read afresh: the killed child may have written what this process holds.
  EXPECT_EQ(runTask(world_.newKeyManager()->resolveUmk())->keyId, state_.sourceUmkKeyId);
  const PreferenceStore stored(PreferenceStore::fileIn(world_.dataRoot()));
  EXPECT_EQ(stored.getBool("quillvane_http_sync_enabled"), std::optional<bool>(true));
}

INSTANTIATE_TEST_SUITE_P(Points, RollbackCrash,
                         ::testing::Values(KillPoint{"artifact_prepared", "after"}, KillPoint{"hold_prepared", "after"},
                                           KillPoint{"local_adopted", "before"}, KillPoint{"local_adopted", "after"},
                                           KillPoint{"portal_receipt_persisted", "after"},
                                           KillPoint{"local_material_cleaned", "after"},
                                           KillPoint{"completed", "after"}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.when) + "_" + info.param.phase;
                           std::erase(name, '_');
                           return name;
                         });

}  // namespace
}  // namespace qv::recovery

