#include "quillvane/services/recovery/personal_identity_ownership_mutation_contract.h"

#include <cstdint>
#include <initializer_list>

#include "base/ids/sha256.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/recovery_value_forms.h"
#include "quillvane/services/profile/journals/journal_store_core.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {

namespace {

using Json = IdentityMutationJson;

[[noreturn]] void fail(const char* message) { throw crypto::FormatError(message); }

const Json& member(const Json& document, const char* name) {
  static const Json kNull;
  if (!document.is_object()) return kNull;
  const auto found = document.find(name);
  return found == document.end() ? kNull : *found;
}

// Both present and deep-equal; a missing member never matches.
bool same(const Json& a, const char* name, const Json& b, const char* other = nullptr) {
  const Json& left = member(a, name);
  const Json& right = member(b, other ? other : name);
  return !left.is_null() && journals::deepEqual(left, right);
}

bool sameAll(const Json& a, const Json& b, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!same(a, name, b)) return false;
  }
  return true;
}

bool isPositiveInteger(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1;
  return value.is_number_integer() && value.get<std::int64_t>() >= 1;
}

bool selfDigested(const Json& document, const char* name) {
  return isIdentityMutationDigest(member(document, name)) &&
         member(document, name) == identityMutationSelfDigest(document, name);
}

constexpr std::initializer_list<const char*> kChallengeAuthorityMembers = {
    "source_authority_anchor_id", "source_authority_anchor_digest", "source_authority_binding_id",
    "source_authority_binding_digest", "source_umk_key_id"};

}  // namespace

bool isIdentityMutationUuid(const Json& value) { return access::isRecoveryUuid(value); }
bool isIdentityMutationDigest(const Json& value) { return access::isDigest(value); }
bool isIdentityMutationAlias(const Json& value) { return access::isRecoveryAlias(value); }
bool isIdentityMutationInstant(const Json& value) { return access::matchesCanonicalTimestampPattern(value); }

bool isIdentityMutationBytes(const Json& value, std::size_t length) {
  if (!value.is_string() || value.get_ref<const std::string&>().find('=') != std::string::npos) return false;
  try {
    access::decodeBase64UrlField(value, kMalformedIdentityChallenge, {length});
    return true;
  } catch (const crypto::FormatError&) {
    return false;
  }
}

std::string identityMutationDigest(const Json& document) { return sha256Hex(access::canonicalRecoveryText(document)); }

std::string identityMutationSelfDigest(const Json& document, const char* name) {
  Json unsealed = document;
  if (unsealed.is_object()) unsealed.erase(name);
  return identityMutationDigest(unsealed);
}

std::string identityOwnershipRequestDigest(const std::string& principal, const Json& prepareRequest) {
  Json input = Json::object();
  input["contract"] = kIdentityOwnershipDigestInputContract;
  input["canonical_principal_id"] = principal;
  input["request"] = prepareRequest;
  return identityMutationDigest(input);
}

Json identityOwnershipSourceAuthority(const Json& receipt) {
  Json authority = Json::object();
  authority["source_authority_anchor_id"] = member(receipt, "source_authority_anchor_id");
  authority["source_authority_anchor_digest"] = member(receipt, "source_authority_anchor_digest");
  authority["source_authority_binding_id"] = member(receipt, "source_authority_binding_id");
  authority["source_authority_binding_digest"] = member(receipt, "source_authority_binding_digest");
  authority["source_umk_key_id"] = member(receipt, "source_umk_key_id");
  authority["keypair_algorithm"] = member(receipt, "keypair_algorithm");
  authority["public_key_sha256"] = member(receipt, "source_public_key_sha256");
  authority["keypair_record_digest"] = member(receipt, "source_keypair_record_digest");
  const bool valid = isIdentityMutationUuid(authority["source_authority_anchor_id"]) &&
                     isIdentityMutationDigest(authority["source_authority_anchor_digest"]) &&
                     isIdentityMutationUuid(authority["source_authority_binding_id"]) &&
                     isIdentityMutationDigest(authority["source_authority_binding_digest"]) &&
                     isIdentityMutationUuid(authority["source_umk_key_id"]) &&
                     authority["keypair_algorithm"] == "X25519" &&
                     isIdentityMutationDigest(authority["public_key_sha256"]) &&
                     isIdentityMutationDigest(authority["keypair_record_digest"]);
  if (!valid) fail(kMalformedSourceAuthorityReceipt);
  return authority;
}

