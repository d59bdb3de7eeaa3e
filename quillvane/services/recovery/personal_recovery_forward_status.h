// The validated form of the server's convergence answer about a Personal
// recovery operation, with the hold it embeds. Reading is pure: a status
// comes back, or a crypto::FormatError names the part that is wrong.
// Immutable once read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/recovery/recovery_documents.h"

namespace qv::recovery {

class PersonalRecoveryForwardStatus {
 public:
  // Checks member set and forms, then the checkpoint, the Team impact, the
  // hold, the verified steps and their coherence with the state, failing at
  // the first with its own message.
  static PersonalRecoveryForwardStatus fromJson(const Json& document);

  bool completed() const { return state_ == "completed"; }
  bool serverVerified() const { return state_ == "server_verified"; }

  const std::string& operationId() const { return operationId_; }
  const std::string& recoveryCapability() const { return recoveryCapability_; }
  std::int64_t cutoverGeneration() const { return cutoverGeneration_; }
  const std::string& sourceUmkKeyId() const { return sourceUmkKeyId_; }
  const std::string& candidateUmkKeyId() const { return candidateUmkKeyId_; }
  const std::string& candidatePersonalDekId() const { return candidatePersonalDekId_; }
  const std::string& state() const { return state_; }
  const std::string& expectedObservationVersion() const { return expectedObservationVersion_; }
  const Json& expectedHistoryCheckpoint() const { return expectedHistoryCheckpoint_; }
  const std::vector<std::string>& teamAffectedWorkspaceIds() const { return teamAffectedWorkspaceIds_; }
  // All four absent when the hold is absent.
  const std::optional<std::string>& holdGeneration() const { return holdGeneration_; }
  const std::optional<std::string>& holdState() const { return holdState_; }
  const std::optional<std::int64_t>& holdRecordCount() const { return holdRecordCount_; }
  const std::optional<std::int64_t>& holdTombstoneCount() const { return holdTombstoneCount_; }

 private:
  PersonalRecoveryForwardStatus() = default;

  std::string operationId_;
  std::string recoveryCapability_;
  std::int64_t cutoverGeneration_ = 0;
  std::string sourceUmkKeyId_;
  std::string candidateUmkKeyId_;
  std::string candidatePersonalDekId_;
  std::string state_;
  std::string expectedObservationVersion_;
  Json expectedHistoryCheckpoint_;
  std::vector<std::string> teamAffectedWorkspaceIds_;
  std::optional<std::string> holdGeneration_;
  std::optional<std::string> holdState_;
  std::optional<std::int64_t> holdRecordCount_;
  std::optional<std::int64_t> holdTombstoneCount_;
};

}  // namespace qv::recovery
