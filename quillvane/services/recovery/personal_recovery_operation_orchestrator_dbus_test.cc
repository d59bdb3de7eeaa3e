// Staging the existing recovery candidate over a real re-keyed profile (hold,
// key bundle and key store in the session's keyring, real files) and the
// loopback backend's recovery operation routes: the fixed stage order, the
// refusals before any request, the rollback allowance, and what a retry after
// a killed process sends again.
#include "quillvane/services/recovery/personal_recovery_operation_orchestrator.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/testing/inspection_world.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using qv::test::FakeBackend;

constexpr char kChildVariable[] = "QV_RECOVERY_STAGE_CHILD";

// The key manager names the account's user from the stored access token.
void signIn(test::RekeyWorld& world) {
  const std::int64_t inAnHour = SystemClock::instance().now().seconds() + 3600;
  runTask(world.storage->write("access_token", FakeBackend::mintAccessToken(test::kPrincipal, inAnHour)));
}

// Two source data keys, each sealing one private Epoch, then the re-key.
void rekeyWithTwoSourceKeys(test::RekeyWorld& world) {
  const std::string first = world.activeDekId();
  const auto second = runTask(world.keyManager->createPersonalDek(true));
  ASSERT_TRUE(second.has_value());
  const auto seal = [&](const std::string& id, const std::string& dekId, int minutes) {
    schema::EpochEntity sealed =
        runTask(world.privacy->encrypt(dekId, test::RekeyWorld::plainEpoch(id, minutes), world.personalKey(dekId)));
    runTask(world.database->epochsDao().addEpoch(sealed));
  };
  seal("p-0", first, 0);
  seal("p-1", second->keyId, 10);
  LocalPersonalRekeyPreparation preparation = runTask(world.orchestrator->preparePersonalRekey());
  runTask(world.orchestrator->completePersonalRekey(std::move(preparation)));
}

// The server as the hold left it, listing the DEK ids in descending order.
FakeBackend::RecoveryInspectionState agreeingServer(const recovery_hold::LocalRecoveryPendingState& state) {
  FakeBackend::RecoveryInspectionState server;
  server.principal = test::kPrincipal;
  server.umkLatestKeyId = state.sourceUmkKeyId;
  server.activeDekId = state.sourcePersonalDekIds.front();
  server.dekIds = pendingSourceDekIds(state);
  std::sort(server.dekIds.rbegin(), server.dekIds.rend());
  server.recordDekIds = state.sourceRecordDekIds;
  server.historyDigest = state.sourceHistoryCheckpoint;
  return server;
}

std::shared_ptr<PersonalRecoveryOperationOrchestrator> orchestratorOver(
    test::RekeyWorld& world, std::shared_ptr<QuillvaneApiService> api,
    std::shared_ptr<PersonalIdentityOwnershipPreflightClient> preflight) {
  PersonalRecoveryOperationOrchestratorCollaborators with;
  with.api = api;
  with.inspection = std::make_shared<PersonalRecoveryInspectionClient>(api, world.hold, world.database,
                                                                       test::kPrincipal, std::move(preflight));
  with.holdStore = world.hold;
  with.keyManager = world.keyManager;
  with.logger = world.logger;
  return std::make_shared<PersonalRecoveryOperationOrchestrator>(std::move(with));
}

// From its second read on, the key bundle without the candidate DEK.
class BundleChangingStorage final : public ::qv::test::ForwardingSecureStorage {
 public:
  using ForwardingSecureStorage::ForwardingSecureStorage;
  Task<std::optional<std::string>> read(std::string key) override {
    std::optional<std::string> value = co_await inner().read(key);
    if (key != recovery_hold::kLocalRecoveryPendingKeyBundleKey || !value || ++reads_ < 2) co_return value;
    OJson bundle = OJson::parse(*value);
    bundle.erase("candidate_personal_dek");
    bundle.erase("candidate_personal_dek_id");
    co_return bundle.dump();
  }

 private:
  int reads_ = 0;
};

