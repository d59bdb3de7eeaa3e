#include "quillvane/services/recovery/personal_recovery_inspection_snapshot.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using Category = PersonalCryptoDiagnosticCategory;

constexpr char kPreconditionsMismatch[] = "Personal recovery observation preconditions do not match.";
constexpr char kUnsupportedState[] = "Unsupported Personal recovery operation or hold state.";

[[noreturn]] void fail(const std::string& message) { throw crypto::FormatError(message); }
[[noreturn]] void invalid(const std::string& key) { fail("Invalid " + key + "."); }

// The tree's depth is the server's choice: no recursion.
bool holdsSensitiveKey(const OJson& document) {
  static const std::set<std::string> kSensitive = {"ciphertext", "encrypted_payload", "payload_hash", "public_key",
                                                   "private_key_wrap", "wrap", "key_material", "plaintext"};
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

const OJson& member(const OJson& object, const std::string& key) {
  static const OJson kAbsent;
  const auto found = object.find(key);
  return found == object.end() ? kAbsent : *found;
}

const OJson& objectAt(const OJson& parent, const std::string& key) {
  const OJson& value = member(parent, key);
  if (!value.is_object()) invalid(key);
  return value;
}

bool isRequiredText(const OJson& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

std::string requiredText(const OJson& object, const std::string& key) {
  const OJson& value = member(object, key);
  if (!isRequiredText(value)) invalid(key);
  return value.get<std::string>();
}

std::optional<std::string> optionalText(const OJson& object, const std::string& key) {
  const OJson& value = member(object, key);
  if (value.is_null()) return std::nullopt;
  if (!isRequiredText(value)) invalid(key);
  return value.get<std::string>();
}

std::vector<std::string> textList(const OJson& object, const std::string& key) {
  const OJson& value = member(object, key);
  if (!value.is_array()) invalid(key);
  std::vector<std::string> texts;
  for (const OJson& element : value) {
    if (!element.is_string()) invalid(key);
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

const OJson& objectList(const OJson& object, const std::string& key) {
  const OJson& value = member(object, key);
  if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const OJson& e) { return e.is_object(); })) {
    invalid(key);
  }
  return value;
}

std::int64_t integer(const OJson& object, const std::string& key) {
  const OJson& value = member(object, key);
  if (!value.is_number_integer()) invalid(key);
  return value.get<std::int64_t>();
}

std::optional<std::int64_t> optionalInteger(const OJson& object, const std::string& key) {
  const OJson& value = member(object, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer()) invalid(key);
  return value.get<std::int64_t>();
}

bool boolean(const OJson& object, const std::string& key) {
  const OJson& value = member(object, key);
  if (!value.is_boolean()) invalid(key);
  return value.get<bool>();
}

std::optional<bool> presenceFlag(const OJson& object) {
  const OJson& value = member(object, "present");
  if (value.is_null()) return std::nullopt;
  if (!value.is_boolean()) fail("Invalid present.");
  return value.get<bool>();
}

std::vector<std::string> blockerCodes(const OJson& object, const std::string& key) {
  std::vector<std::string> codes;
  for (const OJson& blocker : objectList(object, key)) codes.push_back(requiredText(blocker, "code"));
  return codes;
}

std::vector<PersonalCryptoDiagnostic> readDiagnostics(const OJson& diagnostics) {
  if (member(diagnostics, "contract") != "personal_crypto_diagnostics.v1") {
    fail("Unsupported Personal diagnostics contract.");
  }
  const OJson& items = objectList(diagnostics, "items");
  if (items.size() > kMaxInspectionDiagnostics) fail("Too many Personal diagnostics.");
  std::vector<PersonalCryptoDiagnostic> read;
  for (const OJson& item : items) read.push_back(PersonalCryptoDiagnostic::fromJson(nlohmann::json::parse(item.dump())));
  for (std::size_t i = 1; i < read.size(); ++i) {
    if (inspectionDiagnosticPriority(read[i - 1].category()) < inspectionDiagnosticPriority(read[i].category())) {
      fail("Misordered Personal diagnostics.");
    }
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    for (std::size_t j = i + 1; j < read.size(); ++j) {
      if (read[i].category() == read[j].category() && read[i].origin() == read[j].origin() &&
          read[i].facts() == read[j].facts()) {
        fail("Duplicate Personal diagnostics.");
      }
    }
  }
  return read;
}

void requireObservationBinding(const OJson& document, const OJson& observation, bool holdPresent) {
  const OJson& preconditions = observation["mutation_preconditions"];
  static const std::array<std::pair<const char*, const char*>, 6> kTwins = {{
      {"identity", "identity"},
      {"latest_umk_authority", "umk_authority"},
      {"active_personal_dek_authority", "personal_dek_authority"},
      {"personal_content_keys", "personal_content_keys"},
      {"personal_dek_coverage", "personal_dek_coverage"},
      {"history_checkpoint", "history"},
  }};
  for (const auto& [key, twin] : kTwins) {
    const OJson& value = member(preconditions, key);
    const bool list = std::string(key) == "personal_dek_coverage";
    if (list) objectList(preconditions, key);
    else if (!value.is_object()) invalid(key);
  }
  if (member(document, "contract") != kPersonalRecoveryInspectionContract ||
      member(observation, "contract") != kPersonalRecoveryObservationContract ||
      !isRecoveryDigest(observation["version"]) || observation["version"] != canonicalRecoveryDigest(preconditions)) {
    fail(kPreconditionsMismatch);
  }
  const char* reservation = holdPresent ? "personal_recovery_hold" : "none";
  if (member(observation, "reservation") != reservation) fail(kPreconditionsMismatch);
  for (const auto& [key, twin] : kTwins) {
    if (!canonicallyEqual(preconditions[key], member(document, twin))) fail(kPreconditionsMismatch);
  }
}

bool readReadiness(const OJson& readiness) {
  const bool ready = boolean(readiness, "ready");
  const OJson& blockers = objectList(readiness, "blockers");
  if (member(readiness, "contract") != "personal_recovery_candidate_resolution_readiness.v1" ||
      ready != blockers.empty()) {
    fail("Invalid Personal candidate resolution readiness.");
  }
  return ready;
}

void requireTeamGrantSummary(const OJson& summary) {
  const bool advisory = boolean(summary, "advisory");
  const bool included = boolean(summary, "included_in_personal_mutation_precondition");
  OJson withoutVersion = summary;
  withoutVersion.erase("summary_version");
  if (member(summary, "contract") != "personal_recovery_team_grant_summary.v1" ||
      member(summary, "status") != "summary_only" || member(summary, "source") != "portal_database" || !advisory ||
      included || !isRecoveryDigest(summary["summary_version"]) ||
      summary["summary_version"] != canonicalRecoveryDigest(withoutVersion)) {
    fail("Invalid Team grant advisory summary.");
  }
}

void checkGeneration(const OJson& generation) {
  for (const OJson& method : objectList(generation, "access_methods")) {
    if (!isRequiredText(member(method, "type"))) fail("Invalid type.");
    if (!member(method, "count").is_number_integer()) fail("Invalid count.");
  }
  static const std::set<std::string> kClassifications = {"historical_generation", "unclassified_generation",
                                                         "operation_candidate"};
  const OJson& classification = member(generation, "classification");
  if (!isRequiredText(classification) || !kClassifications.contains(classification.get<std::string>())) {
    fail("Invalid non-authoritative generation classification.");
  }
  requiredText(generation, "key_id");
  boolean(generation, "keypair_present");
  integer(generation, "active_access_method_count");
  textList(generation, "operation_ids");
  for (const OJson& lineage : objectList(generation, "operation_lineage")) {
    requiredText(lineage, "operation_id");
    requiredText(lineage, "state");
  }
}

PersonalRecoveryOperationSnapshot readOperation(const OJson& element) {
  PersonalRecoveryOperationSnapshot operation;
  operation.operationId = requiredText(element, "operation_id");
  operation.sourceUmkKeyId = requiredText(element, "source_umk_key_id");
  operation.candidateUmkKeyId = requiredText(element, "candidate_umk_key_id");
  operation.sourcePersonalDekIds = textList(element, "source_personal_dek_ids");
  operation.candidatePersonalDekId = requiredText(element, "candidate_personal_dek_id");
  operation.state = requiredText(element, "state");
  textList(element, "verified_steps");
  operation.blockers = blockerCodes(element, "blockers");
  operation.document = element;
  operation.document.erase("verified_steps");
  return operation;
}

}  // namespace

