#include "quillvane/services/recovery/personal_recovery_forward_status.h"

#include <algorithm>
#include <array>
#include <set>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

constexpr std::array<const char*, 7> kOperationStates = {"candidate_staged", "mutation_started", "umk_promoted",
                                                         "dek_promoted",     "history_applied",  "server_verified",
                                                         "completed"};
constexpr std::array<const char*, 5> kVerifiedSteps = {"mutation_started", "umk_promoted", "dek_promoted",
                                                       "history_applied", "server_verified"};

void requireForward(bool holds, const char* message) {
  if (!holds) throw crypto::FormatError(message);
}

bool isOneOf(const Json& value, const auto& names) {
  return value.is_string() && std::any_of(names.begin(), names.end(), [&](const char* name) { return value == name; });
}

// The steps a state demands, as written: "mutation_started" already demands
// "umk_promoted".
std::set<std::string> demandedSteps(const std::string& state) {
  if (state == "candidate_staged") return {};
  if (state == "mutation_started" || state == "umk_promoted") return {"mutation_started", "umk_promoted"};
  if (state == "dek_promoted") return {"mutation_started", "umk_promoted", "dek_promoted"};
  if (state == "history_applied") return {"mutation_started", "umk_promoted", "dek_promoted", "history_applied"};
  return {kVerifiedSteps.begin(), kVerifiedSteps.end()};
}

bool holdFits(const std::string& state, bool present, const std::string& holdState) {
  if (state == "candidate_staged") return !present || holdState == "prepared";
  if (state == "completed") return !present;
  return present && holdState == "mutation_started";
}

}  // namespace

PersonalRecoveryForwardStatus PersonalRecoveryForwardStatus::fromJson(const Json& document) {
  const auto status = [](bool holds) { requireForward(holds, "Malformed recovery convergence status."); };
  status(access::exactKeys(document, {"contract", "operation_id", "recovery_capability", "cutover_generation",
                                      "source_umk_key_id", "candidate_umk_key_id", "candidate_personal_dek_id",
                                      "state", "verified_steps", "expected_observation_version",
                                      "expected_history_checkpoint", "team_affected_workspace_ids", "hold",
                                      "updated_at"}));
  status(document["contract"] == "personal_recovery_convergence.v1");
  status(isValidPersonalRecoveryProtocolBinding(document["recovery_capability"], document["cutover_generation"]));
  for (const char* id : {"operation_id", "source_umk_key_id", "candidate_umk_key_id", "candidate_personal_dek_id"}) {
    status(isRecoveryUuid(document[id]));
  }
  status(isOneOf(document["state"], kOperationStates));
  status(document["verified_steps"].is_array());
  status(isRecoveryDigest(document["expected_observation_version"]));
  status(document["expected_history_checkpoint"].is_object());
  status(document["team_affected_workspace_ids"].is_array());
  status(document["hold"].is_object());
  status(document["updated_at"].is_string());

  const Json& checkpoint = document["expected_history_checkpoint"];
  requireForward(access::exactKeys(checkpoint, {"contract", "status", "digest", "record_count", "tombstone_count"}) &&
                     checkpoint["contract"] == "personal_history_checkpoint.v1" &&
                     checkpoint["status"] == "available" && isRecoveryDigest(checkpoint["digest"]) &&
                     areRecoveryCounts(checkpoint["record_count"], checkpoint["tombstone_count"]),
                 "Malformed recovery history checkpoint.");

  std::vector<std::string> workspaces;
  for (const Json& id : document["team_affected_workspace_ids"]) {
    requireForward(isNonEmptyText(id), "Malformed Team recovery impact.");
    workspaces.push_back(id.get<std::string>());
  }
  requireForward(isStrictlyAscending(workspaces), "Malformed Team recovery impact.");

  const Json& hold = document["hold"];
  const auto holdStatus = [](bool holds) { requireForward(holds, "Malformed recovery hold status."); };
  holdStatus(hold.contains("present") && hold["present"].is_boolean());
  const bool present = hold["present"] == true;
  if (present) {
    holdStatus(access::exactKeys(hold, {"contract", "present", "hold_generation", "state", "record_count",
                                        "tombstone_count"}) &&
               hold["contract"] == "personal_recovery_hold.v1" && isRecoveryUuid(hold["hold_generation"]) &&
               (hold["state"] == "prepared" || hold["state"] == "mutation_started") &&
               areRecoveryCounts(hold["record_count"], hold["tombstone_count"]));
  } else {
    holdStatus(access::exactKeys(hold, {"contract", "present"}) && hold["contract"] == "personal_recovery_hold.v1");
  }

  std::set<std::string> steps;
  for (const Json& step : document["verified_steps"]) {
    requireForward(isOneOf(step, kVerifiedSteps) && steps.insert(step.get<std::string>()).second,
                   "Malformed recovery convergence receipt.");
  }
  const std::string state = document["state"].get<std::string>();
  const std::string holdState = present ? hold["state"].get<std::string>() : std::string();
  requireForward(steps == demandedSteps(state) && holdFits(state, present, holdState),
                 "Incoherent recovery convergence status.");

  PersonalRecoveryForwardStatus read;
  read.operationId_ = document["operation_id"].get<std::string>();
  read.recoveryCapability_ = document["recovery_capability"].get<std::string>();
  read.cutoverGeneration_ = document["cutover_generation"].get<std::int64_t>();
  read.sourceUmkKeyId_ = document["source_umk_key_id"].get<std::string>();
  read.candidateUmkKeyId_ = document["candidate_umk_key_id"].get<std::string>();
  read.candidatePersonalDekId_ = document["candidate_personal_dek_id"].get<std::string>();
  read.state_ = state;
  read.expectedObservationVersion_ = document["expected_observation_version"].get<std::string>();
  read.expectedHistoryCheckpoint_ = checkpoint;
  read.teamAffectedWorkspaceIds_ = std::move(workspaces);
  if (present) {
    read.holdGeneration_ = hold["hold_generation"].get<std::string>();
    read.holdState_ = holdState;
    read.holdRecordCount_ = hold["record_count"].get<std::int64_t>();
    read.holdTombstoneCount_ = hold["tombstone_count"].get<std::int64_t>();
  }
  return read;
}

}  // namespace qv::recovery
