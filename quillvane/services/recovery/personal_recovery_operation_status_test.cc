// The recovery operation status document, its protocol binding and the
// reading of the operation endpoints' answers.
#include "quillvane/services/recovery/personal_recovery_operation_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/fake_backend.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;

constexpr char kOperation[] = "0b6f5a0e-3c1d-4f7a-9b2e-1a2b3c4d5e6f";
constexpr char kSourceUmk[] = "11111111-1111-4111-8111-111111111111";
constexpr char kCandidateUmk[] = "22222222-2222-4222-8222-222222222222";
constexpr char kDekA[] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr char kDekB[] = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr char kCandidateDek[] = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

OJson observation(const std::string& reservation = "none") {
  const OJson preconditions = {{"operation_id", kOperation}, {"receipts", OJson::array()}};
  return {{"contract", "personal_recovery_observation.v1"},
          {"mutation_preconditions", preconditions},
          // The fake's own canonical form, not ours.
          {"version", test::FakeBackend::contractDigest(preconditions)},
          {"reservation", reservation}};
}

OJson validStatus() {
  const OJson seen = observation();
  return {{"contract", "personal_recovery_operation.v1"},
          {"operation_id", kOperation},
          {"recovery_capability", "personal_dek_activation_lineage.v1"},
          {"cutover_generation", 2},
          {"source_umk_key_id", kSourceUmk},
          {"candidate_umk_key_id", kCandidateUmk},
          {"source_personal_dek_ids", {kDekB, kDekA}},
          {"candidate_personal_dek_id", kCandidateDek},
          {"state", "staging"},
          {"step_receipts", {{{"step", "candidate_access_method"}}}},
          {"blockers", OJson::array()},
          {"expected_observation", seen},
          {"expected_observation_version", seen["version"]},
          {"server_extra", "ignored"}};
}

