// The server's account of one recovery operation
// ("personal_recovery_operation.v1"), the request bodies of the operation
// endpoints and the reading of their answers. A status exists only when
// every rule held; the reader demands the keys it reads with their forms and
// ignores the others.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane/services/recovery/personal_crypto_diagnostic.h"

namespace qv::recovery_hold {
struct LocalRecoveryPendingState;
}

namespace qv::recovery {

inline constexpr char kPersonalRecoveryOperationContract[] = "personal_recovery_operation.v1";
inline constexpr char kPersonalRecoveryOperationsPath[] = "/portal/personal-recovery/operations/";
inline constexpr char kPersonalRecoveryOperationOrigin[] = "desktop.personal_recovery.operation";

// Stage steps and the receipts they yield.
inline constexpr char kStageCandidateAccessMethod[] = "candidate_access_method";
inline constexpr char kStageCandidateKeypair[] = "candidate_keypair";
inline constexpr char kStageCandidateContentKey[] = "candidate_content_key";
inline constexpr char kStagePersonalDekWrap[] = "personal_dek_wrap";
inline constexpr char kStageVerifyCandidateCoverage[] = "verify_candidate_coverage";
inline constexpr char kReceiptCandidateCoverage[] = "candidate_coverage";

bool isPersonalRecoveryOperationReceiptStep(const std::string& step);

class PersonalRecoveryOperationStatus {
 public:
  // crypto::FormatError with the first broken rule's message.
  static PersonalRecoveryOperationStatus fromJson(const nlohmann::ordered_json& document);

  const std::string& operationId() const { return operation_id_; }
  const std::string& recoveryCapability() const { return recovery_capability_; }
  std::int64_t cutoverGeneration() const { return cutover_generation_; }
  const std::string& sourceUmkKeyId() const { return source_umk_key_id_; }
  const std::string& candidateUmkKeyId() const { return candidate_umk_key_id_; }
  // In the server's order.
  const std::vector<std::string>& sourcePersonalDekIds() const { return source_personal_dek_ids_; }
  const std::string& candidatePersonalDekId() const { return candidate_personal_dek_id_; }
  const std::string& state() const { return state_; }
  const std::set<std::string>& stepReceipts() const { return step_receipts_; }
  const nlohmann::ordered_json& expectedObservation() const { return expected_observation_; }
  bool candidateStaged() const { return state_ == "candidate_staged"; }

  // State, receipts and observation are not compared; DEK ids as a set.
  bool hasSameBinding(const PersonalRecoveryOperationStatus& other) const;
  bool matchesPendingState(const recovery_hold::LocalRecoveryPendingState& pending) const;

 private:
  PersonalRecoveryOperationStatus() = default;

  std::string operation_id_;
  std::string recovery_capability_;
  std::int64_t cutover_generation_ = 0;
  std::string source_umk_key_id_;
  std::string candidate_umk_key_id_;
  std::vector<std::string> source_personal_dek_ids_;
  std::string candidate_personal_dek_id_;
  std::string state_;
  std::set<std::string> step_receipts_;
  nlohmann::ordered_json expected_observation_;
};

// A machine code and a full user sentence. The code may come from the
// server: what() and every log line carry only its diagnostic's support
// code, never the code itself.
class PersonalRecoveryOperationException : public std::runtime_error {
 public:
  PersonalRecoveryOperationException(std::string code, std::string message);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const PersonalCryptoDiagnostic& diagnostic() const { return diagnostic_; }

 private:
  std::string code_;
  std::string message_;
  PersonalCryptoDiagnostic diagnostic_;
};

// The distinct union of the hold's source DEK ids and record DEK ids, in
// plain string order.
std::vector<std::string> pendingSourceDekIds(const recovery_hold::LocalRecoveryPendingState& pending);

// The creation (and resumption) body for the pending operation.
nlohmann::ordered_json personalRecoveryOperationCreationBody(const recovery_hold::LocalRecoveryPendingState& pending,
                                                             const nlohmann::ordered_json& observation);
nlohmann::ordered_json personalRecoveryOperationStageBody(const std::string& step,
                                                          const nlohmann::ordered_json& observation,
                                                          const nlohmann::ordered_json& material);
// "/portal/personal-recovery/operations/<id>/stages/", the id URI-encoded.
std::string personalRecoveryOperationStagePath(const std::string& operationId);

// Any answer: a status for 2xx, else PersonalRecoveryOperationException.
PersonalRecoveryOperationStatus readPersonalRecoveryOperationResponse(int httpStatus, const std::string& body);

}  // namespace qv::recovery
