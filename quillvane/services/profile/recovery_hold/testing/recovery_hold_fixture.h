// A valid hold as the local Personal re-key opens it, and the same hold one
// step on, for tests of the hold and of what it blocks.
#pragma once

#include <string>

#include "quillvane/services/profile/recovery_hold/local_recovery_pending_key_bundle.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"

namespace qv::recovery_hold::test {

inline constexpr char kOperationId[] = "6f1c2f4e-8a0b-4c55-9d3e-2b7a1c0d9e8f";
inline constexpr char kSourceUmkKeyId[] = "umk-source";
inline constexpr char kCandidateUmkKeyId[] = "0b8e4a2c-1d3f-4e5a-8b6c-7d9e0f1a2b3c";
inline constexpr char kCandidateDekId[] = "dek-candidate";
inline const std::string kSourceCheckpoint(64, 'a');
inline const std::string kCandidateCheckpoint(64, 'c');

inline crypto::SecretKey keyOf(std::uint8_t fill) { return crypto::SecretKey(crypto::Bytes(32, fill)); }

inline LocalRecoveryPendingState stagingState(const std::string& profileId) {
  LocalRecoveryPendingState state;
  state.profileId = profileId;
  state.operationId = kOperationId;
  state.sourceUmkKeyId = kSourceUmkKeyId;
  state.sourcePersonalDekIds = {"dek-a", "dek-b", "dek-c"};
  state.sourcePersonalDekHeadId = "dek-c";
  state.sourceRecordDekIds = {"dek-a", "dek-c"};
  state.candidateUmkKeyId = kCandidateUmkKeyId;
  state.sourceHistoryCheckpoint = kSourceCheckpoint;
  LocalRecoverySourceSnapshot snapshot;
  snapshot.backupId = "2a4c6e8f-0b1d-4f3a-9c5e-7a9b1c3d5e7f";
  snapshot.sourceHistoryCheckpoint = kSourceCheckpoint;
  snapshot.artifactSha256 = std::string(64, 'b');
  snapshot.replicaLocations = {"/home/user/.local/share/quillvane/backups/pre-rekey.qvb"};
  state.sourcePreRekey = snapshot;
  state.historyCheckpointContract = kHistoryCheckpointContract;
  state.priorSyncConfiguration = {true, true, std::string("/home/user/Sync")};
  state.createdAtUtc = Instant::fromMicros(1'766'900'000'123'456);
  return state;
}

inline LocalRecoveryPendingKeyBundle stagingBundle(const std::string& profileId) {
  LocalRecoveryPendingKeyBundle bundle;
  bundle.profileId = profileId;
  bundle.operationId = kOperationId;
  bundle.sourceUmkKeyId = kSourceUmkKeyId;
  bundle.sourceUmk = keyOf(0x11);
  bundle.sourceRecordDeks = {{"dek-a", keyOf(0x21)}, {"dek-c", keyOf(0x23)}};
  bundle.candidateUmkKeyId = kCandidateUmkKeyId;
  bundle.candidateUmk = keyOf(0x31);
  bundle.backupUnlockSecret = keyOf(0x41);
  return bundle;
}

inline LocalRecoveryPendingState preparedState(const std::string& profileId) {
  return stagingState(profileId).candidatePrepared(kCandidateDekId);
}

inline LocalRecoveryPendingKeyBundle preparedBundle(const std::string& profileId) {
  return stagingBundle(profileId).withCandidateDek(keyOf(0x51), kCandidateDekId);
}

}  // namespace qv::recovery_hold::test