class RecoveryOperationStaging : public ::testing::Test {
 protected:
  RecoveryOperationStaging() : world_(false) {
    signIn(world_.world);
    rekeyWithTwoSourceKeys(world_.world);
    state_ = *runTask(world_.world.hold->inspect()).state;
    backend().enableIdentityOwnershipPreflight(test::kPrincipal, {{"u1", FakeBackend::IdentityAliasRow{}}});
    server_ = agreeingServer(state_);
    backend().enableRecoveryInspection(server_);
    backend().enableRecoveryOperations();
  }

  FakeBackend& backend() { return world_.backend(); }
  std::shared_ptr<PersonalRecoveryOperationOrchestrator> orchestrator() {
    return orchestratorOver(world_.world, world_.api.api(), world_.preflight());
  }

  PersonalRecoveryOperationException refusal(bool forRollback = false) {
    try {
      auto staging = orchestrator();
      if (forRollback) {
        runTask(staging->stageExistingCandidateForRollback());
      } else {
        runTask(staging->stageExistingCandidate());
      }
    } catch (const PersonalRecoveryOperationException& failure) {
      return failure;
    }
    ADD_FAILURE() << "the staging passed";
    return PersonalRecoveryOperationException("passed", "passed");
  }

  // "step" or "personal_dek_wrap:<dek id>" per stage request.
  std::vector<std::string> stageLog() {
    std::vector<std::string> steps;
    for (const auto& stage : backend().recoveryOperationStages()) {
      steps.push_back(stage.step == "personal_dek_wrap" ? stage.step + ":" + stage.material.value("dek_id", "")
                                                        : stage.step);
    }
    return steps;
  }

  std::vector<std::string> sortedSources() {
    std::vector<std::string> ids = pendingSourceDekIds(state_);
    ids.erase(std::remove(ids.begin(), ids.end(), *state_.candidatePersonalDekId), ids.end());
    return ids;
  }

  std::vector<std::string> fullOrder() {
    std::vector<std::string> order = {"candidate_access_method", "candidate_keypair", "candidate_content_key",
                                      "personal_dek_wrap:" + *state_.candidatePersonalDekId};
    for (const std::string& id : sortedSources()) order.push_back("personal_dek_wrap:" + id);
    order.push_back("verify_candidate_coverage");
    return order;
  }

  void rewriteHold(const char* key, const std::function<void(OJson&)>& edit) {
    OJson document = OJson::parse(*runTask(world_.world.storage->read(key)));
    edit(document);
    runTask(world_.world.storage->write(key, document.dump()));
  }

  test::InspectionWorld world_;
  recovery_hold::LocalRecoveryPendingState state_;
  FakeBackend::RecoveryInspectionState server_;
};

