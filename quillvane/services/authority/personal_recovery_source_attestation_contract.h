// The documents of a pending recovery's source-package attestation and the
// device's checks of them: the prepare request bound to the retained source
// package, the digest over the principal-and-request wrapper, the server's
// challenge and source authority selection, the anchor and key-pair record
// rebuilt from it, the associated data and HKDF info of the proof, the commit
// request, the binding receipt and the error document.
//
// Plain functions: no state, no log. Refusals are crypto::FormatError with
// the sentences below, or PersonalRecoverySourceAttestationException for a
// machine-coded refusal. Key material lives in zeroing types.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "quillvane_crypto/bytes.h"

namespace qv::authority {

using AttestationJson = nlohmann::ordered_json;

inline constexpr char kAttestationPrepareRequestContract[] =
    "personal_recovery_source_package_attestation_prepare_request.v1";
inline constexpr char kAttestationRequestDigestInputContract[] =
    "personal_recovery_source_package_attestation_request_digest_input.v1";
inline constexpr char kAttestationPrepareResponseContract[] =
    "personal_recovery_source_package_attestation_prepare_response.v1";
inline constexpr char kAttestationChallengeContract[] = "personal_recovery_source_package_attestation_challenge.v1";
inline constexpr char kAttestationSelectionContract[] = "personal_recovery_source_authority_selection.v1";
inline constexpr char kAttestationAnchorContract[] = "personal_source_authority_anchor.v1";
inline constexpr char kAttestationKeypairRecordContract[] = "personal_source_authority_keypair_record.v1";
inline constexpr char kAttestationAadContract[] = "personal_recovery_source_package_attestation_challenge_aad.v1";
inline constexpr char kAttestationHkdfLabel[] = "quillvane:personal-recovery-source-package-attestation:v1";
inline constexpr char kAttestationCommitRequestContract[] =
    "personal_recovery_source_package_attestation_commit_request.v1";
inline constexpr char kAttestationCommitResponseContract[] =
    "personal_recovery_source_package_attestation_commit_response.v1";
inline constexpr char kAttestationReceiptContract[] = "personal_recovery_source_authority_binding.v1";
inline constexpr char kAttestationErrorContract[] = "personal_recovery_source_package_attestation_error.v1";

inline constexpr char kMalformedAttestationChallenge[] = "Malformed source attestation challenge.";
inline constexpr char kMalformedAttestationSelection[] = "Malformed source authority selection.";
inline constexpr char kAttestationKeypairChanged[] = "Anchored source keypair changed.";
inline constexpr char kMalformedAttestationRequest[] = "Malformed source attestation request.";
inline constexpr char kMalformedAttestationReceipt[] = "Malformed source authority binding receipt.";
inline constexpr char kMalformedPersistedAttestation[] = "Malformed persisted source attestation.";
inline constexpr char kMalformedAttestationTimestamp[] = "Malformed source attestation timestamp.";
inline constexpr char kMalformedAttestationEncoding[] = "Malformed source attestation encoding.";
inline constexpr char kInvalidAttestationPrivateKey[] = "Invalid source attestation private key.";
inline constexpr char kInvalidAttestationKeyAgreement[] = "Invalid source attestation key agreement.";
inline constexpr char kMalformedAttestationProof[] = "Malformed source attestation proof.";
inline constexpr char kMalformedAttestationResponse[] = "Malformed source attestation response.";

// A machine-coded refusal; `retry`: whether trying again later can succeed.
class PersonalRecoverySourceAttestationException : public std::runtime_error {
 public:
  PersonalRecoverySourceAttestationException(std::string code, const std::string& message, bool retry)
      : std::runtime_error(message), code_(std::move(code)), retry_(retry) {}
  const std::string& code() const { return code_; }
  std::string message() const { return what(); }
  bool retry() const { return retry_; }