Json buildIdentityOwnershipPrepareRequest(const IdentityOwnershipPrepareInput& input) {
  Json request = Json::object();
  request["contract"] = kIdentityOwnershipPrepareRequestContract;
  request["request_id"] = input.requestId;
  request["operation_id"] = input.operationId;
  request["operation_subtype"] = kIdentityOwnershipSubtype;
  request["alias_id"] = input.aliasId;
  request["nominated_alias_set"] = input.nominatedAliasSet;
  request["expected_observation_version"] = input.expectedObservationVersion;
  request["source_package"] = input.sourcePackage;
  request["source_authority"] = identityOwnershipSourceAuthority(input.bindingReceipt);
  Json confirmation = Json::object();
  confirmation["contract"] = kIdentityOwnershipConfirmationContract;
  confirmation["confirmed"] = true;
  confirmation["operation_subtype"] = kIdentityOwnershipSubtype;
  confirmation["alias_id"] = input.aliasId;
  request["confirmation"] = std::move(confirmation);
  return request;
}

void checkIdentityOwnershipChallengeResponse(const Json& response, const Json& prepareRequest,
                                             const std::string& principal) {
  const std::string requestDigest = identityOwnershipRequestDigest(principal, prepareRequest);
  const bool responseShaped =
      access::exactKeys(response, {"contract", "status", "canonical_principal_id", "request_id", "request_digest",
                                   "challenge"}) &&
      response["contract"] == kIdentityOwnershipPrepareResponseContract &&
      (response["status"] == "challenge_issued" || response["status"] == "challenge_reissued") &&
      response["canonical_principal_id"] == principal && same(response, "request_id", prepareRequest) &&
      response["request_digest"] == requestDigest && response["challenge"].is_object();
  if (!responseShaped) fail(kMalformedIdentityChallenge);
  const Json& c = response["challenge"];
  const bool challengeShaped =
      access::exactKeys(c, {"contract", "canonical_principal_id", "request_id", "request_digest", "challenge_id",
                            "challenge_generation", "expires_at", "source_authority_anchor_id",
                            "source_authority_anchor_digest", "source_authority_binding_id",
                            "source_authority_binding_digest", "source_umk_key_id", "source_public_key_sha256",
                            "ephemeral_public_key", "hkdf_salt", "aead_nonce", "ciphertext_and_tag", "aad",
                            "challenge_digest"}) &&
      c["contract"] == kIdentityOwnershipChallengeContract && c["canonical_principal_id"] == principal &&
      same(c, "request_id", prepareRequest) && c["request_digest"] == requestDigest &&
      isIdentityMutationUuid(c["challenge_id"]) && isPositiveInteger(c["challenge_generation"]) &&
      selfDigested(c, "challenge_digest");
  if (!challengeShaped) fail(kMalformedIdentityChallenge);
  const Json& authority = member(prepareRequest, "source_authority");
  if (!sameAll(c, authority, kChallengeAuthorityMembers) ||
      !same(c, "source_public_key_sha256", authority, "public_key_sha256")) {
    fail(kIdentityAuthorityChanged);
  }
  const Json& aad = c["aad"];
  const bool valuesValid =
      isIdentityMutationInstant(c["expires_at"]) && isIdentityMutationBytes(c["ephemeral_public_key"], 32) &&
      isIdentityMutationBytes(c["hkdf_salt"], 16) && isIdentityMutationBytes(c["aead_nonce"], 12) &&
      isIdentityMutationBytes(c["ciphertext_and_tag"], 48) &&
      access::exactKeys(aad, {"contract", "canonical_principal_id", "operation_id", "request_id", "request_digest",
                              "challenge_id", "challenge_generation", "expires_at", "source_authority_anchor_id",
                              "source_authority_anchor_digest", "source_authority_binding_id",
                              "source_authority_binding_digest", "source_umk_key_id", "source_public_key_sha256"}) &&
      aad["contract"] == kIdentityOwnershipAadContract && same(aad, "operation_id", prepareRequest) &&
      sameAll(aad, c,
              {"canonical_principal_id", "request_id", "request_digest", "challenge_id", "challenge_generation",
               "expires_at", "source_authority_anchor_id", "source_authority_anchor_digest",
               "source_authority_binding_id", "source_authority_binding_digest", "source_umk_key_id",
               "source_public_key_sha256"});
  if (!valuesValid) fail(kMalformedIdentityChallenge);
}

