// The documents of the source authority enrollment: the status document the
// server reports the account's standing with, the receipt and anchor of an
// enrolled status, and the checks a device applies to what it receives or
// has stored before it sends it again. Pure: the one check that needs the
// server (the anchor's key-pair record) is the coordinator's, on top of
// checkEnrolledPayload. Refusals are crypto::FormatError with the contract's
// sentences.
#pragma once

#include <optional>
#include <string>

#include "quillvane/services/authority/possession_proof.h"

namespace qv::authority {

enum class PersonalSourceAuthorityEnrollmentStatus {
  enrolled,
  enrollmentPending,
  unlockRequired,
  authorityAmbiguous,
  coverageIncomplete,
  recoveryInProgress,
  anchorConflict,
  unsupportedLegacyState,
};

inline constexpr const char* kEnrollmentContract = "personal_source_authority_enrollment.v1";
inline constexpr const char* kEnrollmentPrepareContract = "personal_source_authority_enrollment_prepare_request.v1";
inline constexpr const char* kStagedEnrollmentPrepareContract = "personal_access_setup_enrollment_prepare.v1";

std::string wireStatus(PersonalSourceAuthorityEnrollmentStatus status);
std::optional<PersonalSourceAuthorityEnrollmentStatus> statusFromWire(const std::string& wire);

// With `allowChallenge`, an enrollment challenge counts as enrollmentPending.
// Fails with "Malformed authority enrollment status.".
PersonalSourceAuthorityEnrollmentStatus parseStatus(const Json& document, bool allowChallenge = false);

// The enrolled status's own checks: shapes, forms, cross-checks and both
// self-digests ("Malformed authority enrollment receipt.", "Authority
// enrollment digest mismatch.").
void checkEnrolledPayload(const Json& document);
// Receipt and anchor bound to the journaled challenge ("Authority enrollment
// journal is incomplete.", "Authority enrollment receipt was rebound.").
void checkEnrolledBinding(const Json& document, const Json& journaledChallenge);

// A stored challenge and commit request, re-checked before the commit is
// sent again; the clock is not consulted.
void validatePersistedCommit(const Json& prepareRequest, const Json& challenge, const Json& commitRequest);

}  // namespace qv::authority
