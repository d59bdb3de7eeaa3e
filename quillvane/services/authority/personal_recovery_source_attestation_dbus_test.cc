// The source-package attestation of a pending recovery over a backup and hold
// the local re-key left, on real files, the session's real keyring and the
// loopback fake backend: the journal's phases, the one re-challenge, the
// read-back, the refusals, a changed package and a process killed at each
// journal write.
#include "quillvane/services/authority/personal_recovery_source_attestation_coordinator.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/ids/sha256.h"
#include "base/ids/uuid.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/backup/desktop_state_backup_codec.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_crypto/umk_keypair.h"
#include "quillvane_crypto/x25519.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/sync/base64.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"

namespace qv::authority {
namespace {

namespace fs = std::filesystem;
namespace paths = access::paths;
using recovery::test::HoldWatchingStorage;
using recovery::test::RekeyWorld;
using Phase = journals::PersonalRecoverySourceAttestationPhase;
using JournalStore = journals::PersonalRecoverySourceAttestationJournalStore;

constexpr char kChildVariable[] = "QV_ATTESTATION_CHILD";

struct Refusal {
  std::string code;
  std::string message;
  bool retry = false;
};

// The attestation's machine-coded refusal, or "(other) <text>".
Refusal refusalOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PersonalRecoverySourceAttestationException& error) {
    return {error.code(), error.message(), error.retry()};
  } catch (const std::exception& error) {
    return {"(other)", error.what(), false};
  }
  return {"(none)", "", false};
}

// The re-keyed profile of one test (or of a parent's folder, for a child).
class AttestationWorld {
 public:
  explicit AttestationWorld(std::optional<std::string> profile = std::nullopt,
                            std::optional<fs::path> root = std::nullopt)
      : world("data", profile, root) {}

  // The re-key with a system user and two sealed Epochs; the account keeps
  // the source UMK's key pair as the server would.
  void rekey(qv::test::FakeBackend& backend, bool withKeypair = true) {
    world.unlock();
    schema::UserEntity user;
    user.id = "user-sys";
    user.type = schema::UserType::system;
    runTask(world.database->usersDao().addUser(user));
    world.addSealed("p-0", 0);
    world.addSealed("p-1", 10);
    recovery::LocalPersonalRekeyPreparation preparation = runTask(world.orchestrator->preparePersonalRekey());
    runTask(world.orchestrator->completePersonalRekey(std::move(preparation)));
    if (withKeypair) seedSourceKeypair(backend);
  }

  // `sealedUnder`: another key than the source UMK seals the private key.
  nlohmann::ordered_json seedSourceKeypair(qv::test::FakeBackend& backend,
                                           std::optional<crypto::SecretKey> sealedUnder = std::nullopt) {
    const recovery_hold::LocalRecoveryPendingState pending = state();
    const recovery_hold::LocalRecoveryPendingKeyBundle bundle =
        runTask(world.hold->readPendingBundleForRecovery(pending.operationId));
    const crypto::X25519KeyPair keypair = crypto::generateX25519KeyPair(crypto::SecureRandom::instance());
    crypto::Bytes iv(12);
    crypto::SecureRandom::instance().fill(iv);
    nlohmann::ordered_json record = {
        {"id", generateUuidV4()},
        {"user_id", recovery::test::kPrincipal},
        {"umk_key_id", bundle.sourceUmkKeyId},
        {"alg", "X25519"},
        {"public_key", access::b64UrlNoPad(keypair.publicKey)},
        {"private_key_wrap", crypto::wrapUmkKeypairPrivateKey(keypair.privateKey, sealedUnder.value_or(bundle.sourceUmk), iv,
                                                              bundle.sourceUmkKeyId, recovery::test::kPrincipal)},
        {"generation", 1},
        {"metadata", {{"alg", "X25519"}}}};
    backend.seedUmkKeypair(record);
    return record;
  }

