#include "quillvane/services/recovery/personal_crypto_diagnostic.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>
#include <set>
#include <utility>
#include <vector>

namespace qv::recovery {
namespace {

using Category = PersonalCryptoDiagnosticCategory;
using Action = PersonalCryptoDiagnosticAction;

struct CategoryRow {
  Category value;
  const char* wire;
  const char* sentence;
  std::vector<Action> permitted;
};

const std::vector<CategoryRow>& categoryRows() {
  static const std::vector<CategoryRow> rows = {
      {Category::malformedEncryptedOrLegacyRow, "malformed_encrypted_or_legacy_row",
       "Protected Personal data is malformed and sync stopped safely.", {Action::seekOperatorHelp}},
      {Category::keyMaterialUnavailable, "key_material_unavailable", "Required Personal key material is unavailable.",
       {Action::restoreKeyMaterial, Action::seekOperatorHelp}},
      {Category::retiredDekUpload, "retired_dek_upload", "Personal data still uses a retired encryption key.",
       {Action::resumeRecovery}},
      {Category::activeAuthorityUnavailableOrInconsistent, "active_authority_unavailable_or_inconsistent",
       "Current Personal encryption authority could not be verified.",
       {Action::retryInspection, Action::seekOperatorHelp}},
      {Category::identityOwnershipAmbiguous, "identity_ownership_ambiguous",
       "Personal data ownership could not be matched safely.",
       {Action::collectSourcePackageProof, Action::seekOperatorHelp}},
      {Category::recoveryOperationConflict, "recovery_operation_conflict",
       "Personal recovery operations or candidates do not match.",
       {Action::resolveCandidates, Action::resumeRecovery, Action::seekOperatorHelp}},
      {Category::recoveryHoldBindingMismatch, "recovery_hold_binding_mismatch",
       "The Personal recovery hold does not match the active operation.", {Action::seekOperatorHelp}},
      {Category::recoveryCompletionIncomplete, "recovery_completion_incomplete",
       "Personal recovery has incomplete completion or cleanup work.", {Action::resumeRecovery}},
      {Category::unknownFailClosed, "unknown_fail_closed",
       "Personal cryptographic state could not be classified safely.",
       {Action::retryInspection, Action::seekOperatorHelp}},
  };
  return rows;
}

struct ActionRow {
  Action value;
  const char* wire;
  const char* sentence;
};

const std::array<ActionRow, 6> kActions = {{
    {Action::retryInspection, "retry_inspection", "Retry the read-only inspection."},
    {Action::collectSourcePackageProof, "collect_source_package_proof",
     "Keep the protected source package available and contact support with the diagnostic code. This does not "
     "authorize a claim."},
    {Action::restoreKeyMaterial, "restore_key_material",
     "Restore or unlock existing key material, then retry. If no usable copy survives, the affected data may be "
     "unrecoverable."},
    {Action::resolveCandidates, "resolve_candidates", "Resolve every competing Personal recovery candidate."},
    {Action::resumeRecovery, "resume_recovery", "Resume the existing Personal recovery workflow."},
    {Action::seekOperatorHelp, "seek_operator_help",
     "Contact support with the diagnostic code. Do not reset or repair key state manually."},
}};

const CategoryRow& rowOf(Category category) { return categoryRows()[static_cast<std::size_t>(category)]; }

const std::set<std::string> kDecimalFacts = {"active_count", "affected_count", "missing_count", "response_status",
                                             "status_code"};
const std::set<std::string> kBooleanFacts = {"active_dek_covered", "candidate_resolution_ready"};

const std::map<std::string, std::set<std::string>>& enumeratedFacts() {
  static const std::map<std::string, std::set<std::string>> facts = {
      {"authority", {"umk", "personal_dek"}},
      {"authority_status", {"authoritative", "unavailable", "missing", "ambiguous", "stale", "stale_content_key"}},
      {"availability", {"available", "unavailable", "missing", "locked", "malformed"}},
      {"binding_status", {"operation_not_unique", "candidate_mismatch", "lifecycle_mismatch", "missing_active_hold"}},
      {"hold_phase", {"prepared", "mutation_started", "unknown"}},
      {"material", {"umk", "dek", "dek_wrap", "wrap", "key_manager"}},
      {"operation_phase",
       {"staging", "candidate_staged", "mutation_started", "umk_promoted", "dek_promoted", "history_applied",
        "server_verified", "completed", "blocked", "conflicting"}},
      {"operation_status", {"none", "single", "competing", "blocked", "conflicting"}},
      {"phase",
       {"outbound_upload", "inspection", "staging", "history_comparison", "completion", "forward", "local_adoption",
        "snapshot"}},
      {"recovery_phase",
       {"hold_prepared", "mutation_started", "umk_promoted", "dek_promoted", "history_applied", "server_verified"}},
      {"resolution_status", {"resolved", "unresolved", "ambiguous"}},
      {"row_state",
       {"missing_content_key_metadata", "encryption_required_but_epoch_plaintext", "encrypted_payload_missing",
        "dek_id_missing", "encrypted_epoch_residual_plaintext", "missing_dek_reference"}},
      {"scope", {"personal"}},
  };
  return facts;
}

std::string valueText(const PersonalCryptoFactValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<long long>(&value)) return std::to_string(*number);
  return std::get<bool>(value) ? "true" : "false";
}

// The stored text of a support-safe fact, or none.
std::optional<std::string> normalisedFact(const std::string& key, const PersonalCryptoFactValue& value) {
  if (kDecimalFacts.contains(key)) {
    if (std::holds_alternative<bool>(value)) return std::nullopt;
    const std::string text = valueText(value);
    static const std::regex decimal("^(?:0|[1-9][0-9]*)$");
    if (text.size() > 48 || !std::regex_match(text, decimal)) return std::nullopt;
    return text;
  }
  if (kBooleanFacts.contains(key)) {
    if (std::holds_alternative<long long>(value)) return std::nullopt;
    const std::string text = valueText(value);
    if (text != "true" && text != "false") return std::nullopt;
    return text;
  }
  const auto found = enumeratedFacts().find(key);
  if (found == enumeratedFacts().end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&value);
  if (!text || !found->second.contains(*text)) return std::nullopt;
  return *text;
}

constexpr std::size_t kMaxFacts = 8;
constexpr std::size_t kMaxSupportCode = 768;

struct CodeRow {
  std::vector<std::string> codes;
  Category category;
  Action action;
};

template <typename Rows>
const CodeRow* findCode(const Rows& rows, const std::string& code) {
  for (const auto& row : rows)
    if (std::find(row.codes.begin(), row.codes.end(), code) != row.codes.end()) return &row;
  return nullptr;
}

const std::vector<CodeRow>& machineCodeRows() {
  static const std::vector<CodeRow> rows = {
      {{"USER_CANONICAL_CONFLICT", "IDENTITY_OWNER_UNRESOLVED", "IDENTITY_SCOPE_VIOLATION"},
       Category::identityOwnershipAmbiguous,
       Action::seekOperatorHelp},
      {{"personal_recovery_in_progress"}, Category::recoveryCompletionIncomplete, Action::resumeRecovery},
      {{"hold_binding_mismatch", "hold_forward_only"}, Category::recoveryHoldBindingMismatch, Action::seekOperatorHelp},
      {{"operation_state_mismatch", "observation_changed", "staging_incomplete", "candidate_coverage_unverified"},
       Category::recoveryOperationConflict,
       Action::resumeRecovery},
      {{"completion_binding_mismatch", "completion_receipt_mismatch", "cleanup_not_authorized",
        "local_adoption_mismatch"},
       Category::recoveryCompletionIncomplete,
       Action::resumeRecovery},
  };
  return rows;
}

const std::vector<CodeRow>& recoveryCodeRows() {
  static const std::vector<CodeRow> rows = {
      {{"identity_ambiguous", "identity_unresolved", "canonical_owner_mismatch", "inspection_identity_mismatch"},
       Category::identityOwnershipAmbiguous,
       Action::seekOperatorHelp},
      {{"hold_binding_mismatch", "hold_forward_only"}, Category::recoveryHoldBindingMismatch, Action::seekOperatorHelp},
      {{"completion_binding_mismatch", "completion_receipt_mismatch", "cleanup_receipt_mismatch",
        "cleanup_not_authorized", "filesystem_reconciliation_required", "invalid_local_pending_state",
        "local_adoption_mismatch", "local_adoption_unavailable", "local_cleanup_unavailable",
        "recovery_progression_incomplete", "sync_restore_incomplete"},
       Category::recoveryCompletionIncomplete,
       Action::resumeRecovery},
      {{"activation_receipt_mismatch", "candidate_binding_mismatch", "candidate_coverage_unverified",
        "conflict_choice_required", "fetch_back_mismatch", "history_changed", "inspection_comparison_failed",
        "observation_changed", "operation_binding_mismatch", "operation_state_mismatch", "resolution_not_available",
        "resolved_artifact_binding_mismatch", "staging_incomplete", "unexpected_conflict_choice",
        "writer_replay_mismatch"},
       Category::recoveryOperationConflict,
       Action::resumeRecovery},
      {{"candidate_access_method_unavailable", "candidate_dek_wrap_unavailable", "candidate_keypair_unavailable",
        "missing_dek", "missing_source_dek_material", "missing_umk"},
       Category::keyMaterialUnavailable,
       Action::restoreKeyMaterial},
      {{"retained_record_undecryptable"}, Category::keyMaterialUnavailable, Action::seekOperatorHelp},
      {{"active_dek_changed", "authority_changed", "latest_umk_changed"},
       Category::activeAuthorityUnavailableOrInconsistent,
       Action::retryInspection},
      {{"record_id_collision", "record_reencryption_failed", "staged_artifact_too_large"},
       Category::malformedEncryptedOrLegacyRow,
       Action::seekOperatorHelp},
      {{"lineage_client_upgrade_required"}, Category::unknownFailClosed, Action::seekOperatorHelp},
      {{"snapshot_request_failed"}, Category::unknownFailClosed, Action::retryInspection},
  };
  return rows;
}

std::string supportCodeOf(Category category, Action action, const std::string& origin,
                          const std::map<std::string, std::string>& facts) {
  std::string code = std::string(kPersonalCryptoDiagnosticContract) + "|category=" + wireName(category) +
                     "|origin=" + origin + "|next_action=" + wireName(action) + "|facts=";
  bool first = true;
  for (const auto& [key, value] : facts) {
    if (!first) code += ",";
    first = false;
    code += key + ":" + value;
  }
  return code;
}

}  // namespace

