#include "quillvane/services/recovery/personal_identity_ownership_preflight_client.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "base/text/utf16_order.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/identity/system_user_identity_service.h"
#include "quillvane/services/recovery/local_identity_ownership_evidence.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using Action = PersonalCryptoDiagnosticAction;
using Category = PersonalCryptoDiagnosticCategory;

constexpr char kOriginPrefix[] = "desktop.personal_recovery.identity_preflight.";

const std::map<std::string, PersonalCryptoFactValue> kInspectionFacts = {{"scope", std::string("personal")},
                                                                         {"phase", std::string("inspection")}};

PersonalCryptoDiagnostic ambiguous(const std::string& name, Action action = Action::seekOperatorHelp) {
  return PersonalCryptoDiagnostic(Category::identityOwnershipAmbiguous, action, kOriginPrefix + name,
                                  kInspectionFacts);
}

PersonalCryptoDiagnostic failClosed(const std::string& name,
                                    std::map<std::string, PersonalCryptoFactValue> facts = kInspectionFacts) {
  return PersonalCryptoDiagnostic::unknown(Action::retryInspection, kOriginPrefix + name, facts);
}

[[noreturn]] void malformed(const char* message = "") { throw crypto::FormatError(message); }

// Walks the whole tree without recursion: its depth is the server's choice.
bool holdsSensitiveKey(const OJson& document) {
  static const std::set<std::string> kSensitive = {"ciphertext", "encrypted_payload", "payload_hash", "plaintext",
                                                   "wrap",       "key_material",      "record_id",    "epoch_id",
                                                   "node_id",    "workspace_id",      "email"};
  std::vector<const OJson*> pending = {&document};
  while (!pending.empty()) {
    const OJson* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        if (kSensitive.contains(it.key())) return true;
        pending.push_back(&it.value());
      }
    } else if (value->is_array()) {
      for (const OJson& element : *value) pending.push_back(&element);
    }
  }
  return false;
}

bool hasExactKeys(const OJson& object, std::initializer_list<const char*> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return object.contains(key); });
}

bool isRequiredString(const OJson& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return false;
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return begin == 0 && end == text.size() - 1;
}

bool isIdentityValue(const OJson& value) {
  return value.is_string() && isValidAliasId(value.get_ref<const std::string&>());
}

std::vector<std::string> strictAliasList(const OJson& value, const char* message) {
  if (!value.is_array()) malformed(message);
  std::vector<std::string> aliases;
  for (const OJson& element : value) {
    if (!isIdentityValue(element)) malformed(message);
    std::string alias = element.get<std::string>();
    if (!aliases.empty() && compareUtf16(aliases.back(), alias) >= 0) malformed(message);
    aliases.push_back(std::move(alias));
  }
  return aliases;
}

struct Policy {
  const char* sync;
  const char* recovery;
  const char* safeAction;
  const char* futureRepair;
  std::vector<std::string> requiredEvidence;
};

const Policy& policyOf(char name) {
  static const std::map<char, Policy> kPolicies = {
      {'A', {"not_blocked_by_identity", "not_blocked_by_identity", "none", "not_required", {}}},
      {'B',
       {"blocked", "blocked", "collect_source_package_proof", "possible_only_in_future_contract",
        {"explicit_user_confirmation", "fresh_observation", "source_package_proof"}}},
      {'C',
       {"blocked", "blocked", "contact_operator", "not_permitted",
        {"fresh_observation", "operator_assistance", "separate_identity_contract"}}},
      {'D',
       {"blocked", "blocked", "contact_operator", "unresolved_authority_adoption_risk",
        {"explicit_user_confirmation", "fresh_observation", "operator_assistance", "source_package_proof"}}},
      {'E',
       {"blocked", "blocked", "contact_operator", "prohibited_without_operator_resolution",
        {"explicit_user_confirmation", "fresh_observation", "operator_assistance", "source_package_proof"}}},
  };
  return kPolicies.at(name);
}

struct Evidence {
  std::string row;
  std::string kind;
  std::string state;
  std::string assignment;
  bool history = false;
};

