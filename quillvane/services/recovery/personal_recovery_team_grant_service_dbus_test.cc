// The Team grant follow-up over a profile re-keyed on the session's real
// keyring, its candidate key pair in the key bundle, the real key manager and
// remote key service, and the loopback backend's team-key wraps: one outcome
// per affected workspace, in order, whatever the one before it gave.
#include "quillvane/services/recovery/personal_recovery_team_grant_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using qv::test::FakeBackend;

constexpr char kFirst[] = "22222222-aaaa-4aaa-8aaa-00000000000a";
constexpr char kSecond[] = "22222222-aaaa-4aaa-8aaa-00000000000b";

class TeamGrantFollowUp : public ::testing::Test {
 protected:
  TeamGrantFollowUp() {
    const std::int64_t inAnHour = SystemClock::instance().now().seconds() + 3600;
    runTask(world_.storage->write("access_token", FakeBackend::mintAccessToken(test::kPrincipal, inAnHour)));
    world_.unlock();
    LocalPersonalRekeyPreparation preparation = runTask(world_.orchestrator->preparePersonalRekey());
    runTask(world_.orchestrator->completePersonalRekey(std::move(preparation)));
    state_ = *runTask(world_.hold->inspect()).state;
    backend().enablePortalKeys(test::kPrincipal);
    remote_ = std::make_shared<KeyWrapRemoteService>(api_.api(), world_.logger);
    service_ = std::make_shared<PersonalRecoveryTeamGrantService>(world_.keyManager, remote_, world_.hold);
  }

  FakeBackend& backend() { return api_.backend(); }

  // The candidate key pair as the staging records it in the key bundle.
  OJson recordCandidateKeypair() {
    const auto bundle = runTask(world_.hold->readPendingBundleForRecovery(state_.operationId));
    std::optional<OJson> keypair =
        runTask(world_.keyManager->generateAndWrapUmkKeypair(bundle.candidateUmk, state_.candidateUmkKeyId, true));
    EXPECT_TRUE(keypair.has_value());
    recovery_hold::LocalRecoveryStagingArtifact artifact;
    artifact.candidateUmkKeypair = *keypair;
    runTask(world_.hold->writeStagingArtifacts(state_.operationId, artifact));
    return *keypair;
  }

  // The workspace's team key here, and on the server a wrap of it that makes
  // it the latest.
  void teamKeyFor(const std::string& workspaceId) {
    const keys::ResolvedKey tk = runTask(world_.keyManager->ensureTk(workspaceId));
    backend().seedTkWrap({{"wrap_id", "w-" + workspaceId},
                          {"key_id", tk.keyId},
                          {"scope", "tk"},
                          {"wrap_type", "device"},
                          {"ciphertext", "c2VhbGVk"},
                          {"workspace_id", workspaceId},
                          {"member_user_id", "someone-else"},
                          {"metadata", OJson::object()}});
  }

  PersonalRecoveryForwardStatus status(std::vector<std::string> workspaces) {
    OJson document = {{"contract", "personal_recovery_convergence.v1"},
                      {"operation_id", state_.operationId},
                      {"recovery_capability", "personal_dek_activation_lineage.v1"},
                      {"cutover_generation", 0},
                      {"source_umk_key_id", state_.sourceUmkKeyId},
                      {"candidate_umk_key_id", state_.candidateUmkKeyId},
                      {"candidate_personal_dek_id", *state_.candidatePersonalDekId},
                      {"state", "server_verified"},
                      {"verified_steps",
                       {"mutation_started", "umk_promoted", "dek_promoted", "history_applied", "server_verified"}},
                      {"expected_observation_version", std::string(64, '7')},
                      {"expected_history_checkpoint",
                       {{"contract", "personal_history_checkpoint.v1"},
                        {"status", "available"},
                        {"digest", std::string(64, '5')},
                        {"record_count", 0},
                        {"tombstone_count", 0}}},
                      {"team_affected_workspace_ids", workspaces},
                      {"hold",
                       {{"contract", "personal_recovery_hold.v1"},
                        {"present", true},
                        {"hold_generation", "6e000001-0000-4000-8000-000000000001"},
                        {"state", "mutation_started"},
                        {"record_count", 0},
                        {"tombstone_count", 0}}},
                      {"updated_at", "2026-03-01T10:20:30Z"}};
    return PersonalRecoveryForwardStatus::fromJson(document);
  }

  std::vector<std::string> followUp(const std::vector<std::string>& workspaces) {
    std::vector<std::string> outcomes;
    for (const auto& outcome : runTask(service_->followUp(status(workspaces)))) {
      outcomes.push_back(outcome.workspaceId.substr(outcome.workspaceId.size() - 1) + ":" + outcome.status);
      EXPECT_EQ(outcome.toJson().size(), 2u);
    }
    return outcomes;
  }

  test::RekeyWorld world_;
  access::test::PortalApiWorld api_{test::kPrincipal};
  recovery_hold::LocalRecoveryPendingState state_;
  std::shared_ptr<KeyWrapRemoteService> remote_;
  std::shared_ptr<PersonalRecoveryTeamGrantService> service_;
};

TEST_F(TeamGrantFollowUp, EachWorkspaceInOrderAndAForbiddenGrantNeedsAnAdmin) {
  const OJson keypair = recordCandidateKeypair();
  teamKeyFor(kFirst);
  teamKeyFor(kSecond);
  backend().denyWorkspace(kSecond);
  EXPECT_EQ(followUp({kFirst, kSecond}), (std::vector<std::string>{"a:verified", "b:requires_admin"}));

  // The granted wrap is the candidate key pair's, under the latest team key.
  std::vector<OJson> granted;
  for (const OJson& row : backend().storedTkWraps()) {
    if (row.value("wrap_type", "") == "umk_keypair") granted.push_back(row);
  }
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0]["workspace_id"], kFirst);
  EXPECT_EQ(granted[0]["member_user_id"], test::kPrincipal);
  EXPECT_EQ(granted[0]["metadata"]["umk_key_id"], keypair["umk_key_id"]);

  // A repeat finds the verified wrap and sends nothing new.
  const std::size_t grants = backend().countOf("POST", "/portal/tk-wraps/grant-umk-keypair/");
  EXPECT_EQ(followUp({kFirst, kSecond}), (std::vector<std::string>{"a:not_needed", "b:requires_admin"}));
  EXPECT_EQ(backend().countOf("POST", "/portal/tk-wraps/grant-umk-keypair/"), grants + 1) << "only the denied one";
}

TEST_F(TeamGrantFollowUp, AWorkspaceWithoutALatestKeyIsUnavailableAndTheNextStillRuns) {
  recordCandidateKeypair();
  teamKeyFor(kSecond);
  EXPECT_EQ(followUp({kFirst, kSecond}), (std::vector<std::string>{"a:unavailable", "b:verified"}));
}

TEST_F(TeamGrantFollowUp, NoAffectedWorkspaceAsksNothingAndAMissingKeypairFailsAsAWhole) {
  const std::size_t before = backend().httpServer().requestCount();
  EXPECT_TRUE(followUp({}).empty());
  EXPECT_EQ(backend().httpServer().requestCount(), before);
  teamKeyFor(kFirst);
  try {
    runTask(service_->followUp(status({kFirst})));
    ADD_FAILURE() << "accepted";
  } catch (const crypto::StateError& error) {
    EXPECT_STREQ(error.what(), "Candidate Team grant keypair is unavailable.");
  }
}

}  // namespace
}  // namespace qv::recovery
