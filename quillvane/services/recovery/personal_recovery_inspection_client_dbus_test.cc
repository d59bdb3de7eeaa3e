// The recovery inspection client over a real re-keyed profile (hold, backup
// and entry database in real files and the session's keyring) and the
// loopback backend: the hold gate before any request, the server's refusals,
// the comparison end to end, and the operation binding check that the
// history comparison runs over a fresh inspection.
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"
#include "quillvane/services/recovery/personal_recovery_operation_binding_check.h"
#include "quillvane/services/recovery/testing/inspection_world.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using qv::test::FakeBackend;
using qv::test::FakeHttpResponse;

constexpr char kHostile[] = "SERVER-TEXT-<b>/srv/secret/op-1234</b>";

class RecoveryInspection : public ::testing::Test {
 protected:
  explicit RecoveryInspection(bool rekeyed = true) : world_(rekeyed) {
    backend().enableIdentityOwnershipPreflight(test::kPrincipal, {{"u1", FakeBackend::IdentityAliasRow{}}});
    if (rekeyed) state_ = *runTask(world_.world.hold->inspect()).state;
    backend().enableRecoveryInspection(agreeingServer());
  }

  FakeBackend& backend() { return world_.backend(); }

  // The server as the hold left it: its source authority, its staged
  // operation and the retained history.
  FakeBackend::RecoveryInspectionState agreeingServer() {
    FakeBackend::RecoveryInspectionState server;
    server.principal = test::kPrincipal;
    if (state_.operationId.empty()) return server;
    server.umkLatestKeyId = state_.sourceUmkKeyId;
    server.activeDekId = state_.sourcePersonalDekIds.front();
    server.dekIds = state_.sourcePersonalDekIds;
    server.recordDekIds = state_.sourceRecordDekIds;
    server.historyDigest = state_.sourceHistoryCheckpoint;
    server.operationPresent = true;
    server.operationStatus = "present";
    OJson sourceIds = state_.sourcePersonalDekIds;
    for (const std::string& id : state_.sourceRecordDekIds) {
      if (std::find(sourceIds.begin(), sourceIds.end(), id) == sourceIds.end()) sourceIds.push_back(id);
    }
    server.operations = {{{"operation_id", state_.operationId},
                          {"source_umk_key_id", state_.sourceUmkKeyId},
                          {"candidate_umk_key_id", state_.candidateUmkKeyId},
                          {"source_personal_dek_ids", sourceIds},
                          {"candidate_personal_dek_id", *state_.candidatePersonalDekId},
                          {"state", "candidate_staged"},
                          {"verified_steps", OJson::array()},
                          {"blockers", OJson::array()}}};
    return server;
  }

  std::shared_ptr<PersonalRecoveryInspectionClient> client() {
    return std::make_shared<PersonalRecoveryInspectionClient>(world_.api.api(), world_.world.hold,
                                                              world_.world.database, test::kPrincipal,
                                                              world_.preflight());
  }

  PersonalRecoveryInspectionException refusal() {
    try {
      runTask(client()->inspectAndCompare());
    } catch (const PersonalRecoveryInspectionException& failure) {
      return failure;
    }
    ADD_FAILURE() << "the inspection passed";
    return PersonalRecoveryInspectionException(
        PersonalCryptoDiagnostic::unknown(PersonalCryptoDiagnosticAction::retryInspection, "test.passed"));
  }

  void expectNoServerText(const PersonalRecoveryInspectionException& failure) {
    EXPECT_EQ(std::string(failure.what()).find("SERVER-TEXT"), std::string::npos) << failure.what();
    EXPECT_EQ(failure.safeMessage().find("SERVER-TEXT"), std::string::npos);
    for (const std::string& line : world_.world.log().lines) EXPECT_EQ(line.find("SERVER-TEXT"), std::string::npos);
  }

  test::InspectionWorld world_;
  recovery_hold::LocalRecoveryPendingState state_;
};

class RecoveryInspectionWithoutHold : public RecoveryInspection {
 protected:
  RecoveryInspectionWithoutHold() : RecoveryInspection(false) {}
};

TEST_F(RecoveryInspection, AServerInAgreementIsCompatible) {
  const PersonalRecoveryComparison comparison = runTask(client()->inspectAndCompare());
  std::vector<std::string> issues;
  for (auto issue : comparison.issues()) issues.push_back(issueName(issue));
  EXPECT_TRUE(comparison.isCompatible()) << ::testing::PrintToString(issues);
  ASSERT_TRUE(comparison.identityPreflight().has_value());
  EXPECT_TRUE(comparison.identityPreflight()->identitySatisfied());
  EXPECT_EQ(backend().countOf("GET", FakeBackend::kRecoveryInspectionPath), 1u);
}