using Allowed = std::set<std::string>;

// The classification's admitted evidence and its policy; an empty set admits
// any allowed value.
struct ClassificationRule {
  Allowed row;
  Allowed kind;
  Allowed state;
  Allowed assignment;
  std::optional<bool> history;
  char policy;
  char policyWithHistory;
};

const std::map<std::string, ClassificationRule>& classificationRules() {
  static const std::map<std::string, ClassificationRule> kRules = {
      {"bound_to_principal", {{"present"}, {"system"}, {"live"}, {"authenticated_principal"}, {}, 'A', 'A'}},
      {"unassigned_no_personal_history", {{"present"}, {"system"}, {"live"}, {"unassigned"}, false, 'B', 'B'}},
      {"unassigned_personal_history", {{"present"}, {"system"}, {"live"}, {"unassigned"}, true, 'D', 'D'}},
      {"assigned_to_other_principal", {{"present"}, {"system"}, {"live"}, {"other_principal"}, {}, 'E', 'E'}},
      {"conflicting_canonical_mappings",
       {{"present"},
        {"system", "integration", "other"},
        {"live", "deleted"},
        {"authenticated_principal", "other_principal", "unassigned"},
        {},
        'E',
        'E'}},
      {"local_alias_absent_from_server", {{"absent"}, {"missing"}, {"missing"}, {"not_applicable"}, {}, 'B', 'D'}},
      {"deleted_alias", {{"present"}, {}, {"deleted"}, {}, {}, 'E', 'E'}},
      {"malformed_alias", {{"present"}, {"malformed"}, {"malformed"}, {"malformed"}, {}, 'E', 'E'}},
      {"integration_alias", {{"present"}, {"integration"}, {"live"}, {}, {}, 'C', 'C'}},
      {"non_system_alias", {{"present"}, {"other"}, {"live"}, {}, {}, 'C', 'C'}},
  };
  return kRules;
}

bool admits(const Allowed& allowed, const std::string& value) { return allowed.empty() || allowed.contains(value); }

bool oneOf(const OJson& value, const Allowed& allowed) {
  return value.is_string() && allowed.contains(value.get_ref<const std::string&>());
}

bool isCount(const OJson& value) { return isRecoveryCount(value); }

