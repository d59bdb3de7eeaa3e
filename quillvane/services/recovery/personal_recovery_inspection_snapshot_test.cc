// The recovery inspection document as the backend's stand-in writes it, and
// each rule of reading it broken on its own.
#include "quillvane/services/recovery/personal_recovery_inspection_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/fake_backend.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using State = qv::test::FakeBackend::RecoveryInspectionState;

State accountState() {
  State state;
  state.principal = "principal-1";
  state.umkLatestKeyId = "umk-1";
  state.activeDekId = "dek-1";
  state.dekIds = {"dek-1", "dek-2"};
  state.recordDekIds = {"dek-0"};
  state.operationPresent = true;
  state.operationStatus = "present";
  state.operations = {{{"operation_id", "op-1"},
                       {"source_umk_key_id", "umk-1"},
                       {"candidate_umk_key_id", "umk-2"},
                       {"source_personal_dek_ids", {"dek-1"}},
                       {"candidate_personal_dek_id", "dek-9"},
                       {"state", "candidate_staged"},
                       {"verified_steps", {"staged"}},
                       {"blockers", OJson::array({{{"code", "b1"}}})},
                       {"server_note", "kept"}}};
  state.affectedWorkspaceCount = 2;
  return state;
}

OJson documentOf(const State& state = accountState()) {
  return qv::test::FakeBackend::recoveryInspectionDocument(state);
}

// The observation re-bound to its preconditions after a change to both.
void rebind(OJson& document) {
  OJson& preconditions = document["observation"]["mutation_preconditions"];
  preconditions["identity"] = document["identity"];
  preconditions["latest_umk_authority"] = document["umk_authority"];
  preconditions["active_personal_dek_authority"] = document["personal_dek_authority"];
  preconditions["personal_content_keys"] = document["personal_content_keys"];
  preconditions["personal_dek_coverage"] = document["personal_dek_coverage"];
  preconditions["history_checkpoint"] = document["history"];
  document["observation"]["version"] = canonicalRecoveryDigest(preconditions);
}

using Category = PersonalCryptoDiagnosticCategory;
using Action = PersonalCryptoDiagnosticAction;

OJson diagnostic(Category category, Action action, const std::string& origin) {
  return PersonalCryptoDiagnostic(category, action, origin, {{"scope", std::string("personal")}}).toJson();
}