TEST_F(RecoveryOperationStaging, StagesEveryStepInItsFixedOrderUntilTheCandidateIsStaged) {
  ASSERT_EQ(sortedSources().size(), 2u);
  std::vector<std::string> observed;
  PersonalRecoveryOperationOrchestratorCollaborators with;
  auto api = world_.api.api();
  with.api = api;
  with.inspection = std::make_shared<PersonalRecoveryInspectionClient>(api, world_.world.hold, world_.world.database,
                                                                       test::kPrincipal, world_.preflight());
  with.holdStore = world_.world.hold;
  with.keyManager = world_.world.keyManager;
  with.onStage = [&](const std::string& step, const PersonalRecoveryOperationStatus&) { observed.push_back(step); };
  const PersonalRecoveryOperationStatus status =
      runTask(PersonalRecoveryOperationOrchestrator(std::move(with)).stageExistingCandidate());

  EXPECT_EQ(status.state(), "candidate_staged");
  EXPECT_TRUE(status.stepReceipts().count("candidate_coverage"));
  EXPECT_EQ(stageLog(), fullOrder());
  EXPECT_EQ(observed.size(), fullOrder().size());
  for (const auto& stage : backend().recoveryOperationStages()) EXPECT_EQ(stage.status, 200) << stage.step;
  EXPECT_EQ(backend().countOf("POST", FakeBackend::kRecoveryOperationsPath), 1u);

  // What was sent is what the bundle recorded, and the binding with it.
  const auto bundle = runTask(world_.world.hold->readPendingBundleForRecovery(state_.operationId));
  EXPECT_EQ(bundle.recoveryCapability, std::optional<std::string>("personal_dek_activation_lineage.v1"));
  EXPECT_EQ(bundle.dekActivationRequestId, recovery_hold::personalDekActivationRequestIdFor(state_.operationId));
  ASSERT_TRUE(bundle.candidateUmkKeypair.has_value());
  const auto stages = backend().recoveryOperationStages();
  EXPECT_EQ(stages[1].material["public_key"], (*bundle.candidateUmkKeypair)["public_key"]);
  EXPECT_TRUE(stages[1].material["metadata"]["alg"].is_string());
  for (const std::string& id : sortedSources()) EXPECT_TRUE(bundle.candidatePersonalDekWraps.contains(id));
  EXPECT_EQ(stages[4].material, bundle.candidatePersonalDekWraps[sortedSources()[0]]);
  // The candidate's own wrap goes without its upload bookkeeping.
  for (const auto& [key, value] : stages[3].material["metadata"].items()) {
    EXPECT_NE(key.rfind("uploaded_to_server", 0), 0u) << key;
  }

  // Again: resumed, the same material under the same ids.
  const std::size_t before = stages.size();
  EXPECT_TRUE(runTask(orchestrator()->stageExistingCandidate()).candidateStaged());
  const auto again = backend().recoveryOperationStages();
  ASSERT_EQ(again.size(), 2 * before);
  for (std::size_t i = 0; i < before; ++i) EXPECT_EQ(again[before + i].material, stages[i].material) << i;
}

TEST_F(RecoveryOperationStaging, AHoldWithoutCandidateDekAsksNothing) {
  rewriteHold(recovery_hold::kLocalRecoveryPendingStateKey, [](OJson& state) {
    state["state"] = "staging_candidate";
    state.erase("candidate_personal_dek_id");
    state.erase("candidate_history_checkpoint");
  });
  const PersonalRecoveryOperationException failure = refusal();
  EXPECT_EQ(failure.code(), "invalid_local_pending_state");
  EXPECT_EQ(failure.message(), "A complete profile-bound recovery candidate is required.");
  EXPECT_TRUE(backend().requests().empty());
}

TEST_F(RecoveryOperationStaging, ABundleWithoutTheCandidateDekIsABindingMismatch) {
  // The store judges a pair it reads together: the bundle loses its
  // candidate key between the hold's inspection and the staging's read.
  auto storage = std::make_shared<BundleChangingStorage>(world_.world.storage);
  PersonalRecoveryOperationOrchestratorCollaborators with;
  auto api = world_.api.api();
  with.api = api;
  with.holdStore = std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>(world_.world.profileId(), storage);
  with.inspection = std::make_shared<PersonalRecoveryInspectionClient>(api, with.holdStore, world_.world.database,
                                                                       test::kPrincipal, world_.preflight());
  with.keyManager = world_.world.keyManager;
  PersonalRecoveryOperationOrchestrator staging(std::move(with));
  std::optional<PersonalRecoveryOperationException> caught;
  try {
    runTask(staging.stageExistingCandidate());
  } catch (const PersonalRecoveryOperationException& failure) {
    caught = failure;
  }
  ASSERT_TRUE(caught.has_value());
  const PersonalRecoveryOperationException failure = *caught;
  EXPECT_EQ(failure.code(), "candidate_binding_mismatch");
  EXPECT_EQ(failure.message(), "The protected recovery candidate does not match pending state.");
  EXPECT_TRUE(backend().requests().empty());
}