PersonalIdentityOwnershipAliasResult readResult(const OJson& result, const std::set<std::string>& candidates) {
  constexpr const char* kInvalid = "Identity ownership result is invalid.";
  if (!hasExactKeys(result, {"alias_id", "client_nominated", "classification", "evidence", "ordinary_sync",
                             "recovery", "safe_action", "future_automatic_repair", "required_evidence"})) {
    malformed();
  }
  if (!isRequiredString(result["alias_id"]) || !isIdentityValue(result["alias_id"])) malformed();
  const OJson& evidence = result["evidence"];
  if (!hasExactKeys(evidence, {"server_alias_row", "row_kind", "row_state", "canonical_assignment",
                               "personal_history", "record_count", "tombstone_count"})) {
    malformed();
  }
  if (!result["client_nominated"].is_boolean() || !result["classification"].is_string()) malformed(kInvalid);
  const std::string classification = result["classification"].get<std::string>();
  const auto rule = classificationRules().find(classification);
  if (rule == classificationRules().end()) malformed(kInvalid);
  const std::string alias = result["alias_id"].get<std::string>();
  if (result["client_nominated"].get<bool>() != candidates.contains(alias)) malformed(kInvalid);

  if (!oneOf(evidence["server_alias_row"], {"present", "absent"}) ||
      !oneOf(evidence["row_kind"], {"system", "integration", "other", "missing", "malformed"}) ||
      !oneOf(evidence["row_state"], {"live", "deleted", "missing", "malformed"}) ||
      !oneOf(evidence["canonical_assignment"],
             {"authenticated_principal", "other_principal", "unassigned", "malformed", "not_applicable"}) ||
      !oneOf(evidence["personal_history"], {"present", "absent"}) || !isCount(evidence["record_count"]) ||
      !isCount(evidence["tombstone_count"])) {
    malformed(kInvalid);
  }
  const std::int64_t records = evidence["record_count"].get<std::int64_t>();
  const std::int64_t tombstones = evidence["tombstone_count"].get<std::int64_t>();
  const bool history = evidence["personal_history"] == "present";
  if (tombstones > records || history != (records > 0)) malformed(kInvalid);
  const ClassificationRule& admitted = rule->second;
  const auto textOf = [&evidence](const char* key) { return evidence[key].get<std::string>(); };
  if (!admits(admitted.row, textOf("server_alias_row")) || !admits(admitted.kind, textOf("row_kind")) ||
      !admits(admitted.state, textOf("row_state")) || !admits(admitted.assignment, textOf("canonical_assignment")) ||
      (admitted.history && *admitted.history != history)) {
    malformed(kInvalid);
  }
  const Policy& policy = policyOf(history ? admitted.policyWithHistory : admitted.policy);
  const OJson& required = result["required_evidence"];
  if (result["ordinary_sync"] != policy.sync || result["recovery"] != policy.recovery ||
      result["safe_action"] != policy.safeAction || result["future_automatic_repair"] != policy.futureRepair ||
      !required.is_array() || required.size() != policy.requiredEvidence.size()) {
    malformed(kInvalid);
  }
  for (std::size_t i = 0; i < required.size(); ++i) {
    if (required[i] != policy.requiredEvidence[i]) malformed(kInvalid);
  }

  PersonalIdentityOwnershipAliasResult read;
  read.aliasId = alias;
  read.clientNominated = result["client_nominated"].get<bool>();
  read.classification = classification;
  read.safeAction = policy.safeAction;
  read.personalHistoryPresent = history;
  read.recordCount = records;
  read.tombstoneCount = tombstones;
  return read;
}

std::vector<std::string> sortedUnion(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end(), Utf16Less());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

bool isChangedAnswer(const std::string& body) {
  const OJson document = OJson::parse(body, nullptr, false);
  return document.is_object() && document.size() == 4 && document.value("contract", OJson()) ==
                                                             kIdentityOwnershipPreflightContract &&
         document.value("status", OJson()) == "changed" &&
         document.value("code", OJson()) == "identity_ownership_observation_changed" &&
         document.value("retry", OJson()) == true;
}

const char* diagnosticKeyOf(PersonalIdentityOwnershipEvidenceGap gap) {
  return gap == PersonalIdentityOwnershipEvidenceGap::serverAliasAbsentFromSourcePackage
             ? "server_alias_absent_from_source_package"
             : "server_history_absent_from_source_package";
}

}  // namespace

