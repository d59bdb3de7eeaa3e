// The convergence document reader: the state and step table, the hold that
// must fit the state, and the message each malformed part gives.
#include "quillvane/services/recovery/personal_recovery_forward_status.h"

#include <gtest/gtest.h>

#include <functional>

#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using ForwardEdit = std::function<void(Json&)>;

Json absentHold() { return Json{{"contract", "personal_recovery_hold.v1"}, {"present", false}}; }

Json presentHold(const std::string& state, int records = 4, int tombstones = 1) {
  return Json{{"contract", "personal_recovery_hold.v1"},
              {"present", true},
              {"hold_generation", "44444444-4444-4444-8444-444444444444"},
              {"state", state},
              {"record_count", records},
              {"tombstone_count", tombstones}};
}

Json convergence(const std::string& state, Json steps, Json hold) {
  return Json{{"contract", "personal_recovery_convergence.v1"},
              {"operation_id", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"},
              {"recovery_capability", "personal_dek_activation_lineage.v1"},
              {"cutover_generation", 2},
              {"source_umk_key_id", "11111111-1111-4111-8111-111111111111"},
              {"candidate_umk_key_id", "22222222-2222-4222-8222-222222222222"},
              {"candidate_personal_dek_id", "33333333-3333-4333-8333-333333333333"},
              {"state", state},
              {"verified_steps", std::move(steps)},
              {"expected_observation_version", std::string(64, 'a')},
              {"expected_history_checkpoint", Json{{"contract", "personal_history_checkpoint.v1"},
                                                   {"status", "available"},
                                                   {"digest", std::string(64, 'b')},
                                                   {"record_count", 4},
                                                   {"tombstone_count", 1}}},
              {"team_affected_workspace_ids", Json::array({"ws-a", "ws-b"})},
              {"hold", std::move(hold)},
              {"updated_at", "2026-03-04T10:11:12Z"}};
}

std::string forwardMessageOf(const Json& document) {
  try {
    PersonalRecoveryForwardStatus::fromJson(document);
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "<none>";
}

Json forwardEdited(Json document, const ForwardEdit& edit) {
  edit(document);
  return document;
}

const Json kAllSteps = Json::array({"mutation_started", "umk_promoted", "dek_promoted", "history_applied",
                                    "server_verified"});

TEST(ForwardStatus, EachStateParsesOnlyWithItsStepsAndAFittingHold) {
  const std::string incoherent = "Incoherent recovery convergence status.";
  struct Case {
    const char* state;
    Json steps;
    Json hold;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"candidate_staged", Json::array(), absentHold(), "<none>"},
      {"candidate_staged", Json::array(), presentHold("prepared"), "<none>"},
      {"candidate_staged", Json::array(), presentHold("mutation_started"), incoherent},
      {"candidate_staged", Json::array({"mutation_started"}), absentHold(), incoherent},
      // As written, a started mutation already demands the promoted UMK.
      {"mutation_started", Json::array({"mutation_started", "umk_promoted"}), presentHold("mutation_started"),
       "<none>"},
      {"mutation_started", Json::array({"mutation_started"}), presentHold("mutation_started"), incoherent},
      {"umk_promoted", Json::array({"umk_promoted", "mutation_started"}), presentHold("mutation_started"), "<none>"},
      {"umk_promoted", Json::array({"mutation_started"}), presentHold("mutation_started"), incoherent},
      {"umk_promoted", Json::array({"mutation_started", "umk_promoted", "umk_promoted"}),
       presentHold("mutation_started"), "Malformed recovery convergence receipt."},
      {"umk_promoted", Json::array({"mutation_started", "umk_promoted", "completed"}),
       presentHold("mutation_started"), "Malformed recovery convergence receipt."},
      {"umk_promoted", Json::array({"mutation_started", "umk_promoted"}), presentHold("prepared"), incoherent},
      {"umk_promoted", Json::array({"mutation_started", "umk_promoted"}), absentHold(), incoherent},
      {"dek_promoted", Json::array({"mutation_started", "umk_promoted", "dek_promoted"}),
       presentHold("mutation_started"), "<none>"},
      {"history_applied", Json::array({"mutation_started", "umk_promoted", "dek_promoted", "history_applied"}),
       presentHold("mutation_started"), "<none>"},
      {"server_verified", kAllSteps, presentHold("mutation_started"), "<none>"},
      {"server_verified", kAllSteps, absentHold(), incoherent},
      {"completed", kAllSteps, absentHold(), "<none>"},
      {"completed", kAllSteps, presentHold("mutation_started"), incoherent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forwardMessageOf(convergence(c.state, c.steps, c.hold)), c.message) << c.state << " " << c.steps.dump()
                                                                                  << " " << c.hold.dump();
  }
}

TEST(ForwardStatus, AReadStatusKeepsItsValuesAndTellsItsEnd) {
  const auto staged = PersonalRecoveryForwardStatus::fromJson(convergence("candidate_staged", Json::array(),
                                                                           presentHold("prepared", 4, 4)));
  EXPECT_FALSE(staged.completed());
  EXPECT_FALSE(staged.serverVerified());
  EXPECT_EQ(staged.cutoverGeneration(), 2);
  EXPECT_EQ(staged.teamAffectedWorkspaceIds(), (std::vector<std::string>{"ws-a", "ws-b"}));
  EXPECT_EQ(staged.holdState(), "prepared");
  EXPECT_EQ(staged.holdRecordCount(), 4);
  EXPECT_EQ(staged.holdTombstoneCount(), 4);
  EXPECT_EQ(staged.expectedHistoryCheckpoint()["digest"], std::string(64, 'b'));

  const auto done = PersonalRecoveryForwardStatus::fromJson(convergence("completed", kAllSteps, absentHold()));
  EXPECT_TRUE(done.completed());
  EXPECT_FALSE(done.holdGeneration().has_value());
  EXPECT_FALSE(done.holdRecordCount().has_value());
  EXPECT_TRUE(PersonalRecoveryForwardStatus::fromJson(convergence("server_verified", kAllSteps,
                                                                  presentHold("mutation_started")))
                  .serverVerified());
  const auto upper = PersonalRecoveryForwardStatus::fromJson(
      forwardEdited(convergence("completed", kAllSteps, absentHold()),
                    [](Json& d) { d["operation_id"] = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"; }));
  EXPECT_EQ(upper.operationId(), "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");
  EXPECT_TRUE(PersonalRecoveryForwardStatus::fromJson(
                  forwardEdited(convergence("completed", kAllSteps, absentHold()),
                                [](Json& d) { d["team_affected_workspace_ids"] = Json::array(); }))
                  .teamAffectedWorkspaceIds()
                  .empty());
}

TEST(ForwardStatus, EachMalformedPartGivesItsOwnMessage) {
  const Json good = convergence("umk_promoted", Json::array({"mutation_started", "umk_promoted"}),
                                presentHold("mutation_started"));
  const std::string status = "Malformed recovery convergence status.";
  const std::string checkpoint = "Malformed recovery history checkpoint.";
  const std::string team = "Malformed Team recovery impact.";
  const std::string hold = "Malformed recovery hold status.";
  const std::vector<std::tuple<const char*, ForwardEdit, std::string>> cases = {
      {"extra top-level member", [](Json& d) { d["extra"] = 1; }, status},
      {"no updated_at", [](Json& d) { d.erase("updated_at"); }, status},
      {"contract", [](Json& d) { d["contract"] = "personal_recovery_convergence.v2"; }, status},
      {"lineage generation 1", [](Json& d) { d["cutover_generation"] = 1; }, status},
      {"legacy generation 2", [](Json& d) {
         d["recovery_capability"] = "legacy";
         d["cutover_generation"] = 2;
       }, status},
      {"generation 2.0", [](Json& d) { d["cutover_generation"] = 2.0; }, status},
      {"operation not a UUID", [](Json& d) { d["operation_id"] = "op"; }, status},
      {"unknown state", [](Json& d) { d["state"] = "rolled_back"; }, status},
      {"steps not a list", [](Json& d) { d["verified_steps"] = "mutation_started"; }, status},
      {"upper-case observation", [](Json& d) { d["expected_observation_version"] = std::string(64, 'A'); }, status},
      {"updated_at number", [](Json& d) { d["updated_at"] = 1; }, status},
      {"checkpoint extra member", [](Json& d) { d["expected_history_checkpoint"]["x"] = 1; }, checkpoint},
      {"checkpoint unavailable", [](Json& d) { d["expected_history_checkpoint"]["status"] = "unavailable"; },
       checkpoint},
      {"checkpoint tombstones above records", [](Json& d) { d["expected_history_checkpoint"]["tombstone_count"] = 5; },
       checkpoint},
      {"checkpoint count 4.0", [](Json& d) { d["expected_history_checkpoint"]["record_count"] = 4.0; }, checkpoint},
      {"workspaces b, a", [](Json& d) { d["team_affected_workspace_ids"] = Json::array({"b", "a"}); }, team},
      {"workspaces a, a", [](Json& d) { d["team_affected_workspace_ids"] = Json::array({"a", "a"}); }, team},
      {"workspace empty", [](Json& d) { d["team_affected_workspace_ids"] = Json::array({""}); }, team},
      {"workspace number", [](Json& d) { d["team_affected_workspace_ids"] = Json::array({1}); }, team},
      {"hold 3 records 4 tombstones", [](Json& d) { d["hold"] = presentHold("mutation_started", 3, 4); }, hold},
      {"hold extra member", [](Json& d) { d["hold"]["x"] = 1; }, hold},
      {"absent hold extra member", [](Json& d) {
         d["hold"] = absentHold();
         d["hold"]["state"] = "prepared";
       }, hold},
      {"hold present 1", [](Json& d) { d["hold"]["present"] = 1; }, hold},
      {"hold state", [](Json& d) { d["hold"]["state"] = "applied"; }, hold},
      {"hold generation", [](Json& d) { d["hold"]["hold_generation"] = "g"; }, hold},
      {"hold contract", [](Json& d) { d["hold"]["contract"] = "personal_recovery_hold.v2"; }, hold},
  };
  for (const auto& [name, edit, message] : cases) {
    EXPECT_EQ(forwardMessageOf(forwardEdited(good, edit)), message) << name;
  }
  EXPECT_EQ(forwardMessageOf(forwardEdited(good, [](Json& d) { d["hold"] = presentHold("mutation_started", 4, 4); })),
            "<none>");
}

}  // namespace
}  // namespace qv::recovery
