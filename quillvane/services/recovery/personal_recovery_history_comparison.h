// The record-by-record comparison of the three Personal histories of a
// pending recovery: the retained source, the local candidate and the
// server's. For every record id it says whether the copies are identical,
// exist on one side only, changed on one side since the source, changed on
// both, or disagree about deletion. Copies that both decrypt are compared by
// their meaning (re-encryption and re-stamping do not count); otherwise by
// their comparison JSON. Pure functions and immutable values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane/services/epochs/personal_history_decryptability_verifier.h"
#include "quillvane/services/recovery/personal_encrypted_history_record.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"

namespace qv::recovery {

enum class PersonalHistorySide { source, local, server };

enum class PersonalHistoryRecordClassification {
  identical,
  serverOnly,
  localOnly,
  serverChanged,
  localChanged,
  changedOnBoth,
  tombstoneConflict,
};

// "identical", "serverOnly", ...
std::string valueNameOf(PersonalHistoryRecordClassification classification);

struct PersonalHistoryRecordEvidence {
  std::string recordId;
  PersonalHistoryRecordClassification classification = PersonalHistoryRecordClassification::identical;
  bool serverPresent = false;
  std::optional<bool> localDeleted;
  std::optional<bool> serverDeleted;
  // Absent without a copy on that side; false with a copy but no inspection.
  std::optional<bool> sourceDecryptable;
  std::optional<bool> localDecryptable;
  std::optional<bool> serverDecryptable;

  bool operator==(const PersonalHistoryRecordEvidence&) const = default;
};

struct PersonalRecoveryHistoryComparison {
  std::string operationId;
  std::string serverManifestId;
  std::string serverHistoryCheckpoint;
  // Ascending by record id in UTF-16 code unit order.
  std::vector<PersonalHistoryRecordEvidence> evidence;

  // Every copy that exists opened (true for no evidence at all).
  bool allDecryptable() const;
  // Every record identical (true for no evidence at all).
  bool historiesEqual() const;
};

using PersonalHistoryInspections =
    std::map<PersonalHistorySide, std::map<std::string, epochs::PersonalHistoryRecordInspection>>;

// PersonalRecoveryHistorySnapshotException "owner_resolution_failed" or
// "history_comparison_incomplete"; crypto::FormatError
// "Duplicate Personal history record id.".
PersonalRecoveryHistoryComparison comparePersonalRecoveryHistories(
    const PersonalHistoryInspections& inspections, const std::vector<PersonalEncryptedHistoryRecord>& localRecords,
    const std::string& operationId, const PersonalRecoveryHistorySnapshot& serverSnapshot,
    const std::vector<PersonalEncryptedHistoryRecord>& sourceRecords);

// The exact recovery inputs a resolved history was made from; the resolved
// artifact embeds its artifact form as its `binding`, and a stored artifact
// is reused only for a binding with the same recovery inputs.
struct PersonalRecoveryResolutionBinding {
  std::string profileId;  // not part of the artifact form
  std::string operationId;
  std::string canonicalPrincipalId;
  std::vector<std::string> recognizedLocalOwnerAliases;
  std::string sourceBackupId;
  std::string sourceArtifactSha256;
  std::string sourceHistoryCheckpoint;
  std::string candidateHistoryCheckpoint;
  std::string serverManifestId;
  std::string serverHistoryCheckpoint;

  // Exactly the nine members from `operation_id` to
  // `server_history_checkpoint`, in that order.
  nlohmann::ordered_json toArtifactJson() const;

  // The strict reader of the artifact form; the profile id comes from the
  // caller. Fails with crypto::FormatError "Malformed resolved-history
  // binding.".
  static PersonalRecoveryResolutionBinding fromProtectedArtifactJson(const nlohmann::ordered_json& document,
                                                                     const std::string& expectedOperationId,
                                                                     const std::string& profileId);
  // All ten fields equal, the aliases position by position.
  bool hasSameRecoveryInputs(const PersonalRecoveryResolutionBinding& other) const;
};

// What the history resolution works from, as the comparison service fills it.
struct PersonalRecoveryHistoryResolutionInput {
  PersonalRecoveryHistoryComparison comparison;
  std::string profileId;
  std::string canonicalPrincipalId;
  std::vector<std::string> recognizedLocalOwnerAliases;
  std::string sourceBackupId;
  std::string sourceArtifactSha256;
  std::string sourceHistoryCheckpoint;
  std::string candidateHistoryCheckpoint;
  PersonalRecoveryHistorySnapshot serverSnapshot;
  std::vector<PersonalEncryptedHistoryRecord> sourceRecords;
  std::vector<PersonalEncryptedHistoryRecord> localRecords;
  PersonalHistoryInspections inspections;

  PersonalRecoveryResolutionBinding binding() const;
};

}  // namespace qv::recovery
