// The identity repair of a pending recovery over the backup and hold the
// local re-key left, on real files, the session's real keyring and the
// loopback fake backend: the four journaled steps, the one reissued
// challenge, the conflicts, the refusals, the postflight and a process killed
// between an answer and its journal write.
#include "quillvane/services/recovery/personal_identity_ownership_mutation_coordinator.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/authority/personal_recovery_source_attestation_coordinator.h"
#include "quillvane/services/identity/system_user_identity_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_identity_ownership_preflight_client.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_crypto/umk_keypair.h"
#include "quillvane_crypto/x25519.h"
#include "quillvane_schema/dao/users_dao.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery {
namespace {

namespace fs = std::filesystem;
using qv::test::FakeBackend;
using qv::test::FakeHttpResponse;
using test::HoldWatchingStorage;
using test::kPrincipal;
using test::RekeyWorld;
using Phase = journals::PersonalIdentityOwnershipMutationPhase;
using JournalStore = journals::PersonalIdentityOwnershipMutationJournalStore;
using Row = FakeBackend::IdentityAliasRow;

constexpr char kChildVariable[] = "QV_IDENTITY_REPAIR_CHILD";
const std::string kMutations = FakeBackend::kIdentityMutationsPath;

Row unassigned() { return Row{.assignment = "unassigned"}; }

struct Outcome {
  std::string code = "(none)";
  std::string message;
  bool retry = false;
};

Outcome outcomeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PersonalIdentityOwnershipMutationException& error) {
    return {error.code(), error.message(), error.retry()};
  } catch (const PersonalIdentityOwnershipPreflightException& error) {
    return {"(preflight) " + error.diagnostic().supportCode(), error.what(), false};
  } catch (const std::exception& error) {
    return {"(other)", error.what(), false};
  }
  return {};
}

Task<std::string> codeOf(Task<PersonalIdentityOwnershipMutationResult> repair) {
  std::string code = "ok";
  try {
    co_await std::move(repair);
  } catch (const PersonalIdentityOwnershipMutationException& error) {
    code = error.code();
  }
  co_return code;
}

// A profile re-keyed over real files and the session's keyring: system
// users "u1" and "u2" in the retained backup, each with a private Epoch,
// and the source UMK's key pair on the account.
class RepairWorld {
 public:
  explicit RepairWorld(std::optional<std::string> profile = std::nullopt, std::optional<fs::path> root = std::nullopt)
      : world("data", profile, root) {}

  void rekey(FakeBackend& backend) {
    world.unlock();
    for (const char* id : {"u1", "u2"}) {
      schema::UserEntity user;
      user.id = id;
      user.type = schema::UserType::system;
      runTask(world.database->usersDao().addUser(user));
    }
    world.addSealed("p-0", 0);
    world.addSealed("p-1", 10);
    LocalPersonalRekeyPreparation preparation = runTask(world.orchestrator->preparePersonalRekey());
    runTask(world.orchestrator->completePersonalRekey(std::move(preparation)));
    seedSourceKeypair(backend);
  }

  void seedSourceKeypair(FakeBackend& backend) {
    const recovery_hold::LocalRecoveryPendingState pending = *runTask(world.hold->inspect()).state;
    const recovery_hold::LocalRecoveryPendingKeyBundle bundle =
        runTask(world.hold->readPendingBundleForRecovery(pending.operationId));
    const crypto::X25519KeyPair keypair = crypto::generateX25519KeyPair(crypto::SecureRandom::instance());
    crypto::Bytes iv(12);
    crypto::SecureRandom::instance().fill(iv);
    backend.seedUmkKeypair({{"id", generateUuidV4()},
                            {"user_id", kPrincipal},
                            {"umk_key_id", bundle.sourceUmkKeyId},
                            {"alg", "X25519"},
                            {"public_key", access::b64UrlNoPad(keypair.publicKey)},
                            {"private_key_wrap", crypto::wrapUmkKeypairPrivateKey(keypair.privateKey, bundle.sourceUmk,
                                                                                  iv, bundle.sourceUmkKeyId,
                                                                                  kPrincipal)},
                            {"generation", 1},
                            {"metadata", {{"alg", "X25519"}}}});
  }

