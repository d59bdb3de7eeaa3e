// The pending state of the local recovery hold: which re-key of the
// profile's personal authority is under way, from which source to which
// candidate, in which phase, and how sync was set up before it. An
// immutable value; its document carries a version derived from the content
// (1 to 4) and is read member by member (members it does not name are
// ignored). Reading refuses with crypto::FormatError and the rule's message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time/instant.h"

namespace qv::recovery_hold {

using Json = nlohmann::ordered_json;

enum class LocalRecoveryPendingPhase { stagingCandidate, candidatePrepared, localHistoryCommitted };

// "staging_candidate", ...: the stored text.
std::string storedTextOf(LocalRecoveryPendingPhase phase);
// "stagingCandidate", ...: the value name other texts use.
std::string valueNameOf(LocalRecoveryPendingPhase phase);
// Fails with "Unsupported recovery-pending state." for any other value.
LocalRecoveryPendingPhase readPhase(const Json& value);

// The verified pre-re-key backup ("source_pre_rekey.v1").
struct LocalRecoverySourceSnapshot {
  std::string backupId;
  std::string sourceHistoryCheckpoint;
  std::string artifactSha256;
  std::string format = "quillvane-desktop-state-backup.v2";
  std::vector<std::string> replicaLocations;
  bool verifiedReadable = true;

  Json toJson() const;
  static LocalRecoverySourceSnapshot fromJson(const Json& value);
};

struct LocalRecoveryPriorSyncConfiguration {
  bool httpEnabled = false;
  bool filesystemEnabled = false;
  std::optional<std::string> filesystemRoot;

  Json toJson() const;
  static LocalRecoveryPriorSyncConfiguration fromJson(const Json& value);
  bool operator==(const LocalRecoveryPriorSyncConfiguration&) const = default;
};

inline constexpr char kHistoryCheckpointContract[] = "personal_history_checkpoint.v1";

struct LocalRecoveryPendingState {
  std::string profileId;
  std::string operationId;
  LocalRecoveryPendingPhase phase = LocalRecoveryPendingPhase::stagingCandidate;
  std::string sourceUmkKeyId;
  std::vector<std::string> sourcePersonalDekIds;
  std::optional<std::string> sourcePersonalDekHeadId;
  std::vector<std::string> sourceRecordDekIds;
  std::string candidateUmkKeyId;
  std::optional<std::string> candidatePersonalDekId;
  // Versions 1 and 2 only.
  std::optional<std::string> backupReference;
  // The snapshot's checkpoint when there is a snapshot.
  std::string sourceHistoryCheckpoint;
  std::optional<LocalRecoverySourceSnapshot> sourcePreRekey;
  std::optional<std::string> candidateHistoryCheckpoint;
  std::optional<std::string> historyCheckpointContract;
  LocalRecoveryPriorSyncConfiguration priorSyncConfiguration;
  Instant createdAtUtc;

  // 1: no snapshot, no contract; 2: no snapshot, a contract; 3: a snapshot
  // without a head DEK id; 4: a snapshot with one.
  int version() const;

  Json toJson() const;
  // `document` is the decoded object.
  static LocalRecoveryPendingState fromJson(const Json& document);

  // In candidate_prepared with `dekId` and no candidate checkpoint; no checks.
  LocalRecoveryPendingState candidatePrepared(std::string dekId) const;
  // Needs candidate_prepared, a candidate DEK and a non-blank digest, else
  // crypto::StateError "Candidate history checkpoint cannot be recorded.".
  LocalRecoveryPendingState withCandidateHistoryCheckpoint(std::string digest) const;
  // Needs a candidate DEK and checkpoint, else crypto::StateError
  // "Candidate preparation is incomplete.".
  LocalRecoveryPendingState localHistoryCommitted() const;
};

// The shared reader rules of the hold's documents.
namespace hold_fields {

inline constexpr char kRequiredMissing[] = "Required recovery state field is missing.";
inline constexpr char kInvalidField[] = "Invalid recovery state field.";

bool isBlank(const std::string& text);
// Present, a string, non-blank after trimming; kept as written.
std::string requiredString(const Json& document, const char* member);
// Absent or null: none; otherwise a non-blank string.
std::optional<std::string> optionalString(const Json& document, const char* member);
// The document's "version" when it is an integer from `low` to `high`.
std::optional<int> versionIn(const Json& document, int low, int high);
// An array of non-blank strings without repeats.
std::vector<std::string> identifierList(const Json& value);

}  // namespace hold_fields

}  // namespace qv::recovery_hold