const char* wireName(Category category) { return rowOf(category).wire; }
const char* wireName(Action action) { return kActions[static_cast<std::size_t>(action)].wire; }
const char* categorySentence(Category category) { return rowOf(category).sentence; }
const char* actionSentence(Action action) { return kActions[static_cast<std::size_t>(action)].sentence; }

PersonalCryptoDiagnosticArgumentError::PersonalCryptoDiagnosticArgumentError(std::string argument, std::string value,
                                                                             std::string message)
    : std::invalid_argument("Invalid argument (" + argument + "): " + message),
      argument_(std::move(argument)),
      value_(std::move(value)),
      reason_(std::move(message)) {}

PersonalCryptoDiagnostic::PersonalCryptoDiagnostic(Category category, Action nextAction, std::string origin,
                                                   const std::map<std::string, PersonalCryptoFactValue>& facts)
    : category_(category), next_action_(nextAction), origin_(std::move(origin)) {
  static const std::regex originPattern("^[a-z0-9]+(?:\\.[a-z0-9_]+)+$");
  if (!std::regex_match(origin_, originPattern))
    throw PersonalCryptoDiagnosticArgumentError("origin", origin_, "is not a stable guard name");
  const auto& permitted = rowOf(category).permitted;
  if (std::find(permitted.begin(), permitted.end(), nextAction) == permitted.end())
    throw PersonalCryptoDiagnosticArgumentError("nextAction", wireName(nextAction),
                                                std::string("is not permitted for ") + wireName(category));
  if (facts.size() > kMaxFacts)
    throw PersonalCryptoDiagnosticArgumentError("facts", std::to_string(facts.size()), "must contain at most 8 facts");
  for (const auto& [key, value] : facts) {
    const auto normalised = normalisedFact(key, value);
    if (!normalised) throw PersonalCryptoDiagnosticArgumentError(key, valueText(value), "is not a support-safe fact");
    facts_.emplace(key, *normalised);
  }
  if (supportCode().size() > kMaxSupportCode)
    throw PersonalCryptoDiagnosticArgumentError("facts", std::to_string(facts_.size()), "diagnostic is too large");
}

