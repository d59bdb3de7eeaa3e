// The desktop access pass over the session's real keyring, a real preference
// file and the loopback fake backend: the outcome of each kind of workspace,
// one pass at a time with one credentialed follow-up, a signed-out session,
// a refresh that cannot be verified, and the access-state snapshot.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/access/desktop_access_orchestrator.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "testing/fakes/temp_dir.h"

namespace qv::access {
namespace {

using Outcome = DesktopAccessWorkspaceOutcome;
using OJson = nlohmann::ordered_json;

constexpr char kPrincipal[] = "desk-user";
constexpr char kEmail[] = "desk@example.test";
constexpr char kMember[] = "11111111-aaaa-4aaa-8aaa-000000000001";
constexpr char kOwner[] = "11111111-aaaa-4aaa-8aaa-000000000002";
constexpr char kShared[] = "11111111-aaaa-4aaa-8aaa-000000000003";
constexpr char kLatestTkPath[] = "/portal/tk-wraps/latest-key-id/";

nlohmann::json membership(const std::string& id, const std::string& role, const std::string& status = "active") {
  return {{"workspace_id", id}, {"workspace_name", "Team " + id.substr(id.size() - 1)}, {"role", role},
          {"status", status}};
}

// One device of the account: its keyring profile, key manager and the
// orchestrator as the session builds it.
struct Device {
  std::string profile;
  std::shared_ptr<keys::EpochKeyManager> keys;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold;
  std::shared_ptr<PreferenceStore> preferences;
  std::shared_ptr<authority::PersonalSourceAuthorityEnrollmentCoordinator> enrollment;
  std::shared_ptr<DesktopAccessOrchestrator> orchestrator;
  std::optional<keys::ResolvedKey> umk;
  std::optional<OJson> keypair;
};

class DesktopAccess : public ::testing::Test {
 protected:
  DesktopAccess() {
    backend().enablePortalKeys(kPrincipal);
    backend().enableSourceAuthorityEnrollment(kPrincipal);
    backend().enableUmkAuthorityLineage();
    setMemberships({});
  }
  ~DesktopAccess() override {
    for (const std::string& profile : profiles_) {
      auto scoped = storageOf(profile);
      for (const auto& [key, value] : runTask(scoped->readAll())) runTask(scoped->remove(key));
    }
  }

  qv::test::FakeBackend& backend() { return world_.backend(); }
  void setMemberships(nlohmann::json workspaces) {
    backend().addAccount(kEmail, "pw", {{"id", kPrincipal}, {"workspaces", std::move(workspaces)}});
  }
  std::shared_ptr<ProfileScopedSecureStorage> storageOf(const std::string& profile) {
    return std::make_shared<ProfileScopedSecureStorage>(profile, keyring_);
  }

  // A device with a UMK here; with `keypair`, its key-pair record on the
  // server. `api` overrides the signed-in client.
  Device device(bool keypair = true, std::shared_ptr<QuillvaneApiService> api = nullptr) {
    profiles_.push_back("p_" + generateUuidV4());
    Device d;
    d.profile = profiles_.back();
    runTask(storageOf(d.profile)->write("access_token", keys::test::accessTokenWithClaims({{"sub", kPrincipal}})));
    d.keys = std::make_shared<keys::EpochKeyManager>(storageOf(d.profile), logger_);
    d.umk = runTask(d.keys->ensureUmk());
    runTask(d.keys->markPersonalAccessSetupCompleted());
    if (keypair) {
      d.keypair = runTask(d.keys->generateAndWrapUmkKeypair(d.umk->key, d.umk->keyId));
      (*d.keypair)["id"] = generateUuidV4();
      (*d.keypair)["generation"] = 1;
      (*d.keypair)["metadata"] = {{"alg", "X25519"}};
      backend().seedUmkKeypair(*d.keypair);
    }
    wire(d, api ? api : world_.api());
    return d;
  }
  void wire(Device& d, std::shared_ptr<QuillvaneApiService> api) {
    auto remote = std::make_shared<KeyWrapRemoteService>(api, logger_);
    d.hold = std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>(d.profile, storageOf(d.profile));
    auto hold = d.hold;
    auto provisioning = std::make_shared<keys::EpochKeyProvisioningService>(
        remote, d.keys, logger_, [hold] { return hold->assertNoPendingRecovery(); });
    provisioning->installKeyManagerRefreshCallbacks();
    d.preferences = std::make_shared<PreferenceStore>(home_.path() / (d.profile + ".json"));
    d.enrollment = std::make_shared<authority::PersonalSourceAuthorityEnrollmentCoordinator>(
        api, remote, d.keys, d.hold,
        std::make_shared<authority::PersonalSourceAuthorityEnrollmentCoordinator::JournalStore>(d.profile,
                                                                                               storageOf(d.profile)),
        logger_);
    auto lineage = std::make_shared<authority::PersonalUmkAuthorityLineageCoordinator>(
        api, d.hold,
        std::make_shared<authority::PersonalUmkAuthorityLineageCoordinator::JournalStore>(d.profile,
                                                                                         storageOf(d.profile)),
        d.enrollment->lineageFunctions(), logger_);
    DesktopAccessCollaborators with{api, remote, provisioning, d.keys, d.hold, d.enrollment, lineage, d.preferences,
                                    logger_};
    d.orchestrator = std::make_shared<DesktopAccessOrchestrator>(std::move(with));
  }

