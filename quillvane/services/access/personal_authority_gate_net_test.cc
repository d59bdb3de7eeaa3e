// The start-up authority gate against the loopback backend: the real API
// client, the real remote key service and the real reconstruction
// coordinator over an in-memory journal store; the fake answers the
// pointer lookups, the data-access state and the reconstruction exchange.
#include "quillvane/services/access/personal_authority_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/async/run.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/services/access/testing/personal_access_documents.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"

namespace qv {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeBackend;
using State = PersonalAuthorityState;
using Next = PersonalAuthorityNextAction;
using Step = FakeBackend::AuthorityStep;
namespace docs = access::test;

constexpr const char* kProfile = "p_0f8fad5b-d9cb-469f-a165-70867728950e";

class AuthorityGate : public ::testing::Test {
 protected:
  AuthorityGate() {
    backend().enablePortalKeys("alice");
    backend().enablePersonalAuthority(docs::kDekId, 7);
  }

  FakeBackend& backend() { return world_.backend(); }

  void seedUmk() {
    backend().seedUmkWrap({{"wrap_id", "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f"},
                           {"wrap_type", "recovery"},
                           {"key_id", docs::kUmkKeyId},
                           {"scope", "umk"},
                           {"user_id", "alice"},
                           {"ciphertext", "c2VhbGVk"},
                           {"metadata", {{"alg", "aes-gcm"}, {"v", 1}}}});
  }
  void seedBothPointers() {
    seedUmk();
    backend().setActivePersonalDek(docs::kDekId, 7);
  }

  std::shared_ptr<PersonalAuthorityGate> start(std::string principal = "alice") {
    auto api = world_.api();
    coordinator_ = std::make_shared<PersonalAuthorityReconstructionCoordinator>(api, journal_);
    auto remote = std::make_shared<KeyWrapRemoteService>(api, world_.logger());
    bool* recovering = &recoveryPending_;
    return runTask(initializePersonalAuthority(
        api, std::move(principal), coordinator_, [recovering]() -> Task<bool> { co_return *recovering; }, remote,
        secureStorageVerificationMemory(keyring_)));
  }

  std::size_t postsTo(const char* path) { return backend().countOf("POST", path); }

