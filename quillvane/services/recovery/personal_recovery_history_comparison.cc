#include "quillvane/services/recovery/personal_recovery_history_comparison.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/text/utf16_order.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using Record = PersonalEncryptedHistoryRecord;
using Inspection = epochs::PersonalHistoryRecordInspection;
using Classification = PersonalHistoryRecordClassification;

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::map<std::string, const Record*, Utf16Less> indexById(const std::vector<Record>& records) {
  std::map<std::string, const Record*, Utf16Less> index;
  for (const Record& record : records) {
    if (!index.emplace(record.recordId, &record).second) {
      throw crypto::FormatError("Duplicate Personal history record id.");
    }
  }
  return index;
}

// A copy with its inspection, when the side has one.
struct Copy {
  const Record* record = nullptr;
  const Inspection* inspection = nullptr;
};

Copy copyOf(const std::map<std::string, const Record*, Utf16Less>& index, const PersonalHistoryInspections& inspections,
            PersonalHistorySide side, const std::string& id) {
  Copy copy;
  const auto found = index.find(id);
  if (found == index.end()) return copy;
  copy.record = found->second;
  const auto bySide = inspections.find(side);
  if (bySide == inspections.end()) return copy;
  const auto inspected = bySide->second.find(id);
  if (inspected != bySide->second.end()) copy.inspection = &inspected->second;
  return copy;
}

bool same(const Copy& x, const Copy& y) {
  if (!x.record || !y.record) return !x.record && !y.record;
  if (x.inspection && y.inspection && x.inspection->decryptable && y.inspection->decryptable &&
      x.inspection->comparisonValue && y.inspection->comparisonValue) {
    return *x.inspection->comparisonValue == *y.inspection->comparisonValue;
  }
  return comparisonJson(*x.record) == comparisonJson(*y.record);
}

Classification classify(const Copy& source, const Copy& local, const Copy& server) {
  if (local.record && server.record && local.record->isDeleted != server.record->isDeleted) {
    return Classification::tombstoneConflict;
  }
  if (same(local, server)) return Classification::identical;
  if (!local.record) return Classification::serverOnly;
  if (!server.record) return Classification::localOnly;
  if (!source.record) return Classification::changedOnBoth;
  if (same(local, source)) return Classification::serverChanged;
  if (same(server, source)) return Classification::localChanged;
  return Classification::changedOnBoth;
}

std::optional<bool> decryptableOf(const Copy& copy) {
  if (!copy.record) return std::nullopt;
  return copy.inspection ? copy.inspection->decryptable : false;
}

}  // namespace

std::string valueNameOf(PersonalHistoryRecordClassification classification) {
  switch (classification) {
    case Classification::identical: return "identical";
    case Classification::serverOnly: return "serverOnly";
    case Classification::localOnly: return "localOnly";
    case Classification::serverChanged: return "serverChanged";
    case Classification::localChanged: return "localChanged";
    case Classification::changedOnBoth: return "changedOnBoth";
    case Classification::tombstoneConflict: return "tombstoneConflict";
  }
  return "identical";
}

PersonalRecoveryHistoryComparison comparePersonalRecoveryHistories(const PersonalHistoryInspections& inspections,
                                                                   const std::vector<Record>& localRecords,
                                                                   const std::string& operationId,
                                                                   const PersonalRecoveryHistorySnapshot& serverSnapshot,
                                                                   const std::vector<Record>& sourceRecords) {
  const std::string operation = lowered(operationId);
  const PersonalHistorySnapshotManifest& manifest = serverSnapshot.manifest;
  const std::set<std::string> aliases = manifest.aliasSet();
  const auto bound = [&](const Record& record) {
    return record.canonicalPrincipalId == manifest.canonicalPrincipalId && aliases.contains(record.ownerAliasId);
  };
  bool owned = manifest.operationId == operation && !aliases.empty();
  for (const std::vector<Record>* history : {&sourceRecords, &localRecords, &serverSnapshot.records}) {
    owned = owned && std::all_of(history->begin(), history->end(), bound);
  }
  if (!owned) throw PersonalRecoveryHistorySnapshotException::ownerResolutionFailed();

  const auto sources = indexById(sourceRecords);
  const auto locals = indexById(localRecords);
  const auto servers = indexById(serverSnapshot.records);
  std::set<std::string, Utf16Less> ids;
  for (const auto* index : {&sources, &locals, &servers}) {
    for (const auto& [id, record] : *index) ids.insert(id);
  }

  PersonalRecoveryHistoryComparison comparison;
  comparison.operationId = operation;
  comparison.serverManifestId = manifest.manifestId;
  comparison.serverHistoryCheckpoint = manifest.digest;
  for (const std::string& id : ids) {
    const Copy source = copyOf(sources, inspections, PersonalHistorySide::source, id);
    const Copy local = copyOf(locals, inspections, PersonalHistorySide::local, id);
    const Copy server = copyOf(servers, inspections, PersonalHistorySide::server, id);
    if (source.record && !local.record && !server.record) {
      throw PersonalRecoveryHistorySnapshotException::comparisonIncomplete();
    }
    PersonalHistoryRecordEvidence evidence;
    evidence.recordId = id;
    evidence.classification = classify(source, local, server);
    evidence.serverPresent = server.record != nullptr;
    if (local.record) evidence.localDeleted = local.record->isDeleted;
    if (server.record) evidence.serverDeleted = server.record->isDeleted;
    evidence.sourceDecryptable = decryptableOf(source);
    evidence.localDecryptable = decryptableOf(local);
    evidence.serverDecryptable = decryptableOf(server);
    comparison.evidence.push_back(std::move(evidence));
  }
  return comparison;
}