 private:
  std::string code_;
  bool retry_;
};

// --- Value forms (true or false; another JSON type is false)
bool isAttestationUuid(const AttestationJson& value);
bool isAttestationDigest(const AttestationJson& value);
// The strict instant: the form, a real date, and written again the same.
bool isAttestationInstant(const AttestationJson& value);
bool isPositiveInteger(const AttestationJson& value);
// Checked base64url of exactly `length` bytes, canonical spare bits; else
// kMalformedAttestationEncoding.
crypto::Bytes decodeAttestationBytes(const AttestationJson& value, std::size_t length);

// --- Digests: SHA-256 of the permissive canonical JSON, lower-case hex.
std::string attestationDigest(const AttestationJson& document);
std::string attestationBytesDigest(crypto::ByteView bytes);
// The digest of the document without `member`.
std::string attestationSelfDigest(const AttestationJson& document, const char* member);

AttestationJson attestationRequestDigestInput(const std::string& principal, const AttestationJson& prepareRequest);
std::string attestationRequestDigest(const std::string& principal, const AttestationJson& prepareRequest);

// --- Documents the device rebuilds
AttestationJson attestationAnchorOf(const AttestationJson& selection);
AttestationJson attestationKeypairRecordBinding(const std::string& principal, const AttestationJson& selectionLike,
                                                const AttestationJson& record);
AttestationJson attestationChallengeAad(const std::string& principal, const AttestationJson& prepareRequest,
                                        const AttestationJson& prepareResponse);
std::string attestationHkdfInfo(const std::string& challengeId, const std::string& principal,
                                const std::string& operationId, const std::string& requestDigest,
                                const std::string& sourceUmkKeyId);
AttestationJson attestationCommitRequest(const AttestationJson& prepareRequest, const AttestationJson& challenge,
                                         crypto::ByteView proofSecret);

// --- Checks
// The prepare response and its challenge against the request and the digest
// (step 2 of building the commit). `checkWindow` false leaves out the 300 s
// window. Fails kMalformedAttestationChallenge (or the instant's message).
void checkAttestationPrepareResponse(const AttestationJson& response, const AttestationJson& prepareRequest,
                                     const std::string& principal, const std::string& requestDigest,
                                     bool checkWindow = true);
// The selection's own rules (keys, forms, the public key digest, the anchor
// digest); the hold's part is the coordinator's. Fails
// kMalformedAttestationSelection (or the byte/instant message).
void checkAttestationSelectionShape(const AttestationJson& selection, const AttestationJson& prepareRequest,
                                    const std::string& principal);
void checkAttestationSelectionDigests(const AttestationJson& selection);
// The account's key-pair record against a selection-like object. Fails
// kAttestationKeypairChanged (or the encoding message for the public key).
void verifyAttestationKeypair(const std::string& principal, const AttestationJson& selectionLike,
                              const AttestationJson& record);
// A commit response's shape and its receipt, against the prepare request
// only; gives a copy of the receipt. Fails kMalformedAttestationReceipt.
AttestationJson verifyCompletedAttestationReceipt(const AttestationJson& response,
                                                  const AttestationJson& prepareRequest, const std::string& principal);
// The same, then the receipt bound to the challenge of `prepareResponse`.
AttestationJson verifyAttestationReceipt(const AttestationJson& response, const AttestationJson& prepareRequest,
                                         const AttestationJson& prepareResponse, const std::string& principal);
// The journaled prepare response and commit request, re-validated without
// keys. Fails kMalformedPersistedAttestation (or the encoding message).
void validatePersistedAttestation(const std::string& principal, const AttestationJson& prepareResponse,
                                  const AttestationJson& commitRequest, const AttestationJson& prepareRequest);
// The failure of a refused request (status outside 2xx).
PersonalRecoverySourceAttestationException attestationProtocolError(const AttestationJson& body, int httpStatus);

// The proof computation of the attestation: X25519, HKDF-SHA256 with the
// attestation info, AES-256-GCM over the canonical associated data. Byte
// values come as base64url text. A failed tag is the cipher's
// crypto::AuthenticationError.
class PersonalRecoverySourceAttestationProofCrypto {
 public:
  crypto::SecretBytes decrypt(const AttestationJson& nonce, const AttestationJson& associatedData,
                              const crypto::SecretKey& privateKey, const AttestationJson& ownPublicKey,
                              const AttestationJson& encryptedProofSecret, const std::string& hkdfInfo,
                              const AttestationJson& salt, const AttestationJson& serverPublicKey) const;
};

}  // namespace qv::authority