TEST_F(RecoveryOperationStaging, ADivergedHistoryStagesOnlyForARollback) {
  server_.historyDigest = std::string(64, 'd');
  backend().enableRecoveryInspection(server_);
  const PersonalRecoveryOperationException failure = refusal();
  EXPECT_EQ(failure.code(), "inspection_comparison_failed");
  EXPECT_EQ(failure.message(), safeSummaryOf(PersonalRecoveryComparisonIssue::historyDiverged));
  EXPECT_EQ(backend().countOf("POST", FakeBackend::kRecoveryOperationsPath), 0u);

  EXPECT_TRUE(runTask(orchestrator()->stageExistingCandidateForRollback()).candidateStaged());

  // A server diagnostic takes the allowance away.
  server_.diagnostics = {PersonalCryptoDiagnostic::fromRecoveryCode("history_diverged", "backend.recovery").toJson()};
  backend().enableRecoveryInspection(server_);
  EXPECT_EQ(refusal(true).code(), "inspection_comparison_failed");
}

TEST_F(RecoveryOperationStaging, TwoQualifyingRecoveryMethodsAreRefused) {
  const auto bundle = runTask(world_.world.hold->readPendingBundleForRecovery(state_.operationId));
  crypto::KeyWrapRecord second = runTask(world_.world.keyManager->createRecoveryWrapForUmk(
      bundle.candidateUmk, bundle.candidateUmkKeyId, crypto::SecretKey(crypto::Bytes(32, 3))));
  runTask(world_.world.keyManager->storeRecoveryWrap(second));
  const PersonalRecoveryOperationException failure = refusal();
  EXPECT_EQ(failure.code(), "candidate_access_method_unavailable");
  EXPECT_EQ(failure.message(), "Exactly one cryptographically identified candidate recovery method is required.");
  EXPECT_TRUE(stageLog().empty());
}

TEST_F(RecoveryOperationStaging, AMissingSourceKeyVerifiesOnceThenFails) {
  // A source key the hold names but whose raw key the bundle lacks, sorted
  // before every real id: its wrap would be the first source stage.
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  rewriteHold(recovery_hold::kLocalRecoveryPendingStateKey,
              [&](OJson& state) { state["source_personal_dek_ids"].push_back(missing); });
  server_.dekIds.push_back(missing);
  backend().enableRecoveryInspection(server_);
  const PersonalRecoveryOperationException failure = refusal();
  EXPECT_EQ(failure.code(), "missing_source_dek_material");
  EXPECT_EQ(failure.message(), "Source Personal key material is unavailable.");
  const std::vector<std::string> expected = {"candidate_access_method", "candidate_keypair", "candidate_content_key",
                                             "personal_dek_wrap:" + *state_.candidatePersonalDekId,
                                             "verify_candidate_coverage"};
  EXPECT_EQ(stageLog(), expected);
  // The verification itself was refused, and that did not change the outcome.
  EXPECT_EQ(backend().recoveryOperationStages().back().status, 409);
}

TEST_F(RecoveryOperationStaging, AServerRefusalCarriesOnlyItsStatusAndDiagnostic) {
  backend().script("POST", FakeBackend::kRecoveryOperationsPath,
                    qv::test::FakeHttpResponse::json(409, {{"code", "operation_state_mismatch"}}));
  const PersonalRecoveryOperationException failure = refusal();
  EXPECT_EQ(failure.code(), "operation_state_mismatch");
  EXPECT_EQ(failure.message(), "Personal recovery staging failed (409).");
  EXPECT_EQ(failure.diagnostic().supportCode(),
            PersonalCryptoDiagnostic::fromRecoveryCode("operation_state_mismatch",
                                                       "desktop.personal_recovery.operation")
                .supportCode());
}