nlohmann::ordered_json PersonalRecoveryResolutionBinding::toArtifactJson() const {
  nlohmann::ordered_json artifact = nlohmann::ordered_json::object();
  artifact["operation_id"] = operationId;
  artifact["canonical_principal_id"] = canonicalPrincipalId;
  artifact["recognized_local_owner_aliases"] = recognizedLocalOwnerAliases;
  artifact["source_backup_id"] = sourceBackupId;
  artifact["source_artifact_sha256"] = sourceArtifactSha256;
  artifact["source_history_checkpoint"] = sourceHistoryCheckpoint;
  artifact["candidate_history_checkpoint"] = candidateHistoryCheckpoint;
  artifact["server_manifest_id"] = serverManifestId;
  artifact["server_history_checkpoint"] = serverHistoryCheckpoint;
  return artifact;
}

PersonalRecoveryResolutionBinding PersonalRecoveryResolutionBinding::fromProtectedArtifactJson(
    const nlohmann::ordered_json& document, const std::string& expectedOperationId, const std::string& profileId) {
  const auto require = [](bool holds) {
    if (!holds) throw crypto::FormatError("Malformed resolved-history binding.");
  };
  require(access::exactKeys(document, {"operation_id", "canonical_principal_id", "recognized_local_owner_aliases",
                                       "source_backup_id", "source_artifact_sha256", "source_history_checkpoint",
                                       "candidate_history_checkpoint", "server_manifest_id",
                                       "server_history_checkpoint"}));
  require(document["operation_id"] == expectedOperationId);
  require(isNonEmptyText(document["canonical_principal_id"]));
  const auto& aliases = document["recognized_local_owner_aliases"];
  require(aliases.is_array() && !aliases.empty());
  std::set<std::string> seen;
  std::vector<std::string> aliasList;
  for (const auto& alias : aliases) {
    require(isNonEmptyText(alias) && seen.insert(alias.get<std::string>()).second);
    aliasList.push_back(alias.get<std::string>());
  }
  require(isNonEmptyText(document["source_backup_id"]));
  for (const char* member : {"source_artifact_sha256", "source_history_checkpoint", "candidate_history_checkpoint",
                             "server_manifest_id", "server_history_checkpoint"}) {
    require(isRecoveryDigest(document[member]));
  }
  require(isStrictlyAscending(aliasList));
  return {profileId,
          expectedOperationId,
          document["canonical_principal_id"].get<std::string>(),
          std::move(aliasList),
          document["source_backup_id"].get<std::string>(),
          document["source_artifact_sha256"].get<std::string>(),
          document["source_history_checkpoint"].get<std::string>(),
          document["candidate_history_checkpoint"].get<std::string>(),
          document["server_manifest_id"].get<std::string>(),
          document["server_history_checkpoint"].get<std::string>()};
}

bool PersonalRecoveryResolutionBinding::hasSameRecoveryInputs(const PersonalRecoveryResolutionBinding& other) const {
  return operationId == other.operationId && profileId == other.profileId &&
         canonicalPrincipalId == other.canonicalPrincipalId && sourceBackupId == other.sourceBackupId &&
         sourceArtifactSha256 == other.sourceArtifactSha256 &&
         sourceHistoryCheckpoint == other.sourceHistoryCheckpoint &&
         candidateHistoryCheckpoint == other.candidateHistoryCheckpoint &&
         serverManifestId == other.serverManifestId && serverHistoryCheckpoint == other.serverHistoryCheckpoint &&
         recognizedLocalOwnerAliases == other.recognizedLocalOwnerAliases;
}

bool PersonalRecoveryHistoryComparison::allDecryptable() const {
  const auto opened = [](const std::optional<bool>& flag) { return !flag || *flag; };
  return std::all_of(evidence.begin(), evidence.end(), [&](const PersonalHistoryRecordEvidence& e) {
    return opened(e.sourceDecryptable) && opened(e.localDecryptable) && opened(e.serverDecryptable);
  });
}

bool PersonalRecoveryHistoryComparison::historiesEqual() const {
  return std::all_of(evidence.begin(), evidence.end(), [](const PersonalHistoryRecordEvidence& e) {
    return e.classification == PersonalHistoryRecordClassification::identical;
  });
}

PersonalRecoveryResolutionBinding PersonalRecoveryHistoryResolutionInput::binding() const {
  return {profileId,           comparison.operationId,     canonicalPrincipalId,       recognizedLocalOwnerAliases,
          sourceBackupId,      sourceArtifactSha256,       sourceHistoryCheckpoint,    candidateHistoryCheckpoint,
          comparison.serverManifestId, comparison.serverHistoryCheckpoint};
}

}  // namespace qv::recovery
