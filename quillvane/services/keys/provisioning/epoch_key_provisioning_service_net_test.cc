// Publication with read-back, data-key wrap uploads and reconciliation, and
// the refreshes, against the loopback fake backend.
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"

#include <gtest/gtest.h>

#include "quillvane/services/keys/provisioning/testing/provisioning_world.h"
#include "quillvane/services/keys/testing/failure_text.h"
#include "quillvane/services/keys/testing/sealed_wraps.h"
#include "quillvane/services/keys/testing/staged_setup.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"

namespace qv::keys::test {
namespace {

using crypto::AccessMethodTargetState;
using crypto::DekWrapRecord;
using crypto::KeyWrapRecord;
using crypto::PendingWorkspaceDekWrapOutcome;
using crypto::SecretKey;
using qv::test::FakeHttpResponse;
using json = nlohmann::ordered_json;

constexpr char kUser[] = "user-1";
const SecretKey kUmk(crypto::Bytes(32, 0x71));
const SecretKey kDek(crypto::Bytes(32, 0x72));

class ProvisioningTest : public ::testing::Test {
 protected:
  ProvisioningTest() { service_ = world_.service([this]() -> Task<void> {
      if (recoveryPending_) throw LocalRecoveryPendingException("Local recovery is pending.");
      co_return;
    });
  }

  // An Access Password wrap of the UMK, stored here as the onboarding does.
  KeyWrapRecord storedPasswordWrap() {
    const KeyWrapRecord wrap = runTask(world_.manager->createRecoveryPasswordWrapForUmk(kUmk, "umk-1", "pass word"));
    runTask(world_.manager->storeRecoveryWrap(wrap));
    return wrap;
  }
  std::optional<crypto::AccessMethodTargetStatus> httpStatus(const std::string& wrapId) {
    for (const KeyWrapRecord& wrap : runTask(world_.manager->getStoredRecoveryWraps())) {
      if (wrap.wrapId != wrapId) continue;
      const auto found = wrap.targetStatuses.find("http");
      if (found != wrap.targetStatuses.end()) return found->second;
    }
    return std::nullopt;
  }
  static KeyWrapRecord teamWrap() {
    KeyWrapRecord record;
    record.wrapId = generateUuidV4();
    record.keyId = "tk-1";
    record.scope = "tk";
    record.wrapType = "device";
    record.ciphertext = "Y2lwaGVy";
    record.workspaceId = "ws-1";
    record.memberUserId = "member-9";
    return record;
  }
  static DekWrapRecord workspaceWrap(std::string ciphertext = "d3JhcHBlZA") {
    DekWrapRecord record;
    record.dekId = "dek-w";
    record.accessKeyId = "tk-1";
    record.domain = "workspace";
    record.workspaceId = "ws-1";
    record.ciphertext = std::move(ciphertext);
    record.metadata = json{{"wrap_id", "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"}};
    return record;
  }

  KeyManagerWorld keys_;
  ProvisioningWorld world_{keys_};
  bool recoveryPending_ = false;
  std::shared_ptr<EpochKeyProvisioningService> service_;
};

TEST_F(ProvisioningTest, APasswordWrapReadBackVerifiedIsMarkedPublishedForTheAccount) {
  const KeyWrapRecord wrap = storedPasswordWrap();
  const crypto::WrapPublicationAcknowledgement ack = runTask(service_->publishWrap(wrap));
  EXPECT_TRUE(ack.readBackVerified);
  EXPECT_TRUE(ack.confirms(wrap, true));
  EXPECT_EQ(ack.userId, kUser);
  EXPECT_EQ(world_.backend.countOf("GET", "/portal/umk-wraps/by-wrap-id/" + wrap.wrapId + "/"), 1u);
  const std::optional<crypto::AccessMethodTargetStatus> http = httpStatus(wrap.wrapId);
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->state, AccessMethodTargetState::publishedReadBackVerified);
  const std::vector<KeyWrapRecord> stored = runTask(world_.manager->getStoredRecoveryWraps());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].apiRowId, ack.apiRowId);
}