  // `mutationsApi`: none, `api` also carries the repair's own requests.
  std::shared_ptr<PersonalIdentityOwnershipMutationCoordinator> coordinator(
      std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<QuillvaneApiService> mutationsApi = nullptr) {
    auto backups = std::make_shared<LocalRecoverySourceBackupService>(world.hold, world.dataRoot() / "backups",
                                                                      world.temporary());
    const fs::path database = world.profileDir() / "local.sqlite";
    authority::PersonalRecoverySourceAttestationCollaborators attest;
    attest.api = api;
    attest.remote = std::make_shared<KeyWrapRemoteService>(api, world.logger);
    attest.keyManager = world.keyManager;
    attest.hold = world.hold;
    attest.backups = backups;
    attest.journals = attestations;
    attest.canonicalPrincipalId = kPrincipal;
    attest.databasePath = database;
    PersonalIdentityOwnershipMutationCollaborators with;
    with.api = mutationsApi ? mutationsApi : api;
    with.preflight = std::make_shared<PersonalIdentityOwnershipPreflightClient>(
        api, kPrincipal, database, std::make_shared<SystemUserIdentityServiceImpl>(world.database, world.logger),
        backups);
    attestation = std::make_shared<authority::PersonalRecoverySourceAttestationCoordinator>(std::move(attest));
    with.attestation = attestation;
    with.hold = world.hold;
    with.backups = backups;
    with.journals = journals;
    with.canonicalPrincipalId = kPrincipal;
    with.databasePath = database;
    return std::make_shared<PersonalIdentityOwnershipMutationCoordinator>(std::move(with));
  }

  std::optional<JournalStore::Journal> journal() { return runTask(journals->read()); }

  RekeyWorld world;
  std::shared_ptr<authority::PersonalRecoverySourceAttestationCoordinator> attestation;
  std::shared_ptr<JournalStore> journals = std::make_shared<JournalStore>(world.profileId(), world.storage);
  std::shared_ptr<journals::PersonalRecoverySourceAttestationJournalStore> attestations =
      std::make_shared<journals::PersonalRecoverySourceAttestationJournalStore>(world.profileId(), world.storage);
};

void enableServer(FakeBackend& backend) {
  backend.enablePortalKeys(kPrincipal);
  backend.enableSourcePackageAttestation(kPrincipal);
  backend.enableIdentityOwnershipPreflight(kPrincipal, {{"u1", unassigned()}, {"u2", unassigned()}});
  backend.enableIdentityOwnershipMutations(kPrincipal);
}

class IdentityRepair : public ::testing::Test {
 protected:
  IdentityRepair() { enableServer(backend()); }

  void rekey() { repair_.rekey(backend()); }
  FakeBackend& backend() { return portal_.backend(); }
  void bind(const std::string& alias) { runTask(coordinator_->bindConfirmedAlias(alias)); }
  std::size_t sent(const std::string& step) { return backend().countOf("POST", kMutations + step); }
  std::size_t mutationRequests() {
    return sent("challenges/") + sent("proofs/") + sent("commits/") + sent("verifications/");
  }
  std::int64_t journaledGeneration() {
    return repair_.journal()->challengeResponse()["challenge"]["challenge_generation"].get<std::int64_t>();
  }

  access::test::PortalApiWorld portal_{kPrincipal};
  RepairWorld repair_;
  std::shared_ptr<PersonalIdentityOwnershipMutationCoordinator> coordinator_ = repair_.coordinator(portal_.api());
};

TEST_F(IdentityRepair, BindsTheAliasThroughFourJournaledStepsAndThenOnlyRechecks) {
  rekey();
  bind("u1");
  ASSERT_TRUE(repair_.journal().has_value());
  EXPECT_EQ(repair_.journal()->phase(), Phase::verified);
  EXPECT_EQ(backend().identityAliasRowsChanged(), 1u);
  for (const char* step : {"challenges/", "proofs/", "commits/", "verifications/"}) EXPECT_EQ(sent(step), 1u) << step;
  EXPECT_EQ(backend().countOf("POST", FakeBackend::kIdentityPreflightPath), 2u) << "preflight and postflight";
  const nlohmann::ordered_json prepare = repair_.journal()->prepareRequest();
  EXPECT_EQ(prepare["nominated_alias_set"], nlohmann::ordered_json({"u1", "u2"}));
  EXPECT_EQ(prepare["source_package"]["alias_set"], nlohmann::ordered_json({"u1", "u2"}));

  // The verified alias again: success from the journal, nothing sent.
  const std::size_t before = backend().requests().size();
  bind("u1");
  EXPECT_EQ(backend().requests().size(), before);
  runTask(coordinator_->resumeSafely());
  EXPECT_EQ(backend().requests().size(), before);
}