  access::test::PortalApiWorld world_;
  std::shared_ptr<test::InMemorySecureStorage> keyring_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<journals::PersonalAuthorityReconstructionJournalStore> journal_ =
      std::make_shared<journals::PersonalAuthorityReconstructionJournalStore>(kProfile, keyring_);
  std::shared_ptr<PersonalAuthorityReconstructionCoordinator> coordinator_;
  bool recoveryPending_ = false;
};

TEST_F(AuthorityGate, AnAccountThatNeverSetUpDataAccessLetsSyncRun) {
  backend().setDataAccessState("not_set_up");
  auto gate = start();
  EXPECT_EQ(gate->status().state, State::notSetUp);
  EXPECT_EQ(gate->status().message, "Data access has not been set up for this account.");
  EXPECT_TRUE(gate->hasCompletedRun());
  EXPECT_NO_THROW(runTask(gate->assertOrdinarySyncAllowed()));
  EXPECT_EQ(postsTo(access::paths::kReconstructionPreflights), 0u);
}

TEST_F(AuthorityGate, AMissingDekPointerIsRebuiltAndVerifiedByReadBack) {
  seedUmk();
  backend().setDataAccessState("existing");
  auto gate = start();
  const PersonalAuthorityStatus status = gate->status();
  EXPECT_EQ(status.state, State::restored);
  EXPECT_EQ(status.nextAction, Next::none);
  EXPECT_EQ(status.requestedReconstruction, "dek");
  EXPECT_EQ(status.message, "Personal authority pointers were restored and verified by exact server read-back.");
  EXPECT_EQ(backend().reconstructionCommits(), 1u);
  EXPECT_EQ(backend().countOf("GET", access::paths::kReconstructions), 1u);
  EXPECT_FALSE(runTask(journal_->read()).has_value());
  EXPECT_NO_THROW(runTask(gate->assertOrdinarySyncAllowed()));
}

TEST_F(AuthorityGate, OfflineAfterAVerifiedStartKeepsTheReadCacheAndPrivateWrites) {
  seedBothPointers();
  auto first = start();
  ASSERT_EQ(first->status().state, State::notRequired);
  backend().stop();
  auto gate = start();
  const PersonalAuthorityStatus status = gate->status();
  EXPECT_EQ(status.state, State::pending);
  EXPECT_EQ(status.nextAction, Next::retryAfterConnectivityReturns);
  EXPECT_EQ(status.reasonCode, "authority_observation_unavailable");
  EXPECT_EQ(status.message,
            "Personal authority status could not be verified. Sync remains paused; retry after connectivity returns.");
  EXPECT_NO_THROW(runTask(gate->assertLocalReadCacheAllowed()));
  EXPECT_NO_THROW(runTask(gate->assertPersonalMutationAllowed()));
  EXPECT_THROW(runTask(gate->assertOrdinarySyncAllowed()), PersonalAuthorityReconstructionSyncException);
}

TEST_F(AuthorityGate, OfflineAtTheFirstStartRefusesPrivateWrites) {
  backend().stop();
  auto gate = start();
  EXPECT_EQ(gate->status().state, State::pending);
  EXPECT_EQ(gate->status().reasonCode, "authority_observation_unavailable");
  EXPECT_NO_THROW(runTask(gate->assertLocalReadCacheAllowed()));
  try {
    runTask(gate->assertPersonalMutationAllowed());
    FAIL() << "a private write passed before the authority was ever verified";
  } catch (const PersonalAuthorityReconstructionSyncException& refused) {
    EXPECT_STREQ(refused.what(),
                 "Personal authority status could not be verified. Sync remains paused; retry after connectivity "
                 "returns.");
  }
}

TEST_F(AuthorityGate, OfflineAfterAContainedCheckIsStrictAndRefusesTheReadCache) {
  seedUmk();
  backend().setDataAccessState("existing");
  backend().refuseNext(Step::preflight, 400, "forked_umk_lineage");
  auto gate = start();
  ASSERT_EQ(gate->status().state, State::contained);
  backend().stop();
  const PersonalAuthorityStatus status = runTask(gate->run());
  EXPECT_EQ(status.state, State::pending);
  EXPECT_FALSE(status.reasonCode.has_value());
  EXPECT_THROW(runTask(gate->assertLocalReadCacheAllowed()), PersonalAuthorityReconstructionSyncException);
  EXPECT_THROW(runTask(gate->assertPersonalMutationAllowed()), PersonalAuthorityReconstructionSyncException);
}

TEST_F(AuthorityGate, ADekLookupConflictIsAnAccountProblemThatKeepsEntriesReadable) {
  seedUmk();
  backend().setDataAccessState("existing");
  backend().script("GET", access::paths::kActivePersonalDekWrap, FakeBackend::apiError(409, "pointer_conflict"));
  auto gate = start();
  const PersonalAuthorityStatus status = gate->status();
  EXPECT_EQ(status.state, State::contained);
  EXPECT_EQ(status.nextAction, Next::inspectPersonalAuthority);
  EXPECT_EQ(status.reasonCode, "authority_server_conflict");
  EXPECT_EQ(status.message,
            "The server reported a conflict while checking Personal authority (active personal DEK lookup: HTTP "
            "409). This is an account-state problem, not a connectivity problem; retrying will not resolve it. "
            "Entries remain readable with the keys on this device. Sync remains paused.");
  EXPECT_NO_THROW(runTask(gate->assertLocalReadCacheAllowed()));
  EXPECT_THROW(runTask(gate->assertOrdinarySyncAllowed()), PersonalAuthorityReconstructionSyncException);
}

TEST_F(AuthorityGate, AUmkLookupConflictOnAnAccountNotSetUpNamesTheAccessKey) {
  backend().setDataAccessState("not_set_up");
  backend().script("GET", access::paths::kLatestUmkKeyId, FakeBackend::apiError(409, "pointer_conflict"));
  auto gate = start();
  EXPECT_EQ(gate->status().state, State::contained);
  EXPECT_EQ(gate->status().reasonCode, "authority_lookup_conflict");
  EXPECT_EQ(gate->status().message,
            "The latest Personal Access key lookup conflicts with the account setup check. Check Data access again.");
}

TEST_F(AuthorityGate, AJournaledReconstructionOfAnotherPrincipalIsContainedAndKept) {
  const journals::PersonalAuthorityReconstructionJournal foreign(
      kProfile, journals::PersonalAuthorityReconstructionPhase::preflightPrepared,
      docs::changed(docs::preflightRequest("dek"), [](Json& d) { d["canonical_principal_id"] = "mallory"; }));
  runTask(journal_->write(foreign));
  seedBothPointers();
  auto gate = start();
  EXPECT_EQ(gate->status().state, State::contained);
  EXPECT_EQ(gate->status().message,
            "A protected Personal authority request belongs to a different profile identity. Inspect Personal "
            "recovery before enabling sync.");
  const auto kept = runTask(journal_->read());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->toJson().dump(), foreign.toJson().dump());
  EXPECT_EQ(backend().requests().size(), 0u);
}