TEST_F(ProvisioningTest, AReadBackOfAnotherRowFailsThePublication) {
  const KeyWrapRecord wrap = storedPasswordWrap();
  json other = serverUmkWrap(wrap, kUser);
  other["id"] = 999;
  world_.backend.script("GET", "/portal/umk-wraps/by-wrap-id/" + wrap.wrapId + "/",
                        FakeHttpResponse::text(200, other.dump()));
  EXPECT_EQ(failureOf(service_->publishWrap(wrap)), "UMK wrap read-back did not match publication");
  const std::optional<crypto::AccessMethodTargetStatus> http = httpStatus(wrap.wrapId);
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->state, AccessMethodTargetState::failed);
  EXPECT_EQ(http->failureCode, "publication_failed");
  EXPECT_TRUE(world_.sink->contains("Wrap publish failed: UMK wrap read-back did not match publication"));
}

TEST_F(ProvisioningTest, ATeamWrapIsNotReadBackAndRecordsItsMemberIdentity) {
  const crypto::WrapPublicationAcknowledgement ack = runTask(service_->publishWrap(teamWrap()));
  EXPECT_FALSE(ack.readBackVerified);
  EXPECT_EQ(ack.userId, "member-9");
  EXPECT_EQ(EpochKeyManagerTestAccess(*world_.manager).workspaceMemberUserIds().at("ws-1"), "member-9");
  EXPECT_EQ(world_.backend.countOf("GET", "/portal/umk-wraps/by-wrap-id/" + ack.wrapId + "/"), 0u);
}

TEST_F(ProvisioningTest, APendingLocalRecoveryStopsPersonalPublicationBeforeAnythingIsMarked) {
  const KeyWrapRecord wrap = storedPasswordWrap();
  const std::optional<crypto::AccessMethodTargetStatus> before = httpStatus(wrap.wrapId);
  recoveryPending_ = true;
  EXPECT_THROW(runTask(service_->publishWrap(wrap)), LocalRecoveryPendingException);
  EXPECT_EQ(httpStatus(wrap.wrapId), before);
  EXPECT_EQ(world_.backend.countOf("POST", "/portal/umk-wraps/"), 0u);
  EXPECT_THROW(runTask(service_->publishDekWrap(personalDekWrapUnder(kDek, "dek-1", kUmk, "umk-1", kUser))),
               LocalRecoveryPendingException);
  EXPECT_THROW(runTask(service_->refreshUmk()), LocalRecoveryPendingException);
  EXPECT_EQ(world_.backend.requests().size(), 0u);
  // Team material is not personal.
  EXPECT_FALSE(runTask(service_->publishWrap(teamWrap())).readBackVerified);
}

TEST_F(ProvisioningTest, DataKeyWrapUploadsAnswerInsteadOfFailing) {
  const DekWrapRecord personal = personalDekWrapUnder(kDek, "dek-1", kUmk, "umk-1", kUser);
  EXPECT_TRUE(runTask(service_->publishDekWrap(personal)));
  EXPECT_TRUE(runTask(service_->publishDekWrap(personal)));  // already on the server
  world_.backend.script("POST", "/portal/personal-dek-wraps/", FakeHttpResponse::text(500, "down"));
  DekWrapRecord another = personalDekWrapUnder(kDek, "dek-2", kUmk, "umk-1", kUser);
  EXPECT_FALSE(runTask(service_->publishDekWrap(another)));
  EXPECT_TRUE(runTask(service_->publishDekWrap(workspaceWrap())));
}