TEST_F(IdentityRepair, AnUnfinishedRepairOfAnotherAliasIsAConflictAndSendsNothing) {
  rekey();
  backend().script("POST", kMutations + "proofs/", FakeBackend::identityMutationError(503, "busy", true));
  EXPECT_EQ(outcomeOf([&] { bind("u1"); }).code, "busy");
  ASSERT_EQ(repair_.journal()->phase(), Phase::proofRequested);
  const std::size_t before = backend().requests().size();
  const Outcome other = outcomeOf([&] { bind("u2"); });
  EXPECT_EQ(other.code, "identity_ownership_request_conflict");
  EXPECT_EQ(other.message, "Another identity repair request must be resolved first.");
  EXPECT_FALSE(other.retry);
  EXPECT_EQ(backend().requests().size(), before);

  // The same alias resumes: the journaled proof response goes out again.
  bind("u1");
  const auto proofs = backend().requestsTo("POST", kMutations + "proofs/");
  ASSERT_EQ(proofs.size(), 2u);
  EXPECT_EQ(proofs[0].body, proofs[1].body);
  EXPECT_EQ(sent("challenges/"), 1u);

  // A verified repair does not hold up the next alias.
  bind("u2");
  EXPECT_EQ(repair_.journal()->prepareRequest()["alias_id"], "u2");
  EXPECT_EQ(repair_.journal()->phase(), Phase::verified);
  EXPECT_EQ(backend().identityAliasRowsChanged(), 2u);
}

TEST_F(IdentityRepair, IneligibleAliasesAreRefusedBeforeAnythingIsJournaled) {
  rekey();
  // A tombstone is Personal history on the server (the preflight allows no
  // more tombstones than records).
  backend().setIdentityAlias("u2", Row{.assignment = "unassigned", .recordCount = 1, .tombstoneCount = 1});
  EXPECT_EQ(outcomeOf([&] { bind("u2"); }).code, "identity_ownership_alias_ineligible");
  backend().setIdentityAlias("u2", unassigned());

  // A server alias of the principal the backup does not know: a gap.
  backend().setIdentityAlias("server-only", Row{});
  const Outcome gap = outcomeOf([&] { bind("u1"); });
  EXPECT_EQ(gap.code, "identity_ownership_alias_ineligible");
  EXPECT_EQ(gap.message, "This local identity is not eligible for automatic repair.");
  backend().setIdentityAlias("server-only", Row{.present = false});

  // The server's answer naming the alias as not nominated by this device:
  // the preflight already refuses it, so it never reaches the eligibility.
  std::map<std::string, Row> rows = {{"u1", unassigned()}, {"u2", unassigned()}};
  nlohmann::ordered_json answer = FakeBackend::identityPreflightDocument(kPrincipal, {"u1", "u2"}, rows);
  nlohmann::ordered_json& preconditions = answer["observation"]["preconditions"];
  preconditions["results"][0]["client_nominated"] = false;
  answer["observation"]["version"] = FakeBackend::contractDigest(preconditions);
  backend().script("POST", FakeBackend::kIdentityPreflightPath, FakeHttpResponse::json(200, answer));
  const Outcome notNominated = outcomeOf([&] { bind("u1"); });
  EXPECT_EQ(notNominated.code.rfind("(preflight) ", 0), 0u) << notNominated.code;

  for (const char* invalid : {"", " u1", "u\x01"}) {
    EXPECT_EQ(outcomeOf([&] { bind(invalid); }).code, "invalid_identity_ownership_mutation_request") << invalid;
  }
  EXPECT_FALSE(repair_.journal().has_value());
  EXPECT_EQ(mutationRequests(), 0u);
}

TEST_F(IdentityRepair, WithoutAPendingRecoveryThePreflightRefusesAndNothingIsJournaled) {
  repair_.world.unlock();
  const Outcome refused = outcomeOf([&] { bind("u1"); });
  EXPECT_EQ(refused.code.rfind("(preflight)", 0), 0u) << refused.code << refused.message;
  EXPECT_FALSE(repair_.journal().has_value());
  EXPECT_EQ(mutationRequests(), 0u);
  EXPECT_EQ(outcomeOf([&] { runTask(coordinator_->resumeSafely()); }).code, "identity_ownership_request_not_found");
}