std::string refusalOf(const OJson& document) {
  try {
    PersonalRecoveryInspectionSnapshot::fromJson(document);
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(RecoveryInspectionDocument, KeepsWhatTheComparisonReadsAndIgnoresOtherKeys) {
  OJson document = documentOf();
  document["server_extension"] = {{"anything", 1}};
  const PersonalRecoveryInspectionSnapshot snapshot = PersonalRecoveryInspectionSnapshot::fromJson(document);
  EXPECT_EQ(snapshot.contract, "personal_recovery_inspection.v2");
  EXPECT_EQ(snapshot.observationVersion, document["observation"]["version"]);
  EXPECT_EQ(snapshot.observation, document["observation"]);
  EXPECT_EQ(snapshot.canonicalPrincipalId, "principal-1");
  EXPECT_EQ(snapshot.resolutionStatus, "resolved");
  EXPECT_EQ(snapshot.umkLatestKeyId, "umk-1");
  EXPECT_EQ(snapshot.activeDekId, "dek-1");
  EXPECT_EQ(snapshot.contentDekIds, (std::vector<std::string>{"dek-1", "dek-2"}));
  ASSERT_EQ(snapshot.coverage.size(), 1u);
  EXPECT_EQ(snapshot.coverage[0].umkKeyId, "umk-1");
  EXPECT_TRUE(snapshot.coverage[0].activeDekCovered);
  EXPECT_EQ(snapshot.historyDigest, std::string(64, 'a'));
  EXPECT_TRUE(snapshot.operationPresent);
  ASSERT_EQ(snapshot.operations.size(), 1u);
  EXPECT_EQ(snapshot.operations[0].blockers, std::vector<std::string>{"b1"});
  EXPECT_EQ(snapshot.operations[0].document["server_note"], "kept");
  EXPECT_FALSE(snapshot.operations[0].document.contains("verified_steps"));
  EXPECT_TRUE(snapshot.candidateResolutionReady);
  EXPECT_TRUE(snapshot.holdPresent);
  EXPECT_EQ(snapshot.affectedWorkspaceCount, 2);
  EXPECT_TRUE(snapshot.diagnostics.empty());
}

TEST(RecoveryInspectionDocument, RefusesEachBrokenRuleWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(OJson&)> breakIt;
    std::string message;
  };
  const std::string mismatch = "Personal recovery observation preconditions do not match.";
  const std::vector<Case> cases = {
      {"wrap inside a coverage element",
       [](OJson& d) { d["personal_dek_coverage"][0]["wrap"] = "x"; },
       "Sensitive field in Personal recovery inspection response."},
      {"public_key deep in an operation",
       [](OJson& d) { d["recovery_operation"]["operations"][0]["extra"] = {{{"public_key", "k"}}}; },
       "Sensitive field in Personal recovery inspection response."},
      {"upper-case observation version",
       [](OJson& d) {
         std::string version = d["observation"]["version"];
         for (char& c : version) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["observation"]["version"] = version;
       },
       mismatch},
      {"reservation none with a present hold", [](OJson& d) { d["observation"]["reservation"] = "none"; }, mismatch},
      {"hold presence missing with reservation none",
       [](OJson& d) {
         d["recovery_hold"].erase("present");
         d["observation"]["reservation"] = "none";
       },
       "Unsupported Personal recovery operation or hold state."},
      {"top-level twin differs from its precondition", [](OJson& d) { d["umk_authority"]["status"] = "stale"; },
       mismatch},
      {"precondition member missing",
       [](OJson& d) { d["observation"]["mutation_preconditions"].erase("history_checkpoint"); },
       "Invalid history_checkpoint."},
      {"operation presence not a boolean", [](OJson& d) { d["recovery_operation"]["present"] = "yes"; },
       "Invalid present."},
      {"readiness ready with a blocker",
       [](OJson& d) {
         d["recovery_operation"]["candidate_resolution_readiness"]["blockers"] = OJson::array({{{"code", "x"}}});
       },
       "Invalid Personal candidate resolution readiness."},
      {"readiness not ready without blockers",
       [](OJson& d) { d["recovery_operation"]["candidate_resolution_readiness"]["ready"] = false; },
       "Invalid Personal candidate resolution readiness."},
      {"summary digest taken over itself",
       [](OJson& d) {
         OJson& summary = d["team_grant_impact"];
         summary["summary_version"] = std::string(64, '0');
         summary["summary_version"] = canonicalRecoveryDigest(summary);
       },
       "Invalid Team grant advisory summary."},
      {"summary counted in the mutation preconditions",
       [](OJson& d) { d["team_grant_impact"]["included_in_personal_mutation_precondition"] = true; },
       "Invalid Team grant advisory summary."},
      {"a number in verified_steps",
       [](OJson& d) { d["recovery_operation"]["operations"][0]["verified_steps"] = {"staged", 3}; },
       "Invalid verified_steps."},
      {"an unknown generation classification",
       [](OJson& d) {
         d["non_authoritative_generations"] = {{{"access_methods", OJson::array()},
                                                {"classification", "current"},
                                                {"key_id", "k"},
                                                {"keypair_present", false},
                                                {"active_access_method_count", 0},
                                                {"operation_ids", OJson::array()},
                                                {"operation_lineage", OJson::array()}}};
       },
       "Invalid non-authoritative generation classification."},
      {"identity not an object", [](OJson& d) { d["identity"] = "principal-1"; }, "Invalid identity."},
      {"diagnostics of another contract", [](OJson& d) { d["diagnostics"]["contract"] = "diagnostics.v2"; },
       "Unsupported Personal diagnostics contract."},
  };
  for (const Case& c : cases) {
    OJson document = documentOf();
    c.breakIt(document);
    EXPECT_EQ(refusalOf(document), c.message) << c.name;
  }
}

TEST(RecoveryInspectionDocument, AcceptsAnAvailableHistoryWithoutDigest) {
  OJson document = documentOf();
  document["history"].erase("digest");
  rebind(document);
  const PersonalRecoveryInspectionSnapshot snapshot = PersonalRecoveryInspectionSnapshot::fromJson(document);
  EXPECT_EQ(snapshot.historyStatus, "available");
  EXPECT_FALSE(snapshot.historyDigest.has_value());
}

TEST(RecoveryInspectionDocument, BoundsAndOrdersTheServerDiagnostics) {
  const OJson keyMaterial = diagnostic(Category::keyMaterialUnavailable, Action::restoreKeyMaterial, "server.keys.missing");
  const OJson hold = diagnostic(Category::recoveryHoldBindingMismatch, Action::seekOperatorHelp, "server.hold.binding");
  const OJson identityA = diagnostic(Category::identityOwnershipAmbiguous, Action::seekOperatorHelp, "server.identity.a");
  const OJson identityB = diagnostic(Category::identityOwnershipAmbiguous, Action::seekOperatorHelp, "server.identity.b");
  const auto with = [](std::vector<OJson> items) {
    State state = accountState();
    state.diagnostics = std::move(items);
    return documentOf(state);
  };

  std::vector<OJson> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(diagnostic(Category::unknownFailClosed, Action::retryInspection,
                                                        "server.unknown.n" + std::to_string(i)));
  EXPECT_EQ(refusalOf(with(nine)), "Too many Personal diagnostics.");
  nine.pop_back();
  EXPECT_EQ(PersonalRecoveryInspectionSnapshot::fromJson(with(nine)).diagnostics.size(), 8u);

  const OJson otherAction =
      diagnostic(Category::identityOwnershipAmbiguous, Action::collectSourcePackageProof, "server.identity.a");
  EXPECT_EQ(refusalOf(with({identityA, otherAction})), "Duplicate Personal diagnostics.");
  EXPECT_EQ(refusalOf(with({keyMaterial, hold})), "Misordered Personal diagnostics.");

  const auto snapshot = PersonalRecoveryInspectionSnapshot::fromJson(with({identityB, identityA, hold, keyMaterial}));
  ASSERT_EQ(snapshot.diagnostics.size(), 4u);
  EXPECT_EQ(snapshot.diagnostics[0].origin(), "server.identity.b");
  EXPECT_EQ(snapshot.diagnostics[3].category(), Category::keyMaterialUnavailable);
}

}  // namespace
}  // namespace qv::recovery
