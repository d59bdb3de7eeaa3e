#include <gtest/gtest.h>

#include "quillvane_crypto/records/access_method_target_status.h"
#include "quillvane_crypto/records/dek_resolution_result.h"
#include "quillvane_crypto/records/enums.h"
#include "quillvane_crypto/records/key_manager_errors.h"
#include "quillvane_crypto/records/legacy_recovery_wrap_record.h"
#include "quillvane_crypto/records/wrap_publication_acknowledgement.h"

namespace qv::crypto {
namespace {

using nlohmann::ordered_json;

TEST(AccessMethodTargetStatus, WritesFailureCodeOnlyWhenPresent) {
  AccessMethodTargetStatus status{AccessMethodTargetState::failed, RecordTime::utcAt(Instant::fromSeconds(0)),
                                  std::nullopt};
  EXPECT_EQ(status.toJson().dump(), R"({"state":"failed","updated_at":"1970-01-01T00:00:00.000Z"})");
  status.failureCode = "publication_failed";
  EXPECT_EQ(status.toJson().dump(),
            R"({"state":"failed","updated_at":"1970-01-01T00:00:00.000Z","failure_code":"publication_failed"})");
  EXPECT_EQ(AccessMethodTargetStatus::fromJson(status.toJson()), status);
}

TEST(AccessMethodTargetStatus, ReadsEveryStateNameExactly) {
  for (int i = 0; i <= static_cast<int>(AccessMethodTargetState::legacyBlocked); ++i) {
    const auto state = static_cast<AccessMethodTargetState>(i);
    const ordered_json json{{"state", name(state)}, {"updated_at", "2024-05-01T08:30:00Z"}};
    ASSERT_TRUE(AccessMethodTargetStatus::fromJson(json)) << json.dump();
    EXPECT_EQ(AccessMethodTargetStatus::fromJson(json)->state, state);
  }
  EXPECT_FALSE(AccessMethodTargetStatus::fromJson(ordered_json{{"state", "LOCALONLY"}, {"updated_at", "2024-05-01T08:30:00Z"}}));
  EXPECT_FALSE(AccessMethodTargetStatus::fromJson(ordered_json{{"state", "localOnly"}}));
}

TEST(LegacyRecoveryWrapRecord, ReadsOnlyAReasonWithARecordObject) {
  const auto read = [](std::string_view text) { return LegacyRecoveryWrapRecord::fromJson(ordered_json::parse(text)); };
  const auto ok = read(R"({"reason":"unknown_wrap_type","record":{"wrap_type":"x"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->reason, "unknown_wrap_type");
  EXPECT_EQ(ok->toJson().dump(), R"({"reason":"unknown_wrap_type","record":{"wrap_type":"x"}})");
  EXPECT_EQ(read(R"({"reason":3,"record":{}})")->reason, "3");
  EXPECT_FALSE(read(R"({"reason":null,"record":{}})"));
  EXPECT_FALSE(read(R"({"record":{}})"));
  EXPECT_FALSE(read(R"({"reason":"r","record":"x"})"));
  EXPECT_FALSE(read(R"(["reason"])"));
}

KeyWrapRecord umkRecord() {
  KeyWrapRecord record;
  record.wrapId = "w-1";
  record.keyId = "k-1";
  record.wrapType = "recovery";
  record.ciphertext = "ct";
  record.userId = "u-1";
  return record;
}

WrapPublicationAcknowledgement acknowledgement() { return {"r-1", "w-1", "u-1", "recovery", "k-1", "ct", false}; }

TEST(WrapPublicationAcknowledgement, ConfirmsOnlyTheSameWrapOfTheSameOwner) {
  struct Case {
    const char* name;
    WrapPublicationAcknowledgement ack;
    KeyWrapRecord record;
    bool requireReadBack;
    bool expected;
  };
  std::vector<Case> cases;
  cases.push_back({"Matching", acknowledgement(), umkRecord(), false, true});
  cases.push_back({"ReadBackRequiredButMissing", acknowledgement(), umkRecord(), true, false});
  auto read_back = acknowledgement();
  read_back.readBackVerified = true;
  cases.push_back({"ReadBackRequiredAndDone", read_back, umkRecord(), true, true});
  auto no_row = acknowledgement();
  no_row.apiRowId = "";
  cases.push_back({"NoRowId", no_row, umkRecord(), false, false});
  for (auto field : {&WrapPublicationAcknowledgement::wrapId, &WrapPublicationAcknowledgement::wrapType,
                     &WrapPublicationAcknowledgement::keyId, &WrapPublicationAcknowledgement::ciphertext}) {
    auto changed = acknowledgement();
    changed.*field += "x";
    cases.push_back({"FieldDiffers", changed, umkRecord(), false, false});
  }
  auto no_user = acknowledgement();
  no_user.userId = "";
  cases.push_back({"NoOwner", no_user, umkRecord(), false, false});
  auto other_user = acknowledgement();
  other_user.userId = "u-2";
  cases.push_back({"OtherOwner", other_user, umkRecord(), false, false});
  KeyWrapRecord tk = umkRecord();
  tk.scope = "tk";
  cases.push_back({"TkWithoutMemberAcceptsAnyOwner", other_user, tk, false, true});
  tk.memberUserId = "m-1";
  cases.push_back({"TkComparesTheMember", other_user, tk, false, false});
  auto member = acknowledgement();
  member.userId = "m-1";
  cases.push_back({"TkMemberMatches", member, tk, false, true});
  cases.push_back({"TkReadBackFlag", member, tk, true, false});

  for (const Case& c : cases) {
    EXPECT_EQ(c.ack.confirms(c.record, c.requireReadBack), c.expected) << c.name;
  }
}

TEST(KeyManagerEnums, TextFormIsTypeDotValue) {
  EXPECT_EQ(toString(DekResolutionStatus::ok), "DekResolutionStatus.ok");
  EXPECT_EQ(toString(DekResolutionStatus::missingDekId), "DekResolutionStatus.missingDekId");
  EXPECT_EQ(toString(AccessMethodTargetState::unlockPortabilityVerified),
            "AccessMethodTargetState.unlockPortabilityVerified");
  EXPECT_EQ(toString(WorkspaceDekWrapUploadOutcome::conflictingServerRecord),
            "WorkspaceDekWrapUploadOutcome.conflictingServerRecord");
  EXPECT_EQ(toString(PendingWorkspaceDekWrapOutcome::verificationUnavailable),
            "PendingWorkspaceDekWrapOutcome.verificationUnavailable");
  EXPECT_EQ(toString(TeamRecoveryGrantResult::requiresAdmin), "TeamRecoveryGrantResult.requiresAdmin");
  EXPECT_EQ(toString(CurrentAccountUnlock::accountKeyUnverified), "CurrentAccountUnlock.accountKeyUnverified");
  EXPECT_EQ(toString(PersonalRecoveryAuthorityMutation::sourceUmk), "_PersonalRecoveryAuthorityMutation.sourceUmk");
}

TEST(DekResolutionResult, LockedResultIsOneSharedValueWithoutKey) {
  EXPECT_EQ(&DekResolutionResult::accessKeyLocked(), &DekResolutionResult::accessKeyLocked());
  EXPECT_EQ(DekResolutionResult::accessKeyLocked().status, DekResolutionStatus::accessKeyLocked);
  EXPECT_FALSE(DekResolutionResult::accessKeyLocked().key);
  EXPECT_FALSE(DekResolutionResult::accessKeyLocked().dekId);
  const DekResolutionResult ok = DekResolutionResult::ok(SecretKey(Bytes(32, 1)), "d-1");
  EXPECT_EQ(ok.dekId, "d-1");
  ASSERT_TRUE(ok.key);
  EXPECT_EQ(ok.key->size(), 32u);
}

TEST(KeyManagerErrors, TextsAreTheProductsOwn) {
  EXPECT_STREQ(PersonalAccessSetupIncomplete().what(),
               "Personal Access setup is incomplete. Save and confirm an access method before protecting or syncing "
               "records.");
  EXPECT_STREQ(RecoveryInputRequiredException("recovery_password").what(),
               "Recovery input is required for recovery_password wrap");
  EXPECT_STREQ(LastPersonalAccessMethodException().what(),
               "You can\xE2\x80\x99t remove your only access method. Add and verify another Access Code or Access "
               "Password first.");
  EXPECT_STREQ(PersonalAuthorityLookupFailure(503, "latest UMK key id").what(), "Failed to fetch latest UMK key id: 503");
  EXPECT_STREQ(PersonalAuthorityLookupFailure(500).what(), "PersonalAuthorityLookupFailure(500)");
}

}  // namespace
}  // namespace qv::crypto