TEST_F(IdentityRepair, AnAliasTheBackupLacksIsASourceBindingMismatch) {
  rekey();
  // A system user that came after the re-key: in the live database only.
  schema::UserEntity user;
  user.id = "u3";
  user.type = schema::UserType::system;
  runTask(repair_.world.database->usersDao().addUser(user));
  schema::EpochEntity epoch = RekeyWorld::plainEpoch("live-u3", 1000);
  epoch.userId = "u3";
  runTask(repair_.world.database->epochsDao().addEpoch(epoch));
  backend().setIdentityAlias("u3", unassigned());
  const Outcome mismatch = outcomeOf([&] { bind("u3"); });
  EXPECT_EQ(mismatch.code, "identity_ownership_source_binding_mismatch");
  EXPECT_EQ(mismatch.message, "The protected recovery source package changed.");
  EXPECT_FALSE(repair_.journal().has_value());
  EXPECT_EQ(mutationRequests(), 0u);
}

TEST_F(IdentityRepair, AChallengeConflictGetsOneReissuedChallenge) {
  rekey();
  backend().conflictNextIdentityProofs(1);
  bind("u1");
  EXPECT_EQ(repair_.journal()->phase(), Phase::verified);
  EXPECT_EQ(journaledGeneration(), 2);
  EXPECT_EQ(repair_.journal()->challengeResponse()["status"], "challenge_reissued");
  EXPECT_EQ(sent("challenges/"), 2u);
  EXPECT_EQ(sent("proofs/"), 2u);
  const auto prepares = backend().requestsTo("POST", kMutations + "challenges/");
  EXPECT_EQ(prepares[0].body, prepares[1].body) << "the same prepare request";
}

TEST_F(IdentityRepair, ASecondConflictOrASkippedGenerationStopsTheRepair) {
  rekey();
  backend().conflictNextIdentityProofs(2);
  const Outcome twice = outcomeOf([&] { bind("u1"); });
  EXPECT_EQ(twice.code, "identity_ownership_challenge_conflict");
  EXPECT_EQ(twice.message, "Identity repair could not continue safely.");
  EXPECT_FALSE(twice.retry);
  EXPECT_EQ(sent("challenges/"), 2u);
  EXPECT_EQ(repair_.journal()->phase(), Phase::proofRequested);
  EXPECT_EQ(journaledGeneration(), 2);

  backend().conflictNextIdentityProofs(1);
  backend().skipNextIdentityChallengeGeneration();
  const Outcome skipped = outcomeOf([&] { bind("u1"); });
  EXPECT_EQ(skipped.code, "identity_ownership_journal_conflict");
  EXPECT_EQ(skipped.message, "Identity repair state could not advance safely.");
  EXPECT_EQ(journaledGeneration(), 2) << "the refused write changed nothing";
  EXPECT_EQ(sent("proofs/"), 3u) << "no proof for the refused challenge";
}

TEST_F(IdentityRepair, ServerRefusalsAreReadBodyFirst) {
  rekey();
  struct Case {
    FakeHttpResponse answer;
    std::string code;
    std::string message;
    bool retry;
  };
  const std::vector<Case> cases = {
      {FakeHttpResponse::text(503, "Service Unavailable"), "identity_ownership_artifact_invalid",
       "Identity repair evidence is malformed.", false},
      {FakeBackend::identityMutationError(400, "identity_ownership_source_binding_mismatch", false),
       "identity_ownership_source_binding_mismatch", "Identity repair could not continue safely.", false},
      {FakeBackend::identityMutationError(502, "identity_ownership_backend_busy", true),
       "identity_ownership_backend_busy", "Identity repair is temporarily unavailable.", true},
  };
  for (const Case& c : cases) {
    backend().script("POST", kMutations + "challenges/", c.answer);
    const Outcome outcome = outcomeOf([&] { bind("u1"); });
    EXPECT_EQ(outcome.code, c.code) << c.answer.body;
    EXPECT_EQ(outcome.message, c.message) << c.answer.body;
    EXPECT_EQ(outcome.retry, c.retry) << c.answer.body;
    EXPECT_EQ(repair_.journal()->phase(), Phase::prepareRequested);
  }
  // Each retry resent the journaled prepare request unchanged.
  const auto prepares = backend().requestsTo("POST", kMutations + "challenges/");
  ASSERT_EQ(prepares.size(), 3u);
  EXPECT_EQ(prepares[0].body, prepares[2].body);
  bind("u1");
  EXPECT_EQ(repair_.journal()->phase(), Phase::verified);
}

