// PersonalRecoveryInspectionSnapshot: the server's read-only account of a
// pending recovery ("personal_recovery_inspection.v2"), read by the keys it
// needs with their forms (others ignored), with sensitive keys refused at any
// depth and the observation proved to bind exactly the top-level state it
// repeats. A snapshot only exists when every rule held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane/services/recovery/personal_crypto_diagnostic.h"

namespace qv::recovery {

inline constexpr char kPersonalRecoveryInspectionContract[] = "personal_recovery_inspection.v2";
inline constexpr char kPersonalRecoveryObservationContract[] = "personal_recovery_observation.v1";
inline constexpr std::size_t kMaxInspectionDiagnostics = 8;

// Highest first; equal categories share a rank.
int inspectionDiagnosticPriority(PersonalCryptoDiagnosticCategory category);

struct PersonalRecoveryOperationSnapshot {
  std::string operationId;
  std::string sourceUmkKeyId;
  std::string candidateUmkKeyId;
  std::vector<std::string> sourcePersonalDekIds;
  std::string candidatePersonalDekId;
  std::string state;
  std::vector<std::string> blockers;
  // The element as the server sent it, but for its `verified_steps`.
  nlohmann::ordered_json document;
};

struct PersonalRecoveryDekCoverage {
  std::string umkKeyId;
  std::vector<std::string> coveredDekIds;
  bool activeDekCovered = false;
};

class PersonalRecoveryInspectionSnapshot {
 public:
  // crypto::FormatError with the first broken rule's message.
  static PersonalRecoveryInspectionSnapshot fromJson(const nlohmann::ordered_json& document);

  std::string contract;
  std::string observationVersion;
  nlohmann::ordered_json observation;
  std::string canonicalPrincipalId;
  std::string resolutionStatus;
  std::optional<std::string> umkLatestKeyId;
  std::string umkStatus;
  std::optional<std::string> activeDekId;
  std::string dekStatus;
  std::vector<std::string> contentDekIds;
  std::vector<std::string> unexplainedRecordDekIds;
  std::vector<PersonalRecoveryDekCoverage> coverage;
  std::string historyStatus;
  std::string historyContract;
  std::optional<std::string> historyDigest;
  std::optional<std::int64_t> historyRecordCount;
  std::optional<std::int64_t> historyTombstoneCount;
  bool operationPresent = false;
  std::string operationStatus;
  std::vector<PersonalRecoveryOperationSnapshot> operations;
  bool candidateResolutionReady = false;
  bool holdPresent = false;
  std::int64_t affectedWorkspaceCount = 0;
  std::vector<PersonalCryptoDiagnostic> diagnostics;

 private:
  PersonalRecoveryInspectionSnapshot() = default;
};

}  // namespace qv::recovery
