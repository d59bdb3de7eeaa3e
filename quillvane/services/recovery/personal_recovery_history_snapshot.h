// The server's Personal history for one recovery operation: its manifest
// ("personal_history_snapshot_manifest.v1": the operation, the principal,
// the owner aliases the server recognises and the server history's
// checkpoint, named by a digest over all of it and every record) and the
// records as the server sent them. Also the failure every history step of a
// recovery raises: a machine code beside a user-facing sentence.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/services/recovery/personal_encrypted_history_record.h"

namespace qv::recovery {

inline constexpr char kPersonalHistorySnapshotManifestContract[] = "personal_history_snapshot_manifest.v1";
inline constexpr char kHistorySnapshotDiagnosticOrigin[] = "desktop.personal_recovery.history_snapshot";

struct PersonalHistorySnapshotManifest {
  std::string manifestId;
  // Lower case.
  std::string operationId;
  std::string canonicalPrincipalId;
  // Ascending in UTF-16 code unit order, distinct, not empty.
  std::vector<std::string> recognizedLocalOwnerAliases;
  std::string digest;
  std::int64_t recordCount = 0;
  std::int64_t tombstoneCount = 0;

  // Reads a manifest document for the operation (compared in lower case)
  // and principal (compared exactly); crypto::FormatError
  // "Malformed Personal history snapshot manifest." for any broken rule.
  static PersonalHistorySnapshotManifest fromJson(const nlohmann::ordered_json& document,
                                                  const std::string& operationId,
                                                  const std::string& canonicalPrincipalId);

  // The manifest document without `manifest_id`.
  nlohmann::ordered_json withoutIdJson() const;
  nlohmann::ordered_json toJson() const;
  std::set<std::string> aliasSet() const;

  // Same canonical `withoutIdJson` and same id.
  bool isSameManifest(const PersonalHistorySnapshotManifest& other) const;

  bool operator==(const PersonalHistorySnapshotManifest&) const = default;
};

// The lower-case hex SHA-256 of the canonical `withoutIdJson` with one more
// member, `records`: the wire documents of `records` in the order given.
std::string personalHistoryManifestIdentity(const PersonalHistorySnapshotManifest& manifest,
                                            const std::vector<PersonalEncryptedHistoryRecord>& records);

struct PersonalRecoveryHistorySnapshot {
  PersonalHistorySnapshotManifest manifest;
  std::vector<PersonalEncryptedHistoryRecord> records;
};

class PersonalRecoveryHistorySnapshotException : public std::runtime_error {
 public:
  PersonalRecoveryHistorySnapshotException(std::string code, std::string message);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // The support-safe description, made from the code alone.
  PersonalCryptoDiagnostic diagnostic() const;

  static PersonalRecoveryHistorySnapshotException invalidRequest();
  // "Personal recovery history snapshot failed (<status>)."
  static PersonalRecoveryHistorySnapshotException requestFailed(std::string code, int status);
  static PersonalRecoveryHistorySnapshotException malformedResponse();
  static PersonalRecoveryHistorySnapshotException countMismatch();
  static PersonalRecoveryHistorySnapshotException orderMismatch();
  static PersonalRecoveryHistorySnapshotException manifestMismatch();
  static PersonalRecoveryHistorySnapshotException ownerResolutionFailed();
  static PersonalRecoveryHistorySnapshotException comparisonIncomplete();
  static PersonalRecoveryHistorySnapshotException candidateHistoryUnavailable();
  static PersonalRecoveryHistorySnapshotException candidateHistoryChanged();
  static PersonalRecoveryHistorySnapshotException comparisonFailed();
  static PersonalRecoveryHistorySnapshotException operationBindingMismatch();

 private:
  std::string code_;
  std::string message_;
};

}  // namespace qv::recovery