TEST_F(AuthorityGate, APendingLocalRecoveryHoldsTheGateBeforeAnyRequest) {
  seedBothPointers();
  recoveryPending_ = true;
  auto gate = start();
  EXPECT_EQ(gate->status().state, State::recoveryInProgress);
  EXPECT_EQ(gate->status().nextAction, Next::resumeRecovery);
  EXPECT_EQ(backend().requests().size(), 0u);
}

TEST_F(AuthorityGate, ABlockedReconstructionNamesTheServersCode) {
  seedUmk();
  backend().setDataAccessState("existing");
  backend().refuseNext(Step::preflight, 400, "forked_umk_lineage");
  auto gate = start();
  EXPECT_EQ(gate->status().state, State::contained);
  EXPECT_EQ(gate->status().reasonCode, "forked_umk_lineage");
  EXPECT_EQ(gate->status().message, "Could not check your access setup. Reconstruction diagnostic: forked_umk_lineage.");
  EXPECT_FALSE(runTask(journal_->read()).has_value());
}

TEST_F(AuthorityGate, TheDataAccessCheckFailureAddsItsDiagnostic) {
  seedUmk();
  backend().script("GET", access::paths::kPersonalDataAccessState, FakeBackend::html(502));
  auto gate = start();
  EXPECT_EQ(gate->status().state, State::pending);
  EXPECT_EQ(gate->status().reasonCode, "data_access_state_unavailable");
  EXPECT_EQ(gate->status().message,
            "Data access setup could not be checked. No reconstruction was requested.\n"
            "GET /portal/personal-data-access-state/: HTTP 502; data_access_http_error");
}

TEST_F(AuthorityGate, AnEmptyPrincipalIsContainedWithoutAnyRequest) {
  auto gate = start("  ");
  EXPECT_EQ(gate->status().state, State::contained);
  EXPECT_EQ(backend().requests().size(), 0u);
}

TEST(AuthorityBackendPaths, TheStandInAnswersEveryCallOfTheCheckOnTheSharedPaths) {
  access::test::PortalApiWorld world;
  world.backend().enablePortalKeys("alice");
  world.backend().enablePersonalAuthority(docs::kDekId, 7);
  auto api = world.api();
  struct Call {
    const char* method;
    const char* path;
  };
  const Call calls[] = {
      {"GET", access::paths::kLatestUmkKeyId},         {"GET", access::paths::kActivePersonalDekWrap},
      {"GET", access::paths::kPersonalDataAccessState}, {"POST", access::paths::kReconstructionPreflights},
      {"POST", access::paths::kReconstructions},        {"GET", access::paths::kReconstructions},
  };
  for (const Call& call : calls) {
    const HttpResponse response = std::string(call.method) == "GET"
                                      ? runTask(api->authenticatedPortalGet(call.path))
                                      : runTask(api->authenticatedPortalPost(call.path, Json::object()));
    EXPECT_EQ(response.body.rfind("No route for", 0), std::string::npos) << call.method << ' ' << call.path;
  }
  std::size_t covered = 0;
  for (const char* path : access::paths::kAuthorityCheck) {
    for (const Call& call : calls) covered += std::string(call.path) == path ? 1 : 0;
  }
  EXPECT_GE(covered, std::size(access::paths::kAuthorityCheck)) << "a path of the check is not called above";
}

}  // namespace
}  // namespace qv