  std::shared_ptr<PersonalRecoverySourceAttestationCoordinator> coordinator(
      std::shared_ptr<QuillvaneApiService> api,
      std::shared_ptr<recovery::LocalRecoverySourceBackupService> backups = nullptr) {
    PersonalRecoverySourceAttestationCollaborators with;
    with.api = api;
    with.remote = std::make_shared<KeyWrapRemoteService>(api, world.logger);
    with.keyManager = world.keyManager;
    with.hold = world.hold;
    with.backups = backups ? backups
                           : std::make_shared<recovery::LocalRecoverySourceBackupService>(
                                 world.hold, world.dataRoot() / "backups", world.temporary());
    with.journals = journals;
    with.canonicalPrincipalId = recovery::test::kPrincipal;
    with.databasePath = world.profileDir() / "local.sqlite";
    return std::make_shared<PersonalRecoverySourceAttestationCoordinator>(std::move(with));
  }

  recovery_hold::LocalRecoveryPendingState state() { return *runTask(world.hold->inspect()).state; }
  std::optional<JournalStore::Journal> journal() { return runTask(journals->read()); }

  RekeyWorld world;
  std::shared_ptr<JournalStore> journals = std::make_shared<JournalStore>(world.profileId(), world.storage);
};

class SourceAttestation : public ::testing::Test {
 protected:
  SourceAttestation() {
    backend().enablePortalKeys(recovery::test::kPrincipal);
    backend().enableSourcePackageAttestation(recovery::test::kPrincipal);
  }

  qv::test::FakeBackend& backend() { return portal_.backend(); }
  PersonalRecoverySourceAttestationResult attest() { return runTask(coordinator_->startAttestation()); }
  std::size_t challenges() { return backend().countOf("POST", paths::kSourcePackageAttestationChallenges); }
  std::size_t commits() { return backend().countOf("POST", paths::kSourcePackageAttestationCommits); }
  std::size_t readbacks() { return backend().countOf("GET", paths::kSourcePackageAttestations); }
  std::int64_t journaledGeneration() {
    return attestation_.journal()->challengeResponse()["challenge"]["challenge_generation"].get<std::int64_t>();
  }

  // The retained backup resealed with one system user renamed, and the hold
  // naming the new file: the alias set changes, the history does not.
  void renameSystemUserInBackup() {
    RekeyWorld& world = attestation_.world;
    const recovery_hold::LocalRecoveryPendingState pending = attestation_.state();
    const auto bundle = runTask(world.hold->readPendingBundleForRecovery(pending.operationId));
    const crypto::ByteView secret = bundle.backupUnlockSecret->bytes();
    const std::string passphrase =
        FilesystemKeyStore::formatRecoveryCode(std::vector<std::uint8_t>(secret.begin(), secret.end()));
    backup::DesktopStateBackupPayload payload =
        backup::DesktopStateBackupCodec().decrypt(readFile(world.backups().front()), passphrase);
    for (backup::BackupFileEntry& entry : payload.files) {
      if (entry.relativePath != "local.sqlite") continue;
      const fs::path copy = world.temporary() / "edit.sqlite";
      writeFileAtomically(copy, schema::base64Decode(entry.bytesBase64));
      {
        sqlite::Connection connection = sqlite::Connection::open(copy);
        connection.execute("UPDATE users SET id = 'user-renamed' WHERE id = 'user-sys'");
      }
      entry.bytesBase64 = schema::base64Encode(readFile(copy));
      fs::remove(copy);
    }
    const std::string envelope = backup::DesktopStateBackupCodec().encrypt(passphrase, payload);
    const fs::path file = world.dataRoot() / "backups" / "resealed.qvbackup";
    writeFileAtomically(file, envelope);
    recovery_hold::LocalRecoveryPendingState changed = pending;
    changed.sourcePreRekey->artifactSha256 = sha256Hex(envelope);
    changed.sourcePreRekey->replicaLocations = {file.string()};
    runTask(world.storage->write(recovery_hold::kLocalRecoveryPendingStateKey, changed.toJson().dump()));
  }

