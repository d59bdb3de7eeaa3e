// The rollback artifact: the exact source history a rollback puts back,
// every record under the source Personal DEK, with the resolution that
// produced it. Immutable; the constructor validates, the reader checks in a
// fixed order, every refusal a crypto::FormatError with the document's
// message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillvane/services/recovery/personal_encrypted_history_record.h"
#include "quillvane/services/recovery/personal_recovery_rollback_binding.h"
#include "quillvane/services/recovery/recovery_documents.h"

namespace qv::recovery {

inline constexpr char kRollbackModeDirectSource[] = "direct_source";
inline constexpr char kRollbackModeMerge[] = "merge";

class PersonalRecoveryRollbackArtifact {
 public:
  // `mode` is "direct_source" (no choices) or "merge". Fails with "Invalid
  // rollback artifact.".
  PersonalRecoveryRollbackArtifact(PersonalRecoveryRollbackBinding binding,
                                   PersonalRecoveryConflictChoices conflictChoices,
                                   std::vector<PersonalEncryptedHistoryRecord> records, std::string mode);

  // "Malformed rollback artifact.", "Malformed rollback artifact binding.",
  // a record's own refusal, "Invalid rollback artifact." or, when counts or
  // digest disagree with the records, "Rollback artifact did not verify.".
  static PersonalRecoveryRollbackArtifact fromJson(const Json& document, const std::string& expectedOperationId,
                                                   const std::string& profileId);
  Json toJson() const;

  const PersonalRecoveryRollbackBinding& binding() const { return binding_; }
  const std::string& mode() const { return mode_; }
  const PersonalRecoveryConflictChoices& conflictChoices() const { return conflictChoices_; }
  const std::vector<PersonalEncryptedHistoryRecord>& records() const { return records_; }
  const std::string& encryptedEnvelopeDigest() const { return encryptedEnvelopeDigest_; }
  std::int64_t recordCount() const { return static_cast<std::int64_t>(records_.size()); }
  std::int64_t tombstoneCount() const;

 private:
  void validate() const;

  PersonalRecoveryRollbackBinding binding_;
  PersonalRecoveryConflictChoices conflictChoices_;
  std::vector<PersonalEncryptedHistoryRecord> records_;
  std::string mode_;
  std::string encryptedEnvelopeDigest_;
};

}  // namespace qv::recovery