PersonalCryptoDiagnostic PersonalCryptoDiagnostic::unknown(Action nextAction, std::string origin,
                                                           const std::map<std::string, PersonalCryptoFactValue>& facts) {
  return PersonalCryptoDiagnostic(Category::unknownFailClosed, nextAction, std::move(origin), facts);
}

std::string PersonalCryptoDiagnostic::supportCode() const {
  return supportCodeOf(category_, next_action_, origin_, facts_);
}

std::string PersonalCryptoDiagnostic::userMessage() const {
  if (category_ == Category::keyMaterialUnavailable && next_action_ == Action::seekOperatorHelp)
    return "Required Personal key material is unavailable. No proven restore path is available; the affected data "
           "may be unrecoverable. Contact support with the diagnostic code. Do not reset or repair key state "
           "manually.";
  return std::string(categorySentence(category_)) + " " + actionSentence(next_action_);
}

nlohmann::ordered_json PersonalCryptoDiagnostic::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["contract"] = kPersonalCryptoDiagnosticContract;
  out["category"] = wireName(category_);
  out["origin"] = origin_;
  out["next_action"] = wireName(next_action_);
  out["facts"] = nlohmann::ordered_json::object();
  for (const auto& [key, value] : facts_) out["facts"][key] = value;
  out["support_code"] = supportCode();
  return out;
}

