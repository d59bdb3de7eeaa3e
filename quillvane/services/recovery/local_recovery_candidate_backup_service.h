// The encrypted copy of the candidate history taken before a rollback: every
// private, workspace-less Epoch (tombstones included) in a stand-alone SQLite
// file, sealed with the source Personal data key, written once under the
// profile's recovery directory, reopened and verified, and receipted in the
// profile's secure storage. Calling again for the same operation verifies
// what is stored instead of writing anew. The service never deletes a
// backup file or a receipt, keeps nothing between calls and takes no lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "quillvane_crypto/bytes.h"

namespace qv {
class SecureStorage;
namespace schema {
class Database;
}
}  // namespace qv

namespace qv::recovery {

inline constexpr char kCandidateBackupReceiptKey[] = "local_recovery_candidate_before_rollback_v1";
inline constexpr char kCandidateBackupFileName[] = "candidate-before-rollback.v1.enc";
inline constexpr char kCandidateBackupContract[] = "candidate_before_rollback.v1";
inline constexpr char kCandidateBackupEnvelopeContract[] = "candidate_before_rollback_envelope.v1";
inline constexpr char kCandidateBackupReceiptsContract[] = "candidate_before_rollback_receipts.v1";

struct LocalRecoveryCandidateBackup {
  std::string backupId;
  std::string operationId;
  std::string candidateHistoryCheckpoint;
  std::string artifactSha256;
  std::vector<std::string> replicaLocations;

  // crypto::FormatError "Malformed candidate rollback backup.".
  static LocalRecoveryCandidateBackup fromJson(const nlohmann::ordered_json& document);
  // The document's keys in their order.
  nlohmann::ordered_json toJson() const;
  // Same document text.
  bool sameAs(const LocalRecoveryCandidateBackup& other) const;
};

class LocalRecoveryCandidateBackupService {
 public:
  // `temporaryDirectory`: where the plaintext copies live while a step runs;
  // none is the system's.
  LocalRecoveryCandidateBackupService(std::string activeProfileId, std::filesystem::path recoveryDirectory,
                                      std::shared_ptr<SecureStorage> sessionStorage,
                                      std::optional<std::filesystem::path> temporaryDirectory = std::nullopt);

  // The verified backup of `operationId`. crypto::FormatError with the
  // step's message, crypto::StateError "Candidate rollback backup receipt
  // did not verify.", crypto::AuthenticationError from the cipher; storage
  // and file errors pass.
  Task<LocalRecoveryCandidateBackup> createOrVerify(std::string candidateHistoryCheckpoint,
                                                    std::string canonicalPrincipalId,
                                                    std::shared_ptr<schema::Database> database,
                                                    std::string operationId, crypto::SecretKey sourcePersonalDek,
                                                    std::string sourcePersonalDekId);

  // Where the backup of `operationId` lives (lower-cased id).
  std::filesystem::path backupFileFor(const std::string& operationId) const;

 private:
  Task<std::optional<LocalRecoveryCandidateBackup>> readReceipt(const std::string& operationId);
  Task<void> writeReceipt(const LocalRecoveryCandidateBackup& backup);

  std::string profile_id_;
  std::filesystem::path recovery_directory_;
  std::shared_ptr<SecureStorage> storage_;
  std::filesystem::path temporary_;
};

}  // namespace qv::recovery