  // The workspace's first TK, made on another device of the account and
  // granted to `recipient`'s key pair, as the server keeps it.
  void grantTeamKeyOnAnotherDevice(const std::string& workspaceId, const Device& recipient) {
    Device other = device(false);
    const keys::ResolvedKey tk = runTask(other.keys->ensureTk(workspaceId));
    std::optional<crypto::KeyWrapRecord> wrap =
        runTask(other.keys->createUmkKeypairWrapForTk(tk.key, tk.keyId, *recipient.keypair, workspaceId));
    ASSERT_TRUE(wrap.has_value());
    backend().seedTkWrap(wrap->toJson());
  }

  std::vector<std::string> outcomesOf(const DesktopAccessSyncResult& result) {
    std::vector<std::string> names;
    for (const auto& workspace : result.workspaceResults) {
      names.push_back(workspace.workspaceId.substr(workspace.workspaceId.size() - 1) + ":" +
                      desktopAccessWorkspaceOutcomeName(workspace.outcome));
    }
    return names;
  }
  std::size_t tkUploads() { return backend().countOf("POST", "/portal/tk-wraps/"); }

  access::test::PortalApiWorld world_{kPrincipal};
  qv::test::TempDir home_;
  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::vector<std::string> profiles_;
};

TEST_F(DesktopAccess, EachWorkspaceGetsItsOutcomeAndTheNextPassFindsTheKeysHere) {
  Device d = device();
  grantTeamKeyOnAnotherDevice(kShared, d);
  setMemberships({membership(kMember, "member"), membership(kOwner, "owner"), membership(kShared, "member"),
                  membership("11111111-aaaa-4aaa-8aaa-000000000009", "owner", "invited")});
  const DesktopAccessSyncResult first = runTask(d.orchestrator->synchronizeTeamAccess());
  EXPECT_EQ(outcomesOf(first),
            (std::vector<std::string>{"1:memberPending", "2:bootstrappedAdmin", "3:importedExisting"}));
  EXPECT_EQ(d.preferences->getBool(kDesktopAccessLastHadWorkspacePreference), std::optional<bool>(true));
  // The owner's first TK went up wrapped to the own key pair.
  ASSERT_EQ(tkUploads(), 1u);
  const OJson upload = OJson::parse(backend().requestsTo("POST", "/portal/tk-wraps/")[0].body);
  EXPECT_EQ(upload["workspace_id"], kOwner);
  EXPECT_EQ(upload["wrap_type"], "umk_keypair");
  EXPECT_TRUE(backend().lineageHead().has_value()) << "the enrolled pass let the lineage check run";

  const DesktopAccessSyncResult second = runTask(d.orchestrator->synchronizeTeamAccess());
  EXPECT_EQ(outcomesOf(second),
            (std::vector<std::string>{"1:memberPending", "2:alreadyAvailable", "3:alreadyAvailable"}));
  EXPECT_EQ(tkUploads(), 1u);
}

TEST_F(DesktopAccess, AnOwnerWithoutAKeypairRecordFailsAndNothingIsPublished) {
  Device d = device(false);
  setMemberships({membership(kOwner, "owner")});
  const DesktopAccessSyncResult result = runTask(d.orchestrator->synchronizeTeamAccess());
  EXPECT_EQ(outcomesOf(result), (std::vector<std::string>{"2:failed"}));
  EXPECT_EQ(tkUploads(), 0u);
  EXPECT_TRUE(backend().storedUmkKeypairs().empty());
  EXPECT_TRUE(sink_->contains(
      "[Desktop Access] Waiting for confirmed Personal setup before publishing a new UMK keypair."));
}

TEST_F(DesktopAccess, TwoPlainCallsShareOnePassAndItsResult) {
  Device d = device();
  setMemberships({membership(kOwner, "owner")});
  std::vector<Task<DesktopAccessSyncResult>> calls;
  calls.push_back(d.orchestrator->synchronizeTeamAccess());
  calls.push_back(d.orchestrator->synchronizeTeamAccess());
  const std::vector<DesktopAccessSyncResult> results = runTask(whenAll(std::move(calls)));
  EXPECT_EQ(outcomesOf(results[0]), (std::vector<std::string>{"2:bootstrappedAdmin"}));
  EXPECT_EQ(outcomesOf(results[1]), outcomesOf(results[0]));
  EXPECT_EQ(backend().countOf("GET", "/me/"), 1u);
  EXPECT_EQ(tkUploads(), 1u);
}

TEST_F(DesktopAccess, APasswordCallThenASecretCallDuringAPassShareOneFollowUp) {
  Device d = device();
  setMemberships({membership(kMember, "member")});
  std::vector<Task<DesktopAccessSyncResult>> calls;
  calls.push_back(d.orchestrator->synchronizeTeamAccess());
  calls.push_back(d.orchestrator->synchronizeTeamAccess(crypto::SecretText("pw Access 7")));
  calls.push_back(d.orchestrator->synchronizeTeamAccess(std::nullopt, crypto::SecretKey(crypto::Bytes(32, 9))));
  const std::vector<DesktopAccessSyncResult> results = runTask(whenAll(std::move(calls)));
  for (const auto& result : results) EXPECT_EQ(outcomesOf(result), (std::vector<std::string>{"1:memberPending"}));
  EXPECT_EQ(backend().countOf("GET", "/me/"), 2u) << "the running pass and one follow-up";

  // A later credentialed call with nothing running starts a pass of its own.
  runTask(d.orchestrator->synchronizeTeamAccess(crypto::SecretText("pw Access 7")));
  EXPECT_EQ(backend().countOf("GET", "/me/"), 3u);
}

TEST_F(DesktopAccess, AFailedPassFailsItsFollowUpWhichNeverRuns) {
  // Without a key-pair record on the server the pass meets the hold.
  Device d = device(false);
  setMemberships({membership(kOwner, "owner")});
  runTask(d.hold->writeStaging(recovery_hold::test::stagingBundle(d.profile),
                               recovery_hold::test::stagingState(d.profile)));
  Task<DesktopAccessSyncResult> running = d.orchestrator->synchronizeTeamAccess();
  Task<DesktopAccessSyncResult> followUp = d.orchestrator->synchronizeTeamAccess(crypto::SecretText("pw Access 7"));
  EXPECT_THROW(runTask(std::move(running)), LocalRecoveryPendingException);
  EXPECT_THROW(runTask(std::move(followUp)), LocalRecoveryPendingException);
  EXPECT_EQ(backend().countOf("GET", "/me/"), 1u) << "the follow-up did not run";
  EXPECT_EQ(tkUploads(), 0u);
}

TEST_F(DesktopAccess, SignedOutThePassIsEmptyAndTheSnapshotHasNoWorkspaceStatus) {
  QuillvaneApiServiceSettings settings;
  settings.accountBaseUrl = backend().baseUrl();
  settings.portalBaseUrl = backend().baseUrl();
  settings.syncBaseUrl = backend().syncBaseUrl();
  auto signedOut = std::make_shared<QuillvaneApiService>(
      std::move(settings), std::make_shared<qv::test::InMemorySecureStorage>(), logger_,
      sendThrough(std::make_shared<HttpClient>()));
  Device d = device(true, signedOut);
  setMemberships({membership(kOwner, "owner")});
  EXPECT_TRUE(runTask(d.orchestrator->synchronizeTeamAccess()).workspaceResults.empty());
  EXPECT_FALSE(d.preferences->containsKey(kDesktopAccessLastHadWorkspacePreference));
  EXPECT_TRUE(sink_->contains("[Desktop Access] Skipping workspace membership fetch while logged out"));
  const DesktopAccessSnapshot snapshot = runTask(d.orchestrator->inspectAccessState());
  EXPECT_EQ(snapshot.status, DesktopAccessStatus::workspaceStatusUnavailable);
  EXPECT_FALSE(snapshot.workspaceStatusAvailable);
  EXPECT_EQ(desktopPersonalAccessStatusName(snapshot.personalStatus), "unavailable");
  EXPECT_EQ(backend().countOf("GET", "/me/"), 0u);
}

TEST_F(DesktopAccess, MembershipsThatCannotBeReadAreLoggedByTypeWithoutTheServersBody) {
  Device d = device();
  runTask(d.preferences->setBool(kDesktopAccessLastHadWorkspacePreference, true));
  backend().always("GET", "/me/", qv::test::FakeBackend::html(500, "<html>backend trace</html>"));
  EXPECT_TRUE(runTask(d.orchestrator->synchronizeTeamAccess()).workspaceResults.empty());
  EXPECT_TRUE(sink_->contains("[Desktop Access] Failed to fetch workspace memberships: "));
  for (const std::string& line : sink_->lines) EXPECT_EQ(line.find("backend trace"), std::string::npos) << line;
  EXPECT_EQ(d.preferences->getBool(kDesktopAccessLastHadWorkspacePreference), std::optional<bool>(true))
      << "an unread list says nothing about the workspaces";
}

TEST_F(DesktopAccess, ARefreshThatCannotBeVerifiedLeavesTheOwnerPendingWithoutABootstrap) {
  Device d = device();
  setMemberships({membership(kOwner, "owner")});
  backend().script("GET", kLatestTkPath, qv::test::FakeBackend::apiError(404, "", "Not found."));
  backend().always("GET", kLatestTkPath, qv::test::FakeBackend::html(500));
  const DesktopAccessSyncResult result = runTask(d.orchestrator->synchronizeTeamAccess());
  EXPECT_EQ(outcomesOf(result), (std::vector<std::string>{"2:memberPending"}));
  EXPECT_EQ(tkUploads(), 0u);
  EXPECT_TRUE(sink_->contains(std::string("[Desktop Access] Could not verify refreshed Team Access for ") + kOwner));
}

TEST_F(DesktopAccess, PersonalStatusIsNotSetUpWithoutAnAccountUmkAndOnDeviceWhenTheServerIsAway) {
  Device d = device();
  backend().setDataAccessState("not_set_up");
  EXPECT_EQ(desktopPersonalAccessStatusName(runTask(d.orchestrator->inspectAccessState()).personalStatus),
            "notSetUp");

  Device away = device(true, world_.apiAt("http://127.0.0.1:9"));
  const DesktopAccessSnapshot snapshot = runTask(away.orchestrator->inspectAccessState());
  EXPECT_EQ(desktopPersonalAccessStatusName(snapshot.personalStatus), "availableOnDevice");
  EXPECT_EQ(snapshot.status, DesktopAccessStatus::workspaceStatusUnavailable);
  EXPECT_TRUE(sink_->contains("[Desktop Access] Personal status unavailable: "));
}

TEST_F(DesktopAccess, AMemberWrapForAnOlderUmkNeedsAnAdminsGrant) {
  Device d = device();
  backend().seedUmkWrap({{"wrap_id", generateUuidV4()},
                         {"wrap_type", "recovery"},
                         {"key_id", d.umk->keyId},
                         {"scope", "umk"},
                         {"user_id", kPrincipal},
                         {"ciphertext", "c2VhbGVk"},
                         {"metadata", {{"alg", "aes-gcm"}, {"v", 1}}}});
  for (const auto& [workspace, umkKeyId] :
       std::vector<std::pair<std::string, std::string>>{{kMember, "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d"},
                                                        {kShared, d.umk->keyId}}) {
    backend().seedTkWrap({{"wrap_id", generateUuidV4()},
                          {"key_id", "tk-" + workspace},
                          {"scope", "tk"},
                          {"wrap_type", "umk_keypair"},
                          {"workspace_id", workspace},
                          {"member_user_id", kPrincipal},
                          {"ciphertext", "c2VhbGVk"},
                          {"metadata", {{"umk_key_id", umkKeyId}}}});
  }
  setMemberships({membership(kMember, "member"), membership(kShared, "member")});
  const DesktopAccessSnapshot snapshot = runTask(d.orchestrator->inspectAccessState());
  ASSERT_EQ(snapshot.workspaces.size(), 2u);
  EXPECT_EQ(desktopTeamAccessStatusName(snapshot.workspaces[0].teamStatus), "adminGrantNeeded");
  // The current UMK's wrap counts; without an active data key it needs repair.
  EXPECT_EQ(desktopTeamAccessStatusName(snapshot.workspaces[1].teamStatus), "repairNeeded");
  EXPECT_EQ(snapshot.workspaces[1].workspaceName, "Team 3");
  EXPECT_EQ(snapshot.status, DesktopAccessStatus::teamAccessPending);
  EXPECT_TRUE(snapshot.workspaceStatusAvailable);
}

}  // namespace
}  // namespace qv::access
