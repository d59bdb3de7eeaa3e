// Two devices of one account recovered at once, each profile really re-keyed
// over real files and the session's keyring, both against one loopback
// backend and recovery service: each contributes its candidate history, A
// unlocks B's candidate with B's Access Code, settles every conflict and
// has the server select A. A process killed after the selection was
// prepared, or after it was committed, is finished by the next inspect.
#include "quillvane/services/recovery/personal_recovery_candidate_resolution_coordinator.h"
#include "quillvane/services/recovery/personal_recovery_candidate_unlock.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/epochs/personal_history_decryptability_verifier.h"
#include "quillvane/services/identity/system_user_identity_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_identity_ownership_preflight_client.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot_client.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_binding_check.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane_crypto/dek_wrap.h"
#include "quillvane_crypto/wrap_ciphertext.h"
#include "quillvane_schema/dao/users_dao.h"
#include "testing/fakes/fake_recovery_service.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using Route = qv::test::FakeRecoveryService::CandidateRoute;
using test::RekeyWorld;

constexpr char kChildVariable[] = "QV_COMPETING_CANDIDATES_CHILD";
constexpr int kRecordsPerDevice = 150;

// One device: a profile re-keyed with its private history, and the
// recovery clients of the shared backend at `url`.
class Device {
 public:
  Device(const fs::path& root, const std::string& folder, const std::string& url,
         access::test::PortalApiWorld& api, std::optional<std::string> profileId = std::nullopt)
      : world(folder, std::move(profileId), root), api_(api), url_(url) {}

  // A fresh profile: the system user, its history, the re-key.
  void rekey(int deleted) {
    world.unlock();
    schema::UserEntity user;
    user.id = "u1";
    user.type = schema::UserType::system;
    user.authoritativeCanonicalId = test::kPrincipal;
    runTask(world.database->usersDao().addUser(user));
    for (int i = 0; i < kRecordsPerDevice; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "e-%03d", i);
      world.addSealed(id, i, i == deleted);
    }
    LocalPersonalRekeyPreparation preparation = runTask(world.orchestrator->preparePersonalRekey());
    runTask(world.orchestrator->completePersonalRekey(std::move(preparation)));
  }

  void attach() {
    state = *runTask(world.hold->inspect()).state;
    bundle = runTask(world.hold->readPendingBundleForRecovery(state.operationId));
    auto apiClient = api_.apiAt(url_);
    auto backup =
        std::make_shared<LocalRecoverySourceBackupService>(world.hold, world.dataRoot() / "backups", world.temporary());
    auto users = std::make_shared<SystemUserIdentityServiceImpl>(world.database, world.logger);
    auto preflight = std::make_shared<PersonalIdentityOwnershipPreflightClient>(
        apiClient, test::kPrincipal, world.profileDir() / "local.sqlite", users, backup);
    PersonalRecoveryHistoryComparisonCollaborators compare;
    compare.snapshotClient = std::make_shared<PersonalRecoveryHistorySnapshotClient>(apiClient);
    compare.holdStore = world.hold;
    compare.sourceBackup = backup;
    compare.database = world.database;
    compare.canonicalPrincipalId = test::kPrincipal;
    compare.databaseFileName = "local.sqlite";
    const OJson staged = operationEntry("candidate_staged");
    compare.operationBindingCheck =
        operationBindingCheckOver([staged]() -> Task<std::vector<OJson>> { co_return std::vector<OJson>{staged}; });
    comparison = std::make_shared<PersonalRecoveryHistoryComparisonService>(std::move(compare));
    store = std::make_shared<PersonalResolvedHistoryArtifactStore>(world.profileId(), world.profileDir() / "recovery",
                                                                   world.storage);
    PersonalRecoveryCandidateResolutionCollaborators with;
    with.contributions = std::make_shared<PersonalRecoveryCandidateContributionClient>(apiClient);
    with.inspection = std::make_shared<PersonalRecoveryInspectionClient>(apiClient, world.hold, world.database,
                                                                         test::kPrincipal, preflight);
    with.comparison = comparison;
    with.holdStore = world.hold;
    with.artifacts = store;
    with.keyWraps = std::make_shared<KeyWrapRemoteService>(apiClient, world.logger);
    with.keyManager = world.keyManager;
    coordinator = std::make_shared<PersonalRecoveryCandidateResolutionCoordinator>(std::move(with));
  }

  // As the inspection lists the operation.
  OJson operationEntry(const std::string& operationState) const {
    OJson ids = state.sourcePersonalDekIds;
    for (const std::string& id : state.sourceRecordDekIds) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return {{"operation_id", state.operationId},
            {"source_umk_key_id", state.sourceUmkKeyId},
            {"candidate_umk_key_id", state.candidateUmkKeyId},
            {"source_personal_dek_ids", ids},
            {"candidate_personal_dek_id", *state.candidatePersonalDekId},
            {"state", operationState},
            {"verified_steps", OJson::array()},
            {"blockers", OJson::array()}};
  }

  std::vector<PersonalEncryptedHistoryRecord> localRecords() {
    return runTask(comparison->loadResolutionInput(false)).localRecords;
  }

  RekeyWorld world;
  recovery_hold::LocalRecoveryPendingState state;
  recovery_hold::LocalRecoveryPendingKeyBundle bundle;
  std::shared_ptr<PersonalRecoveryHistoryComparisonService> comparison;
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> store;
  std::shared_ptr<PersonalRecoveryCandidateResolutionCoordinator> coordinator;

 private:
  access::test::PortalApiWorld& api_;
  std::string url_;
};