PersonalIdentityOwnershipServerSnapshot PersonalIdentityOwnershipServerSnapshot::fromJson(
    const OJson& response, const std::vector<std::string>& aliasCandidates, const std::string& canonicalPrincipalId) {
  if (holdsSensitiveKey(response)) malformed("Sensitive ownership evidence field.");
  if (!hasExactKeys(response, {"contract", "status", "scope", "canonical_principal_id", "observation"})) malformed();
  if (response["contract"] != kIdentityOwnershipPreflightContract || response["status"] != "observed" ||
      response["scope"] != "personal" || response["canonical_principal_id"] != canonicalPrincipalId) {
    malformed("Identity ownership response is unbound.");
  }
  const OJson& observation = response["observation"];
  if (!hasExactKeys(observation, {"contract", "version", "preconditions"})) malformed();
  const OJson& preconditions = observation["preconditions"];
  if (!hasExactKeys(preconditions, {"canonical_principal_id", "alias_candidates", "server_principal_aliases",
                                    "alias_state_version", "personal_history_state_version", "results"})) {
    malformed();
  }
  if (!isRequiredString(observation["version"]) || !isRecoveryDigest(observation["version"])) malformed();
  constexpr const char* kInvalidObservation = "Identity ownership observation is invalid.";
  if (observation["contract"] != kIdentityOwnershipObservationContract ||
      preconditions["canonical_principal_id"] != canonicalPrincipalId ||
      observation["version"] != canonicalRecoveryDigest(preconditions) ||
      !isRecoveryDigest(preconditions["alias_state_version"]) ||
      !isRecoveryDigest(preconditions["personal_history_state_version"])) {
    malformed(kInvalidObservation);
  }
  constexpr const char* kCandidatesChanged = "Identity ownership candidates changed.";
  PersonalIdentityOwnershipServerSnapshot snapshot;
  snapshot.alias_candidates_ = strictAliasList(preconditions["alias_candidates"], kCandidatesChanged);
  snapshot.server_principal_aliases_ = strictAliasList(preconditions["server_principal_aliases"], kCandidatesChanged);
  if (snapshot.alias_candidates_ != aliasCandidates) malformed(kCandidatesChanged);
  const OJson& results = preconditions["results"];
  if (!results.is_array() || results.size() > kMaxIdentityAliasResults) {
    malformed("Identity ownership results are invalid.");
  }
  const std::set<std::string> candidates(aliasCandidates.begin(), aliasCandidates.end());
  for (const OJson& result : results) snapshot.results_.push_back(readResult(result, candidates));
  const std::vector<std::string> expected = sortedUnion(snapshot.alias_candidates_, snapshot.server_principal_aliases_);
  std::vector<std::string> named;
  for (const auto& result : snapshot.results_) named.push_back(result.aliasId);
  if (named != expected) malformed("Identity ownership result set is invalid.");
  snapshot.version_ = observation["version"].get<std::string>();
  return snapshot;
}

PersonalIdentityOwnershipPreflightComparison::PersonalIdentityOwnershipPreflightComparison(
    PersonalIdentityOwnershipServerSnapshot snapshot, std::vector<PersonalIdentityOwnershipEvidenceGap> gaps,
    std::vector<PersonalCryptoDiagnostic> diagnostics)
    : snapshot_(std::move(snapshot)), gaps_(std::move(gaps)), diagnostics_(std::move(diagnostics)) {}

bool PersonalIdentityOwnershipPreflightComparison::identitySatisfied() const {
  const auto& results = snapshot_.results();
  return gaps_.empty() && !results.empty() && std::all_of(results.begin(), results.end(), [](const auto& result) {
           return result.classification == "bound_to_principal";
         });
}

PersonalIdentityOwnershipPreflightException::PersonalIdentityOwnershipPreflightException(
    PersonalCryptoDiagnostic diagnostic)
    : std::runtime_error("PersonalIdentityOwnershipPreflightException(" + diagnostic.supportCode() + ")"),
      diagnostic_(std::move(diagnostic)) {}

PersonalIdentityOwnershipPreflightComparison comparePersonalIdentityOwnership(
    PersonalIdentityOwnershipServerSnapshot snapshot, const std::vector<std::string>& sourceSystemAliasIds,
    const std::vector<std::string>& sourceHistoryAliasIds) {
  const std::set<std::string> system(sourceSystemAliasIds.begin(), sourceSystemAliasIds.end());
  const std::set<std::string> history(sourceHistoryAliasIds.begin(), sourceHistoryAliasIds.end());
  std::vector<PersonalIdentityOwnershipEvidenceGap> gaps;
  const auto& aliases = snapshot.serverPrincipalAliases();
  if (std::any_of(aliases.begin(), aliases.end(), [&](const std::string& alias) { return !system.contains(alias); })) {
    gaps.push_back(PersonalIdentityOwnershipEvidenceGap::serverAliasAbsentFromSourcePackage);
  }
  const auto& results = snapshot.results();
  if (std::any_of(results.begin(), results.end(), [&](const PersonalIdentityOwnershipAliasResult& result) {
        return result.personalHistoryPresent && !history.contains(result.aliasId);
      })) {
    gaps.push_back(PersonalIdentityOwnershipEvidenceGap::serverHistoryAbsentFromSourcePackage);
  }

  // Keyed by machine name, so they come out in ascending order.
  std::map<std::string, Action> keys;
  if (results.empty()) keys["identity_evidence_absent"] = Action::seekOperatorHelp;
  for (const PersonalIdentityOwnershipAliasResult& result : results) {
    if (result.classification == "bound_to_principal") continue;
    keys[result.classification] = result.safeAction == "collect_source_package_proof"
                                      ? Action::collectSourcePackageProof
                                      : Action::seekOperatorHelp;
  }
  for (PersonalIdentityOwnershipEvidenceGap gap : gaps) keys[diagnosticKeyOf(gap)] = Action::seekOperatorHelp;
  std::vector<PersonalCryptoDiagnostic> diagnostics;
  for (const auto& [key, action] : keys) diagnostics.push_back(ambiguous(key, action));
  return PersonalIdentityOwnershipPreflightComparison(std::move(snapshot), std::move(gaps), std::move(diagnostics));
}