PersonalCryptoDiagnostic PersonalCryptoDiagnostic::fromJson(const nlohmann::json& object) {
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  };
  const auto* contract = member("contract");
  if (!contract || *contract != kPersonalCryptoDiagnosticContract)
    throw PersonalCryptoDiagnosticFormatError("Unsupported Personal diagnostic contract.");
  const auto* facts = member("facts");
  if (!facts || !facts->is_object()) throw PersonalCryptoDiagnosticFormatError("Invalid Personal diagnostic facts.");
  const auto* category = member("category");
  std::optional<Category> categoryValue;
  for (const auto& row : categoryRows())
    if (category && category->is_string() && *category == row.wire) {
      categoryValue = row.value;
      break;
    }
  if (!categoryValue) throw PersonalCryptoDiagnosticFormatError("Unknown Personal diagnostic category.");
  const auto* action = member("next_action");
  std::optional<Action> actionValue;
  for (const auto& row : kActions)
    if (action && action->is_string() && *action == row.wire) {
      actionValue = row.value;
      break;
    }
  if (!actionValue) throw PersonalCryptoDiagnosticFormatError("Unknown Personal diagnostic action.");
  const auto* origin = member("origin");
  if (!origin || !origin->is_string()) throw PersonalCryptoDiagnosticFormatError("Invalid Personal diagnostic origin.");

  std::map<std::string, PersonalCryptoFactValue> factValues;
  bool unsafe = false;
  for (const auto& [key, value] : facts->items()) {
    if (value.is_string()) factValues.emplace(key, value.get<std::string>());
    else if (value.is_boolean()) factValues.emplace(key, value.get<bool>());
    else if (value.is_number_integer()) factValues.emplace(key, value.get<long long>());
    else unsafe = true;
  }
  if (unsafe) throw PersonalCryptoDiagnosticFormatError("Unsafe Personal diagnostic payload.");
  std::optional<PersonalCryptoDiagnostic> result;
  try {
    result.emplace(*categoryValue, *actionValue, origin->get<std::string>(), factValues);
  } catch (const PersonalCryptoDiagnosticArgumentError&) {
    throw PersonalCryptoDiagnosticFormatError("Unsafe Personal diagnostic payload.");
  }
  const auto* support = member("support_code");
  if (!support || !support->is_string() || support->get<std::string>() != result->supportCode())
    throw PersonalCryptoDiagnosticFormatError("Personal diagnostic support code mismatch.");
  return *result;
}

std::optional<PersonalCryptoDiagnostic> PersonalCryptoDiagnostic::fromMachineCode(const std::string& machineCode,
                                                                                  int statusCode) {
  const CodeRow* row = findCode(machineCodeRows(), machineCode);
  if (!row) return std::nullopt;
  // A status the decimal form refuses (negative) is left out rather than
  // failing the mapping.
  std::map<std::string, PersonalCryptoFactValue> facts;
  if (statusCode >= 0) facts.emplace("status_code", static_cast<long long>(statusCode));
  return PersonalCryptoDiagnostic(row->category, row->action, "desktop.http_sync.remote_guard", facts);
}

PersonalCryptoDiagnostic PersonalCryptoDiagnostic::fromRecoveryCode(const std::string& code,
                                                                    const std::string& originPrefix) {
  const auto begin = code.find_first_not_of(" \t\r\n\f\v");
  const auto end = code.find_last_not_of(" \t\r\n\f\v");
  std::string normalised = begin == std::string::npos ? "" : code.substr(begin, end - begin + 1);
  std::transform(normalised.begin(), normalised.end(), normalised.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::regex safe("^[a-z0-9_]{1,64}$");
  if (!std::regex_match(normalised, safe)) normalised = "unknown";
  const CodeRow* row = findCode(recoveryCodeRows(), normalised);
  if (!row) return PersonalCryptoDiagnostic(Category::unknownFailClosed, Action::seekOperatorHelp, originPrefix + ".unknown");
  return PersonalCryptoDiagnostic(row->category, row->action, originPrefix + "." + normalised);
}

PersonalCryptoDiagnosticException::PersonalCryptoDiagnosticException(PersonalCryptoDiagnostic diagnostic)
    : SyncMissingCryptoKeyException(categorySentence(diagnostic.category()),
                                    "PersonalCryptoDiagnosticException(" + diagnostic.supportCode() + ")"),
      diagnostic_(std::move(diagnostic)) {}

}  // namespace qv::recovery