template <class Body>
std::string failureOf(Body body) {
  try {
    body();
  } catch (const PersonalRecoveryCandidateResolutionException& error) {
    return error.code() + ": " + error.what();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "done";
}

// Every conflict settled: A's version of the even records, B's of the odd.
PersonalRecoveryCandidateChoices choicesFor(const PersonalRecoveryCandidatePreparedResolution& prepared,
                                            const std::string& a, const std::string& b) {
  PersonalRecoveryCandidateChoices choices;
  for (const PersonalRecoveryCandidateConflict& conflict : prepared.draft.conflicts) {
    const int index = std::stoi(conflict.recordId.substr(2));
    choices[conflict.recordId] = index % 2 == 0 ? a : b;
  }
  return choices;
}

class CompetingCandidates : public ::testing::Test {
 protected:
  CompetingCandidates() {
    a_.rekey(7);
    b_.rekey(8);
    a_.attach();
    b_.attach();
    qv::test::FakeBackend& backend = api_.backend();
    backend.enableIdentityOwnershipPreflight(test::kPrincipal, {{"u1", qv::test::FakeBackend::IdentityAliasRow{}}});
    qv::test::FakeBackend::RecoveryInspectionState server;
    server.principal = test::kPrincipal;
    server.umkLatestKeyId = a_.state.sourceUmkKeyId;
    server.activeDekId = a_.state.sourcePersonalDekIds.front();
    server.dekIds = a_.state.sourcePersonalDekIds;
    server.recordDekIds = a_.state.sourceRecordDekIds;
    server.historyDigest = a_.state.sourceHistoryCheckpoint;
    server.operationPresent = true;
    server.operationStatus = "competing";
    server.holdPresent = false;
    server.operations = {a_.operationEntry("candidate_staged"), b_.operationEntry("conflicting")};
    backend.enableRecoveryInspection(server);
    backend.enablePortalKeys(test::kPrincipal);
    fake_.addCompetingSet(test::kPrincipal, {"u1"},
                          {{a_.state.operationId, a_.state.sourceUmkKeyId, a_.state.candidateUmkKeyId,
                            *a_.state.candidatePersonalDekId, "Work laptop", "Access Code"},
                           {b_.state.operationId, b_.state.sourceUmkKeyId, b_.state.candidateUmkKeyId,
                            *b_.state.candidatePersonalDekId, "Home desktop", "Access Code"}});
    publishAccessFor(b_);
  }

  // B set up an Access Code for its candidate: its UMK recovery wrap and its
  // candidate DEK wrapped by that UMK are on the server.
  void publishAccessFor(Device& device) {
    const crypto::KeyWrapRecord wrap = runTask(device.world.keyManager->createRecoveryWrapForUmk(
        device.bundle.candidateUmk, device.state.candidateUmkKeyId, code_));
    api_.backend().seedUmkWrap(wrap.toJson());
    const std::string wrapId = generateUuidV4();
    const std::string dekId = *device.state.candidatePersonalDekId;
    crypto::DekWrap wrapper(crypto::SecureRandom::instance(), {});
    const std::string ciphertext = crypto::encodeWrapCiphertext(wrapper.wrapPersonalDek(
        *device.bundle.candidatePersonalDek,
        {.wrapId = wrapId, .dekId = dekId, .accessKeyId = device.state.candidateUmkKeyId, .userId = std::nullopt},
        device.bundle.candidateUmk));
    api_.backend().seedPersonalDekWrap({{"dek_id", dekId},
                                        {"umk_key_id", device.state.candidateUmkKeyId},
                                        {"ciphertext", ciphertext},
                                        {"metadata", {{"wrap_id", wrapId}}}});
  }

  // The server's history snapshot as `device`'s operation sees it: A's
  // candidate history.
  void serveFor(Device& device) {
    qv::test::FakeBackend::HistorySnapshotScript script;
    script.operationId = device.state.operationId;
    script.principal = test::kPrincipal;
    script.aliases = {"u1"};
    for (const PersonalEncryptedHistoryRecord& record : serverHistory_) script.records.push_back(record.toWireJson());
    api_.backend().enableRecoveryHistorySnapshot(script);
  }

  // The server holds A's candidate history (read while it serves none).
  void serveAsHistoryOfA() {
    serverHistory_.clear();
    serveFor(a_);
    serverHistory_ = a_.localRecords();
  }

  void contributeBoth() {
    serveAsHistoryOfA();
    serveFor(b_);
    runTask(b_.coordinator->contributeCurrentCandidate());
    serveFor(a_);
    runTask(a_.coordinator->contributeCurrentCandidate());
  }

  std::string codeText() const {
    return FilesystemKeyStore::formatRecoveryCode(crypto::Bytes(code_.bytes().begin(), code_.bytes().end()));
  }

  PersonalRecoveryCandidatePreparedResolution prepareA() {
    return runTask(a_.coordinator->prepare({{b_.state.operationId, codeText()}}));
  }

  // A's hold holds A's selected pair.
  void expectSelectedPairOfA() {
    const auto inspection = runTask(a_.world.hold->inspect());
    ASSERT_TRUE(inspection.isValidPending());
    EXPECT_EQ(inspection.state->operationId, a_.state.operationId);
    EXPECT_EQ(inspection.state->candidateUmkKeyId, a_.state.candidateUmkKeyId);
    const auto bundle = runTask(a_.world.hold->readPendingBundleForRecovery(a_.state.operationId));
    EXPECT_EQ(bundle.candidateUmk, a_.bundle.candidateUmk);
    EXPECT_EQ(bundle.candidatePersonalDek, a_.bundle.candidatePersonalDek);
    const auto evidence = runTask(a_.world.hold->readCandidateSelectionEvidence());
    ASSERT_TRUE(evidence.has_value());
    EXPECT_EQ(evidence->state(), "selected");
  }

  qv::test::TempDir root_;
  access::test::PortalApiWorld api_{test::kPrincipal};
  Device a_{root_.path(), "data-a", api_.backend().baseUrl(), api_};
  Device b_{root_.path(), "data-b", api_.backend().baseUrl(), api_};
  qv::test::FakeRecoveryService fake_{api_.backend()};
  const crypto::SecretKey code_{crypto::Bytes(32, 0x5c)};
  std::vector<PersonalEncryptedHistoryRecord> serverHistory_;
};

TEST_F(CompetingCandidates, ADeviceMergesEveryCandidateAndTheServerSelectsIt) {
  serveAsHistoryOfA();
  serveFor(a_);
  const PersonalRecoveryCandidateOverview before = runTask(a_.coordinator->inspect());
  ASSERT_EQ(before.authorizations.size(), 2u);
  EXPECT_EQ(before.localOperationId, a_.state.operationId);
  EXPECT_FALSE(before.allContributionsComplete());
  EXPECT_EQ(failureOf([&] { prepareA(); }),
            "candidate_contribution_missing: Each originating device must contribute its candidate history first.");

  contributeBoth();
  EXPECT_EQ(fake_.candidatePages(a_.state.operationId).size(), 2u);
  EXPECT_EQ(fake_.candidatePages(b_.state.operationId).size(), 2u);
  const PersonalRecoveryCandidateOverview after = runTask(a_.coordinator->inspect());
  ASSERT_TRUE(after.allContributionsComplete());
  EXPECT_EQ(after.receipts.at(b_.state.operationId)->recordCount(), kRecordsPerDevice);

  EXPECT_EQ(failureOf([&] { runTask(a_.coordinator->prepare({})); }),
            "candidate_unlock_required: Home desktop requires its Access Code or originating device.");
  const PersonalRecoveryCandidatePreparedResolution prepared = prepareA();
  EXPECT_EQ(prepared.candidateUmks.at(b_.state.operationId), b_.bundle.candidateUmk);
  // The same entries written on two devices carry their own stamps.
  EXPECT_EQ(prepared.draft.conflicts.size(), static_cast<std::size_t>(kRecordsPerDevice));
  const PersonalRecoveryCandidateChoices choices = choicesFor(prepared, a_.state.operationId, b_.state.operationId);

  EXPECT_EQ(failureOf([&] { runTask(a_.coordinator->finalize(true, choices, prepared, b_.state.operationId)); }),
            "candidate_source_authority_mismatch: Another candidate can be continued only from its originating device.");
  EXPECT_EQ(failureOf([&] { runTask(a_.coordinator->finalize(false, choices, prepared, a_.state.operationId)); }),
            "winner_confirmation_required: Confirm the winning recovery candidate explicitly.");
  const fs::path file = a_.store->fileFor(PersonalResolvedHistoryKind::candidate, a_.state.operationId);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fake_.candidateSelections().empty());

  const OJson receipt = runTask(a_.coordinator->finalize(true, choices, prepared, a_.state.operationId));
  EXPECT_EQ(receipt["selected_operation_id"], a_.state.operationId);
  EXPECT_EQ(fake_.selectedOperation(), a_.state.operationId);
  ASSERT_TRUE(fs::exists(file));
  ASSERT_TRUE(runTask(a_.world.storage->read(kCandidateResolvedHistoryReceiptKey)).has_value());
  expectSelectedPairOfA();

  // The stored artifact: every record under A's candidate key, each conflict
  // as chosen, the binding naming both contributions.
  const PersonalResolvedHistoryStoredArtifact stored = runTask(a_.store->reopenForForwardRecovery(
      *a_.state.candidatePersonalDekId, a_.bundle.candidateUmk, a_.state.operationId,
      [](const PersonalResolvedHistoryArtifact&) -> Task<void> { co_return; }));
  ASSERT_EQ(stored.artifact.records().size(), static_cast<std::size_t>(kRecordsPerDevice));
  std::map<std::string, std::string> hlcOf[2];
  for (const auto& version : prepared.draft.conflicts) {
    for (const auto& each : version.versions) {
      if (each.sourceId == a_.state.operationId) hlcOf[0][version.recordId] = each.record.hlc;
      if (each.sourceId == b_.state.operationId) hlcOf[1][version.recordId] = each.record.hlc;
    }
  }
  const std::map<std::string, crypto::SecretKey> aKey = {{*a_.state.candidatePersonalDekId, *a_.bundle.candidatePersonalDek}};
  for (const PersonalEncryptedHistoryRecord& record : stored.artifact.records()) {
    const int index = std::stoi(record.recordId.substr(2));
    EXPECT_EQ(record.hlc, hlcOf[index % 2][record.recordId]) << record.recordId;
    EXPECT_TRUE(epochs::EpochPersonalHistoryDecryptabilityVerifier::inspectNow(record, aKey).decryptable);
  }
  ASSERT_TRUE(stored.artifact.candidateResolutionBinding().has_value());
  EXPECT_EQ(stored.artifact.candidateResolutionBinding()->operationIds().size(), 2u);
  EXPECT_EQ(stored.receipt.recordCount, kRecordsPerDevice);

  // A later inspect replays the committed selection instead of resolving
  // the competition again.
  EXPECT_EQ(failureOf([&] { runTask(a_.coordinator->inspect()); }).substr(0, 27), "candidate_selection_resumed");
  EXPECT_EQ(fake_.candidateSelections().size(), 1u);
}

