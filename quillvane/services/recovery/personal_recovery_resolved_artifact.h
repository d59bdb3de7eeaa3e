// The resolved Personal history a recovery goes forward with, the binding
// that records which competing candidates it was resolved from, and the
// receipt of a stored artifact file. Immutable values; constructors
// validate, readers check in a fixed order and stop at the first failure,
// every refusal a crypto::FormatError with the document's message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/recovery/personal_encrypted_history_record.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution.h"
#include "quillvane/services/recovery/recovery_documents.h"

namespace qv::recovery {

// "automatic_equal", "merge", "adopt_server", "adopt_local".
std::string writtenValueOf(PersonalRecoveryResolutionMode mode);
// Fails with "Unsupported resolution mode.".
PersonalRecoveryResolutionMode resolutionModeFromWrittenValue(const Json& value);

// The recovery digest of ["personal_resolved_envelopes.v1", wire record...]:
// every member of every record, payloads included.
std::string personalResolvedEnvelopeDigest(const std::vector<PersonalEncryptedHistoryRecord>& records);

class PersonalCandidateResolutionBinding {
 public:
  // Fails with "Invalid candidate-resolution binding.".
  PersonalCandidateResolutionBinding(std::vector<Json> candidateKeys, std::string competingSetDigest,
                                     std::map<std::string, std::string, Utf16Less> conflictChoices,
                                     std::vector<Json> contributionReceipts, std::vector<std::string> operationIds,
                                     std::string serverHistoryCheckpoint, std::string serverManifestId,
                                     std::string serverObservationVersion);

  // "Malformed candidate-resolution binding." for the shape, then the
  // constructor's validation.
  static PersonalCandidateResolutionBinding fromJson(const Json& document);
  Json toJson() const;
  std::string digest() const { return canonicalRecoveryDigest(toJson()); }

  const std::string& competingSetDigest() const { return competingSetDigest_; }
  const std::vector<std::string>& operationIds() const { return operationIds_; }
  const std::vector<Json>& candidateKeys() const { return candidateKeys_; }
  const std::vector<Json>& contributionReceipts() const { return contributionReceipts_; }
  const std::string& serverObservationVersion() const { return serverObservationVersion_; }
  const std::string& serverManifestId() const { return serverManifestId_; }
  const std::string& serverHistoryCheckpoint() const { return serverHistoryCheckpoint_; }
  // Record id to "server" or one of the operation ids.
  const std::map<std::string, std::string, Utf16Less>& conflictChoices() const { return conflictChoices_; }

 private:
  void validate() const;

  std::vector<Json> candidateKeys_;
  std::string competingSetDigest_;
  std::map<std::string, std::string, Utf16Less> conflictChoices_;
  std::vector<Json> contributionReceipts_;
  std::vector<std::string> operationIds_;
  std::string serverHistoryCheckpoint_;
  std::string serverManifestId_;
  std::string serverObservationVersion_;
};

class PersonalResolvedHistoryArtifact {
 public:
  // Fails with "Invalid resolved Personal history.".
  PersonalResolvedHistoryArtifact(PersonalRecoveryResolutionBinding binding, std::string candidateDekId,
                                  PersonalRecoveryConflictChoices conflictChoices, PersonalRecoveryResolutionMode mode,
                                  std::vector<PersonalEncryptedHistoryRecord> records,
                                  std::optional<PersonalCandidateResolutionBinding> candidateResolutionBinding = {});

  // Reads the plaintext document against the binding the caller expects and
  // the candidate DEK it holds.
  static PersonalResolvedHistoryArtifact fromJson(const Json& document,
                                                  const PersonalRecoveryResolutionBinding& expectedBinding,
                                                  const std::string& candidatePersonalDekId);
  Json toJson() const;

  const PersonalRecoveryResolutionBinding& binding() const { return binding_; }
  PersonalRecoveryResolutionMode mode() const { return mode_; }
  const PersonalRecoveryConflictChoices& conflictChoices() const { return conflictChoices_; }
  const std::string& candidateDekId() const { return candidateDekId_; }
  const std::vector<PersonalEncryptedHistoryRecord>& records() const { return records_; }
  const std::string& encryptedEnvelopeDigest() const { return encryptedEnvelopeDigest_; }
  const std::optional<PersonalCandidateResolutionBinding>& candidateResolutionBinding() const {
    return candidateResolutionBinding_;
  }
  std::int64_t recordCount() const { return static_cast<std::int64_t>(records_.size()); }
  std::int64_t tombstoneCount() const;

 private:
  void validate() const;

  PersonalRecoveryResolutionBinding binding_;
  std::string candidateDekId_;
  PersonalRecoveryConflictChoices conflictChoices_;
  PersonalRecoveryResolutionMode mode_;
  std::vector<PersonalEncryptedHistoryRecord> records_;
  std::optional<PersonalCandidateResolutionBinding> candidateResolutionBinding_;
  std::string encryptedEnvelopeDigest_;
};

struct PersonalResolvedHistoryReference {
  std::string operationId;
  std::string artifactSha256;
  std::string plaintextManifestSha256;
  std::string encryptedEnvelopeDigest;
  PersonalRecoveryResolutionMode resolutionMode = PersonalRecoveryResolutionMode::automaticEqual;
  std::int64_t recordCount = 0;
  std::int64_t tombstoneCount = 0;

  // Fails with "Malformed resolved-history receipt.", or "Unsupported
  // resolution mode." for a mode that is a text but not a written value.
  static PersonalResolvedHistoryReference fromJson(const Json& document);
  Json toJson() const;
};

}  // namespace qv::recovery