  access::test::PortalApiWorld portal_{recovery::test::kPrincipal};
  AttestationWorld attestation_;
  std::shared_ptr<PersonalRecoverySourceAttestationCoordinator> coordinator_ = attestation_.coordinator(portal_.api());
};

TEST_F(SourceAttestation, WithoutAPendingRecoveryNothingIsJournaledOrSent) {
  attestation_.world.unlock();
  const Refusal refusal = refusalOf([&] { attest(); });
  EXPECT_EQ(refusal.code, "invalid_local_pending_state");
  EXPECT_EQ(refusal.message, "A complete profile-bound recovery operation is required.");
  EXPECT_FALSE(refusal.retry);
  EXPECT_FALSE(attestation_.journal().has_value());
  EXPECT_EQ(backend().requests().size(), 0u);
}

TEST_F(SourceAttestation, AnAttestationIsJournaledCommittedAndReadBackThenOnlyReadBack) {
  attestation_.rekey(backend());
  const PersonalRecoverySourceAttestationResult result = attest();
  EXPECT_EQ(result.status, PersonalRecoverySourceAttestationStatus::attested);
  EXPECT_EQ(result.receipt["contract"], "personal_recovery_source_authority_binding.v1");
  EXPECT_EQ(result.receipt["operation_id"], attestation_.state().operationId);
  EXPECT_EQ(result.receipt["source_package"]["alias_set"], nlohmann::ordered_json({"u1", "user-sys"}));
  EXPECT_EQ(result.receipt["source_package"]["backup_id"], attestation_.state().sourcePreRekey->backupId);
  ASSERT_TRUE(attestation_.journal().has_value());
  EXPECT_EQ(attestation_.journal()->phase(), Phase::receiptVerified);
  EXPECT_EQ(challenges(), 1u);
  EXPECT_EQ(commits(), 1u);
  EXPECT_EQ(readbacks(), 1u);
  EXPECT_TRUE(attestation_.world.temporaryLeftovers().empty());

  const PersonalRecoverySourceAttestationResult again = attest();
  EXPECT_EQ(again.receipt, result.receipt);
  EXPECT_EQ(challenges(), 1u) << "no new challenge";
  EXPECT_EQ(commits(), 1u) << "no new commit";
  EXPECT_EQ(readbacks(), 2u);
}

// Each full package check decrypts the backup twice; within one call the
// checks after the first reuse it while the hold and the replicas are the same.
class CountingBackups final : public recovery::LocalRecoverySourceBackupService {
 public:
  using LocalRecoverySourceBackupService::LocalRecoverySourceBackupService;
  Task<recovery::PersonalRecoverySourcePackageBinding> buildSourcePackageBindingAfterRestart(
      std::string principal, std::filesystem::path databasePath) override {
    ++builds;
    return LocalRecoverySourceBackupService::buildSourcePackageBindingAfterRestart(std::move(principal),
                                                                                   std::move(databasePath));
  }
  int builds = 0;
};

TEST_F(SourceAttestation, OneCallVerifiesThePackageInFullOnceWhileNothingChanges) {
  attestation_.rekey(backend());
  RekeyWorld& world = attestation_.world;
  auto backups = std::make_shared<CountingBackups>(world.hold, world.dataRoot() / "backups", world.temporary());
  auto coordinator = attestation_.coordinator(portal_.api(), backups);
  runTask(coordinator->startAttestation());
  EXPECT_EQ(backups->builds, 1);
  runTask(coordinator->startAttestation());
  EXPECT_EQ(backups->builds, 2) << "a new call verifies afresh";

  // A replica whose bytes changed is verified in full again, and refused.
  const fs::path replica = world.backups().front();
  writeFileAtomically(replica, readFile(replica) + " ");
  const Refusal refusal = refusalOf([&] { runTask(coordinator->startAttestation()); });
  EXPECT_EQ(refusal.code, "(other)");
  EXPECT_EQ(refusal.message, "No verified-readable source backup replica is available.");
  EXPECT_EQ(backups->builds, 3);
}

