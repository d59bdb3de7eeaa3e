// The documents of the UMK authority lineage: the status the server reports
// the account's chain of UMK transitions with, the transition receipt at the
// chain's head, and the healthy checkpoint's prepare, challenge and commit.
// Here are the client's checks: which status a document names, whether an
// enrolled head receipt is well formed and sealed, whether it answers this
// device's journaled checkpoint, and whether a journaled challenge and commit
// may be sent again. Pure: the digest comes in as a function (the enrollment
// coordinator's), and the one check that needs the server (the evidence's
// key-pair record) is the coordinator's. Refusals are crypto::FormatError
// with the contract's sentences.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "quillvane/services/authority/possession_proof.h"
#include "quillvane_crypto/bytes.h"

namespace qv::authority {

enum class PersonalUmkAuthorityLineageStatus {
  enrolled,
  checkpointRequired,
  checkpointPending,
  checkpointExpired,
  unlockRequired,
  missingPointer,
  pointerMismatch,
  lineageConflict,
  anchorConflict,
  coverageIncomplete,
  recoveryInProgress,
  unsupportedLegacyState,
  // The client's own: not signed in, or a run failed for another reason.
  unavailable,
};

inline constexpr const char* kLineageStatusContract = "personal_umk_authority_lineage_status.v1";
inline constexpr const char* kLineageTransitionContract = "personal_umk_authority_transition.v1";
inline constexpr const char* kLineagePromotionEvidenceContract = "personal_recovery_umk_promotion_evidence.v1";
inline constexpr const char* kCheckpointPrepareContract = "personal_umk_authority_checkpoint_prepare_request.v1";
inline constexpr const char* kCheckpointChallengeContract = "personal_umk_authority_checkpoint_challenge.v1";
inline constexpr const char* kCheckpointSelectionContract = "personal_umk_authority_checkpoint_selection.v1";
inline constexpr const char* kCheckpointCommitContract = "personal_umk_authority_checkpoint_commit_request.v1";

using LineageDigest = std::function<std::string(const Json&)>;

// The value's name as written in code ("checkpointRequired").
std::string lineageStatusName(PersonalUmkAuthorityLineageStatus status);
// The `retry` a status document of that value carries; none for
// `unavailable`, which no server sends.
std::optional<bool> lineageStatusRetry(PersonalUmkAuthorityLineageStatus status);

// The status a document names; an "enrolled" one is only recognised here,
// its members are checkEnrolledLineageStatus's. Fails with "Malformed UMK
// lineage status.".
PersonalUmkAuthorityLineageStatus parseLineageStatus(const Json& document);

// An enrolled status and its head receipt, without the server: shape,
// receipt digest, source authority evidence, transition shape and the mode's
// rules (with the promotion evidence). With `requireTerminalHead` a null
// `chain_length` is refused.
void checkEnrolledLineageStatus(const Json& document, bool requireTerminalHead, const LineageDigest& digest);
// What the evidence's key-pair record is checked against: the evidence with
// the receipt's principal and UMK and the key pair's algorithm added.
Json lineageKeypairEvidence(const Json& receipt);
// The receipt answers the journaled checkpoint (its request, challenge and
// selection); else "UMK lineage receipt was rebound.".
void checkLineageReceiptBinding(const Json& receipt, const Json& prepareRequest, const Json& challenge);

// A journaled challenge and commit request, checked again before the commit
// is sent; the clock is not consulted.
void validatePersistedCheckpointCommit(const Json& prepareRequest, const Json& challenge, const Json& commitRequest,
                                       const LineageDigest& digest);
bool validCheckpointSelection(const Json& selection);
// Base64url (no "=", only the URL alphabet) of exactly `length` bytes; fails
// with "Malformed persisted UMK lineage bytes.".
crypto::Bytes checkpointB64(const Json& value, std::size_t length);
// Deep equality: objects by key set and values whatever their order, arrays
// by position, scalars equal.
bool exactMap(const Json& a, const Json& b);

Json checkpointPrepareRequest(const std::string& requestId);

}  // namespace qv::authority
