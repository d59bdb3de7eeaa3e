// The pure comparison of a recovery inspection with the pending hold: which
// issues each disagreement raises, their priority, the one summary sentence
// and the one diagnostic the user sees.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "testing/fakes/fake_backend.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using Issue = PersonalRecoveryComparisonIssue;
using State = qv::test::FakeBackend::RecoveryInspectionState;

constexpr char kPrincipal[] = "principal-1";
const std::string kSourceCheckpoint(64, 'a');

recovery_hold::LocalRecoveryPendingState pendingState() {
  recovery_hold::LocalRecoveryPendingState pending;
  pending.profileId = "p_1";
  pending.operationId = "op-1";
  pending.phase = recovery_hold::LocalRecoveryPendingPhase::localHistoryCommitted;
  pending.sourceUmkKeyId = "umk-1";
  pending.sourcePersonalDekIds = {"dek-1"};
  pending.sourceRecordDekIds = {"dek-0"};
  pending.candidateUmkKeyId = "umk-2";
  pending.candidatePersonalDekId = "dek-9";
  pending.sourceHistoryCheckpoint = kSourceCheckpoint;
  pending.candidateHistoryCheckpoint = std::string(64, 'b');
  pending.historyCheckpointContract = "personal_history_checkpoint.v1";
  return pending;
}

OJson stagedOperation() {
  return {{"operation_id", "op-1"},
          {"source_umk_key_id", "umk-1"},
          {"candidate_umk_key_id", "umk-2"},
          {"source_personal_dek_ids", {"dek-0", "dek-1", "dek-1"}},
          {"candidate_personal_dek_id", "dek-9"},
          {"state", "candidate_staged"},
          {"verified_steps", OJson::array()},
          {"blockers", OJson::array()}};
}

// The server in agreement with the hold.
State agreeingServer() {
  State state;
  state.principal = kPrincipal;
  state.umkLatestKeyId = "umk-1";
  state.activeDekId = "dek-1";
  state.dekIds = {"dek-1", "dek-9"};
  state.recordDekIds = {"dek-0"};
  state.coverage = OJson::array({{{"umk_key_id", "umk-1"},
                                  {"covered_dek_ids", {"dek-0", "dek-1"}},
                                  {"missing_content_key_dek_ids", OJson::array()},
                                  {"deleted_content_key_dek_ids", OJson::array()},
                                  {"active_dek_covered", true}}});
  state.historyDigest = kSourceCheckpoint;
  state.operationPresent = true;
  state.operationStatus = "present";
  state.operations = {stagedOperation()};
  return state;
}

PersonalHistoryCheckpoint candidateCheckpoint() { return {std::string(64, 'b'), 3, 1}; }

PersonalRecoveryComparison compare(const State& server,
                                   const recovery_hold::LocalRecoveryPendingState& pending = pendingState(),
                                   const PersonalHistoryCheckpoint& local = candidateCheckpoint(),
                                   const std::optional<PersonalIdentityOwnershipPreflightComparison>& identity =
                                       std::nullopt) {
  return comparePersonalRecoveryInspection(
      kPrincipal, identity, local, pending,
      PersonalRecoveryInspectionSnapshot::fromJson(qv::test::FakeBackend::recoveryInspectionDocument(server)));
}

std::vector<std::string> namesOf(const PersonalRecoveryComparison& comparison) {
  std::vector<std::string> names;
  for (Issue issue : comparison.issues()) names.push_back(issueName(issue));
  return names;
}

TEST(RecoveryInspectionComparison, AnAgreeingServerIsCompatible) {
  const PersonalRecoveryComparison comparison = compare(agreeingServer());
  EXPECT_TRUE(comparison.issues().empty()) << ::testing::PrintToString(namesOf(comparison));
  EXPECT_TRUE(comparison.isCompatible());
  EXPECT_FALSE(comparison.primaryIssue().has_value());
  EXPECT_FALSE(comparison.primaryDiagnostic().has_value());
  EXPECT_EQ(comparison.safeSummary(),
            "Server authority and history are compatible with the local recovery source. Recovery remains pending.");
}

