// Unlocking competing recovery candidates and the bindings that keep a
// resolution honest. Another device's candidate opens with the Access Code or
// Access Password set up there: the secret opens its UMK recovery wrap, the
// UMK then its Personal DEK wrap; keys of the server's history this device
// lacks open through the candidate UMKs. Every unlock demands exactly one
// distinct key, never a guess. The local authority check proves that this
// device still holds the complete source package of its own candidate; the
// selection check binds the server's receipt to what was sent and prepared.
// Nothing here writes anything.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_candidate_selection_evidence.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_key_bundle.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"
#include "quillvane/services/recovery/personal_recovery_candidate_contribution_client.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison.h"
#include "quillvane_crypto/bytes.h"

namespace qv {
class KeyWrapRemoteService;
namespace keys {
class EpochKeyManager;
}
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}
}  // namespace qv

namespace qv::recovery {

// 52 characters of base32 (RFC 4648, no padding) to exactly 32 bytes;
// hyphens and white space are ignored, letters read in either case, and the
// four bits left over must be zero. None for anything else.
std::optional<crypto::SecretKey> decodePersonalRecoveryAccessCode(std::string_view text);

// Both present and equal, compared without an early exit.
bool samePersonalCandidateKeyBytes(const std::optional<crypto::SecretKey>& a,
                                   const std::optional<crypto::SecretKey>& b);

struct PersonalRecoveryCandidateKeys {
  crypto::SecretKey candidateUmk;
  crypto::SecretKey candidatePersonalDek;
};

struct PersonalRecoveryLocalAuthorityEvidence {
  recovery_hold::LocalRecoveryPendingKeyBundle bundle;
  PersonalRecoveryHistoryResolutionInput history;
};

// The history resolution input of the pending recovery, candidate history
// changes refused.
using PersonalRecoveryResolutionInputLoader = std::function<Task<PersonalRecoveryHistoryResolutionInput>()>;

class PersonalRecoveryCandidateUnlocker {
 public:
  PersonalRecoveryCandidateUnlocker(std::shared_ptr<KeyWrapRemoteService> wraps,
                                    std::shared_ptr<keys::EpochKeyManager> keyManager,
                                    std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore,
                                    PersonalRecoveryResolutionInputLoader loadInput);

  // Another device's candidate with the secret typed for it.
  Task<PersonalRecoveryCandidateKeys> unlockCandidate(PersonalRecoveryCandidateAuthorization authorization,
                                                      std::optional<std::string> secret);
  // The Personal DEK `dekId` as wrapped by the UMK `umkKeyId`.
  Task<crypto::SecretKey> unlockExactCandidateDek(std::string dekId, std::string umkKeyId, crypto::SecretKey umk);
  // A key of the server's history through every candidate UMK.
  Task<crypto::SecretKey> unlockCoveredDek(std::string dekId,
                                           std::vector<PersonalRecoveryCandidateAuthorization> authorizations,
                                           std::map<std::string, crypto::SecretKey> candidateUmks);
  // `entry`: this device's own operation entry of the competing set.
  Task<PersonalRecoveryLocalAuthorityEvidence> validateLocalAuthority(recovery_hold::LocalRecoveryPendingState state,
                                                                      Json entry);

 private:
  std::shared_ptr<KeyWrapRemoteService> wraps_;
  std::shared_ptr<keys::EpochKeyManager> keyManager_;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
  PersonalRecoveryResolutionInputLoader loadInput_;
};

// The server's candidate selection receipt against the latest selection
// evidence, the request sent and its digest; the malformed error otherwise.
void validatePersonalCandidateSelectionResponse(const Json& response,
                                                const recovery_hold::LocalRecoveryCandidateSelectionEvidence& evidence,
                                                const Json& request, const std::string& requestDigest);

}  // namespace qv::recovery