TEST_F(ProvisioningTest, APendingWorkspaceWrapIsReconciledUploadedOrBlocked) {
  DekWrapRecord notWorkspace = workspaceWrap();
  notWorkspace.workspaceId.reset();
  EXPECT_EQ(runTask(service_->reconcileAndPublishPendingWorkspaceDekWrap(notWorkspace)),
            PendingWorkspaceDekWrapOutcome::failed);

  world_.backend.script("GET", "/portal/workspace-dek-wraps/by-dek/", FakeHttpResponse::text(500, "down"));
  EXPECT_EQ(runTask(service_->reconcileAndPublishPendingWorkspaceDekWrap(workspaceWrap())),
            PendingWorkspaceDekWrapOutcome::verificationUnavailable);
  EXPECT_EQ(world_.backend.countOf("POST", "/portal/workspace-dek-wraps/"), 0u);

  EXPECT_EQ(runTask(service_->reconcileAndPublishPendingWorkspaceDekWrap(workspaceWrap())),
            PendingWorkspaceDekWrapOutcome::uploaded);
  EXPECT_EQ(runTask(service_->reconcileAndPublishPendingWorkspaceDekWrap(workspaceWrap())),
            PendingWorkspaceDekWrapOutcome::reconciled);
  EXPECT_EQ(world_.backend.countOf("POST", "/portal/workspace-dek-wraps/"), 1u);
  EXPECT_TRUE(world_.sink->contains("[DEK Wrap] Reconciled pending workspace wrap (workspace_id=ws-1, dek_id=dek-w"));
  EXPECT_EQ(runTask(service_->reconcileAndPublishPendingWorkspaceDekWrap(workspaceWrap("b3RoZXI"))),
            PendingWorkspaceDekWrapOutcome::blockedConflict);

  world_.backend.denyWorkspace("ws-2");
  DekWrapRecord denied = workspaceWrap();
  denied.workspaceId = "ws-2";
  EXPECT_EQ(runTask(service_->reconcileAndPublishPendingWorkspaceDekWrap(denied)),
            PendingWorkspaceDekWrapOutcome::blockedAuthorization);
}

TEST_F(ProvisioningTest, ARefreshWithoutRecoveryWrapsStillImportsAndSurvivesADataKeyFetchFailure) {
  // A device wrap of this UMK made on another device cannot open here.
  json device = {{"wrap_id", generateUuidV4()}, {"wrap_type", "device"}, {"key_id", "umk-1"},
                 {"ciphertext", "Y2lwaGVy"},     {"metadata", json::object()}, {"scope", "umk"},
                 {"user_id", kUser}};
  world_.backend.seedUmkWrap(device);
  world_.backend.script("GET", "/portal/personal-dek-wraps/", FakeHttpResponse::text(500, "down"));
  runTask(service_->refreshUmk());
  EXPECT_TRUE(world_.sink->contains("[RECOVERY_STAGE] event=wrapFetch phase=started source=server"));
  EXPECT_TRUE(world_.sink->contains(
      "[RECOVERY_STAGE] event=wrapFetch phase=unavailable source=server wrap_count=1 usable_method_count=0"));
  EXPECT_TRUE(world_.sink->contains("[DEK Wrap] Failed to fetch personal DEK wraps"));
  EXPECT_EQ(EpochKeyManagerTestAccess(*world_.manager).latestUmkKid(), "umk-1");

  world_.backend.script("GET", "/portal/umk-wraps/", FakeHttpResponse::text(500, "down"));
  EXPECT_THROW(runTask(service_->refreshUmk()), std::exception);
  EXPECT_TRUE(world_.sink->contains("[RECOVERY_STAGE] event=wrapFetch phase=failed source=server"));
}

TEST_F(ProvisioningTest, TheKeyManagerRefreshesAMissingUmkThroughTheInstalledCallback) {
  // The account's Access Code wrap, and a data key under it.
  const KeyWrapRecord wrap = runTask(world_.manager->createRecoveryWrapForUmk(kUmk, "umk-1", kAccessCode));
  world_.backend.seedUmkWrap(json::parse(wrap.toJson().dump()));
  service_->installKeyManagerRefreshCallbacks();
  // Without the Access Code the refresh imports nothing, but it ran.
  EXPECT_EQ(runTask(world_.manager->resolveUmk()), std::nullopt);
  EXPECT_EQ(world_.backend.countOf("GET", "/portal/umk-wraps/"), 1u);
  runTask(service_->refreshUmk(std::nullopt, kAccessCode));
  EXPECT_EQ(runTask(world_.manager->resolveUmk())->key, kUmk);
}

}  // namespace
}  // namespace qv::keys::test