TEST_F(SourceAttestation, CallersAtOnceShareOneAttestation) {
  attestation_.rekey(backend());
  auto both = [&]() -> Task<std::vector<PersonalRecoverySourceAttestationResult>> {
    std::vector<Task<PersonalRecoverySourceAttestationResult>> calls;
    calls.push_back(coordinator_->startAttestation());
    calls.push_back(coordinator_->startAttestation());
    co_return co_await whenAll(std::move(calls));
  };
  const auto results = runTask(both());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].receipt, results[1].receipt);
  EXPECT_EQ(challenges(), 1u);
  EXPECT_EQ(commits(), 1u);
}

TEST_F(SourceAttestation, AChallengeAnsweredWithTheAttestationGoesStraightToTheVerifiedReceipt) {
  attestation_.rekey(backend());
  attest();
  // A journal left at its first step although the server attested it.
  const nlohmann::ordered_json prepare = attestation_.journal()->prepareRequest();
  runTask(attestation_.journals->clear());
  runTask(attestation_.journals->write(JournalStore::Journal(attestation_.world.profileId(), prepare)));
  attest();
  EXPECT_EQ(attestation_.journal()->phase(), Phase::receiptVerified);
  EXPECT_EQ(challenges(), 2u);
  EXPECT_EQ(commits(), 1u) << "nothing committed again";
  EXPECT_EQ(readbacks(), 2u) << "and still read back";
}

