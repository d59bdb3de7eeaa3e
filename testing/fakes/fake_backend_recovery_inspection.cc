// The fake backend's read-only recovery routes: the identity ownership
// preflight, classified from alias rows by the contract's tables, and the
// recovery inspection document of a scripted account state. Digests use the
// fake's own canonical form and SHA-256, so what the client verifies is
// checked against a second implementation.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/fakes/fake_backend.h"
#include "testing/fakes/fake_digest.h"

namespace qv::test {

namespace {

using OJson = nlohmann::ordered_json;
using Row = FakeBackend::IdentityAliasRow;

FakeHttpResponse inspectionJson(int status, const OJson& body) {
  FakeHttpResponse response = FakeHttpResponse::text(status, body.dump());
  response.headers.emplace_back("Content-Type", "application/json");
  return response;
}

bool hasBearer(const FakeHttpRequest& request) {
  const auto header = request.header("Authorization");
  return header && header->rfind("Bearer ", 0) == 0;
}

struct Classified {
  std::string classification;
  char policy;
};

Classified classify(const Row& row) {
  const bool history = row.recordCount > 0;
  if (!row.present) return {"local_alias_absent_from_server", history ? 'D' : 'B'};
  if (row.conflicting) return {"conflicting_canonical_mappings", 'E'};
  if (row.kind == "malformed") return {"malformed_alias", 'E'};
  if (row.state == "deleted") return {"deleted_alias", 'E'};
  if (row.kind == "integration") return {"integration_alias", 'C'};
  if (row.kind == "other") return {"non_system_alias", 'C'};
  if (row.assignment == "authenticated_principal") return {"bound_to_principal", 'A'};
  if (row.assignment == "other_principal") return {"assigned_to_other_principal", 'E'};
  return history ? Classified{"unassigned_personal_history", 'D'} : Classified{"unassigned_no_personal_history", 'B'};
}

void applyPolicy(OJson& result, char policy) {
  switch (policy) {
    case 'A':
      result["ordinary_sync"] = "not_blocked_by_identity";
      result["recovery"] = "not_blocked_by_identity";
      result["safe_action"] = "none";
      result["future_automatic_repair"] = "not_required";
      result["required_evidence"] = OJson::array();
      return;
    case 'B':
      result["safe_action"] = "collect_source_package_proof";
      result["future_automatic_repair"] = "possible_only_in_future_contract";
      result["required_evidence"] = {"explicit_user_confirmation", "fresh_observation", "source_package_proof"};
      break;
    case 'C':
      result["safe_action"] = "contact_operator";
      result["future_automatic_repair"] = "not_permitted";
      result["required_evidence"] = {"fresh_observation", "operator_assistance", "separate_identity_contract"};
      break;
    case 'D':
      result["safe_action"] = "contact_operator";
      result["future_automatic_repair"] = "unresolved_authority_adoption_risk";
      result["required_evidence"] = {"explicit_user_confirmation", "fresh_observation", "operator_assistance",
                                     "source_package_proof"};
      break;
    default:
      result["safe_action"] = "contact_operator";
      result["future_automatic_repair"] = "prohibited_without_operator_resolution";
      result["required_evidence"] = {"explicit_user_confirmation", "fresh_observation", "operator_assistance",
                                     "source_package_proof"};
      break;
  }
  // Key order as the contract lists it.
  OJson ordered = {{"alias_id", result["alias_id"]},
                   {"client_nominated", result["client_nominated"]},
                   {"classification", result["classification"]},
                   {"evidence", result["evidence"]},
                   {"ordinary_sync", "blocked"},
                   {"recovery", "blocked"},
                   {"safe_action", result["safe_action"]},
                   {"future_automatic_repair", result["future_automatic_repair"]},
                   {"required_evidence", result["required_evidence"]}};
  result = std::move(ordered);
}

OJson aliasResult(const std::string& alias, bool nominated, const Row& row) {
  const Classified classified = classify(row);
  const bool history = row.recordCount > 0;
  OJson evidence = {{"server_alias_row", row.present ? "present" : "absent"},
                    {"row_kind", row.present ? row.kind : "missing"},
                    {"row_state", row.present ? (row.kind == "malformed" ? "malformed" : row.state) : "missing"},
                    {"canonical_assignment",
                     row.present ? (row.kind == "malformed" ? "malformed" : row.assignment) : "not_applicable"},
                    {"personal_history", history ? "present" : "absent"},
                    {"record_count", row.recordCount},
                    {"tombstone_count", row.tombstoneCount}};
  OJson result = {{"alias_id", alias},
                  {"client_nominated", nominated},
                  {"classification", classified.classification},
                  {"evidence", std::move(evidence)},
                  {"ordinary_sync", "not_blocked_by_identity"},
                  {"recovery", "not_blocked_by_identity"}};
  applyPolicy(result, classified.policy);
  return result;
}

}  // namespace

struct FakeBackend::IdentityPreflightStore {
  std::string principal;
  std::map<std::string, IdentityAliasRow> rows;
};

std::string FakeBackend::contractDigest(const OJson& document) {
  // nlohmann::json keeps members sorted by bytes: the contract's order for
  // the ASCII names these documents use.
  return fakeSha256Hex(nlohmann::json::parse(document.dump()).dump());
}

OJson FakeBackend::identityPreflightDocument(const std::string& principal, const std::vector<std::string>& candidates,
                                             const std::map<std::string, IdentityAliasRow>& rows) {
  std::set<std::string> principalAliases;
  for (const auto& [alias, row] : rows) {
    if (row.present && row.assignment == "authenticated_principal" && row.kind != "malformed") {
      principalAliases.insert(alias);
    }
  }
  std::set<std::string> named(candidates.begin(), candidates.end());
  named.insert(principalAliases.begin(), principalAliases.end());
  const std::set<std::string> nominated(candidates.begin(), candidates.end());
  OJson results = OJson::array();
  OJson rowStates = OJson::array();
  for (const std::string& alias : named) {
    const auto found = rows.find(alias);
    Row row;
    if (found != rows.end()) row = found->second;
    else row.present = false;
    results.push_back(aliasResult(alias, nominated.contains(alias), row));
    rowStates.push_back({alias, row.kind, row.state, row.assignment, row.recordCount, row.tombstoneCount});
  }
  OJson preconditions = {{"canonical_principal_id", principal},
                         {"alias_candidates", candidates},
                         {"server_principal_aliases", std::vector<std::string>(principalAliases.begin(),
                                                                               principalAliases.end())},
                         {"alias_state_version", contractDigest(rowStates)},
                         {"personal_history_state_version", contractDigest({{"results", results.size()}})},
                         {"results", std::move(results)}};
  OJson observation = {{"contract", "personal_identity_ownership_observation.v1"},
                       {"version", contractDigest(preconditions)},
                       {"preconditions", std::move(preconditions)}};
  return {{"contract", "personal_identity_ownership_preflight.v1"},
          {"status", "observed"},
          {"scope", "personal"},
          {"canonical_principal_id", principal},
          {"observation", std::move(observation)}};
}

FakeHttpResponse FakeBackend::identityPreflightChanged(bool extraKey) {
  OJson body = {{"contract", "personal_identity_ownership_preflight.v1"},
                {"status", "changed"},
                {"code", "identity_ownership_observation_changed"},
                {"retry", true}};
  if (extraKey) body["detail"] = "Observation changed";
  return inspectionJson(409, body);
}

void FakeBackend::enableIdentityOwnershipPreflight(const std::string& principal,
                                                   std::map<std::string, IdentityAliasRow> rows) {
  {
    std::lock_guard lock(mutex_);
    identity_preflight_ = std::make_shared<IdentityPreflightStore>();
    identity_preflight_->principal = principal;
    identity_preflight_->rows = std::move(rows);
  }
  server_.on("POST", kIdentityPreflightPath,
             [this](const FakeHttpRequest& request) { return answerIdentityPreflight(request); });
}

void FakeBackend::setIdentityAlias(const std::string& aliasId, IdentityAliasRow row) {
  std::lock_guard lock(mutex_);
  identity_preflight_->rows[aliasId] = std::move(row);
}

std::map<std::string, FakeBackend::IdentityAliasRow>& FakeBackend::identityAliasRowsLocked() {
  return identity_preflight_->rows;
}

FakeHttpResponse FakeBackend::answerIdentityPreflight(const FakeHttpRequest& request) {
  if (!hasBearer(request)) return inspectionJson(401, {{"detail", "Not authenticated"}});
  const OJson body = OJson::parse(request.body, nullptr, false);
  const auto badRequest = [] { return inspectionJson(400, {{"machine_code", "invalid_request"}}); };
  if (!body.is_object() || body.size() != 3 || body.value("contract", OJson()) !=
                                                    "personal_identity_ownership_preflight_request.v1" ||
      !body.contains("alias_candidates") || !body["alias_candidates"].is_array() ||
      body["alias_candidates"].size() > 64 || !body.contains("expected_observation_version") ||
      !body["expected_observation_version"].is_null()) {
    return badRequest();
  }
  std::vector<std::string> candidates;
  for (const OJson& alias : body["alias_candidates"]) {
    if (!alias.is_string()) return badRequest();
    candidates.push_back(alias.get<std::string>());
  }
  if (!std::is_sorted(candidates.begin(), candidates.end()) ||
      std::adjacent_find(candidates.begin(), candidates.end()) != candidates.end()) {
    return badRequest();
  }
  std::lock_guard lock(mutex_);
  return inspectionJson(200, identityPreflightDocument(identity_preflight_->principal, candidates,
                                                       identity_preflight_->rows));
}

OJson FakeBackend::recoveryInspectionDocument(const RecoveryInspectionState& state) {
  const OJson identity = {{"canonical_principal_id", state.principal},
                          {"recognized_local_owner_aliases", OJson::array()},
                          {"preferred_local_owner_alias", nullptr},
                          {"resolution_status", state.resolutionStatus}};
  const OJson umk = {{"latest_key_id", state.umkLatestKeyId.empty() ? OJson() : OJson(state.umkLatestKeyId)},
                     {"authority_version", nullptr},
                     {"status", state.umkStatus}};
  const OJson dek = {{"active_dek_id", state.activeDekId.empty() ? OJson() : OJson(state.activeDekId)},
                     {"generation", 1},
                     {"source", "portal_database"},
                     {"status", state.dekStatus}};
  const OJson contentKeys = {{"dek_ids", state.dekIds},
                             {"record_dek_ids", state.recordDekIds},
                             {"unexplained_record_dek_ids", state.unexplainedRecordDekIds}};
  OJson coverage = OJson::array();
  if (state.coverage) {
    coverage = *state.coverage;
  } else if (!state.umkLatestKeyId.empty()) {
    std::vector<std::string> covered = state.dekIds;
    covered.insert(covered.end(), state.recordDekIds.begin(), state.recordDekIds.end());
    coverage.push_back({{"umk_key_id", state.umkLatestKeyId},
                        {"covered_dek_ids", covered},
                        {"missing_content_key_dek_ids", OJson::array()},
                        {"deleted_content_key_dek_ids", OJson::array()},
                        {"active_dek_covered", true}});
  }
  const OJson history = state.history ? *state.history
                                      : OJson{{"status", "available"},
                                              {"contract", "personal_history_checkpoint.v1"},
                                              {"digest", state.historyDigest},
                                              {"record_count", 0},
                                              {"tombstone_count", 0}};
  const OJson preconditions = {{"identity", identity},
                               {"latest_umk_authority", umk},
                               {"active_personal_dek_authority", dek},
                               {"personal_content_keys", contentKeys},
                               {"personal_dek_coverage", coverage},
                               {"history_checkpoint", history}};
  OJson blockers = OJson::array();
  for (const std::string& code : state.readinessBlockers) blockers.push_back({{"code", code}});
  OJson summary = {{"contract", "personal_recovery_team_grant_summary.v1"},
                   {"status", "summary_only"},
                   {"source", "portal_database"},
                   {"advisory", true},
                   {"included_in_personal_mutation_precondition", false},
                   {"affected_workspace_count", state.affectedWorkspaceCount},
                   {"non_authoritative_generation_keypair_ids", OJson::array()}};
  summary["summary_version"] = contractDigest(summary);
  return {{"contract", "personal_recovery_inspection.v2"},
          {"status", "inspected"},
          {"identity", identity},
          {"observation",
           {{"contract", "personal_recovery_observation.v1"},
            {"version", contractDigest(preconditions)},
            {"reservation", state.holdPresent ? "personal_recovery_hold" : "none"},
            {"mutation_preconditions", preconditions}}},
          {"umk_authority", umk},
          {"personal_dek_authority", dek},
          {"personal_content_keys", contentKeys},
          {"personal_dek_coverage", coverage},
          {"history", history},
          {"recovery_operation",
           {{"availability", "available"},
            {"present", state.operationPresent},
            {"status", state.operationStatus},
            {"operations", state.operations},
            {"candidate_resolution_readiness",
             {{"contract", "personal_recovery_candidate_resolution_readiness.v1"},
              {"ready", blockers.empty()},
              {"blockers", blockers}}}}},
          {"recovery_hold", {{"availability", "available"}, {"present", state.holdPresent}}},
          {"team_grant_impact", summary},
          {"blockers", OJson::array()},
          {"non_authoritative_generations", OJson::array()},
          {"diagnostics", {{"contract", "personal_crypto_diagnostics.v1"}, {"items", state.diagnostics}}},
          {"local_only_eligibility",
           {{"contract", "personal_recovery_local_only_eligibility.v1"},
            // An operation on the server is remote Personal state of its own.
            {"eligible", state.localOnlyEligible && !state.operationPresent},
            {"blockers", state.localOnlyBlockers}}}};
}

void FakeBackend::enableRecoveryInspection(RecoveryInspectionState state) {
  {
    std::lock_guard lock(mutex_);
    recovery_inspection_ = std::make_shared<RecoveryInspectionState>(std::move(state));
  }
  server_.on("GET", kRecoveryInspectionPath,
             [this](const FakeHttpRequest& request) { return answerRecoveryInspection(request); });
}

FakeHttpResponse FakeBackend::answerRecoveryInspection(const FakeHttpRequest& request) {
  if (!hasBearer(request)) return inspectionJson(401, {{"detail", "Not authenticated"}});
  std::lock_guard lock(mutex_);
  return inspectionJson(200, recoveryInspectionDocument(*recovery_inspection_));
}

}  // namespace qv::test