TEST_F(IdentityRepair, AStepThatGetsNoAnswerIsTemporarilyUnavailable) {
  rekey();
  // Nothing listens there: the connection is refused.
  qv::test::FakeBackend closed(kPrincipal);
  const std::string nowhere = closed.baseUrl();
  closed.stop();
  auto unreachable = repair_.coordinator(portal_.api(), portal_.apiAt(nowhere));
  try {
    runTask(unreachable->bindConfirmedAlias("u1"));
    ADD_FAILURE() << "the repair went through";
  } catch (const PersonalIdentityOwnershipMutationException& error) {
    EXPECT_EQ(error.code(), "identity_ownership_mutation_unavailable");
    EXPECT_EQ(error.message(), "Identity repair is temporarily unavailable.");
    EXPECT_TRUE(error.retry());
  }
  EXPECT_EQ(repair_.journal()->phase(), Phase::prepareRequested);
  bind("u1");
  EXPECT_EQ(repair_.journal()->phase(), Phase::verified);
}

TEST_F(IdentityRepair, APostflightThatStillShowsTheAliasUnassignedWaitsForTheNextResume) {
  rekey();
  backend().answerNextIdentityCommitWithoutChange();
  const Outcome pending = outcomeOf([&] { bind("u1"); });
  EXPECT_EQ(pending.code, "identity_ownership_postflight_changed");
  EXPECT_EQ(pending.message, "Identity repair committed but terminal verification is pending.");
  EXPECT_TRUE(pending.retry);
  EXPECT_EQ(repair_.journal()->phase(), Phase::mutationCommitted);
  EXPECT_EQ(sent("verifications/"), 0u);

  backend().setIdentityAlias("u1", Row{});
  runTask(coordinator_->resumeSafely());
  EXPECT_EQ(repair_.journal()->phase(), Phase::verified);
  EXPECT_EQ(sent("commits/"), 1u) << "the commit is not sent again";
}

TEST_F(IdentityRepair, CallsAtOnceForOneAliasJoinAndForAnotherConflict) {
  rekey();
  std::vector<Task<std::string>> calls;
  calls.push_back(codeOf(coordinator_->bindConfirmedAlias("u1")));
  calls.push_back(codeOf(coordinator_->bindConfirmedAlias("u2")));
  calls.push_back(codeOf(coordinator_->bindConfirmedAlias("u1")));
  const std::vector<std::string> codes = runTask(whenAll(std::move(calls)));
  EXPECT_EQ(codes, (std::vector<std::string>{"ok", "identity_ownership_request_conflict", "ok"}));
  EXPECT_EQ(sent("challenges/"), 1u);
  EXPECT_EQ(sent("commits/"), 1u);
  EXPECT_EQ(backend().identityAliasRowsChanged(), 1u);
  EXPECT_EQ(repair_.journal()->prepareRequest()["alias_id"], "u1");
}