TEST_F(CompetingCandidates, ACompetitionThatIsNotReadyIsNeverResolved) {
  serveAsHistoryOfA();
  serveFor(a_);
  const auto blockedWith = [&](std::function<void(qv::test::FakeBackend::RecoveryInspectionState&)> edit) {
    qv::test::FakeBackend::RecoveryInspectionState server;
    server.principal = test::kPrincipal;
    server.umkLatestKeyId = a_.state.sourceUmkKeyId;
    server.activeDekId = a_.state.sourcePersonalDekIds.front();
    server.dekIds = a_.state.sourcePersonalDekIds;
    server.recordDekIds = a_.state.sourceRecordDekIds;
    server.historyDigest = a_.state.sourceHistoryCheckpoint;
    server.operationPresent = true;
    server.operationStatus = "competing";
    server.holdPresent = false;
    server.operations = {a_.operationEntry("candidate_staged"), b_.operationEntry("candidate_staged")};
    edit(server);
    api_.backend().enableRecoveryInspection(server);
    return failureOf([&] { runTask(a_.coordinator->inspect()); });
  };
  const std::string blocked = "candidate_resolution_blocked: Competing candidates are not ready for loss-safe resolution.";
  EXPECT_EQ(blockedWith([](auto& s) { s.holdPresent = true; }), blocked);
  EXPECT_EQ(blockedWith([](auto& s) { s.resolutionStatus = "ambiguous"; }), blocked);
  EXPECT_EQ(blockedWith([](auto& s) { s.operations.pop_back(); }), blocked);
  EXPECT_EQ(blockedWith([](auto& s) { s.operationStatus = "present"; }), blocked);
  // An operation in another state is not authorized: with two, one is left;
  // with three, the competing set names one more than was authorized.
  EXPECT_EQ(blockedWith([&](auto& s) { s.operations[1]["state"] = "abandoned"; }),
            "candidate_set_incomplete: The complete competing candidate set is unavailable.");
  EXPECT_EQ(blockedWith([](auto&) {}), "done");
  const std::string third = "ffffffff-0000-4000-8000-0000000000ff";
  fake_.addCompetingSet(test::kPrincipal, {"u1"},
                        {{a_.state.operationId, a_.state.sourceUmkKeyId, a_.state.candidateUmkKeyId,
                          *a_.state.candidatePersonalDekId},
                         {b_.state.operationId, b_.state.sourceUmkKeyId, b_.state.candidateUmkKeyId,
                          *b_.state.candidatePersonalDekId},
                         {third, a_.state.sourceUmkKeyId, "ffffffff-0000-4000-8000-0000000000f1",
                          "ffffffff-0000-4000-8000-0000000000f2"}});
  EXPECT_EQ(blockedWith([&](auto& s) {
              OJson abandoned = s.operations[1];
              abandoned["operation_id"] = third;
              abandoned["state"] = "abandoned";
              s.operations.push_back(abandoned);
            }),
            "candidate_set_changed: The competing candidate set changed.");
  EXPECT_TRUE(fake_.candidatePages(a_.state.operationId).empty());
}