Json identityOwnershipChallengeAad(const std::string& principal, const Json& prepareRequest, const Json& challenge,
                                   const std::string& sourceUmkKeyId) {
  const Json& expires = member(challenge, "expires_at");
  if (!access::isCanonicalTimestamp(expires)) fail(kMalformedIdentityChallenge);
  Json aad = Json::object();
  aad["contract"] = kIdentityOwnershipAadContract;
  aad["canonical_principal_id"] = principal;
  aad["operation_id"] = member(prepareRequest, "operation_id");
  aad["request_id"] = member(prepareRequest, "request_id");
  aad["request_digest"] = identityOwnershipRequestDigest(principal, prepareRequest);
  aad["challenge_id"] = member(challenge, "challenge_id");
  aad["challenge_generation"] = member(challenge, "challenge_generation");
  aad["expires_at"] = access::canonicalTimestamp(access::parseCanonicalTimestamp(expires, kMalformedIdentityChallenge));
  for (const char* name : {"source_authority_anchor_id", "source_authority_anchor_digest",
                           "source_authority_binding_id", "source_authority_binding_digest"}) {
    aad[name] = member(challenge, name);
  }
  aad["source_umk_key_id"] = sourceUmkKeyId;
  aad["source_public_key_sha256"] = member(challenge, "source_public_key_sha256");
  return aad;
}

std::string identityOwnershipHkdfInfo(const std::string& challengeId, const std::string& principal,
                                      const std::string& operationId, const std::string& requestDigest,
                                      const std::string& sourceUmkKeyId) {
  return std::string(kIdentityOwnershipHkdfLabel) + challengeId + ":" + principal + ":" + operationId + ":" +
         requestDigest + ":" + sourceUmkKeyId;
}

Json identityOwnershipProofResponse(const Json& prepareRequest, const Json& prepareResponse,
                                    crypto::ByteView challengeSecret) {
  if (challengeSecret.size() != 32) fail(kMalformedIdentityChallenge);
  Json proof = Json::object();
  proof["contract"] = kIdentityOwnershipProofResponseContract;
  proof["request_id"] = member(prepareRequest, "request_id");
  proof["challenge_id"] = member(member(prepareResponse, "challenge"), "challenge_id");
  proof["request_digest"] = member(prepareResponse, "request_digest");
  proof["challenge_secret"] = access::b64UrlNoPad(challengeSecret);
  return proof;
}