PersonalIdentityOwnershipPreflightClient::PersonalIdentityOwnershipPreflightClient(
    std::shared_ptr<QuillvaneApiService> api, std::string canonicalPrincipalId, std::filesystem::path databasePath,
    std::shared_ptr<SystemUserIdentityServiceImpl> systemUsers,
    std::shared_ptr<LocalRecoverySourceBackupService> sourceBackup)
    : api_(std::move(api)),
      canonical_principal_id_(std::move(canonicalPrincipalId)),
      database_path_(std::move(databasePath)),
      system_users_(std::move(systemUsers)),
      source_backup_(std::move(sourceBackup)) {
  if (!isValidAliasId(canonical_principal_id_)) {
    throw std::invalid_argument("Identity ownership preflight is not configured.");
  }
}

Task<PersonalIdentityOwnershipPreflightComparison> PersonalIdentityOwnershipPreflightClient::inspectAndCompare() {
  using Failure = PersonalIdentityOwnershipPreflightException;
  std::optional<LocalIdentityOwnershipEvidence> source;
  std::optional<LocalIdentityOwnershipEvidence> current;
  bool available = true;
  try {
    source = co_await source_backup_->readIdentityOwnershipEvidenceAfterRestart(canonical_principal_id_,
                                                                                 database_path_);
    current = co_await system_users_->readOwnershipEvidence(canonical_principal_id_);
  } catch (...) {
    available = false;
  }
  if (!available) throw Failure(ambiguous("source_package_unavailable"));

  const std::vector<std::string> candidates = sortedUnion(source->nominatedAliasIds(), current->nominatedAliasIds());
  if (candidates.size() > kMaxIdentityAliasCandidates) throw Failure(ambiguous("alias_candidate_limit_exceeded"));

  OJson request = OJson::object();
  request["contract"] = kIdentityOwnershipPreflightRequestContract;
  request["alias_candidates"] = candidates;
  request["expected_observation_version"] = nullptr;
  std::optional<HttpResponse> response;
  try {
    response = co_await api_->authenticatedPortalPost(kIdentityOwnershipPreflightPath, std::move(request));
  } catch (...) {
  }
  if (!response) throw Failure(failClosed("request_unavailable"));
  if (response->status == 409 && isChangedAnswer(response->body)) throw Failure(failClosed("changed"));
  if (response->status < 200 || response->status > 299) {
    std::map<std::string, PersonalCryptoFactValue> facts = kInspectionFacts;
    facts["response_status"] = static_cast<long long>(response->status);
    throw Failure(failClosed("response", facts));
  }

  std::optional<PersonalIdentityOwnershipServerSnapshot> snapshot;
  try {
    if (response->body.size() > kMaxIdentityPreflightBody) malformed();
    const OJson document = OJson::parse(response->body);
    if (!document.is_object()) malformed();
    snapshot = PersonalIdentityOwnershipServerSnapshot::fromJson(document, candidates, canonical_principal_id_);
  } catch (...) {
  }
  if (!snapshot) throw Failure(ambiguous("malformed_response"));
  co_return comparePersonalIdentityOwnership(std::move(*snapshot), source->systemAliasIds(),
                                             source->historyAliasIds());
}

}  // namespace qv::recovery
