#include "quillvane/services/recovery/personal_recovery_rollback_binding.h"

#include <algorithm>
#include <set>

#include "base/text/utf16_order.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {

namespace {

constexpr char kBindingMalformed[] = "Malformed rollback artifact binding.";
constexpr char kReceiptMalformed[] = "Malformed rollback artifact receipt.";
constexpr char kReceiptContract[] = "personal_recovery_rollback_artifact_receipt.v1";
constexpr char kLocalOnly[] = "local-only";

void require(bool condition, const char* message) {
  if (!condition) throw crypto::FormatError(message);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isDigestOrLocalOnly(const Json& value) { return isRecoveryDigest(value) || value == kLocalOnly; }

}  // namespace

PersonalRecoveryRollbackBinding PersonalRecoveryRollbackBinding::fromJson(const Json& document,
                                                                          const std::string& expectedOperationId,
                                                                          const std::string& profileId) {
  require(access::exactKeys(document, {"operation_id", "canonical_principal_id", "recognized_local_owner_aliases",
                                       "source_backup_id", "source_artifact_sha256", "source_umk_key_id",
                                       "source_personal_dek_id", "candidate_umk_key_id", "candidate_personal_dek_id",
                                       "candidate_history_checkpoint", "server_manifest_id",
                                       "server_history_checkpoint"}),
          kBindingMalformed);
  require(document["operation_id"] == expectedOperationId, kBindingMalformed);
  require(isNonEmptyText(document["canonical_principal_id"]), kBindingMalformed);
  const Json& aliases = document["recognized_local_owner_aliases"];
  require(aliases.is_array() && !aliases.empty(), kBindingMalformed);
  std::set<std::string> seen;
  for (const auto& alias : aliases) {
    require(isNonEmptyText(alias), kBindingMalformed);
    require(seen.insert(alias.get<std::string>()).second, kBindingMalformed);
  }
  require(isNonEmptyText(document["source_backup_id"]), kBindingMalformed);
  require(isRecoveryDigest(document["source_artifact_sha256"]), kBindingMalformed);
  for (const char* member : {"source_umk_key_id", "source_personal_dek_id", "candidate_umk_key_id",
                             "candidate_personal_dek_id"}) {
    require(isRecoveryUuid(document[member]), kBindingMalformed);
  }
  require(isRecoveryDigest(document["candidate_history_checkpoint"]), kBindingMalformed);
  require(isDigestOrLocalOnly(document["server_manifest_id"]), kBindingMalformed);
  require(isDigestOrLocalOnly(document["server_history_checkpoint"]), kBindingMalformed);
  for (std::size_t i = 1; i < aliases.size(); ++i) {
    require(compareUtf16(aliases[i - 1].get_ref<const std::string&>(), aliases[i].get_ref<const std::string&>()) < 0,
            kBindingMalformed);
  }

  PersonalRecoveryRollbackBinding binding;
  binding.profileId = profileId;
  binding.operationId = expectedOperationId;
  binding.canonicalPrincipalId = document["canonical_principal_id"].get<std::string>();
  for (const auto& alias : aliases) binding.recognizedLocalOwnerAliases.push_back(alias.get<std::string>());
  binding.sourceBackupId = document["source_backup_id"].get<std::string>();
  binding.sourceArtifactSha256 = document["source_artifact_sha256"].get<std::string>();
  binding.sourceUmkKeyId = lower(document["source_umk_key_id"].get<std::string>());
  binding.sourcePersonalDekId = lower(document["source_personal_dek_id"].get<std::string>());
  binding.candidateUmkKeyId = lower(document["candidate_umk_key_id"].get<std::string>());
  binding.candidatePersonalDekId = lower(document["candidate_personal_dek_id"].get<std::string>());
  binding.candidateHistoryCheckpoint = document["candidate_history_checkpoint"].get<std::string>();
  binding.serverManifestId = document["server_manifest_id"].get<std::string>();
  binding.serverHistoryCheckpoint = document["server_history_checkpoint"].get<std::string>();
  return binding;
}

Json PersonalRecoveryRollbackBinding::toJson() const {
  Json aliases = Json::array();
  for (const auto& alias : recognizedLocalOwnerAliases) aliases.push_back(alias);
  return Json{{"operation_id", operationId},
              {"canonical_principal_id", canonicalPrincipalId},
              {"recognized_local_owner_aliases", std::move(aliases)},
              {"source_backup_id", sourceBackupId},
              {"source_artifact_sha256", sourceArtifactSha256},
              {"source_umk_key_id", sourceUmkKeyId},
              {"source_personal_dek_id", sourcePersonalDekId},
              {"candidate_umk_key_id", candidateUmkKeyId},
              {"candidate_personal_dek_id", candidatePersonalDekId},
              {"candidate_history_checkpoint", candidateHistoryCheckpoint},
              {"server_manifest_id", serverManifestId},
              {"server_history_checkpoint", serverHistoryCheckpoint}};
}

PersonalRecoveryRollbackArtifactReference PersonalRecoveryRollbackArtifactReference::fromJson(
    const Json& document, const PersonalRecoveryRollbackBinding& binding) {
  require(access::exactKeys(document, {"contract", "operation_id", "canonical_principal_id", "source_umk_key_id",
                                       "source_personal_dek_id", "candidate_umk_key_id", "candidate_personal_dek_id",
                                       "server_manifest_id", "server_history_checkpoint", "artifact_sha256",
                                       "plaintext_manifest_sha256", "encrypted_envelope_digest", "resolution_mode",
                                       "record_count", "tombstone_count"}),
          kReceiptMalformed);
  require(document["contract"] == kReceiptContract, kReceiptMalformed);
  require(document["operation_id"] == binding.operationId &&
              document["canonical_principal_id"] == binding.canonicalPrincipalId &&
              document["source_umk_key_id"] == binding.sourceUmkKeyId &&
              document["source_personal_dek_id"] == binding.sourcePersonalDekId &&
              document["candidate_umk_key_id"] == binding.candidateUmkKeyId &&
              document["candidate_personal_dek_id"] == binding.candidatePersonalDekId &&
              document["server_manifest_id"] == binding.serverManifestId,
          kReceiptMalformed);
  const Json& checkpoint = document["server_history_checkpoint"];
  require(access::exactKeys(checkpoint, {"contract", "status", "digest", "record_count", "tombstone_count"}),
          kReceiptMalformed);
  require(checkpoint["contract"] == "personal_history_checkpoint.v1" && checkpoint["status"] == "available" &&
              checkpoint["digest"] == binding.serverHistoryCheckpoint &&
              checkpoint["record_count"].is_number_integer() && checkpoint["tombstone_count"].is_number_integer(),
          kReceiptMalformed);
  for (const char* member : {"artifact_sha256", "plaintext_manifest_sha256", "encrypted_envelope_digest"}) {
    require(isRecoveryDigest(document[member]), kReceiptMalformed);
  }
  require(document["resolution_mode"] == "direct_source" || document["resolution_mode"] == "merge", kReceiptMalformed);
  const auto countsHold = [](const Json& records, const Json& tombstones) {
    return isRecoveryCount(records) && isRecoveryCount(tombstones) &&
           tombstones.get<std::int64_t>() <= records.get<std::int64_t>();
  };
  require(countsHold(document["record_count"], document["tombstone_count"]), kReceiptMalformed);
  require(countsHold(checkpoint["record_count"], checkpoint["tombstone_count"]), kReceiptMalformed);

  PersonalRecoveryRollbackArtifactReference reference;
  reference.binding = binding;
  reference.artifactSha256 = document["artifact_sha256"].get<std::string>();
  reference.plaintextManifestSha256 = document["plaintext_manifest_sha256"].get<std::string>();
  reference.encryptedEnvelopeDigest = document["encrypted_envelope_digest"].get<std::string>();
  reference.resolutionMode = document["resolution_mode"].get<std::string>();
  reference.recordCount = document["record_count"].get<std::int64_t>();
  reference.tombstoneCount = document["tombstone_count"].get<std::int64_t>();
  reference.serverRecordCount = checkpoint["record_count"].get<std::int64_t>();
  reference.serverTombstoneCount = checkpoint["tombstone_count"].get<std::int64_t>();
  return reference;
}

Json PersonalRecoveryRollbackArtifactReference::toJson() const {
  return Json{{"contract", kReceiptContract},
              {"operation_id", binding.operationId},
              {"canonical_principal_id", binding.canonicalPrincipalId},
              {"source_umk_key_id", binding.sourceUmkKeyId},
              {"source_personal_dek_id", binding.sourcePersonalDekId},
              {"candidate_umk_key_id", binding.candidateUmkKeyId},
              {"candidate_personal_dek_id", binding.candidatePersonalDekId},
              {"server_manifest_id", binding.serverManifestId},
              {"server_history_checkpoint",
               Json{{"contract", "personal_history_checkpoint.v1"},
                    {"status", "available"},
                    {"digest", binding.serverHistoryCheckpoint},
                    {"record_count", serverRecordCount},
                    {"tombstone_count", serverTombstoneCount}}},
              {"artifact_sha256", artifactSha256},
              {"plaintext_manifest_sha256", plaintextManifestSha256},
              {"encrypted_envelope_digest", encryptedEnvelopeDigest},
              {"resolution_mode", resolutionMode},
              {"record_count", recordCount},
              {"tombstone_count", tombstoneCount}};
}

}  // namespace qv::recovery