int inspectionDiagnosticPriority(Category category) {
  static constexpr std::array<Category, 9> kOrder = {
      Category::identityOwnershipAmbiguous,   Category::recoveryHoldBindingMismatch,
      Category::recoveryOperationConflict,    Category::activeAuthorityUnavailableOrInconsistent,
      Category::malformedEncryptedOrLegacyRow, Category::keyMaterialUnavailable,
      Category::retiredDekUpload,             Category::recoveryCompletionIncomplete,
      Category::unknownFailClosed};
  const auto found = std::find(kOrder.begin(), kOrder.end(), category);
  return static_cast<int>(kOrder.end() - found);
}

PersonalRecoveryInspectionSnapshot PersonalRecoveryInspectionSnapshot::fromJson(const OJson& document) {
  if (holdsSensitiveKey(document)) fail("Sensitive field in Personal recovery inspection response.");
  if (!document.is_object()) fail("Expected an object.");
  const OJson& identity = objectAt(document, "identity");
  const OJson& observation = objectAt(document, "observation");
  objectAt(observation, "mutation_preconditions");
  const OJson& umk = objectAt(document, "umk_authority");
  const OJson& dek = objectAt(document, "personal_dek_authority");
  const OJson& contentKeys = objectAt(document, "personal_content_keys");
  const OJson& history = objectAt(document, "history");
  const OJson& operation = objectAt(document, "recovery_operation");
  const OJson& readiness = objectAt(operation, "candidate_resolution_readiness");
  const OJson& hold = objectAt(document, "recovery_hold");
  const OJson& teamGrants = objectAt(document, "team_grant_impact");
  const OJson& diagnostics = objectAt(document, "diagnostics");

  PersonalRecoveryInspectionSnapshot snapshot;
  snapshot.diagnostics = readDiagnostics(diagnostics);

  snapshot.observationVersion = requiredText(observation, "version");
  const std::string operationAvailability = requiredText(operation, "availability");
  const std::optional<bool> operationPresent = presenceFlag(operation);
  const std::string holdAvailability = requiredText(hold, "availability");
  const std::optional<bool> holdPresent = presenceFlag(hold);
  requiredText(teamGrants, "summary_version");

  requireObservationBinding(document, observation, holdPresent.value_or(false));
  if (operationAvailability != "available" || holdAvailability != "available" || !operationPresent || !holdPresent) {
    fail(kUnsupportedState);
  }
  snapshot.candidateResolutionReady = readReadiness(readiness);
  requireTeamGrantSummary(teamGrants);

  snapshot.contract = requiredText(document, "contract");
  requiredText(document, "status");
  blockerCodes(document, "blockers");
  snapshot.canonicalPrincipalId = requiredText(identity, "canonical_principal_id");
  textList(identity, "recognized_local_owner_aliases");
  optionalText(identity, "preferred_local_owner_alias");
  snapshot.resolutionStatus = requiredText(identity, "resolution_status");
  snapshot.umkLatestKeyId = optionalText(umk, "latest_key_id");
  optionalText(umk, "authority_version");
  snapshot.umkStatus = requiredText(umk, "status");
  for (const OJson& generation : objectList(document, "non_authoritative_generations")) checkGeneration(generation);
  snapshot.activeDekId = optionalText(dek, "active_dek_id");
  optionalInteger(dek, "generation");
  optionalText(dek, "source");
  snapshot.dekStatus = requiredText(dek, "status");
  snapshot.contentDekIds = textList(contentKeys, "dek_ids");
  textList(contentKeys, "record_dek_ids");
  snapshot.unexplainedRecordDekIds = textList(contentKeys, "unexplained_record_dek_ids");
  for (const OJson& element : objectList(document, "personal_dek_coverage")) {
    PersonalRecoveryDekCoverage coverage;
    coverage.umkKeyId = requiredText(element, "umk_key_id");
    coverage.coveredDekIds = textList(element, "covered_dek_ids");
    textList(element, "missing_content_key_dek_ids");
    textList(element, "deleted_content_key_dek_ids");
    coverage.activeDekCovered = boolean(element, "active_dek_covered");
    snapshot.coverage.push_back(std::move(coverage));
  }
  snapshot.historyStatus = requiredText(history, "status");
  snapshot.historyContract = requiredText(history, "contract");
  snapshot.historyDigest = optionalText(history, "digest");
  snapshot.historyRecordCount = optionalInteger(history, "record_count");
  snapshot.historyTombstoneCount = optionalInteger(history, "tombstone_count");
  snapshot.operationStatus = requiredText(operation, "status");
  for (const OJson& element : objectList(operation, "operations")) snapshot.operations.push_back(readOperation(element));
  blockerCodes(readiness, "blockers");
  snapshot.affectedWorkspaceCount = integer(teamGrants, "affected_workspace_count");
  textList(teamGrants, "non_authoritative_generation_keypair_ids");

  snapshot.observation = observation;
  snapshot.operationPresent = *operationPresent;
  snapshot.holdPresent = *holdPresent;
  return snapshot;
}

}  // namespace qv::recovery
