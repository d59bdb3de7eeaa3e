// The device-only completion over a profile re-keyed on real files and the
// session's keyring, with the real evidence, preferences, source backup and
// artifact store, and the loopback backend's inspection as the server check:
// who is eligible, the run and its journal, a run killed part-way, and the
// refusals.
#include "quillvane/services/recovery/personal_recovery_local_only_completion_service.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/async/run.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery {
namespace local_only_completion_test {

using test::RekeyWorld;
using Phase = journals::PersonalRecoveryCompletionPhase;

constexpr char kChildVariable[] = "QV_LOCAL_ONLY_COMPLETION_CHILD";

enum class ServerCheck { none, eligible, blocked, unavailable };

// The completion over a world, with the server check as `check` makes it.
struct LocalOnlyParts {
  LocalOnlyParts(RekeyWorld& world, access::test::PortalApiWorld& api, ServerCheck check) {
    journals = std::make_shared<journals::PersonalRecoveryCompletionJournalStore>(world.profileId(), world.storage);
    artifacts = std::make_shared<PersonalResolvedHistoryArtifactStore>(world.profileId(), world.profileDir() / "recovery",
                                                                       world.storage);
    PersonalRecoveryLocalOnlyCompletionCollaborators with;
    with.profileId = world.profileId();
    with.canonicalPrincipalId = test::kPrincipal;
    with.database = world.database;
    with.holdStore = world.hold;
    with.evidence = world.evidence;
    with.journals = journals;
    with.sourceBackup =
        std::make_shared<LocalRecoverySourceBackupService>(world.hold, world.dataRoot() / "backups", world.temporary());
    with.artifacts = artifacts;
    with.keyManager = world.keyManager;
    with.settings = world.settings;
    with.preferences = world.preferences;
    if (check != ServerCheck::none) {
      if (check != ServerCheck::unavailable) {
        qv::test::FakeBackend::RecoveryInspectionState inspection;
        inspection.principal = test::kPrincipal;
        if (check == ServerCheck::blocked) inspection.localOnlyBlockers = {"remote_personal_history_present"};
        api.backend().enableRecoveryInspection(inspection);
      }
      auto client = api.api();
      with.proveRemoteAbsence = [client] {
        return PersonalRecoveryLocalOnlyCompletionService::proveAuthenticatedRemoteAbsence(client);
      };
    }
    service = std::make_shared<PersonalRecoveryLocalOnlyCompletionService>(std::move(with));
  }

