// What a rollback belongs to, and the receipt of its stored artifact: the
// readers and JSON forms the rollback journal stores. Every refusal is a
// crypto::FormatError with the document's own message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillvane/services/recovery/recovery_documents.h"

namespace qv::recovery {

struct PersonalRecoveryRollbackBinding {
  std::string profileId;  // supplied by the reader, never written
  std::string operationId;
  std::string canonicalPrincipalId;
  std::vector<std::string> recognizedLocalOwnerAliases;
  std::string sourceBackupId;
  std::string sourceArtifactSha256;
  std::string sourceUmkKeyId;          // lower case
  std::string sourcePersonalDekId;     // lower case
  std::string candidateUmkKeyId;       // lower case
  std::string candidatePersonalDekId;  // lower case
  std::string candidateHistoryCheckpoint;
  std::string serverManifestId;         // digest or "local-only"
  std::string serverHistoryCheckpoint;  // digest or "local-only"

  // Fails with "Malformed rollback artifact binding.".
  static PersonalRecoveryRollbackBinding fromJson(const Json& document, const std::string& expectedOperationId,
                                                  const std::string& profileId);
  // The twelve members in their order.
  Json toJson() const;
};

struct PersonalRecoveryRollbackArtifactReference {
  PersonalRecoveryRollbackBinding binding;
  std::string artifactSha256;
  std::string plaintextManifestSha256;
  std::string encryptedEnvelopeDigest;
  std::string resolutionMode;  // "direct_source" or "merge"
  std::int64_t recordCount = 0;
  std::int64_t tombstoneCount = 0;
  std::int64_t serverRecordCount = 0;
  std::int64_t serverTombstoneCount = 0;

  // Fails with "Malformed rollback artifact receipt.".
  static PersonalRecoveryRollbackArtifactReference fromJson(const Json& document,
                                                            const PersonalRecoveryRollbackBinding& binding);
  // The fifteen members.
  Json toJson() const;
};

}  // namespace qv::recovery
