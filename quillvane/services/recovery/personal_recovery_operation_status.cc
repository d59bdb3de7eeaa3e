#include "quillvane/services/recovery/personal_recovery_operation_status.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;

constexpr char kUnsupported[] = "Unsupported Personal recovery operation response.";
constexpr char kMalformed[] = "Malformed Personal recovery operation response.";
constexpr char kMalformedObservation[] = "Malformed Personal recovery operation observation.";
constexpr char kObservationVersion[] = "Personal recovery operation observation version did not match.";
constexpr char kMalformedReceipt[] = "Malformed Personal recovery operation receipt.";
constexpr char kUnsupportedReceipt[] = "Unsupported Personal recovery operation receipt.";
constexpr char kInconsistentReceipts[] = "Inconsistent Personal recovery operation receipts.";
constexpr char kMalformedBlocker[] = "Malformed Personal recovery operation blocker.";
constexpr char kDekWrapPrefix[] = "personal_dek_wrap:";

const std::set<std::string>& states() {
  static const std::set<std::string> values = {"staging", "candidate_staged", "blocked", "conflicting", "abandoned"};
  return values;
}

const OJson* member(const OJson& document, const char* key) {
  const auto found = document.find(key);
  return found == document.end() ? nullptr : &*found;
}

std::string uuidMember(const OJson& document, const char* key) {
  const OJson* value = member(document, key);
  if (!value || !isRecoveryUuid(*value)) throw crypto::FormatError(kMalformed);
  return value->get<std::string>();
}