void checkIdentityOwnershipProofEnvelope(const Json& envelope, const Json& prepareRequest,
                                         const Json& prepareResponse, const std::string& principal) {
  const Json& proof = member(envelope, "proof");
  const Json& challenge = member(prepareResponse, "challenge");
  const bool valid =
      access::exactKeys(envelope, {"contract", "status", "canonical_principal_id", "request_id", "request_digest",
                                   "proof"}) &&
      envelope["contract"] == kIdentityOwnershipProofEnvelopeContract && envelope["status"] == "proof_verified" &&
      envelope["canonical_principal_id"] == principal && same(envelope, "request_id", prepareRequest) &&
      same(envelope, "request_digest", prepareResponse) &&
      access::exactKeys(proof, {"contract", "proof_id", "canonical_principal_id", "operation_id", "request_id",
                                "request_digest", "challenge_id", "challenge_generation", "challenge_digest",
                                "challenge_commitment", "source_authority_anchor_id",
                                "source_authority_anchor_digest", "source_authority_binding_id",
                                "source_authority_binding_digest", "source_umk_key_id", "source_public_key_sha256",
                                "authorization_snapshot_digest", "verified_at", "proof_digest"}) &&
      proof["contract"] == kIdentityOwnershipProofContract && proof["canonical_principal_id"] == principal &&
      sameAll(proof, prepareRequest, {"operation_id", "request_id"}) && same(proof, "request_digest", envelope) &&
      isIdentityMutationUuid(proof["proof_id"]) &&
      sameAll(proof, challenge,
              {"challenge_id", "challenge_generation", "challenge_digest", "source_authority_anchor_id",
               "source_authority_anchor_digest", "source_authority_binding_id", "source_authority_binding_digest",
               "source_umk_key_id", "source_public_key_sha256"}) &&
      isIdentityMutationDigest(proof["challenge_commitment"]) &&
      isIdentityMutationDigest(proof["authorization_snapshot_digest"]) &&
      isIdentityMutationInstant(proof["verified_at"]) && selfDigested(proof, "proof_digest");
  if (!valid) fail(kMalformedIdentityProof);
}

Json identityOwnershipCommitRequest(const Json& prepareRequest, const Json& envelope) {
  Json commit = Json::object();
  commit["contract"] = kIdentityOwnershipCommitRequestContract;
  commit["request_id"] = member(prepareRequest, "request_id");
  commit["request_digest"] = member(envelope, "request_digest");
  commit["proof_id"] = member(member(envelope, "proof"), "proof_id");
  commit["proof_digest"] = member(member(envelope, "proof"), "proof_digest");
  return commit;
}

void checkIdentityOwnershipMutationReceipt(const Json& receipt, const Json& prepareRequest, const Json& envelope,
                                           const std::string& principal) {
  const Json& before = member(receipt, "target_row_version_before");
  const Json& after = member(receipt, "target_row_version_after");
  const bool rowVersions = before.is_string() && after.is_string() && !before.get_ref<const std::string&>().empty() &&
                           !after.get_ref<const std::string&>().empty() && before != after;
  const Json& count = member(receipt, "affected_row_count");
  const bool valid =
      access::exactKeys(receipt, {"contract", "receipt_id", "canonical_principal_id", "operation_id", "request_id",
                                  "request_digest", "proof_id", "proof_digest", "operation_subtype", "alias_id",
                                  "source_package_alias_set", "nominated_alias_set", "source_package",
                                  "before_observation_version", "after_observation_version",
                                  "target_row_version_before", "target_row_version_after", "affected_row_count",
                                  "canonical_id_before", "canonical_id_after", "committed_at", "receipt_digest"}) &&
      receipt["contract"] == kIdentityOwnershipMutationReceiptContract && receipt["canonical_principal_id"] == principal &&
      sameAll(receipt, prepareRequest, {"operation_id", "request_id", "alias_id", "nominated_alias_set", "source_package"}) &&
      receipt["operation_subtype"] == kIdentityOwnershipSubtype && same(receipt, "request_digest", envelope) &&
      sameAll(receipt, member(envelope, "proof"), {"proof_id", "proof_digest"}) &&
      same(receipt, "source_package_alias_set", member(prepareRequest, "source_package"), "alias_set") &&
      same(receipt, "before_observation_version", prepareRequest, "expected_observation_version") &&
      isIdentityMutationDigest(receipt["after_observation_version"]) && rowVersions && count.is_number_integer() &&
      count == 1 && receipt["canonical_id_before"].is_null() && receipt["canonical_id_after"] == principal &&
      isIdentityMutationInstant(receipt["committed_at"]) && isIdentityMutationUuid(receipt["receipt_id"]) &&
      selfDigested(receipt, "receipt_digest");
  if (!valid) fail(kMalformedIdentityMutationReceipt);
}