std::string refusalOf(const OJson& document) {
  try {
    PersonalRecoveryOperationStatus::fromJson(document);
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(RecoveryOperationDocument, ProtocolBindingsAreExactlyTheThreePairs) {
  struct Case {
    OJson capability;
    OJson generation;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"legacy", 0, true},
      {"personal_dek_activation_lineage.v1", 0, true},
      {"personal_dek_activation_lineage.v1", 2, true},
      {"personal_dek_activation_lineage.v1", 1, false},
      {"legacy", 2, false},
      {"Legacy", 0, false},
      {"legacy", 0.0, false},
      {"personal_dek_activation_lineage.v1", "2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidPersonalRecoveryProtocolBinding(c.capability, c.generation), c.valid)
        << c.capability << " " << c.generation;
  }
}

TEST(RecoveryOperationDocument, AValidStatusKeepsItsMembersAndIgnoresOthers) {
  const PersonalRecoveryOperationStatus status = PersonalRecoveryOperationStatus::fromJson(validStatus());
  EXPECT_EQ(status.operationId(), kOperation);
  EXPECT_EQ(status.cutoverGeneration(), 2);
  EXPECT_EQ(status.sourcePersonalDekIds(), (std::vector<std::string>{kDekB, kDekA}));
  EXPECT_EQ(status.stepReceipts(), (std::set<std::string>{"candidate_access_method"}));
  EXPECT_EQ(status.expectedObservation(), observation());
  EXPECT_FALSE(status.candidateStaged());
}

TEST(RecoveryOperationDocument, EachBrokenRuleHasItsMessage) {
  using Edit = std::function<void(OJson&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  const char* kMalformed = "Malformed Personal recovery operation response.";
  const std::vector<Case> cases = {
      {"other contract", [](OJson& d) { d["contract"] = "personal_recovery_operation.v2"; },
       "Unsupported Personal recovery operation response."},
      {"bad binding", [](OJson& d) { d["cutover_generation"] = 1; }, kMalformed},
      {"real generation", [](OJson& d) { d["cutover_generation"] = 2.0; }, kMalformed},
      {"repeated DEK id", [](OJson& d) { d["source_personal_dek_ids"] = {kDekA, kDekA}; }, kMalformed},
      {"empty DEK ids", [](OJson& d) { d["source_personal_dek_ids"] = OJson::array(); }, kMalformed},
      {"operation id no UUID", [](OJson& d) { d["operation_id"] = "op-1"; }, kMalformed},
      {"unknown state", [](OJson& d) { d["state"] = "staged"; }, kMalformed},
      {"receipts not a list", [](OJson& d) { d["step_receipts"] = OJson::object(); }, kMalformed},
      {"observation of another contract", [](OJson& d) { d["expected_observation"]["contract"] = "x"; }, kMalformed},
      {"hold reservation",
       [](OJson& d) {
         d["expected_observation"] = observation("personal_recovery_hold");
       },
       "Malformed Personal recovery operation observation."},
      {"version over other preconditions",
       [](OJson& d) { d["expected_observation"]["mutation_preconditions"]["receipts"] = {"x"}; },
       "Malformed Personal recovery operation observation."},
      {"upper-case version",
       [](OJson& d) {
         std::string version = d["expected_observation"]["version"];
         for (char& c : version) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["expected_observation"]["version"] = version;
       },
       "Malformed Personal recovery operation observation."},
      {"top version differs", [](OJson& d) { d["expected_observation_version"] = std::string(64, 'e'); },
       "Personal recovery operation observation version did not match."},
      {"receipt without step", [](OJson& d) { d["step_receipts"] = {{{"name", "x"}}}; },
       "Malformed Personal recovery operation receipt."},
      {"wrap receipt without id", [](OJson& d) { d["step_receipts"] = {{{"step", "personal_dek_wrap"}}}; },
       "Unsupported Personal recovery operation receipt."},
      {"wrap receipt of no UUID", [](OJson& d) { d["step_receipts"] = {{{"step", "personal_dek_wrap:abc"}}}; },
       "Unsupported Personal recovery operation receipt."},
      {"repeated receipt",
       [](OJson& d) { d["step_receipts"] = {{{"step", "candidate_keypair"}}, {{"step", "candidate_keypair"}}}; },
       "Inconsistent Personal recovery operation receipts."},
      {"staged without coverage", [](OJson& d) { d["state"] = "candidate_staged"; },
       "Inconsistent Personal recovery operation receipts."},
      {"blocker without code", [](OJson& d) { d["blockers"] = {{{"reason", "x"}}}; },
       "Malformed Personal recovery operation blocker."},
  };
  for (const Case& c : cases) {
    OJson document = validStatus();
    c.edit(document);
    EXPECT_EQ(refusalOf(document), c.message) << c.name;
  }
}

TEST(RecoveryOperationDocument, ReceiptsAcceptedAsTheStateAllows) {
  OJson staging = validStatus();
  staging["step_receipts"] = {{{"step", std::string("personal_dek_wrap:") + "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"}}};
  EXPECT_EQ(refusalOf(staging), "accepted");

  OJson staged = validStatus();
  staged["state"] = "candidate_staged";
  staged["step_receipts"].push_back({{"step", "candidate_coverage"}});
  EXPECT_TRUE(PersonalRecoveryOperationStatus::fromJson(staged).candidateStaged());
}

TEST(RecoveryOperationDocument, BindingsCompareDekIdsAsASet) {
  const PersonalRecoveryOperationStatus first = PersonalRecoveryOperationStatus::fromJson(validStatus());
  OJson reordered = validStatus();
  reordered["source_personal_dek_ids"] = {kDekA, kDekB};
  reordered["state"] = "blocked";
  reordered["step_receipts"] = OJson::array();
  EXPECT_TRUE(first.hasSameBinding(PersonalRecoveryOperationStatus::fromJson(reordered)));

  OJson fewer = validStatus();
  fewer["source_personal_dek_ids"] = {kDekA};
  EXPECT_FALSE(first.hasSameBinding(PersonalRecoveryOperationStatus::fromJson(fewer)));
  OJson otherCandidate = validStatus();
  otherCandidate["candidate_umk_key_id"] = kSourceUmk;
  EXPECT_FALSE(first.hasSameBinding(PersonalRecoveryOperationStatus::fromJson(otherCandidate)));
}

TEST(RecoveryOperationDocument, MatchesThePendingStateOverTheUnionOfItsDekIds) {
  recovery_hold::LocalRecoveryPendingState pending;
  pending.operationId = kOperation;
  pending.sourceUmkKeyId = kSourceUmk;
  pending.candidateUmkKeyId = kCandidateUmk;
  pending.candidatePersonalDekId = kCandidateDek;
  pending.sourcePersonalDekIds = {kDekA};
  pending.sourceRecordDekIds = {kDekB, kDekA};
  const PersonalRecoveryOperationStatus status = PersonalRecoveryOperationStatus::fromJson(validStatus());
  EXPECT_TRUE(status.matchesPendingState(pending));
  EXPECT_EQ(pendingSourceDekIds(pending), (std::vector<std::string>{kDekA, kDekB}));

  const OJson body = personalRecoveryOperationCreationBody(pending, observation());
  EXPECT_EQ(body["source_personal_dek_ids"], OJson({kDekA, kDekB}));
  EXPECT_EQ(body["recovery_capability"], "personal_dek_activation_lineage.v1");

  pending.sourceRecordDekIds = {kDekA};
  EXPECT_FALSE(status.matchesPendingState(pending));
  pending.sourceRecordDekIds = {kDekB};
  pending.candidatePersonalDekId.reset();
  EXPECT_FALSE(status.matchesPendingState(pending));
}

TEST(RecoveryOperationDocument, ResponsesBecomeAStatusOrAnOperationException) {
  EXPECT_EQ(readPersonalRecoveryOperationResponse(201, validStatus().dump()).operationId(), kOperation);

  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  const std::string kMalformedMessage = "The Personal recovery operation response was malformed.";
  OJson broken = validStatus();
  broken["state"] = "candidate_staged";
  const std::vector<Case> cases = {
      {409, R"({"code":"operation_state_mismatch"})", "operation_state_mismatch",
       "Personal recovery staging failed (409)."},
      {500, "<html><body>Internal Server Error</body></html>", "recovery_operation_failed",
       "Personal recovery staging failed (500)."},
      {403, R"({"code":7})", "recovery_operation_failed", "Personal recovery staging failed (403)."},
      {404, R"(["operation_not_found"])", "recovery_operation_failed", "Personal recovery staging failed (404)."},
      {200, "not json", "malformed_operation_response", kMalformedMessage},
      {200, "[1]", "malformed_operation_response", kMalformedMessage},
      {200, broken.dump(), "malformed_operation_response", kMalformedMessage},
  };
  for (const Case& c : cases) {
    try {
      readPersonalRecoveryOperationResponse(c.status, c.body);
      ADD_FAILURE() << c.body;
    } catch (const PersonalRecoveryOperationException& failure) {
      EXPECT_EQ(failure.code(), c.code) << c.body;
      EXPECT_EQ(failure.message(), c.message) << c.body;
      EXPECT_EQ(failure.diagnostic().supportCode(),
                PersonalCryptoDiagnostic::fromRecoveryCode(c.code, "desktop.personal_recovery.operation").supportCode());
    }
  }
}

TEST(RecoveryOperationDocument, AServerCodeReachesNoTextButThroughItsDiagnostic) {
  const std::string hostile = "<b>SERVER-TEXT /srv/op</b>";
  try {
    readPersonalRecoveryOperationResponse(409, OJson{{"code", hostile}}.dump());
    FAIL();
  } catch (const PersonalRecoveryOperationException& failure) {
    EXPECT_EQ(failure.code(), hostile);  // passed on unchanged to callers that compare codes
    EXPECT_EQ(std::string(failure.what()).find("SERVER-TEXT"), std::string::npos) << failure.what();
    EXPECT_EQ(failure.diagnostic().supportCode().find("SERVER-TEXT"), std::string::npos);
    EXPECT_EQ(failure.diagnostic().category(), PersonalCryptoDiagnosticCategory::unknownFailClosed);
  }
}

TEST(RecoveryOperationDocument, StagePathsEncodeTheOperationId) {
  EXPECT_EQ(personalRecoveryOperationStagePath(kOperation),
            std::string("/portal/personal-recovery/operations/") + kOperation + "/stages/");
  EXPECT_EQ(personalRecoveryOperationStagePath("a/b c"), "/portal/personal-recovery/operations/a%2Fb%20c/stages/");
}

}  // namespace
}  // namespace qv::recovery
