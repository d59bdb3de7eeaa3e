#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text/utf16_order.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;

constexpr char kMalformedManifest[] = "Malformed Personal history snapshot manifest.";

[[noreturn]] void malformed() { throw crypto::FormatError(kMalformedManifest); }

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

template <std::size_t N>
bool hasExactly(const OJson& document, const std::array<const char*, N>& keys) {
  if (!document.is_object() || document.size() != N) return false;
  return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return document.contains(key); });
}

std::vector<std::string> readAliases(const OJson& value) {
  if (!value.is_array() || value.empty()) malformed();
  std::vector<std::string> aliases;
  for (const OJson& alias : value) {
    if (!alias.is_string() || alias.get_ref<const std::string&>().empty()) malformed();
    // Strictly ascending: sorted and without repeats.
    if (!aliases.empty() && compareUtf16(aliases.back(), alias.get_ref<const std::string&>()) >= 0) malformed();
    aliases.push_back(alias.get<std::string>());
  }
  return aliases;
}

}  // namespace

PersonalHistorySnapshotManifest PersonalHistorySnapshotManifest::fromJson(const OJson& document,
                                                                          const std::string& operationId,
                                                                          const std::string& canonicalPrincipalId) {
  static constexpr std::array<const char*, 7> kKeys = {"contract",
                                                      "scope",
                                                      "operation_id",
                                                      "canonical_principal_id",
                                                      "manifest_id",
                                                      "recognized_local_owner_aliases",
                                                      "history_checkpoint"};
  static constexpr std::array<const char*, 4> kCheckpointKeys = {"contract", "digest", "record_count",
                                                                "tombstone_count"};
  if (!hasExactly(document, kKeys)) malformed();
  if (document["contract"] != kPersonalHistorySnapshotManifestContract || document["scope"] != "personal") malformed();
  if (document["operation_id"] != lowered(operationId)) malformed();
  if (document["canonical_principal_id"] != canonicalPrincipalId) malformed();
  if (!isRecoveryDigest(document["manifest_id"])) malformed();
  const OJson& checkpoint = document["history_checkpoint"];
  if (!hasExactly(checkpoint, kCheckpointKeys) || checkpoint["contract"] != kPersonalHistoryCheckpointContract ||
      !isRecoveryDigest(checkpoint["digest"]) || !isRecoveryCount(checkpoint["record_count"]) ||
      !isRecoveryCount(checkpoint["tombstone_count"])) {
    malformed();
  }
  PersonalHistorySnapshotManifest manifest;
  manifest.recognizedLocalOwnerAliases = readAliases(document["recognized_local_owner_aliases"]);
  manifest.recordCount = checkpoint["record_count"].get<std::int64_t>();
  manifest.tombstoneCount = checkpoint["tombstone_count"].get<std::int64_t>();
  if (manifest.recordCount < 0 || manifest.tombstoneCount < 0 || manifest.tombstoneCount > manifest.recordCount) {
    malformed();
  }
  manifest.manifestId = document["manifest_id"].get<std::string>();
  manifest.operationId = document["operation_id"].get<std::string>();
  manifest.canonicalPrincipalId = canonicalPrincipalId;
  manifest.digest = checkpoint["digest"].get<std::string>();
  return manifest;
}

OJson PersonalHistorySnapshotManifest::withoutIdJson() const {
  OJson document = OJson::object();
  document["contract"] = kPersonalHistorySnapshotManifestContract;
  document["scope"] = "personal";
  document["operation_id"] = operationId;
  document["canonical_principal_id"] = canonicalPrincipalId;
  document["recognized_local_owner_aliases"] = recognizedLocalOwnerAliases;
  document["history_checkpoint"] = {{"contract", kPersonalHistoryCheckpointContract},
                                    {"digest", digest},
                                    {"record_count", recordCount},
                                    {"tombstone_count", tombstoneCount}};
  return document;
}

OJson PersonalHistorySnapshotManifest::toJson() const {
  OJson document = withoutIdJson();
  OJson withId = OJson::object();
  for (auto it = document.begin(); it != document.end(); ++it) {
    withId[it.key()] = it.value();
    if (it.key() == "canonical_principal_id") withId["manifest_id"] = manifestId;
  }
  return withId;
}

std::set<std::string> PersonalHistorySnapshotManifest::aliasSet() const {
  return {recognizedLocalOwnerAliases.begin(), recognizedLocalOwnerAliases.end()};
}

bool PersonalHistorySnapshotManifest::isSameManifest(const PersonalHistorySnapshotManifest& other) const {
  return manifestId == other.manifestId && canonicallyEqual(withoutIdJson(), other.withoutIdJson());
}

std::string personalHistoryManifestIdentity(const PersonalHistorySnapshotManifest& manifest,
                                            const std::vector<PersonalEncryptedHistoryRecord>& records) {
  OJson document = manifest.withoutIdJson();
  OJson wire = OJson::array();
  for (const PersonalEncryptedHistoryRecord& record : records) wire.push_back(record.toWireJson());
  document["records"] = std::move(wire);
  return canonicalRecoveryDigest(document);
}

// --- The exception

PersonalRecoveryHistorySnapshotException::PersonalRecoveryHistorySnapshotException(std::string code,
                                                                                   std::string message)
    : std::runtime_error("PersonalRecoveryHistorySnapshotException(" + message + ")"),
      code_(std::move(code)),
      message_(std::move(message)) {}

PersonalCryptoDiagnostic PersonalRecoveryHistorySnapshotException::diagnostic() const {
  return PersonalCryptoDiagnostic::fromRecoveryCode(code_, kHistorySnapshotDiagnosticOrigin);
}

using Snapshot = PersonalRecoveryHistorySnapshotException;

Snapshot Snapshot::invalidRequest() {
  return {"invalid_snapshot_request", "Personal recovery history request is invalid."};
}
Snapshot Snapshot::requestFailed(std::string code, int status) {
  return {std::move(code), "Personal recovery history snapshot failed (" + std::to_string(status) + ")."};
}
Snapshot Snapshot::malformedResponse() {
  return {"malformed_snapshot_response", "Personal recovery history response was malformed."};
}
Snapshot Snapshot::countMismatch() {
  return {"snapshot_count_mismatch", "Personal recovery history response was incomplete."};
}
Snapshot Snapshot::orderMismatch() {
  return {"snapshot_order_mismatch", "Personal recovery history response ordering was invalid."};
}
Snapshot Snapshot::manifestMismatch() {
  return {"snapshot_manifest_mismatch", "Personal recovery history manifest did not verify."};
}
Snapshot Snapshot::ownerResolutionFailed() {
  return {"owner_resolution_failed", "Personal recovery history ownership could not be verified."};
}
Snapshot Snapshot::comparisonIncomplete() {
  return {"history_comparison_incomplete", "Personal recovery history comparison was incomplete."};
}
Snapshot Snapshot::candidateHistoryUnavailable() {
  return {"candidate_history_unavailable", "Personal recovery candidate history is not committed."};
}
Snapshot Snapshot::candidateHistoryChanged() {
  return {"candidate_history_changed", "Personal recovery candidate history changed unexpectedly."};
}
Snapshot Snapshot::comparisonFailed() {
  return {"history_comparison_failed", "Personal recovery history comparison failed. Return to inspection."};
}
Snapshot Snapshot::operationBindingMismatch() {
  return {"operation_binding_mismatch", "The candidate-staged recovery operation binding changed."};
}

}  // namespace qv::recovery