std::set<std::string> idSet(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

std::string encodeComponent(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool isPersonalRecoveryOperationReceiptStep(const std::string& step) {
  if (step == kStageCandidateAccessMethod || step == kStageCandidateKeypair || step == kStageCandidateContentKey ||
      step == kReceiptCandidateCoverage) {
    return true;
  }
  const std::string prefix = kDekWrapPrefix;
  return step.size() > prefix.size() && step.compare(0, prefix.size(), prefix) == 0 &&
         isRecoveryUuidText(std::string_view(step).substr(prefix.size()));
}

PersonalRecoveryOperationStatus PersonalRecoveryOperationStatus::fromJson(const OJson& document) {
  if (!document.is_object()) throw crypto::FormatError(kUnsupported);
  const OJson* contract = member(document, "contract");
  if (!contract || *contract != kPersonalRecoveryOperationContract) throw crypto::FormatError(kUnsupported);

  PersonalRecoveryOperationStatus status;
  const OJson* capability = member(document, "recovery_capability");
  const OJson* generation = member(document, "cutover_generation");
  if (!capability || !generation || !isValidPersonalRecoveryProtocolBinding(*capability, *generation)) {
    throw crypto::FormatError(kMalformed);
  }
  status.recovery_capability_ = capability->get<std::string>();
  status.cutover_generation_ = generation->get<std::int64_t>();
  status.operation_id_ = uuidMember(document, "operation_id");
  status.source_umk_key_id_ = uuidMember(document, "source_umk_key_id");
  status.candidate_umk_key_id_ = uuidMember(document, "candidate_umk_key_id");
  const OJson* sources = member(document, "source_personal_dek_ids");
  if (!sources || !sources->is_array() || sources->empty()) throw crypto::FormatError(kMalformed);
  std::set<std::string> seen;
  for (const OJson& id : *sources) {
    if (!isRecoveryUuid(id) || !seen.insert(id.get<std::string>()).second) throw crypto::FormatError(kMalformed);
    status.source_personal_dek_ids_.push_back(id.get<std::string>());
  }
  status.candidate_personal_dek_id_ = uuidMember(document, "candidate_personal_dek_id");
  const OJson* state = member(document, "state");
  if (!state || !state->is_string() || !states().count(state->get<std::string>())) {
    throw crypto::FormatError(kMalformed);
  }
  status.state_ = state->get<std::string>();
  const OJson* receipts = member(document, "step_receipts");
  const OJson* blockers = member(document, "blockers");
  if (!receipts || !receipts->is_array() || !blockers || !blockers->is_array()) throw crypto::FormatError(kMalformed);
  const OJson* observation = member(document, "expected_observation");
  if (!observation || !observation->is_object()) throw crypto::FormatError(kMalformed);
  const OJson* observationContract = member(*observation, "contract");
  if (!observationContract || *observationContract != "personal_recovery_observation.v1") {
    throw crypto::FormatError(kMalformed);
  }

  const OJson* preconditions = member(*observation, "mutation_preconditions");
  const OJson* version = member(*observation, "version");
  const OJson* reservation = member(*observation, "reservation");
  if (!preconditions || !preconditions->is_object() || !version || !isRecoveryDigest(*version) ||
      version->get<std::string>() != canonicalRecoveryDigest(*preconditions) || !reservation ||
      *reservation != "none") {
    throw crypto::FormatError(kMalformedObservation);
  }
  const OJson* expectedVersion = member(document, "expected_observation_version");
  if (!expectedVersion || *expectedVersion != *version) throw crypto::FormatError(kObservationVersion);
  status.expected_observation_ = *observation;

  for (const OJson& receipt : *receipts) {
    const OJson* step = receipt.is_object() ? member(receipt, "step") : nullptr;
    if (!step || !step->is_string()) throw crypto::FormatError(kMalformedReceipt);
    if (!isPersonalRecoveryOperationReceiptStep(step->get<std::string>())) {
      throw crypto::FormatError(kUnsupportedReceipt);
    }
    if (!status.step_receipts_.insert(step->get<std::string>()).second) {
      throw crypto::FormatError(kInconsistentReceipts);
    }
  }
  if (status.candidateStaged() && !status.step_receipts_.count(kReceiptCandidateCoverage)) {
    throw crypto::FormatError(kInconsistentReceipts);
  }
  for (const OJson& blocker : *blockers) {
    const OJson* code = blocker.is_object() ? member(blocker, "code") : nullptr;
    if (!code || !code->is_string()) throw crypto::FormatError(kMalformedBlocker);
  }
  return status;
}

bool PersonalRecoveryOperationStatus::hasSameBinding(const PersonalRecoveryOperationStatus& other) const {
  return operation_id_ == other.operation_id_ && recovery_capability_ == other.recovery_capability_ &&
         cutover_generation_ == other.cutover_generation_ && source_umk_key_id_ == other.source_umk_key_id_ &&
         candidate_umk_key_id_ == other.candidate_umk_key_id_ &&
         candidate_personal_dek_id_ == other.candidate_personal_dek_id_ &&
         idSet(source_personal_dek_ids_) == idSet(other.source_personal_dek_ids_);
}

bool PersonalRecoveryOperationStatus::matchesPendingState(const recovery_hold::LocalRecoveryPendingState& pending) const {
  return operation_id_ == pending.operationId && source_umk_key_id_ == pending.sourceUmkKeyId &&
         candidate_umk_key_id_ == pending.candidateUmkKeyId && pending.candidatePersonalDekId &&
         candidate_personal_dek_id_ == *pending.candidatePersonalDekId &&
         idSet(source_personal_dek_ids_) == idSet(pendingSourceDekIds(pending));
}

PersonalRecoveryOperationException::PersonalRecoveryOperationException(std::string code, std::string message)
    : std::runtime_error("PersonalRecoveryOperationException(" +
                         PersonalCryptoDiagnostic::fromRecoveryCode(code, kPersonalRecoveryOperationOrigin).supportCode() +
                         ")"),
      code_(std::move(code)),
      message_(std::move(message)),
      diagnostic_(PersonalCryptoDiagnostic::fromRecoveryCode(code_, kPersonalRecoveryOperationOrigin)) {}

std::vector<std::string> pendingSourceDekIds(const recovery_hold::LocalRecoveryPendingState& pending) {
  std::set<std::string> ids(pending.sourcePersonalDekIds.begin(), pending.sourcePersonalDekIds.end());
  ids.insert(pending.sourceRecordDekIds.begin(), pending.sourceRecordDekIds.end());
  return {ids.begin(), ids.end()};
}

OJson personalRecoveryOperationCreationBody(const recovery_hold::LocalRecoveryPendingState& pending,
                                            const OJson& observation) {
  return {{"operation_id", pending.operationId},
          {"recovery_capability", "personal_dek_activation_lineage.v1"},
          {"observation", observation},
          {"source_umk_key_id", pending.sourceUmkKeyId},
          {"candidate_umk_key_id", pending.candidateUmkKeyId},
          {"source_personal_dek_ids", pendingSourceDekIds(pending)},
          {"candidate_personal_dek_id", pending.candidatePersonalDekId.value_or("")}};
}

OJson personalRecoveryOperationStageBody(const std::string& step, const OJson& observation, const OJson& material) {
  return {{"step", step}, {"observation", observation}, {"material", material}};
}

std::string personalRecoveryOperationStagePath(const std::string& operationId) {
  return std::string(kPersonalRecoveryOperationsPath) + encodeComponent(operationId) + "/stages/";
}

PersonalRecoveryOperationStatus readPersonalRecoveryOperationResponse(int httpStatus, const std::string& body) {
  if (httpStatus >= 200 && httpStatus <= 299) {
    try {
      const OJson document = OJson::parse(body);
      if (document.is_object()) return PersonalRecoveryOperationStatus::fromJson(document);
    } catch (const std::exception&) {
    }
    throw PersonalRecoveryOperationException("malformed_operation_response",
                                             "The Personal recovery operation response was malformed.");
  }
  std::string code = "recovery_operation_failed";
  const OJson document = OJson::parse(body, nullptr, false);
  if (document.is_object()) {
    const auto found = document.find("code");
    if (found != document.end() && found->is_string()) code = found->get<std::string>();
  }
  throw PersonalRecoveryOperationException(std::move(code),
                                           "Personal recovery staging failed (" + std::to_string(httpStatus) + ").");
}

}  // namespace qv::recovery
