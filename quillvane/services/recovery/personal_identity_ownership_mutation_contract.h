// The documents of an identity repair, which binds one unassigned local alias
// to the signed-in principal in four requests ("challenges/", "proofs/",
// "commits/", "verifications/"): the prepare request with its source package,
// source authority and confirmation, the request digest over the
// principal-and-request wrapper, the challenge with its associated data and
// HKDF info, the proof response and envelope, the commit, the mutation
// receipt, the verification request and receipt, and the error document.
//
// Plain functions: no state, no log. Refusals are crypto::FormatError with
// the sentences below, or PersonalIdentityOwnershipMutationException for a
// machine-coded one. The proof secret reaches only the proof response.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane_crypto/bytes.h"

namespace qv::recovery {

using IdentityMutationJson = nlohmann::ordered_json;

inline constexpr char kIdentityOwnershipMutationsPath[] = "/portal/personal-recovery/identity-ownership-mutations/";
inline constexpr char kIdentityOwnershipChallengesStep[] = "challenges/";
inline constexpr char kIdentityOwnershipProofsStep[] = "proofs/";
inline constexpr char kIdentityOwnershipCommitsStep[] = "commits/";
inline constexpr char kIdentityOwnershipVerificationsStep[] = "verifications/";

inline constexpr char kIdentityOwnershipSubtype[] = "bind_existing_unassigned_alias";
inline constexpr char kIdentityOwnershipPrepareRequestContract[] =
    "personal_identity_ownership_mutation_prepare_request.v1";
inline constexpr char kIdentityOwnershipConfirmationContract[] = "personal_identity_ownership_confirmation.v1";
inline constexpr char kIdentityOwnershipDigestInputContract[] = "personal_identity_ownership_request_digest_input.v1";
inline constexpr char kIdentityOwnershipPrepareResponseContract[] = "personal_identity_ownership_prepare_response.v1";
inline constexpr char kIdentityOwnershipChallengeContract[] = "personal_identity_ownership_challenge.v1";
inline constexpr char kIdentityOwnershipAadContract[] = "personal_identity_ownership_challenge_aad.v1";
inline constexpr char kIdentityOwnershipHkdfLabel[] = "quillvane:personal-identity-ownership-proof:v1:";
inline constexpr char kIdentityOwnershipProofResponseContract[] = "personal_identity_ownership_proof_response.v1";
inline constexpr char kIdentityOwnershipProofEnvelopeContract[] =
    "personal_identity_ownership_proof_response_envelope.v1";
inline constexpr char kIdentityOwnershipProofContract[] = "personal_identity_ownership_proof.v1";
inline constexpr char kIdentityOwnershipCommitRequestContract[] =
    "personal_identity_ownership_mutation_commit_request.v1";
inline constexpr char kIdentityOwnershipMutationReceiptContract[] = "personal_identity_ownership_mutation_receipt.v1";
inline constexpr char kIdentityOwnershipVerificationRequestContract[] =
    "personal_identity_ownership_verification_request.v1";
inline constexpr char kIdentityOwnershipVerificationReceiptContract[] =
    "personal_identity_ownership_verification_receipt.v1";
inline constexpr char kIdentityOwnershipErrorContract[] = "personal_identity_ownership_mutation_error.v1";
inline constexpr char kIdentityOwnershipChallengeConflict[] = "identity_ownership_challenge_conflict";

inline constexpr char kMalformedSourceAuthorityReceipt[] = "Malformed source authority receipt.";
inline constexpr char kMalformedIdentityChallenge[] = "Malformed identity ownership challenge.";
inline constexpr char kIdentityAuthorityChanged[] = "Identity ownership authority changed.";
inline constexpr char kIdentityBindingChanged[] = "Identity ownership binding changed.";
inline constexpr char kMalformedIdentityBinding[] = "Malformed identity ownership binding.";
inline constexpr char kMalformedIdentityRequest[] = "Malformed identity ownership request.";
inline constexpr char kMalformedIdentityProof[] = "Malformed identity ownership proof.";
inline constexpr char kMalformedIdentityMutationReceipt[] = "Malformed identity mutation receipt.";
inline constexpr char kMalformedIdentityVerificationReceipt[] = "Malformed identity verification receipt.";
inline constexpr char kMalformedIdentityResponse[] = "Malformed response.";

inline constexpr char kIdentityRepairRefused[] = "Identity repair could not continue safely.";
inline constexpr char kIdentityRepairUnavailable[] = "Identity repair is temporarily unavailable.";

// A machine-coded failure of an identity repair; `retry`: whether trying
// again later can succeed. The message is a fixed sentence, never the
// server's text.
class PersonalIdentityOwnershipMutationException : public std::runtime_error {
 public:
  PersonalIdentityOwnershipMutationException(std::string code, const std::string& message, bool retry)
      : std::runtime_error(message), code_(std::move(code)), retry_(retry) {}
  const std::string& code() const { return code_; }
  std::string message() const { return what(); }
  bool retry() const { return retry_; }