TEST_F(SourceAttestation, AnExpiredChallengeIsAskedForAgainOnceWhenTheServerSaysRetry) {
  struct Case {
    const char* name;
    int expiries;
    bool retry;
    bool attested;
    std::size_t challenges;
    std::size_t commits;
  };
  const std::vector<Case> cases = {
      {"one expiry", 1, true, true, 2, 2},
      {"expired again", 2, true, false, 2, 2},
      {"no retry", 1, false, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    access::test::PortalApiWorld portal(recovery::test::kPrincipal);
    portal.backend().enablePortalKeys(recovery::test::kPrincipal);
    portal.backend().enableSourcePackageAttestation(recovery::test::kPrincipal);
    AttestationWorld world;
    world.rekey(portal.backend());
    auto coordinator = world.coordinator(portal.api());
    portal.backend().expireNextSourceAttestationCommits(c.expiries, c.retry);
    const Refusal refusal = refusalOf([&] { runTask(coordinator->startAttestation()); });
    auto& fake = portal.backend();
    EXPECT_EQ(fake.countOf("POST", paths::kSourcePackageAttestationChallenges), c.challenges);
    EXPECT_EQ(fake.countOf("POST", paths::kSourcePackageAttestationCommits), c.commits);
    if (c.attested) {
      EXPECT_EQ(refusal.code, "(none)") << refusal.message;
      EXPECT_EQ(world.journal()->phase(), Phase::receiptVerified);
      EXPECT_EQ(world.journal()->commitResponse()["receipt"]["package_binding_challenge_generation"], 2);
    } else {
      EXPECT_EQ(refusal.code, "source_attestation_challenge_expired");
      EXPECT_EQ(refusal.message, "Recovery source verification could not continue.");
      EXPECT_EQ(refusal.retry, c.retry);
      EXPECT_EQ(world.journal()->phase(), Phase::commitRequested);
      EXPECT_EQ(world.journal()->challengeResponse()["challenge"]["challenge_generation"],
                static_cast<int>(c.challenges));
    }
  }
}

TEST_F(SourceAttestation, ANewChallengeOfNoGreaterGenerationIsRefusedByTheJournal) {
  attestation_.rekey(backend());
  backend().expireNextSourceAttestationCommits(1);
  backend().repeatNextSourceAttestationGeneration();
  const Refusal refusal = refusalOf([&] { attest(); });
  EXPECT_EQ(refusal.code, "(other)");
  EXPECT_EQ(refusal.message, "Source attestation journal cannot be rebound.");
  EXPECT_EQ(challenges(), 2u);
  EXPECT_EQ(commits(), 1u) << "the new challenge is never answered";
  EXPECT_EQ(journaledGeneration(), 1);
}

TEST_F(SourceAttestation, AReadBackThatDiffersOnlyInItsRegistrationTimeIsRefused) {
  attestation_.rekey(backend());
  backend().changeNextSourceAttestationReadback();
  const Refusal refusal = refusalOf([&] { attest(); });
  EXPECT_EQ(refusal.code, "source_attestation_readback_mismatch");
  EXPECT_EQ(refusal.message, "Recovery source verification read-back did not match.");
  EXPECT_EQ(attestation_.journal()->phase(), Phase::readbackRequired);
  // The next call reads back again and finishes.
  attest();
  EXPECT_EQ(attestation_.journal()->phase(), Phase::receiptVerified);
  EXPECT_EQ(commits(), 1u);
}

TEST_F(SourceAttestation, RefusedRequestsAreMappedByTheirBody) {
  attestation_.rekey(backend());
  struct Case {
    const char* name;
    qv::test::FakeHttpResponse answer;
    Refusal expected;
  };
  const std::vector<Case> cases = {
      {"error document", qv::test::FakeBackend::sourceAttestationError(409, "source_attestation_busy", true),
       {"source_attestation_busy", "Recovery source verification could not continue.", true}},
      {"server error", qv::test::FakeBackend::sourceAttestationError(503, "source_attestation_down", false),
       {"source_attestation_down", "Recovery source verification is temporarily unavailable.", false}},
      {"five keys",
       qv::test::FakeHttpResponse::text(409, R"({"contract":"personal_recovery_source_package_attestation_error.v1",)"
                                             R"("status":"error","code":"x","retry":false,"detail":"d"})"),
       {"source_attestation_service_unavailable", "Recovery source verification is unavailable.", true}},
      {"not JSON", qv::test::FakeHttpResponse::text(502, "<html>Bad gateway</html>"), {"(other)", "", false}},
      {"not an object", qv::test::FakeHttpResponse::text(200, "[]"),
       {"(other)", "Malformed source attestation response.", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend().script("POST", paths::kSourcePackageAttestationChallenges, c.answer);
    const Refusal refusal = refusalOf([&] { attest(); });
    EXPECT_EQ(refusal.code, c.expected.code) << refusal.message;
    if (!c.expected.message.empty()) {
      EXPECT_EQ(refusal.message, c.expected.message);
    }
    EXPECT_EQ(refusal.retry, c.expected.retry);
    EXPECT_EQ(attestation_.journal()->phase(), Phase::prepareRequested);
  }
  EXPECT_EQ(commits(), 0u);
  attest();
  EXPECT_EQ(attestation_.journal()->phase(), Phase::receiptVerified);
}

TEST_F(SourceAttestation, AChangedAliasSetOfTheRetainedBackupStopsTheNextCall) {
  attestation_.rekey(backend());
  attest();
  renameSystemUserInBackup();
  const Refusal refusal = refusalOf([&] { attest(); });
  EXPECT_EQ(refusal.code, "source_attestation_source_package_mismatch");
  EXPECT_EQ(refusal.message, "The protected recovery source package changed.");
  EXPECT_EQ(readbacks(), 1u) << "stopped before the read-back";
}

TEST_F(SourceAttestation, TheAnchoredKeyPairMustBeOnTheServerAndOpenWithTheRetainedUmk) {
  attestation_.rekey(backend(), /*withKeypair=*/false);
  const nlohmann::ordered_json record = attestation_.seedSourceKeypair(backend(), crypto::SecretKey(crypto::Bytes(32, 7)));
  const Refusal locked = refusalOf([&] { attest(); });
  EXPECT_EQ(locked.code, "source_attestation_source_locked");
  EXPECT_EQ(locked.message, "The retained recovery source authority is locked.");
  EXPECT_TRUE(locked.retry);

  backend().script("GET", "/portal/umk-keypairs/" + record["id"].get<std::string>() + "/",
                   qv::test::FakeHttpResponse::json(404, {{"detail", "Not found."}}));
  const Refusal missing = refusalOf([&] { attest(); });
  EXPECT_EQ(missing.code, "source_attestation_anchor_mismatch");
  EXPECT_EQ(missing.message, "The anchored recovery source keypair is unavailable.");
  EXPECT_FALSE(missing.retry);
  EXPECT_EQ(commits(), 0u);
  EXPECT_EQ(attestation_.journal()->phase(), Phase::prepareRequested);
}

// A journal finished for an earlier recovery gives way; one left unfinished
// for another operation does not.
TEST_F(SourceAttestation, OnlyAFinishedJournalOfAnotherOperationIsReplaced) {
  attestation_.rekey(backend());
  nlohmann::ordered_json earlier = {{"contract", kAttestationPrepareRequestContract},
                                    {"request_id", generateUuidV4()},
                                    {"operation_id", generateUuidV4()},
                                    {"source_package",
                                     {{"contract", "personal_recovery_source_package_binding.v1"},
                                      {"backup_id", generateUuidV4()},
                                      {"artifact_sha256", std::string(64, 'a')},
                                      {"source_history_checkpoint", std::string(64, 'b')},
                                      {"alias_set", {"u1"}}}}};
  runTask(attestation_.journals->write(JournalStore::Journal(attestation_.world.profileId(), earlier)));
  const Refusal unfinished = refusalOf([&] { attest(); });
  EXPECT_EQ(unfinished.code, "invalid_local_pending_state");
  EXPECT_EQ(unfinished.message, "The profile-bound recovery operation changed.");
  EXPECT_EQ(backend().requests().size(), 0u);

  runTask(attestation_.journals->clear());
  nlohmann::ordered_json receipt = {{"contract", kAttestationCommitResponseContract}};
  runTask(attestation_.journals->write(JournalStore::Journal(attestation_.world.profileId(), Phase::receiptVerified,
                                                             earlier, nullptr, nullptr, receipt)));
  attest();
  EXPECT_EQ(attestation_.journal()->phase(), Phase::receiptVerified);
  EXPECT_EQ(attestation_.journal()->prepareRequest()["operation_id"], attestation_.state().operationId);
}

// Reads the key bundle truthfully until armed; then the second bundle read
// finds the bundle of another recovery operation, as when the recovery is
// replaced between the hold's inspection and the key read.
class ReplacedBundleStorage final : public ::qv::test::ForwardingSecureStorage {
 public:
  using ForwardingSecureStorage::ForwardingSecureStorage;
  Task<std::optional<std::string>> read(std::string key) override {
    std::optional<std::string> value = co_await inner().read(key);
    if (!armed || key != recovery_hold::kLocalRecoveryPendingKeyBundleKey || !value || ++reads_ < 2) co_return value;
    nlohmann::ordered_json bundle = nlohmann::ordered_json::parse(*value);
    bundle["operation_id"] = generateUuidV4();
    co_return bundle.dump();
  }
  bool armed = false;

 private:
  int reads_ = 0;
};

class AttestationContract : public SourceAttestation {};

TEST_F(AttestationContract, AKeyBundleOfAnotherOperationIsAChangedPackageNotAMalformedDocument) {
  attestation_.rekey(backend());
  backend().script("POST", paths::kSourcePackageAttestationCommits,
                   qv::test::FakeBackend::sourceAttestationError(503, "source_attestation_down", true));
  EXPECT_EQ(refusalOf([&] { attest(); }).code, "source_attestation_down");
  const JournalStore::Journal journal = *attestation_.journal();
  ASSERT_EQ(journal.phase(), Phase::commitRequested);

  auto replaced = std::make_shared<ReplacedBundleStorage>(attestation_.world.storage);
  attestation_.world.hold =
      std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>(attestation_.world.profileId(), replaced);
  auto coordinator = attestation_.coordinator(portal_.api());
  EXPECT_NO_THROW(runTask(coordinator->buildCommitRequest(journal.challengeResponse(), journal.prepareRequest())));
  replaced->armed = true;
  const Refusal refusal =
      refusalOf([&] { runTask(coordinator->buildCommitRequest(journal.challengeResponse(), journal.prepareRequest())); });
  EXPECT_EQ(refusal.code, "source_attestation_source_package_mismatch");
  EXPECT_EQ(refusal.message, "The retained recovery source package changed.");
  EXPECT_FALSE(refusal.retry);
}

// "<root>\n<profile>\n<backend url>\n<kill-before|kill-after>\n<phase>"
TEST(SourceAttestationChild, AttestsUntilKilled) {
  const char* plan = std::getenv(kChildVariable);
  if (!plan) GTEST_SKIP() << "only as the child of SourceAttestationCrash";
  std::istringstream in(plan);
  std::string root, profile, url, when, phase;
  std::getline(in, root);
  std::getline(in, profile);
  std::getline(in, url);
  std::getline(in, when);
  std::getline(in, phase);
  access::test::PortalApiWorld portal(recovery::test::kPrincipal);
  AttestationWorld world(profile, fs::path(root));
  world.world.storage->arm(
      when == "kill-before" ? HoldWatchingStorage::Trap::killBefore : HoldWatchingStorage::Trap::killAfter,
      [phase](const std::string& key, const nlohmann::json& document) {
        return key == JournalStore::kJournalKey && document.is_object() && document.value("phase", "") == phase;
      });
  runTask(world.coordinator(portal.apiAt(url))->startAttestation());
  FAIL() << "the attestation ran past its kill point";
}

TEST(SourceAttestationCrash, TheNextCallAfterAKillInAnyPhaseEndsVerified) {
  const std::vector<std::pair<const char*, const char*>> points = {
      {"kill-after", "prepareRequested"},   {"kill-after", "commitRequested"}, {"kill-before", "readbackRequired"},
      {"kill-after", "readbackRequired"},   {"kill-before", "receiptVerified"}, {"kill-after", "receiptVerified"},
  };
  for (const auto& [when, phase] : points) {
    SCOPED_TRACE(std::string(when) + " " + phase);
    access::test::PortalApiWorld portal(recovery::test::kPrincipal);
    portal.backend().enablePortalKeys(recovery::test::kPrincipal);
    portal.backend().enableSourcePackageAttestation(recovery::test::kPrincipal);
    ::qv::test::TempDir root;
    const std::string profile = "p_" + generateUuidV4();
    AttestationWorld world(profile, root.path());
    world.rekey(portal.backend());
    const std::string plan = root.path().string() + "\n" + profile + "\n" + portal.backend().baseUrl() + "\n" +
                             when + "\n" + phase;
    const pid_t child = ::qv::test::spawnSelfCase("SourceAttestationChild.AttestsUntilKilled",
                                                  {std::string(kChildVariable) + "=" + plan});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << WEXITSTATUS(status);

    const PersonalRecoverySourceAttestationResult result = runTask(world.coordinator(portal.api())->startAttestation());
    EXPECT_EQ(result.receipt["operation_id"], world.state().operationId);
    EXPECT_EQ(world.journal()->phase(), Phase::receiptVerified);
    // A journaled commit is resent unchanged; no challenge is asked for again.
    EXPECT_EQ(portal.backend().countOf("POST", paths::kSourcePackageAttestationChallenges), 1u);
    EXPECT_EQ(portal.backend().sourceAttestationChallenges().size(), 1u);
  }
}

}  // namespace
}  // namespace qv::authority