TEST(RecoveryInspectionComparison, EachDisagreementRaisesItsIssue) {
  struct Case {
    const char* name;
    std::function<void(State&, recovery_hold::LocalRecoveryPendingState&, PersonalHistoryCheckpoint&)> change;
    std::vector<std::string> issues;
  };
  using Pending = recovery_hold::LocalRecoveryPendingState;
  const std::vector<Case> cases = {
      {"another principal", [](State& s, Pending&, auto&) { s.principal = "principal-2"; }, {"identityMismatch"}},
      {"unresolved owner", [](State& s, Pending&, auto&) { s.resolutionStatus = "ambiguous"; }, {"identityMismatch"}},
      {"DEK authority not authoritative", [](State& s, Pending&, auto&) { s.dekStatus = "missing"; },
       {"authorityBlocked"}},
      {"competing operations", [](State& s, Pending&, auto&) { s.operationStatus = "competing"; },
       {"operationConflict"}},
      {"present with two matching operations",
       [](State& s, Pending&, auto&) { s.operations.push_back(stagedOperation()); }, {"operationConflict"}},
      {"present with another candidate key",
       [](State& s, Pending&, auto&) { s.operations[0]["candidate_personal_dek_id"] = "dek-8"; },
       {"operationConflict"}},
      {"absent with two operations",
       [](State& s, Pending&, auto&) {
         s.operationPresent = false;
         s.operations.push_back(stagedOperation());
       },
       {}},
      {"UMK pointer moved", [](State& s, Pending&, auto&) { s.umkLatestKeyId = "umk-3"; }, {"serverChanged"}},
      {"active DEK outside the source",
       [](State& s, Pending&, auto&) {
         s.activeDekId = "dek-7";
         s.dekIds = {"dek-1", "dek-7"};
         (*s.coverage)[0]["covered_dek_ids"] = {"dek-0", "dek-1", "dek-7"};
       },
       {"serverChanged", "missingCoverage"}},
      {"source record key uncovered",
       [](State& s, Pending&, auto&) { (*s.coverage)[0]["covered_dek_ids"] = {"dek-1"}; }, {"missingCoverage"}},
      {"uncovered candidate key is no issue", [](State&, Pending&, auto&) {}, {}},
      {"unexplained record key", [](State& s, Pending&, auto&) { s.unexplainedRecordDekIds = {"dek-x"}; },
       {"missingCoverage"}},
      {"server history diverged", [](State& s, Pending&, auto&) { s.historyDigest = std::string(64, 'e'); },
       {"historyDiverged"}},
      {"local history changed", [](State&, Pending&, PersonalHistoryCheckpoint& c) { c.digest = std::string(64, 'f'); },
       {"localHistoryChanged"}},
      {"another checkpoint contract",
       [](State&, Pending& p, PersonalHistoryCheckpoint& c) {
         p.historyCheckpointContract = "personal_history_checkpoint.v0";
         c.digest = std::string(64, 'f');
       },
       {"checkpointUnsupported"}},
      {"server history without digest",
       [](State& s, Pending&, auto&) {
         s.history = OJson{{"status", "available"}, {"contract", "personal_history_checkpoint.v1"}};
       },
       {"checkpointUnsupported"}},
  };
  for (const Case& c : cases) {
    State server = agreeingServer();
    Pending pending = pendingState();
    PersonalHistoryCheckpoint local = candidateCheckpoint();
    c.change(server, pending, local);
    EXPECT_EQ(namesOf(compare(server, pending, local)), c.issues) << c.name;
  }
}