Json identityOwnershipVerificationRequest(const Json& prepareRequest, const Json& mutationReceipt,
                                          const std::string& postflightObservationVersion) {
  Json request = Json::object();
  request["contract"] = kIdentityOwnershipVerificationRequestContract;
  request["request_id"] = member(prepareRequest, "request_id");
  request["mutation_receipt_id"] = member(mutationReceipt, "receipt_id");
  request["mutation_receipt_digest"] = member(mutationReceipt, "receipt_digest");
  request["postflight_observation_version"] = postflightObservationVersion;
  return request;
}

void checkIdentityOwnershipVerificationReceipt(const Json& receipt, const Json& verificationRequest,
                                               const Json& mutationReceipt, const Json& prepareRequest,
                                               const std::string& principal) {
  const bool valid =
      access::exactKeys(receipt, {"contract", "verification_receipt_id", "canonical_principal_id", "operation_id",
                                  "request_id", "request_digest", "mutation_receipt_id", "mutation_receipt_digest",
                                  "postflight_observation_version", "target_classification", "verified_at",
                                  "verification_receipt_digest"}) &&
      receipt["contract"] == kIdentityOwnershipVerificationReceiptContract &&
      receipt["canonical_principal_id"] == principal && same(receipt, "canonical_principal_id", mutationReceipt) &&
      sameAll(receipt, prepareRequest, {"operation_id", "request_id"}) &&
      same(receipt, "request_digest", mutationReceipt) &&
      same(receipt, "mutation_receipt_id", mutationReceipt, "receipt_id") &&
      same(receipt, "mutation_receipt_digest", mutationReceipt, "receipt_digest") &&
      same(receipt, "postflight_observation_version", verificationRequest) &&
      receipt["target_classification"] == "bound_to_principal" &&
      isIdentityMutationUuid(receipt["verification_receipt_id"]) && isIdentityMutationInstant(receipt["verified_at"]) &&
      selfDigested(receipt, "verification_receipt_digest");
  if (!valid) fail(kMalformedIdentityVerificationReceipt);
}

PersonalIdentityOwnershipMutationException identityOwnershipMutationError(const Json& body, int httpStatus) {
  const bool documented = access::exactKeys(body, {"contract", "status", "code", "retry"}) &&
                          body["contract"] == kIdentityOwnershipErrorContract && body["status"] == "error" &&
                          body["code"].is_string() && body["retry"].is_boolean();
  if (!documented) {
    return PersonalIdentityOwnershipMutationException("identity_ownership_mutation_unavailable",
                                                      kIdentityRepairUnavailable, true);
  }
  return PersonalIdentityOwnershipMutationException(body["code"].get<std::string>(),
                                                    httpStatus < 500 ? kIdentityRepairRefused
                                                                     : kIdentityRepairUnavailable,
                                                    body["retry"].get<bool>());
}

Json readIdentityOwnershipAnswer(int httpStatus, const std::string& body) {
  Json decoded;
  try {
    decoded = access::decodeObject(body, kMalformedIdentityResponse);
  } catch (const std::exception&) {
    // The reader's own text may quote the body.
    fail(kMalformedIdentityResponse);
  }
  if (httpStatus < 200 || httpStatus > 299) throw identityOwnershipMutationError(decoded, httpStatus);
  return decoded;
}

}  // namespace qv::recovery
