#include "quillvane/services/authority/personal_recovery_source_attestation_contract.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "base/ids/sha256.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/recovery_value_forms.h"
#include "quillvane/services/keys/remote/remote_answer.h"
#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/hkdf.h"
#include "quillvane_crypto/x25519.h"

namespace qv::authority {

namespace {

using Json = AttestationJson;

constexpr std::int64_t kWindowMicros = 300'000'000;

[[noreturn]] void fail(const char* message) { throw crypto::FormatError(message); }

const Json& member(const Json& document, const char* key) {
  static const Json kAbsent;
  if (!document.is_object()) return kAbsent;
  const auto found = document.find(key);
  return found == document.end() ? kAbsent : *found;
}

bool isText(const Json& value, std::string_view text) { return value.is_string() && value == text; }

bool isGenerationOne(const Json& value) { return value.is_number_integer() && value == 1; }

// Record ids may come as numbers; they are compared as text.
bool sameIdText(const Json& recordValue, const Json& expected) {
  if (!expected.is_string()) return false;
  if (recordValue.is_string()) return recordValue == expected;
  if (recordValue.is_number_integer()) return recordValue.dump() == expected.get_ref<const std::string&>();
  return false;
}

std::int64_t instantMicros(const Json& value) {
  if (!isAttestationInstant(value)) fail(kMalformedAttestationTimestamp);
  return access::parseCanonicalTimestamp(value, kMalformedAttestationTimestamp).micros();
}

bool windowIsExact(const Json& challenge) {
  return instantMicros(member(challenge, "expires_at")) - instantMicros(member(challenge, "issued_at")) ==
         kWindowMicros;
}

const std::initializer_list<std::string_view> kChallengeKeys = {
    "contract",       "canonical_principal_id", "operation_id",     "request_id",
    "request_digest", "challenge_id",           "challenge_generation", "source_package",
    "source_authority", "server_ephemeral_public_key", "hkdf_salt",  "aes_gcm_nonce",
    "encrypted_proof_secret", "issued_at",      "expires_at",       "challenge_digest"};

const std::initializer_list<std::string_view> kSelectionKeys = {"contract",
                                                                "source_authority_anchor_id",
                                                                "source_authority_anchor_digest",
                                                                "canonical_principal_id",
                                                                "operation_id",
                                                                "source_umk_key_id",
                                                                "keypair_algorithm",
                                                                "source_public_key_record_id",
                                                                "source_public_key_record_generation",
                                                                "source_public_key",
                                                                "source_public_key_sha256",
                                                                "source_private_key_wrap_sha256",
                                                                "source_keypair_record_digest",
                                                                "authority_establishment_receipt_id",
                                                                "authority_establishment_receipt_digest",
                                                                "enrollment_challenge_digest",
                                                                "anchored_at",
                                                                "creation_observation_version"};

const std::initializer_list<std::string_view> kReceiptKeys = {"contract",
                                                              "source_authority_binding_id",
                                                              "source_authority_anchor_id",
                                                              "source_authority_anchor_digest",
                                                              "canonical_principal_id",
                                                              "operation_id",
                                                              "source_package",
                                                              "source_umk_key_id",
                                                              "keypair_algorithm",
                                                              "source_public_key_record_id",
                                                              "source_public_key_record_generation",
                                                              "source_public_key_sha256",
                                                              "source_private_key_wrap_sha256",
                                                              "source_keypair_record_digest",
                                                              "attestation_request_id",
                                                              "attestation_request_digest",
                                                              "package_binding_challenge_id",
                                                              "package_binding_challenge_generation",
                                                              "package_binding_challenge_digest",
                                                              "creation_observation_version",
                                                              "registered_at",
                                                              "source_authority_binding_digest"};

}  // namespace

bool isAttestationUuid(const Json& value) { return access::isRecoveryUuid(value); }

bool isAttestationDigest(const Json& value) { return access::isDigest(value); }

bool isAttestationInstant(const Json& value) { return access::isCanonicalTimestamp(value); }

bool isPositiveInteger(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1;
  return value.is_number_integer() && value.get<std::int64_t>() >= 1;
}

crypto::Bytes decodeAttestationBytes(const Json& value, std::size_t length) {
  return access::decodeBase64UrlField(value, kMalformedAttestationEncoding, {length, true});
}

std::string attestationDigest(const Json& document) { return sha256Hex(access::canonicalRecoveryText(document)); }

std::string attestationBytesDigest(crypto::ByteView bytes) { return sha256Hex(crypto::asText(bytes)); }

std::string attestationSelfDigest(const Json& document, const char* memberName) {
  Json unsealed = document;
  if (unsealed.is_object()) unsealed.erase(memberName);
  return attestationDigest(unsealed);
}

Json attestationRequestDigestInput(const std::string& principal, const Json& prepareRequest) {
  return {{"contract", kAttestationRequestDigestInputContract},
          {"canonical_principal_id", principal},
          {"request", prepareRequest}};
}

std::string attestationRequestDigest(const std::string& principal, const Json& prepareRequest) {
  return attestationDigest(attestationRequestDigestInput(principal, prepareRequest));
}

Json attestationAnchorOf(const Json& selection) {
  Json anchor = Json::object();
  anchor["contract"] = kAttestationAnchorContract;
  for (const char* key : {"source_authority_anchor_id", "canonical_principal_id", "source_umk_key_id",
                          "keypair_algorithm", "source_public_key_record_id", "source_public_key_record_generation",
                          "source_public_key_sha256", "source_private_key_wrap_sha256", "source_keypair_record_digest",
                          "authority_establishment_receipt_id", "authority_establishment_receipt_digest",
                          "enrollment_challenge_digest", "anchored_at"}) {
    anchor[key] = member(selection, key);
  }
  return anchor;
}

Json attestationKeypairRecordBinding(const std::string& principal, const Json& selectionLike, const Json& record) {
  const Json& wrap = member(record, "private_key_wrap");
  return {{"contract", kAttestationKeypairRecordContract},
          {"canonical_principal_id", principal},
          {"source_umk_key_id", member(selectionLike, "source_umk_key_id")},
          {"keypair_algorithm", "X25519"},
          {"source_public_key_record_id", member(selectionLike, "source_public_key_record_id")},
          {"source_public_key_record_generation", 1},
          {"source_public_key", member(record, "public_key")},
          {"source_private_key_wrap_sha256",
           wrap.is_string() ? Json(attestationBytesDigest(crypto::asBytes(wrap.get_ref<const std::string&>())))
                            : Json()},
          {"metadata", member(record, "metadata")}};
}

Json attestationChallengeAad(const std::string& principal, const Json& prepareRequest, const Json& prepareResponse) {
  const Json& challenge = member(prepareResponse, "challenge");
  return {{"contract", kAttestationAadContract},
          {"canonical_principal_id", principal},
          {"operation_id", member(prepareRequest, "operation_id")},
          {"request_id", member(prepareRequest, "request_id")},
          {"request_digest", member(prepareResponse, "request_digest")},
          {"challenge_id", member(challenge, "challenge_id")},
          {"challenge_generation", member(challenge, "challenge_generation")},
          {"source_package", member(challenge, "source_package")},
          {"source_authority", member(challenge, "source_authority")},
          {"issued_at", member(challenge, "issued_at")},
          {"expires_at", member(challenge, "expires_at")}};
}

std::string attestationHkdfInfo(const std::string& challengeId, const std::string& principal,
                                const std::string& operationId, const std::string& requestDigest,
                                const std::string& sourceUmkKeyId) {
  return std::string(kAttestationHkdfLabel) + ":" + challengeId + ":" + principal + ":" + operationId + ":" +
         requestDigest + ":" + sourceUmkKeyId;
}

Json attestationCommitRequest(const Json& prepareRequest, const Json& challenge, crypto::ByteView proofSecret) {
  return {{"contract", kAttestationCommitRequestContract},
          {"request_id", member(prepareRequest, "request_id")},
          {"challenge_id", member(challenge, "challenge_id")},
          {"challenge_digest", member(challenge, "challenge_digest")},
          {"proof_secret", access::b64UrlNoPad(proofSecret)}};
}

void checkAttestationPrepareResponse(const Json& response, const Json& prepareRequest, const std::string& principal,
                                     const std::string& requestDigest, bool checkWindow) {
  const bool responseShaped =
      access::exactKeys(response,
                        {"contract", "status", "canonical_principal_id", "request_id", "request_digest", "challenge"}) &&
      isText(response["contract"], kAttestationPrepareResponseContract) &&
      (isText(response["status"], "challenge_issued") || isText(response["status"], "challenge_replayed")) &&
      isText(response["canonical_principal_id"], principal) &&
      response["request_id"] == member(prepareRequest, "request_id") &&
      isText(response["request_digest"], requestDigest) && response["challenge"].is_object();
  if (!responseShaped) fail(kMalformedAttestationChallenge);
  const Json& c = response["challenge"];
  const bool challengeShaped =
      access::exactKeys(c, kChallengeKeys) && isText(c["contract"], kAttestationChallengeContract) &&
      isText(c["canonical_principal_id"], principal) && c["operation_id"] == member(prepareRequest, "operation_id") &&
      c["request_id"] == member(prepareRequest, "request_id") && c["request_digest"] == response["request_digest"] &&
      isAttestationUuid(c["challenge_id"]) && isPositiveInteger(c["challenge_generation"]) &&
      c["source_package"].is_object() && c["source_authority"].is_object() && c["challenge_digest"].is_string() &&
      c["challenge_digest"] == attestationSelfDigest(c, "challenge_digest") &&
      deepEqual(c["source_package"], member(prepareRequest, "source_package"));
  if (!challengeShaped) fail(kMalformedAttestationChallenge);
  if (checkWindow && !windowIsExact(c)) fail(kMalformedAttestationChallenge);
}

void checkAttestationSelectionShape(const Json& s, const Json& prepareRequest, const std::string& principal) {
  const bool shaped =
      access::exactKeys(s, kSelectionKeys) && isText(s["contract"], kAttestationSelectionContract) &&
      isText(s["canonical_principal_id"], principal) && s["operation_id"] == member(prepareRequest, "operation_id") &&
      isText(s["keypair_algorithm"], "X25519") && isGenerationOne(s["source_public_key_record_generation"]);
  if (!shaped) fail(kMalformedAttestationSelection);
  for (const char* key : {"source_authority_anchor_id", "source_umk_key_id", "source_public_key_record_id",
                          "authority_establishment_receipt_id"}) {
    if (!isAttestationUuid(s[key])) fail(kMalformedAttestationSelection);
  }
  for (const char* key : {"source_authority_anchor_digest", "source_public_key_sha256", "source_private_key_wrap_sha256",
                          "source_keypair_record_digest", "authority_establishment_receipt_digest",
                          "enrollment_challenge_digest", "creation_observation_version"}) {
    if (!isAttestationDigest(s[key])) fail(kMalformedAttestationSelection);
  }
}

void checkAttestationSelectionDigests(const Json& s) {
  const crypto::Bytes publicKey = decodeAttestationBytes(member(s, "source_public_key"), 32);
  if (member(s, "source_public_key_sha256") != attestationBytesDigest(publicKey)) fail(kMalformedAttestationSelection);
  if (!isAttestationInstant(member(s, "anchored_at"))) fail(kMalformedAttestationTimestamp);
  if (member(s, "source_authority_anchor_digest") != attestationDigest(attestationAnchorOf(s))) {
    fail(kMalformedAttestationSelection);
  }
}

void verifyAttestationKeypair(const std::string& principal, const Json& selectionLike, const Json& record) {
  const crypto::Bytes publicKey = decodeAttestationBytes(member(record, "public_key"), 32);
  const Json& wrap = member(record, "private_key_wrap");
  const Json& generation = member(record, "generation");
  const bool bound = sameIdText(member(record, "id"), member(selectionLike, "source_public_key_record_id")) &&
                     sameIdText(member(record, "umk_key_id"), member(selectionLike, "source_umk_key_id")) &&
                     generation.is_number_integer() &&
                     generation == member(selectionLike, "source_public_key_record_generation") &&
                     member(record, "public_key") == member(selectionLike, "source_public_key") && wrap.is_string() &&
                     member(record, "metadata").is_object();
  if (!bound) fail(kAttestationKeypairChanged);
  const bool digestsAgree =
      member(selectionLike, "source_public_key_sha256") == attestationBytesDigest(publicKey) &&
      member(selectionLike, "source_private_key_wrap_sha256") ==
          attestationBytesDigest(crypto::asBytes(wrap.get_ref<const std::string&>())) &&
      member(selectionLike, "source_keypair_record_digest") ==
          attestationDigest(attestationKeypairRecordBinding(principal, selectionLike, record));
  if (!digestsAgree) fail(kAttestationKeypairChanged);
}

Json verifyCompletedAttestationReceipt(const Json& response, const Json& prepareRequest, const std::string& principal) {
  const std::string requestDigest = attestationRequestDigest(principal, prepareRequest);
  const bool responseShaped =
      access::exactKeys(response,
                        {"contract", "status", "canonical_principal_id", "request_id", "request_digest", "receipt"}) &&
      isText(response["contract"], kAttestationCommitResponseContract) && isText(response["status"], "attested") &&
      isText(response["canonical_principal_id"], principal) &&
      response["request_id"] == member(prepareRequest, "request_id") &&
      isText(response["request_digest"], requestDigest) && response["receipt"].is_object();
  if (!responseShaped) fail(kMalformedAttestationReceipt);
  const Json& r = response["receipt"];
  bool shaped = access::exactKeys(r, kReceiptKeys) && isText(r["contract"], kAttestationReceiptContract) &&
                isText(r["canonical_principal_id"], principal) &&
                r["operation_id"] == member(prepareRequest, "operation_id") && r["source_package"].is_object() &&
                deepEqual(r["source_package"], member(prepareRequest, "source_package")) &&
                isText(r["keypair_algorithm"], "X25519") && isGenerationOne(r["source_public_key_record_generation"]) &&
                r["attestation_request_id"] == member(prepareRequest, "request_id") &&
                r["attestation_request_digest"] == response["request_digest"] &&
                isPositiveInteger(r["package_binding_challenge_generation"]);
  if (!shaped) fail(kMalformedAttestationReceipt);
  for (const char* key : {"source_authority_binding_id", "source_authority_anchor_id", "operation_id",
                          "source_umk_key_id", "source_public_key_record_id", "attestation_request_id",
                          "package_binding_challenge_id"}) {
    shaped = shaped && isAttestationUuid(r[key]);
  }
  for (const char* key : {"source_authority_anchor_digest", "source_public_key_sha256", "source_private_key_wrap_sha256",
                          "source_keypair_record_digest", "attestation_request_digest",
                          "package_binding_challenge_digest", "creation_observation_version",
                          "source_authority_binding_digest"}) {
    shaped = shaped && isAttestationDigest(r[key]);
  }
  if (!shaped || r["source_authority_binding_digest"] != attestationSelfDigest(r, "source_authority_binding_digest")) {
    fail(kMalformedAttestationReceipt);
  }
  if (!isAttestationInstant(r["registered_at"])) fail(kMalformedAttestationTimestamp);
  return r;
}

Json verifyAttestationReceipt(const Json& response, const Json& prepareRequest, const Json& prepareResponse,
                              const std::string& principal) {
  Json receipt = verifyCompletedAttestationReceipt(response, prepareRequest, principal);
  const Json& challenge = member(prepareResponse, "challenge");
  const Json& authority = member(challenge, "source_authority");
  if (!challenge.is_object() || !authority.is_object()) fail(kMalformedAttestationReceipt);
  for (const char* key : {"source_umk_key_id", "source_authority_anchor_id", "source_authority_anchor_digest",
                          "source_public_key_record_id", "keypair_algorithm", "source_public_key_record_generation",
                          "source_public_key_sha256", "source_private_key_wrap_sha256", "source_keypair_record_digest",
                          "creation_observation_version"}) {
    if (!authority.contains(key) || receipt[key] != authority[key]) fail(kMalformedAttestationReceipt);
  }
  const bool sameChallenge = receipt["package_binding_challenge_id"] == member(challenge, "challenge_id") &&
                             receipt["package_binding_challenge_generation"] ==
                                 member(challenge, "challenge_generation") &&
                             receipt["package_binding_challenge_digest"] == member(challenge, "challenge_digest");
  if (!sameChallenge) fail(kMalformedAttestationReceipt);
  return receipt;
}

void validatePersistedAttestation(const std::string& principal, const Json& prepareResponse, const Json& commitRequest,
                                  const Json& prepareRequest) {
  try {
    checkAttestationPrepareResponse(prepareResponse, prepareRequest, principal,
                                    attestationRequestDigest(principal, prepareRequest), /*checkWindow=*/false);
  } catch (const crypto::FormatError& error) {
    if (std::string_view(error.what()) == kMalformedAttestationChallenge) fail(kMalformedPersistedAttestation);
    throw;
  }
  const Json& challenge = prepareResponse["challenge"];
  const bool commitShaped =
      access::exactKeys(commitRequest, {"contract", "request_id", "challenge_id", "challenge_digest", "proof_secret"}) &&
      isText(commitRequest["contract"], kAttestationCommitRequestContract) &&
      commitRequest["request_id"] == member(prepareRequest, "request_id") &&
      commitRequest["challenge_id"] == challenge["challenge_id"] &&
      commitRequest["challenge_digest"] == challenge["challenge_digest"];
  if (!commitShaped) fail(kMalformedPersistedAttestation);
  if (!windowIsExact(challenge)) fail(kMalformedPersistedAttestation);
  decodeAttestationBytes(challenge["server_ephemeral_public_key"], 32);
  decodeAttestationBytes(challenge["hkdf_salt"], 16);
  decodeAttestationBytes(challenge["aes_gcm_nonce"], 12);
  decodeAttestationBytes(challenge["encrypted_proof_secret"], 48);
  crypto::Bytes secret = decodeAttestationBytes(commitRequest["proof_secret"], 32);
  crypto::secureZero(secret.data(), secret.size());
}

PersonalRecoverySourceAttestationException attestationProtocolError(const Json& body, int httpStatus) {
  const bool errorDocument = access::exactKeys(body, {"contract", "status", "code", "retry"}) &&
                             isText(body["contract"], kAttestationErrorContract) && isText(body["status"], "error") &&
                             body["code"].is_string() && body["retry"].is_boolean();
  if (!errorDocument) {
    return PersonalRecoverySourceAttestationException("source_attestation_service_unavailable",
                                                      "Recovery source verification is unavailable.", true);
  }
  const char* message = httpStatus >= 500 ? "Recovery source verification is temporarily unavailable."
                                          : "Recovery source verification could not continue.";
  return PersonalRecoverySourceAttestationException(body["code"].get<std::string>(), message, body["retry"].get<bool>());
}

crypto::SecretBytes PersonalRecoverySourceAttestationProofCrypto::decrypt(
    const Json& nonce, const Json& associatedData, const crypto::SecretKey& privateKey, const Json& ownPublicKey,
    const Json& encryptedProofSecret, const std::string& hkdfInfo, const Json& salt, const Json& serverPublicKey) const {
  if (privateKey.size() != 32) fail(kInvalidAttestationPrivateKey);
  decodeAttestationBytes(ownPublicKey, 32);
  const crypto::Bytes serverKey = decodeAttestationBytes(serverPublicKey, 32);
  const crypto::Bytes saltBytes = decodeAttestationBytes(salt, 16);
  const crypto::Bytes nonceBytes = decodeAttestationBytes(nonce, 12);
  const crypto::Bytes sealed = decodeAttestationBytes(encryptedProofSecret, 48);
  crypto::SecretKey agreed;
  try {
    agreed = crypto::x25519SharedSecret(privateKey, serverKey);
  } catch (const crypto::CryptoError&) {
    // The primitive refuses an all-zero agreement (a low-order server key).
    fail(kInvalidAttestationKeyAgreement);
  }
  const bool allZero = std::all_of(agreed.bytes().begin(), agreed.bytes().end(), [](std::uint8_t b) { return b == 0; });
  if (agreed.size() != 32 || allZero) fail(kInvalidAttestationKeyAgreement);
  const crypto::SecretKey key = crypto::hkdfSha256(agreed.bytes(), crypto::asBytes(hkdfInfo), saltBytes);
  const crypto::Bytes aad = access::canonicalRecoveryBytes(associatedData);
  crypto::SecretBytes secret = crypto::aes256GcmOpen(key, nonceBytes, sealed, aad);
  if (secret.size() != 32) fail(kMalformedAttestationProof);
  return secret;
}

}  // namespace qv::authority