TEST(RecoveryInspectionComparison, ThePrimaryIssueDecidesSummaryAndDiagnostic) {
  State server = agreeingServer();
  server.principal = "principal-2";
  server.unexplainedRecordDekIds = {"dek-x"};
  const PersonalRecoveryComparison both = compare(server);
  EXPECT_EQ(namesOf(both), (std::vector<std::string>{"identityMismatch", "missingCoverage"}));
  EXPECT_EQ(both.primaryIssue(), Issue::identityMismatch);
  EXPECT_EQ(both.safeSummary(), "Personal ownership could not be matched safely. Recovery remains blocked.");
  EXPECT_EQ(both.primaryDiagnostic()->supportCode(),
            "personal_crypto_diagnostic.v1|category=identity_ownership_ambiguous|origin=desktop.personal_recovery."
            "inspection_comparison|next_action=seek_operator_help|facts=phase:inspection,scope:personal");

  State competing = agreeingServer();
  competing.operationStatus = "competing";
  const PersonalRecoveryComparison ready = compare(competing);
  EXPECT_EQ(ready.safeSummary(), "Competing or mismatched Personal recovery operations require explicit resolution.");
  EXPECT_EQ(ready.primaryDiagnostic()->nextAction(), PersonalCryptoDiagnosticAction::resolveCandidates);
  competing.readinessBlockers = {"operator_review"};
  const PersonalRecoveryComparison blocked = compare(competing);
  EXPECT_EQ(blocked.primaryDiagnostic()->nextAction(), PersonalCryptoDiagnosticAction::seekOperatorHelp);
  EXPECT_EQ(blocked.primaryDiagnostic()->facts().at("candidate_resolution_ready"), "false");

  State uncovered = agreeingServer();
  (*uncovered.coverage)[0]["active_dek_covered"] = false;
  EXPECT_EQ(compare(uncovered).primaryDiagnostic()->facts().at("material"), "dek_wrap");
}

TEST(RecoveryInspectionComparison, AServerDiagnosticAloneBlocksAndLeads) {
  State server = agreeingServer();
  const PersonalCryptoDiagnostic reported(PersonalCryptoDiagnosticCategory::keyMaterialUnavailable,
                                          PersonalCryptoDiagnosticAction::restoreKeyMaterial, "server.keys.missing");
  server.diagnostics = {reported.toJson()};
  const PersonalRecoveryComparison comparison = compare(server);
  EXPECT_TRUE(comparison.issues().empty());
  EXPECT_FALSE(comparison.isCompatible());
  EXPECT_EQ(comparison.primaryDiagnostic(), reported);
  EXPECT_EQ(comparison.safeSummary(),
            "Server inspection found a Personal cryptographic condition. Recovery remains blocked until its "
            "diagnostic action is completed.");
}

TEST(RecoveryInspectionComparison, AnUnsatisfiedIdentityPreflightLeadsWithItsOwnDiagnostic) {
  const OJson observed =
      qv::test::FakeBackend::identityPreflightDocument(kPrincipal, {"u1"}, {{"u1", {.assignment = "unassigned"}}});
  PersonalIdentityOwnershipPreflightComparison identity = comparePersonalIdentityOwnership(
      PersonalIdentityOwnershipServerSnapshot::fromJson(observed, {"u1"}, kPrincipal), {"u1"}, {"u1"});
  const PersonalRecoveryComparison comparison = compare(agreeingServer(), pendingState(), candidateCheckpoint(), identity);
  EXPECT_EQ(namesOf(comparison), std::vector<std::string>{"identityMismatch"});
  EXPECT_EQ(comparison.primaryDiagnostic()->origin(),
            "desktop.personal_recovery.identity_preflight.unassigned_no_personal_history");
  EXPECT_EQ(comparison.primaryDiagnostic()->nextAction(), PersonalCryptoDiagnosticAction::collectSourcePackageProof);
}

TEST(IdentityPreflight, EmptyResultsLeaveTheEvidenceAbsent) {
  const OJson observed = qv::test::FakeBackend::identityPreflightDocument(kPrincipal, {}, {});
  const PersonalIdentityOwnershipPreflightComparison comparison = comparePersonalIdentityOwnership(
      PersonalIdentityOwnershipServerSnapshot::fromJson(observed, {}, kPrincipal), {}, {});
  ASSERT_EQ(comparison.diagnostics().size(), 1u);
  EXPECT_EQ(comparison.diagnostics()[0].origin(), "desktop.personal_recovery.identity_preflight.identity_evidence_absent");
  EXPECT_FALSE(comparison.identitySatisfied());
}

}  // namespace
}  // namespace qv::recovery