 private:
  std::string code_;
  bool retry_;
};

// --- Value forms (true or false; another JSON type is false)
bool isIdentityMutationUuid(const IdentityMutationJson& value);
bool isIdentityMutationDigest(const IdentityMutationJson& value);
bool isIdentityMutationAlias(const IdentityMutationJson& value);
// The lenient instant: the form, and a date that normalises.
bool isIdentityMutationInstant(const IdentityMutationJson& value);
// Base64url without "=" of exactly `length` bytes.
bool isIdentityMutationBytes(const IdentityMutationJson& value, std::size_t length);

// --- Digests: SHA-256 of the permissive canonical JSON, lower-case hex.
std::string identityMutationDigest(const IdentityMutationJson& document);
std::string identityMutationSelfDigest(const IdentityMutationJson& document, const char* member);
std::string identityOwnershipRequestDigest(const std::string& principal, const IdentityMutationJson& prepareRequest);

// --- The prepare request
struct IdentityOwnershipPrepareInput {
  std::string requestId;
  std::string operationId;
  std::string aliasId;
  std::vector<std::string> nominatedAliasSet;
  std::string expectedObservationVersion;
  IdentityMutationJson sourcePackage;
  // The "personal_recovery_source_authority_binding.v1" receipt.
  IdentityMutationJson bindingReceipt;
};
// The receipt's authority members; kMalformedSourceAuthorityReceipt when
// one breaks its rule.
IdentityMutationJson identityOwnershipSourceAuthority(const IdentityMutationJson& bindingReceipt);
IdentityMutationJson buildIdentityOwnershipPrepareRequest(const IdentityOwnershipPrepareInput& input);

// --- The challenge
// The prepare response and its challenge: every rule of the documents
// against the request (expires_at read leniently). Fails
// kMalformedIdentityChallenge, or kIdentityAuthorityChanged.
void checkIdentityOwnershipChallengeResponse(const IdentityMutationJson& response,
                                             const IdentityMutationJson& prepareRequest, const std::string& principal);
// The associated data the device builds; `expires_at` read strictly and
// written again (kMalformedIdentityChallenge when it is no real instant).
IdentityMutationJson identityOwnershipChallengeAad(const std::string& principal,
                                                   const IdentityMutationJson& prepareRequest,
                                                   const IdentityMutationJson& challenge,
                                                   const std::string& sourceUmkKeyId);
std::string identityOwnershipHkdfInfo(const std::string& challengeId, const std::string& principal,
                                      const std::string& operationId, const std::string& requestDigest,
                                      const std::string& sourceUmkKeyId);
IdentityMutationJson identityOwnershipProofResponse(const IdentityMutationJson& prepareRequest,
                                                    const IdentityMutationJson& prepareResponse,
                                                    crypto::ByteView challengeSecret);

// --- Proof, commit, receipts: each fails with its sentence.
void checkIdentityOwnershipProofEnvelope(const IdentityMutationJson& envelope,
                                         const IdentityMutationJson& prepareRequest,
                                         const IdentityMutationJson& prepareResponse, const std::string& principal);
IdentityMutationJson identityOwnershipCommitRequest(const IdentityMutationJson& prepareRequest,
                                                    const IdentityMutationJson& envelope);
void checkIdentityOwnershipMutationReceipt(const IdentityMutationJson& receipt,
                                           const IdentityMutationJson& prepareRequest,
                                           const IdentityMutationJson& envelope, const std::string& principal);
IdentityMutationJson identityOwnershipVerificationRequest(const IdentityMutationJson& prepareRequest,
                                                          const IdentityMutationJson& mutationReceipt,
                                                          const std::string& postflightObservationVersion);
void checkIdentityOwnershipVerificationReceipt(const IdentityMutationJson& receipt,
                                               const IdentityMutationJson& verificationRequest,
                                               const IdentityMutationJson& mutationReceipt,
                                               const IdentityMutationJson& prepareRequest,
                                               const std::string& principal);

// --- Answers
// The failure of an answer outside 2xx whose body is `body`.
PersonalIdentityOwnershipMutationException identityOwnershipMutationError(const IdentityMutationJson& body,
                                                                         int httpStatus);
// The body read as a JSON object first (else kMalformedIdentityResponse),
// then a status outside 2xx thrown as its error.
IdentityMutationJson readIdentityOwnershipAnswer(int httpStatus, const std::string& body);

}  // namespace qv::recovery