  std::shared_ptr<journals::PersonalRecoveryCompletionJournalStore> journals;
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> artifacts;
  std::shared_ptr<PersonalRecoveryLocalOnlyCompletionService> service;
};

std::string failureOf(const std::shared_ptr<PersonalRecoveryLocalOnlyCompletionService>& service) {
  try {
    runTask(service->complete());
  } catch (const crypto::StateError& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "none";
}

class LocalOnlyCompletion : public ::testing::Test {
 protected:
  LocalOnlyCompletion() {
    world_.unlock();
    world_.addSealed("e-1", 0);
    world_.addSealed("e-2", 10, true);
    LocalPersonalRekeyPreparation preparation = runTask(world_.orchestrator->preparePersonalRekey());
    runTask(world_.orchestrator->completePersonalRekey(std::move(preparation)));
    state_ = *runTask(world_.hold->inspect()).state;
  }

  // A failing check asks a backend without the inspection.
  LocalOnlyParts parts(ServerCheck check = ServerCheck::none) {
    return LocalOnlyParts(world_, check == ServerCheck::unavailable ? silent_ : api_, check);
  }
  bool eligible(ServerCheck check = ServerCheck::none) { return runTask(parts(check).service->isEligible()); }
  void forgetEvidence() { runTask(world_.storage->remove(kPersonalRemoteBindingEvidenceKey)); }

  qv::test::TempDir root_;
  RekeyWorld world_{"data", std::nullopt, root_.path()};
  access::test::PortalApiWorld api_{test::kPrincipal};
  access::test::PortalApiWorld silent_{test::kPrincipal};
  recovery_hold::LocalRecoveryPendingState state_;
};

TEST_F(LocalOnlyCompletion, EligibilityFollowsTheEvidenceTheServerAndEveryLocalTrace) {
  EXPECT_TRUE(eligible()) << "clean evidence, no server check";
  EXPECT_TRUE(eligible(ServerCheck::eligible));
  EXPECT_FALSE(eligible(ServerCheck::blocked)) << "eligible with one blocker";
  EXPECT_TRUE(eligible(ServerCheck::unavailable)) << "a failing check falls back on the clean evidence";

  forgetEvidence();
  EXPECT_FALSE(eligible()) << "no evidence, no server check";
  EXPECT_FALSE(eligible(ServerCheck::unavailable)) << "no evidence and a failing check";
  EXPECT_TRUE(eligible(ServerCheck::eligible)) << "the server's word without evidence";
}

TEST_F(LocalOnlyCompletion, OneSoftDeletedTeamEpochMakesTheProfileIneligible) {
  world_.addTeamSealed("t-1", 30);
  runTask(world_.database->connection().update("UPDATE epochs SET is_deleted = 1 WHERE id = 't-1'"));
  EXPECT_FALSE(eligible(ServerCheck::eligible));
}

struct Trace {
  const char* name;
  std::function<Task<void>(PreferenceStore&)> leave;
};

class LocalOnlyCompletionTrace : public LocalOnlyCompletion, public ::testing::WithParamInterface<Trace> {};

TEST_P(LocalOnlyCompletionTrace, AnyHttpOrFolderTraceMakesTheProfileIneligible) {
  ASSERT_TRUE(eligible(ServerCheck::eligible));
  runTask(GetParam().leave(*world_.preferences));
  EXPECT_FALSE(eligible(ServerCheck::eligible));
  EXPECT_FALSE(runTask(parts(ServerCheck::eligible).service->isReadyToComplete()));
}

const Trace kTraces[] = {
    {"UploadCursorOnly", [](PreferenceStore& p) { return p.setString("quillvane_http_upload_cursor_v1::ws::node", "c"); }},
    {"DownloadCursorScoped", [](PreferenceStore& p) { return p.setString("quillvane_http_sync_cursor_v2::a::b", "1"); }},
    {"LegacyCursor", [](PreferenceStore& p) { return p.setString("quillvane_http_sync_cursor", "42"); }},
    {"LegacyInterval", [](PreferenceStore& p) { return p.setInt("quillvane_http_sync_interval_seconds", 60); }},
    {"Suspended", [](PreferenceStore& p) { return p.setBool("quillvane_http_sync_suspended_v1", true); }},
    {"HttpAuthority", [](PreferenceStore& p) { return p.setString("quillvane_sync_authority_v1", "http"); }},
    {"MigrationSnapshot", [](PreferenceStore& p) { return p.setString("quillvane_sync_authority_migration_snapshot_v1", "{}"); }},
    {"SyncFolder", [](PreferenceStore& p) { return p.setString("quillvane_syncPath", "/tmp/folder"); }},
    {"FolderBookmark", [](PreferenceStore& p) { return p.setString("quillvane_syncPath_secureBookmark", ""); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, LocalOnlyCompletionTrace, ::testing::ValuesIn(kTraces),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalOnlyCompletion, ARunClearsTheHoldKeepsOnlyTheCandidateKeysAndLeavesSyncOff) {
  LocalOnlyParts local = parts(ServerCheck::eligible);
  const std::string sourceDek = state_.sourcePersonalDekIds.front();
  ASSERT_FALSE(world_.backups().empty());
  ASSERT_TRUE(runTask(local.service->isReadyToComplete()));

  runTask(local.service->complete());

  const auto journal = runTask(local.service->readCompletionJournal());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->phase, Phase::completed);
  EXPECT_EQ(journal->holdGeneration, "local-only");
  EXPECT_EQ(journal->operationId, state_.operationId);
  EXPECT_FALSE(journal->recoveryCapability.has_value());
  EXPECT_EQ(journal->localAdoption["post_write_checkpoint"]["digest"], *state_.candidateHistoryCheckpoint);
  EXPECT_EQ(journal->localAdoption["post_write_checkpoint"]["record_count"], 2);
  EXPECT_EQ(journal->localAdoption["post_write_checkpoint"]["tombstone_count"], 1);
  EXPECT_EQ(runTask(world_.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none);
  EXPECT_TRUE(world_.backups().empty());
  EXPECT_TRUE(world_.keyManager->getPersonalDek(*state_.candidatePersonalDekId).has_value());
  EXPECT_FALSE(world_.keyManager->getPersonalDek(sourceDek).has_value());
  EXPECT_FALSE(world_.settings->isHttpSyncEnabled());
  EXPECT_EQ(world_.preferences->getString("quillvane_sync_authority_v1"), std::optional<std::string>("none"));
  EXPECT_FALSE(runTask(local.service->isReadyToComplete()));
  // A repeat has nothing left to do and succeeds.
  EXPECT_EQ(failureOf(local.service), "none");
}

TEST_F(LocalOnlyCompletion, AnEpochEditedSinceTheCommitStopsTheRunWithEverythingInPlace) {
  runTask(world_.database->connection().update("UPDATE epochs SET body = 'edited' WHERE id = 'e-1'"));
  LocalOnlyParts local = parts(ServerCheck::eligible);
  EXPECT_EQ(failureOf(local.service), "Committed candidate history changed.");
  EXPECT_FALSE(runTask(local.journals->read()).has_value());
  EXPECT_TRUE(runTask(world_.hold->inspect()).isValidPending());
  EXPECT_FALSE(world_.backups().empty());
  EXPECT_TRUE(world_.keyManager->getPersonalDek(state_.sourcePersonalDekIds.front()).has_value());
}

TEST_F(LocalOnlyCompletion, AServerCompletionInProgressIsNotTakenOver) {
  LocalOnlyParts local = parts(ServerCheck::eligible);
  journals::PersonalRecoveryCompletionJournal server;
  server.profileId = world_.profileId();
  server.operationId = state_.operationId;
  server.holdGeneration = "6e000001-0000-4000-8000-000000000001";
  server.recoveryCapability = "legacy";
  server.cutoverGeneration = 0;
  const nlohmann::ordered_json checkpoint = {{"contract", "personal_history_checkpoint.v1"},
                                             {"status", "available"},
                                             {"digest", std::string(64, '4')},
                                             {"record_count", 0},
                                             {"tombstone_count", 0}};
  server.localAdoption = {{"contract", "personal_recovery_local_adoption.v1"},
                          {"post_write_checkpoint", checkpoint},
                          {"encrypted_envelope_digest", std::string(64, '8')},
                          {"record_count", 0},
                          {"tombstone_count", 0}};
  server.syncSelection = journals::PersonalRecoverySyncSelection::http;
  runTask(local.journals->write(server));
  EXPECT_EQ(failureOf(local.service), "Another recovery completion journal is active.");
  EXPECT_TRUE(runTask(world_.hold->inspect()).isValidPending());
}

TEST_F(LocalOnlyCompletion, AnIneligibleProfileIsRefusedBeforeAnything) {
  LocalOnlyParts local = parts(ServerCheck::blocked);
  EXPECT_EQ(failureOf(local.service), "Local-only recovery eligibility was not proven.");
  EXPECT_FALSE(runTask(local.journals->read()).has_value());
  EXPECT_FALSE(runTask(local.service->isReadyToComplete()));
}

// "<root>\n<profile>": the completion in a process of its own, killed by its
// own storage right after the journal reached localMaterialCleaned.
TEST(LocalOnlyCompletionChild, RunsUntilKilled) {
  const char* plan = std::getenv(kChildVariable);
  if (!plan) GTEST_SKIP() << "only as the child of LocalOnlyCompletion";
  std::istringstream in(plan);
  std::string root, profile;
  std::getline(in, root);
  std::getline(in, profile);
  RekeyWorld world("data", profile, std::filesystem::path(root));
  access::test::PortalApiWorld api{test::kPrincipal};
  LocalOnlyParts local(world, api, ServerCheck::none);
  world.storage->arm(test::HoldWatchingStorage::Trap::killAfter,
                     [](const std::string& key, const nlohmann::json& document) {
                       return key == journals::kPersonalRecoveryCompletionJournalKey && document.is_object() &&
                              document.value("phase", "") == "localMaterialCleaned";
                     });
  runTask(local.service->complete());
  FAIL() << "the run ended before it was killed";
}

TEST_F(LocalOnlyCompletion, ARunKilledAfterTheMaterialCleanupFinishesWithoutTouchingKeysOrFilesAgain) {
  const std::vector<std::string> replicas = state_.sourcePreRekey->replicaLocations;
  ASSERT_FALSE(replicas.empty());
  const pid_t pid = ::qv::test::spawnSelfCase(
      "LocalOnlyCompletionChild.RunsUntilKilled",
      {std::string(kChildVariable) + "=" + root_.path().string() + "\n" + world_.profileId()});
  ASSERT_GT(pid, 0);
  int waited = 0;
  ASSERT_EQ(::waitpid(pid, &waited, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(waited)) << waited;

  LocalOnlyParts local = parts();
  ASSERT_EQ(runTask(local.journals->read())->phase, Phase::localMaterialCleaned);
  EXPECT_TRUE(runTask(local.service->isReadyToComplete()));
  // A stray file where a replica was: a second cleanup would refuse it.
  { std::ofstream(replicas.front()) << "not the backup"; }

  runTask(local.service->complete());
  EXPECT_EQ(runTask(local.journals->read())->phase, Phase::completed);
  EXPECT_EQ(runTask(world_.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none);
  EXPECT_TRUE(std::filesystem::exists(replicas.front()));
  EXPECT_FALSE(world_.settings->isHttpSyncEnabled());
}

}  // namespace local_only_completion_test
}  // namespace qv::recovery


namespace qv::recovery {
namespace local_only_completion_test {

struct Inspection {
  const char* name;
  int status;
  const char* body;
  // "true", "false", or the failure's message.
  const char* outcome;
};

const Inspection kInspections[] = {
    {"EligibleWithoutBlockers", 200,
     R"({"contract":"personal_recovery_inspection.v2","local_only_eligibility":{"contract":"personal_recovery_local_only_eligibility.v1","eligible":true,"blockers":[]}})",
     "true"},
    {"EligibleWithABlocker", 200,
     R"({"contract":"personal_recovery_inspection.v2","local_only_eligibility":{"contract":"personal_recovery_local_only_eligibility.v1","eligible":true,"blockers":["x"]}})",
     "false"},
    {"NotEligible", 200,
     R"({"contract":"personal_recovery_inspection.v2","local_only_eligibility":{"contract":"personal_recovery_local_only_eligibility.v1","eligible":false,"blockers":[]}})",
     "false"},
    {"Refused", 503, R"({"code":"busy"})", "Authenticated recovery inspection is unavailable."},
    {"OlderContract", 200,
     R"({"contract":"personal_recovery_inspection.v1","local_only_eligibility":{"contract":"personal_recovery_local_only_eligibility.v1","eligible":true,"blockers":[]}})",
     "Malformed recovery inspection."},
    {"NoEligibility", 200, R"({"contract":"personal_recovery_inspection.v2"})", "Malformed recovery inspection."},
    {"EligibleAsText", 200,
     R"({"contract":"personal_recovery_inspection.v2","local_only_eligibility":{"contract":"personal_recovery_local_only_eligibility.v1","eligible":"true","blockers":[]}})",
     "Malformed recovery inspection."},
    {"NotJson", 200, "<html>", "Malformed recovery inspection."},
};

class LocalOnlyRemoteAbsence : public ::testing::TestWithParam<Inspection> {};

TEST_P(LocalOnlyRemoteAbsence, AnswersOnlyForAnEligibleAccountWithoutBlockers) {
  access::test::PortalApiWorld api{test::kPrincipal};
  qv::test::FakeHttpResponse scripted;
  scripted.status = GetParam().status;
  scripted.body = GetParam().body;
  api.backend().script("GET", qv::test::FakeBackend::kRecoveryInspectionPath, scripted);
  std::string outcome;
  try {
    outcome = runTask(PersonalRecoveryLocalOnlyCompletionService::proveAuthenticatedRemoteAbsence(api.api())) ? "true"
                                                                                                               : "false";
  } catch (const crypto::StateError& error) {
    outcome = error.what();
  } catch (const crypto::FormatError& error) {
    outcome = error.what();
  }
  EXPECT_EQ(outcome, GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalOnlyRemoteAbsence, ::testing::ValuesIn(kInspections),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace local_only_completion_test
}  // namespace qv::recovery