// "<root>\n<profile>\n<backend url>"
TEST(RecoveryOperationStagingChild, StagesUntilKilledAfterRecordingAWrap) {
  const char* plan = std::getenv(kChildVariable);
  if (!plan) GTEST_SKIP() << "only as the child of RecoveryOperationStaging";
  std::istringstream in(plan);
  std::string root, profile, url;
  std::getline(in, root);
  std::getline(in, profile);
  std::getline(in, url);
  test::RekeyWorld world("data", profile, fs::path(root));
  access::test::PortalApiWorld api{test::kPrincipal};
  auto backup = std::make_shared<LocalRecoverySourceBackupService>(world.hold, world.dataRoot() / "backups",
                                                                   world.temporary());
  auto users = std::make_shared<SystemUserIdentityServiceImpl>(world.database, world.logger);
  auto preflight = std::make_shared<PersonalIdentityOwnershipPreflightClient>(
      api.apiAt(url), test::kPrincipal, world.profileDir() / "local.sqlite", users, backup);
  // Killed once the first source DEK wrap is in the bundle, before it is sent.
  world.storage->arm(test::HoldWatchingStorage::Trap::killAfter, [](const std::string& key, const nlohmann::json& doc) {
    return key == recovery_hold::kLocalRecoveryPendingKeyBundleKey && doc.is_object() &&
           doc.contains("candidate_personal_dek_wraps") && doc["candidate_personal_dek_wraps"].is_object() &&
           !doc["candidate_personal_dek_wraps"].empty();
  });
  runTask(orchestratorOver(world, api.apiAt(url), preflight)->stageExistingCandidate());
  FAIL() << "the staging ran past its kill point";
}

TEST(RecoveryOperationStagingCrash, ARunAfterAKillSendsTheRecordedKeyPairAndWrapIds) {
  ::qv::test::TempDir root;
  test::RekeyWorld world("data", std::nullopt, root.path());
  world.unlock();
  schema::UserEntity user;
  user.id = "u1";
  user.type = schema::UserType::system;
  user.authoritativeCanonicalId = test::kPrincipal;
  runTask(world.database->usersDao().addUser(user));
  signIn(world);
  rekeyWithTwoSourceKeys(world);
  const auto state = *runTask(world.hold->inspect()).state;
  access::test::PortalApiWorld api{test::kPrincipal};
  api.backend().enableIdentityOwnershipPreflight(test::kPrincipal, {{"u1", FakeBackend::IdentityAliasRow{}}});
  api.backend().enableRecoveryInspection(agreeingServer(state));
  api.backend().enableRecoveryOperations();

  const pid_t child = ::qv::test::spawnSelfCase(
      "RecoveryOperationStagingChild.StagesUntilKilledAfterRecordingAWrap",
      {std::string(kChildVariable) + "=" + root.path().string() + "\n" + world.profileId() + "\n" +
       api.backend().baseUrl()});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const auto killed = api.backend().recoveryOperationStages();
  // Up to the candidate's own wrap; the first source wrap was recorded, not sent.
  ASSERT_EQ(killed.size(), 4u);
  const auto recorded = runTask(world.hold->readPendingBundleForRecovery(state.operationId));
  ASSERT_TRUE(recorded.candidateUmkKeypair.has_value());
  ASSERT_EQ(recorded.candidatePersonalDekWraps.size(), 1u);

  auto backup = std::make_shared<LocalRecoverySourceBackupService>(world.hold, world.dataRoot() / "backups",
                                                                   world.temporary());
  auto users = std::make_shared<SystemUserIdentityServiceImpl>(world.database, world.logger);
  auto preflight = std::make_shared<PersonalIdentityOwnershipPreflightClient>(
      api.api(), test::kPrincipal, world.profileDir() / "local.sqlite", users, backup);
  EXPECT_TRUE(runTask(orchestratorOver(world, api.api(), preflight)->stageExistingCandidate()).candidateStaged());
  const auto all = api.backend().recoveryOperationStages();
  ASSERT_GT(all.size(), 8u);
  EXPECT_EQ(all[5].material["public_key"], killed[1].material["public_key"]);
  EXPECT_EQ(all[5].material["public_key"], (*recorded.candidateUmkKeypair)["public_key"]);
  const std::string firstSource = recorded.candidatePersonalDekWraps.begin().key();
  EXPECT_EQ(all[8].material["dek_id"], firstSource);
  EXPECT_EQ(all[8].material, recorded.candidatePersonalDekWraps[firstSource]);
}

}  // namespace
}  // namespace qv::recovery