TEST_F(RecoveryInspectionWithoutHold, NoHoldAndAMalformedHoldContactNobody) {
  const auto expectNoValidPending = [this] {
    const PersonalRecoveryInspectionException failure = refusal();
    EXPECT_EQ(failure.diagnostic().supportCode(),
              "personal_crypto_diagnostic.v1|category=recovery_operation_conflict|origin=desktop.personal_recovery."
              "local_pending_state|next_action=resume_recovery|facts=phase:inspection,scope:personal");
    EXPECT_EQ(failure.safeMessage(), failure.diagnostic().userMessage());
    EXPECT_TRUE(backend().requests().empty());
  };
  expectNoValidPending();
  runTask(world_.world.storage->write(recovery_hold::kLocalRecoveryPendingStateKey, "{not json"));
  runTask(world_.world.storage->write(recovery_hold::kLocalRecoveryPendingKeyBundleKey, "{}"));
  expectNoValidPending();
}

TEST_F(RecoveryInspection, RefusedAndHostileAnswersGiveOnlyDiagnostics) {
  backend().script("GET", FakeBackend::kRecoveryInspectionPath, FakeBackend::apiError(404, "not_found", kHostile));
  const PersonalRecoveryInspectionException missing = refusal();
  const std::string code = missing.diagnostic().supportCode();
  EXPECT_EQ(code.substr(code.size() - std::string("|facts=response_status:404").size()), "|facts=response_status:404");
  expectNoServerText(missing);

  OJson hostile = FakeBackend::recoveryInspectionDocument(agreeingServer());
  hostile["identity"]["canonical_principal_id"] = kHostile;
  backend().script("GET", FakeBackend::kRecoveryInspectionPath, FakeHttpResponse::text(200, hostile.dump()));
  const PersonalRecoveryInspectionException malformed = refusal();
  EXPECT_EQ(malformed.diagnostic().origin(), "desktop.personal_recovery.inspection_response");
  EXPECT_EQ(malformed.diagnostic().facts().at("phase"), "inspection");
  expectNoServerText(malformed);

  backend().script("GET", FakeBackend::kRecoveryInspectionPath, FakeHttpResponse::text(200, "[" + std::string(kHostile) + "]"));
  expectNoServerText(refusal());
  backend().script("GET", FakeBackend::kRecoveryInspectionPath,
                   FakeHttpResponse::text(200, std::string(5 << 20, ' ') + "{}"));
  EXPECT_EQ(refusal().diagnostic().origin(), "desktop.personal_recovery.inspection_response");
}

TEST_F(RecoveryInspection, APreflightRefusalStopsBeforeTheInspection) {
  backend().script("POST", FakeBackend::kIdentityPreflightPath, FakeBackend::identityPreflightChanged());
  const PersonalRecoveryInspectionException failure = refusal();
  EXPECT_EQ(failure.diagnostic().origin(), "desktop.personal_recovery.identity_preflight.changed");
  EXPECT_EQ(std::string(failure.what()), "PersonalRecoveryInspectionException(" + failure.diagnostic().supportCode() + ")");
  EXPECT_EQ(backend().countOf("GET", FakeBackend::kRecoveryInspectionPath), 0u);
}

TEST_F(RecoveryInspection, AnUnboundAliasIsAnIdentityMismatchLedByThePreflight) {
  backend().setIdentityAlias("u1", {.assignment = "other_principal"});
  const PersonalRecoveryComparison comparison = runTask(client()->inspectAndCompare());
  EXPECT_EQ(comparison.primaryIssue(), PersonalRecoveryComparisonIssue::identityMismatch);
  EXPECT_EQ(comparison.primaryDiagnostic()->origin(),
            "desktop.personal_recovery.identity_preflight.assigned_to_other_principal");
}

TEST_F(RecoveryInspection, ALocalEditAfterTheRekeyChangesTheLocalHistory) {
  world_.addLiveAlias("u1", 5);
  const PersonalRecoveryComparison comparison = runTask(client()->inspectAndCompare());
  EXPECT_EQ(comparison.primaryIssue(), PersonalRecoveryComparisonIssue::localHistoryChanged);
}

TEST_F(RecoveryInspection, TheBindingCheckRunsOverAFreshInspection) {
  const PersonalRecoveryOperationBindingCheck check = operationBindingCheckOver(inspectedOperationsOf(client()));
  runTask(check(state_));

  FakeBackend::RecoveryInspectionState moved = agreeingServer();
  moved.operations[0]["candidate_umk_key_id"] = "another-umk";
  backend().enableRecoveryInspection(moved);
  try {
    runTask(check(state_));
    ADD_FAILURE() << "a changed operation passed";
  } catch (const PersonalRecoveryHistorySnapshotException& failure) {
    EXPECT_EQ(failure.code(), "operation_binding_mismatch");
  }

  backend().script("GET", FakeBackend::kRecoveryInspectionPath, FakeBackend::html(500));
  EXPECT_THROW(runTask(check(state_)), PersonalRecoveryInspectionException);
}

}  // namespace
}  // namespace qv::recovery