TEST_F(IdentityRepair, TheProofOpensTheServersSecretOnlyForTheChallengeAsSealed) {
  rekey();
  backend().script("POST", kMutations + "proofs/", FakeBackend::identityMutationError(503, "busy", true));
  EXPECT_EQ(outcomeOf([&] { bind("u1"); }).code, "busy");
  const JournalStore::Journal journal = *repair_.journal();
  const nlohmann::ordered_json receipt = runTask(repair_.attestation->startAttestation()).receipt;
  const auto proofOf = [&](const nlohmann::ordered_json& response, const nlohmann::ordered_json& binding) {
    return runTask(repair_.attestation->buildIdentityOwnershipProof(binding, response, journal.prepareRequest()));
  };
  // The same challenge opens to the same secret the fake sealed.
  EXPECT_EQ(proofOf(journal.challengeResponse(), receipt), journal.proofRequest());
  const std::string proofSent = backend().requestsTo("POST", kMutations + "proofs/").at(0).body;
  EXPECT_EQ(nlohmann::ordered_json::parse(proofSent), journal.proofRequest());

  const auto resealed = [&](const std::function<void(nlohmann::ordered_json&)>& edit) {
    nlohmann::ordered_json response = journal.challengeResponse();
    nlohmann::ordered_json challenge = response["challenge"];
    edit(challenge);
    challenge.erase("challenge_digest");
    challenge["challenge_digest"] = FakeBackend::contractDigest(challenge);
    response["challenge"] = challenge;
    return response;
  };
  const auto refusalOf = [&](const nlohmann::ordered_json& response, const nlohmann::ordered_json& binding) {
    try {
      proofOf(response, binding);
    } catch (const crypto::FormatError& error) {
      return std::string(error.what());
    } catch (const std::exception& error) {
      return std::string("(other) ") + error.what();
    }
    return std::string("(none)");
  };
  const auto february = resealed([](nlohmann::ordered_json& c) {
    c["expires_at"] = "2026-02-30T00:00:00.000000Z";
    c["aad"]["expires_at"] = "2026-02-30T00:00:00.000000Z";
  });
  EXPECT_EQ(refusalOf(february, receipt), "Malformed identity ownership challenge.");
  const auto otherGeneration = resealed([](nlohmann::ordered_json& c) { c["aad"]["challenge_generation"] = 7; });
  EXPECT_EQ(refusalOf(otherGeneration, receipt), "Malformed identity ownership challenge.");
  nlohmann::ordered_json otherPackage = receipt;
  otherPackage["source_package"]["artifact_sha256"] = std::string(64, '0');
  EXPECT_EQ(refusalOf(journal.challengeResponse(), otherPackage), "Identity ownership binding changed.");
  nlohmann::ordered_json noRecord = receipt;
  noRecord["source_public_key_record_id"] = "not-a-uuid";
  EXPECT_EQ(refusalOf(journal.challengeResponse(), noRecord), "Malformed identity ownership binding.");
  // A secret sealed under associated data the device would not build.
  const auto tampered = resealed([](nlohmann::ordered_json& c) {
    std::string sealedSecret = c["ciphertext_and_tag"].get<std::string>();
    sealedSecret[0] = sealedSecret[0] == 'A' ? 'B' : 'A';
    c["ciphertext_and_tag"] = sealedSecret;
  });
  EXPECT_NE(refusalOf(tampered, receipt), "(none)");
}

TEST(IdentityRepairChild, RepairsUntilKilled) {
  const char* plan = std::getenv(kChildVariable);
  if (!plan) GTEST_SKIP() << "only as the child of IdentityRepairCrash";
  std::istringstream in(plan);
  std::string root, profile, url;
  std::getline(in, root);
  std::getline(in, profile);
  std::getline(in, url);
  access::test::PortalApiWorld portal(kPrincipal);
  RepairWorld world(profile, fs::path(root));
  world.world.storage->arm(HoldWatchingStorage::Trap::killBefore,
                           [](const std::string& key, const nlohmann::json& document) {
                             return key == JournalStore::kJournalKey && document.is_object() &&
                                    document.value("phase", "") == "proofRequested";
                           });
  runTask(world.coordinator(portal.apiAt(url))->bindConfirmedAlias("u1"));
  FAIL() << "the repair ran past its kill point";
}

TEST(IdentityRepairCrash, AKillBetweenTheChallengeAndItsJournalResendsTheSamePrepareRequest) {
  access::test::PortalApiWorld portal(kPrincipal);
  enableServer(portal.backend());
  ::qv::test::TempDir root;
  const std::string profile = "p_" + generateUuidV4();
  RepairWorld world(profile, root.path());
  world.rekey(portal.backend());
  const std::string plan = root.path().string() + "\n" + profile + "\n" + portal.backend().baseUrl();
  const pid_t child =
      ::qv::test::spawnSelfCase("IdentityRepairChild.RepairsUntilKilled", {std::string(kChildVariable) + "=" + plan});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << WEXITSTATUS(status);
  ASSERT_EQ(world.journal()->phase(), Phase::prepareRequested);

  runTask(world.coordinator(portal.api())->resumeSafely());
  EXPECT_EQ(world.journal()->phase(), Phase::verified);
  const auto prepares = portal.backend().requestsTo("POST", kMutations + "challenges/");
  ASSERT_EQ(prepares.size(), 2u);
  EXPECT_EQ(prepares[0].body, prepares[1].body);
  EXPECT_EQ(portal.backend().identityChallenges().size(), 1u) << "the live challenge answered again";
  EXPECT_EQ(portal.backend().identityAliasRowsChanged(), 1u);
}

}  // namespace
}  // namespace qv::recovery