TEST_F(CompetingCandidates, AServerRecordUnderAKeyNoCandidateOpensBlocksThePreparation) {
  contributeBoth();
  PersonalEncryptedHistoryRecord stranger = serverHistory_.front();
  stranger.recordId = "z-999";
  stranger.dekId = "ffffffff-0000-4000-8000-0000000000d9";
  serverHistory_.push_back(stranger);
  serveFor(a_);
  EXPECT_EQ(failureOf([&] { prepareA(); }),
            "server_history_key_unavailable: A retained Personal history key is unavailable. Recovery remains "
            "blocked.");
  EXPECT_TRUE(fake_.candidateSelections().empty());
}

TEST_F(CompetingCandidates, TheLocalAuthorityIsTheHoldsOwnCompleteSourcePackage) {
  serveAsHistoryOfA();
  PersonalRecoveryCandidateUnlocker unlocker(nullptr, a_.world.keyManager, a_.world.hold, [this] {
    return a_.comparison->loadResolutionInput(false);
  });
  const OJson entry = {{"operation_id", a_.state.operationId},
                       {"source_umk_key_id", a_.state.sourceUmkKeyId},
                       {"candidate_umk_key_id", a_.state.candidateUmkKeyId},
                       {"candidate_personal_dek_id", *a_.state.candidatePersonalDekId}};
  struct Case {
    const char* name;
    std::function<void(recovery_hold::LocalRecoveryPendingState&, OJson&)> edit;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as held", [](auto&, auto&) {}, true},
      {"still candidate prepared",
       [](auto& s, auto&) { s.phase = recovery_hold::LocalRecoveryPendingPhase::candidatePrepared; }, false},
      {"a backup not proved readable", [](auto& s, auto&) { s.sourcePreRekey->verifiedReadable = false; }, false},
      {"no pre-re-key backup", [](auto& s, auto&) { s.sourcePreRekey.reset(); }, false},
      {"another backup", [](auto& s, auto&) { s.sourcePreRekey->backupId = "another-backup"; }, false},
      {"another candidate history", [](auto& s, auto&) { s.candidateHistoryCheckpoint = std::string(64, 'e'); },
       false},
      {"an entry of another candidate UMK",
       [&](auto&, auto& e) { e["candidate_umk_key_id"] = b_.state.candidateUmkKeyId; }, false},
      {"an entry of another source UMK", [](auto&, auto& e) { e["source_umk_key_id"] = "umk-elsewhere"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recovery_hold::LocalRecoveryPendingState state = a_.state;
    OJson edited = entry;
    c.edit(state, edited);
    EXPECT_EQ(failureOf([&] { runTask(unlocker.validateLocalAuthority(state, edited)); }),
              c.accepted ? "done"
                         : "candidate_source_authority_mismatch: This device does not retain the complete source "
                           "package for its candidate.");
  }
}

// "<root>\n<profile of A>\n<backend url>\n<B's operation>\n<code>\n<mode>": A
// prepares and finalizes in a process of its own until it is ended; mode
// "commit" ends itself once the selected pair is written.
TEST(CompetingCandidatesChild, RunsUntilKilled) {
  const char* plan = std::getenv(kChildVariable);
  if (!plan) GTEST_SKIP() << "only as the child of CompetingCandidatesCrash";
  std::istringstream in(plan);
  std::string root, profile, url, other, code, mode;
  for (std::string* line : {&root, &profile, &url, &other, &code, &mode}) std::getline(in, *line);
  access::test::PortalApiWorld api{test::kPrincipal};
  Device a(root, "data-a", url, api, profile);
  a.attach();
  if (mode == "commit") a.world.storage->arm(test::HoldWatchingStorage::Trap::killAfter,
                                             test::holdStateWrite("local_history_committed+checkpoint"));
  const PersonalRecoveryCandidatePreparedResolution prepared = runTask(a.coordinator->prepare({{other, code}}));
  runTask(a.coordinator->finalize(true, choicesFor(prepared, a.state.operationId, other), prepared,
                                  a.state.operationId));
  FAIL() << "the run ended before it was killed";
}

class CompetingCandidatesCrash : public CompetingCandidates, public ::testing::WithParamInterface<std::string> {};

TEST_P(CompetingCandidatesCrash, TheNextInspectFinishesTheSelection) {
  contributeBoth();
  serveFor(a_);
  const std::string mode = GetParam();
  std::atomic<pid_t> child{0};
  std::atomic<bool> killed{false};
  std::mutex mutex;
  std::vector<std::string> requestDigests;
  fake_.setCandidateObserver([&](Route route, const OJson& body) {
    if (route != Route::selection) return;
    {
      std::lock_guard lock(mutex);
      requestDigests.push_back(canonicalRecoveryDigest(body));
    }
    // Ended before the answer reaches it: the selection stays prepared.
    if (mode != "prepared" || killed.exchange(true)) return;
    while (child.load() == 0) std::this_thread::yield();
    ::kill(child.load(), SIGKILL);
  });
  const pid_t pid = ::qv::test::spawnSelfCase(
      "CompetingCandidatesChild.RunsUntilKilled",
      {std::string(kChildVariable) + "=" + root_.path().string() + "\n" + a_.world.profileId() + "\n" +
       api_.backend().baseUrl() + "\n" + b_.state.operationId + "\n" + codeText() + "\n" + mode});
  ASSERT_GT(pid, 0);
  child = pid;
  int waited = 0;
  ASSERT_EQ(::waitpid(pid, &waited, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(waited)) << waited;
  ASSERT_EQ(fake_.selectedOperation(), a_.state.operationId);
  const auto left = runTask(a_.world.hold->readCandidateSelectionEvidence());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->state(), mode == "prepared" ? "prepared" : "selected");

  EXPECT_EQ(failureOf([&] { runTask(a_.coordinator->inspect()); }),
            "candidate_selection_resumed: The selected recovery candidate was restored. Continue recovery to apply it.");
  expectSelectedPairOfA();
  std::lock_guard lock(mutex);
  if (mode == "prepared") {
    // The same request sent again.
    ASSERT_EQ(requestDigests.size(), 2u);
    EXPECT_EQ(requestDigests[0], requestDigests[1]);
  } else {
    EXPECT_EQ(requestDigests.size(), 1u);  // replayed from the evidence
  }
  EXPECT_EQ(fake_.candidateSelections().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Points, CompetingCandidatesCrash, ::testing::Values("prepared", "commit"),
                         [](const auto& info) { return "KilledAfter_" + info.param; });

}  // namespace
}  // namespace qv::recovery
