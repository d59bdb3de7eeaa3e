#include "quillvane/services/authority/source_authority_enrollment_contract.h"

#include <array>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/x25519.h"

namespace qv::authority {

namespace {

using Status = PersonalSourceAuthorityEnrollmentStatus;

constexpr const char* kMalformedStatus = "Malformed authority enrollment status.";
constexpr const char* kMalformedReceipt = "Malformed authority enrollment receipt.";
constexpr const char* kMalformedPersisted = "Malformed persisted authority enrollment commit.";

struct WireName {
  Status status;
  const char* wire;
  bool retry;
};

constexpr std::array<WireName, 8> kStatuses = {{
    {Status::enrolled, "enrolled", false},
    {Status::enrollmentPending, "enrollment_pending", true},
    {Status::unlockRequired, "unlock_required", true},
    {Status::authorityAmbiguous, "authority_ambiguous", false},
    {Status::coverageIncomplete, "coverage_incomplete", false},
    {Status::recoveryInProgress, "recovery_in_progress", false},
    {Status::anchorConflict, "anchor_conflict", false},
    {Status::unsupportedLegacyState, "unsupported_legacy_state", false},
}};

const WireName* wireNameOf(const std::string& wire) {
  for (const auto& name : kStatuses) {
    if (wire == name.wire) return &name;
  }
  return nullptr;
}

bool isText(const Json& value, const char* text) { return value.is_string() && value == text; }

bool isGenerationOne(const Json& value) { return value.is_number_integer() && value == 1; }

bool isMode(const Json& value) {
  return isText(value, "virgin_bootstrap") || isText(value, "existing_account") || isText(value, "recovery_promotion");
}

const std::initializer_list<std::string_view> kReceiptKeys = {"contract",
                                                              "authority_establishment_receipt_id",
                                                              "source_authority_anchor_id",
                                                              "canonical_principal_id",
                                                              "authority_establishment_mode",
                                                              "source_umk_key_id",
                                                              "source_public_key_record_id",
                                                              "source_public_key_record_generation",
                                                              "source_keypair_record_digest",
                                                              "request_id",
                                                              "request_digest",
                                                              "challenge_id",
                                                              "challenge_digest",
                                                              "authority_precondition_version",
                                                              "established_at",
                                                              "authority_establishment_receipt_digest"};

const std::initializer_list<std::string_view> kAnchorKeys = {"contract",
                                                             "source_authority_anchor_id",
                                                             "canonical_principal_id",
                                                             "source_umk_key_id",
                                                             "keypair_algorithm",
                                                             "source_public_key_record_id",
                                                             "source_public_key_record_generation",
                                                             "source_public_key_sha256",
                                                             "source_private_key_wrap_sha256",
                                                             "source_keypair_record_digest",
                                                             "authority_establishment_receipt_id",
                                                             "authority_establishment_receipt_digest",
                                                             "enrollment_challenge_digest",
                                                             "anchored_at",
                                                             "source_authority_anchor_digest"};

bool allOf(const Json& document, std::initializer_list<const char*> keys, bool (*rule)(const Json&)) {
  for (const char* key : keys) {
    if (!rule(document[key])) return false;
  }
  return true;
}

// Absent members read as null, so a stored document missing one never
// matches a present value.
const Json& member(const Json& document, const char* key) {
  static const Json kAbsent;
  if (!document.is_object()) return kAbsent;
  const auto found = document.find(key);
  return found == document.end() ? kAbsent : *found;
}

bool sameMembers(const Json& a, const Json& b, std::initializer_list<std::pair<const char*, const char*>> pairs) {
  for (const auto& [left, right] : pairs) {
    const Json& value = member(a, left);
    if (value.is_null() || value != member(b, right)) return false;
  }
  return true;
}

bool receiptAndAnchorWellFormed(const Json& receipt, const Json& anchor) {
  if (!access::exactKeys(receipt, kReceiptKeys) || !access::exactKeys(anchor, kAnchorKeys) ||
      !isText(receipt["contract"], "personal_source_authority_establishment_receipt.v1") ||
      !isText(anchor["contract"], "personal_source_authority_anchor.v1")) {
    return false;
  }
  const bool ids = allOf(receipt,
                         {"authority_establishment_receipt_id", "source_authority_anchor_id", "source_umk_key_id",
                          "source_public_key_record_id", "request_id", "challenge_id"},
                         &isAuthorityUuid) &&
                   allOf(anchor,
                         {"source_authority_anchor_id", "source_umk_key_id", "source_public_key_record_id",
                          "authority_establishment_receipt_id"},
                         &isAuthorityUuid);
  const bool digests =
      allOf(receipt,
            {"source_keypair_record_digest", "request_digest", "challenge_digest", "authority_precondition_version",
             "authority_establishment_receipt_digest"},
            &isAuthorityDigest) &&
      allOf(anchor,
            {"source_public_key_sha256", "source_private_key_wrap_sha256", "source_keypair_record_digest",
             "authority_establishment_receipt_digest", "enrollment_challenge_digest", "source_authority_anchor_digest"},
            &isAuthorityDigest);
  const bool values =
      isNonBlankText(receipt["canonical_principal_id"]) && isMode(receipt["authority_establishment_mode"]) &&
      isGenerationOne(receipt["source_public_key_record_generation"]) &&
      isNonBlankText(anchor["canonical_principal_id"]) && isText(anchor["keypair_algorithm"], "X25519") &&
      isGenerationOne(anchor["source_public_key_record_generation"]) &&
      isCanonicalAuthorityInstant(receipt["established_at"]) && isCanonicalAuthorityInstant(anchor["anchored_at"]);
  const bool crossChecked =
      sameMembers(anchor, receipt,
                  {{"source_authority_anchor_id", "source_authority_anchor_id"},
                   {"canonical_principal_id", "canonical_principal_id"},
                   {"source_umk_key_id", "source_umk_key_id"},
                   {"source_public_key_record_id", "source_public_key_record_id"},
                   {"source_public_key_record_generation", "source_public_key_record_generation"},
                   {"source_keypair_record_digest", "source_keypair_record_digest"},
                   {"authority_establishment_receipt_id", "authority_establishment_receipt_id"},
                   {"authority_establishment_receipt_digest", "authority_establishment_receipt_digest"},
                   {"enrollment_challenge_digest", "challenge_digest"},
                   {"anchored_at", "established_at"}});
  return ids && digests && values && crossChecked;
}

}  // namespace

std::string wireStatus(Status status) {
  for (const auto& name : kStatuses) {
    if (name.status == status) return name.wire;
  }
  return "enrollment_pending";
}

std::optional<Status> statusFromWire(const std::string& wire) {
  const WireName* name = wireNameOf(wire);
  if (!name) return std::nullopt;
  return name->status;
}

Status parseStatus(const Json& document, bool allowChallenge) {
  if (!document.is_object()) throw crypto::FormatError(kMalformedStatus);
  const auto contract = document.find("contract");
  if (allowChallenge && contract != document.end() &&
      isText(*contract, PossessionProofProtocol::enrollment().challengeContract.c_str())) {
    return Status::enrollmentPending;
  }
  if (contract == document.end() || !isText(*contract, kEnrollmentContract))
    throw crypto::FormatError(kMalformedStatus);
  const auto status = document.find("status");
  const auto retry = document.find("retry");
  if (status == document.end() || !status->is_string() || retry == document.end() || !retry->is_boolean()) {
    throw crypto::FormatError(kMalformedStatus);
  }
  const WireName* name = wireNameOf(status->get<std::string>());
  if (!name) throw crypto::FormatError(kMalformedStatus);
  const bool keysFit = name->status == Status::enrolled
                           ? access::exactKeys(document, {"contract", "status", "retry", "receipt", "anchor"})
                           : access::exactKeys(document, {"contract", "status", "retry"});
  if (!keysFit || retry->get<bool>() != name->retry) throw crypto::FormatError(kMalformedStatus);
  return name->status;
}

void checkEnrolledPayload(const Json& document) {
  const bool shaped = access::exactKeys(document, {"contract", "status", "retry", "receipt", "anchor"}) &&
                      isText(document["contract"], kEnrollmentContract) && isText(document["status"], "enrolled") &&
                      document["retry"] == false && document["receipt"].is_object() && document["anchor"].is_object();
  if (!shaped || !receiptAndAnchorWellFormed(document["receipt"], document["anchor"])) {
    throw crypto::FormatError(kMalformedReceipt);
  }
  const Json& receipt = document["receipt"];
  const Json& anchor = document["anchor"];
  Json receiptBody = receipt;
  receiptBody.erase("authority_establishment_receipt_digest");
  Json anchorBody = anchor;
  anchorBody.erase("source_authority_anchor_digest");
  if (receipt["authority_establishment_receipt_digest"] != canonicalAuthorityDigest(receiptBody) ||
      anchor["source_authority_anchor_digest"] != canonicalAuthorityDigest(anchorBody)) {
    throw crypto::FormatError("Authority enrollment digest mismatch.");
  }
}

void checkEnrolledBinding(const Json& document, const Json& challenge) {
  if (!challenge.is_object() || !challenge.contains("selection") || !challenge["selection"].is_object()) {
    throw crypto::FormatError("Authority enrollment journal is incomplete.");
  }
  const Json& selection = challenge["selection"];
  const Json& receipt = member(document, "receipt");
  const Json& anchor = member(document, "anchor");
  const bool bound = sameMembers(receipt, challenge,
                                 {{"request_id", "request_id"},
                                  {"request_digest", "request_digest"},
                                  {"challenge_id", "challenge_id"},
                                  {"challenge_digest", "challenge_digest"}}) &&
                     sameMembers(receipt, selection,
                                 {{"authority_precondition_version", "authority_precondition_version"},
                                  {"authority_establishment_mode", "authority_establishment_mode"},
                                  {"canonical_principal_id", "canonical_principal_id"},
                                  {"source_umk_key_id", "source_umk_key_id"},
                                  {"source_public_key_record_id", "source_public_key_record_id"},
                                  {"source_public_key_record_generation", "source_public_key_record_generation"},
                                  {"source_keypair_record_digest", "source_keypair_record_digest"}}) &&
                     member(anchor, "enrollment_challenge_digest") == member(challenge, "challenge_digest") &&
                     sameMembers(anchor, selection,
                                 {{"canonical_principal_id", "canonical_principal_id"},
                                  {"source_umk_key_id", "source_umk_key_id"},
                                  {"source_public_key_record_id", "source_public_key_record_id"},
                                  {"source_public_key_record_generation", "source_public_key_record_generation"},
                                  {"source_keypair_record_digest", "source_keypair_record_digest"},
                                  {"keypair_algorithm", "keypair_algorithm"},
                                  {"source_public_key_sha256", "source_public_key_sha256"},
                                  {"source_private_key_wrap_sha256", "source_private_key_wrap_sha256"}});
  if (!bound) throw crypto::FormatError("Authority enrollment receipt was rebound.");
}

void validatePersistedCommit(const Json& prepareRequest, const Json& challenge, const Json& commit) {
  const Json requestId =
      prepareRequest.is_object() && prepareRequest.contains("request_id") ? prepareRequest["request_id"] : Json();
  const bool present = challenge.is_object() && commit.is_object() && requestId.is_string();
  if (!present) throw crypto::FormatError(kMalformedPersisted);
  const bool challengeFits =
      access::exactKeys(challenge, {"contract", "request_id", "request_digest", "challenge_id", "selection",
                                    "server_ephemeral_public_key", "hkdf_salt", "aes_gcm_nonce",
                                    "encrypted_proof_secret", "issued_at", "expires_at", "challenge_digest"}) &&
      isText(challenge["contract"], PossessionProofProtocol::enrollment().challengeContract.c_str()) &&
      challenge["request_id"] == requestId && isAuthorityDigest(challenge["request_digest"]) &&
      isAuthorityUuid(challenge["challenge_id"]) && isEnrollmentSelection(challenge["selection"]) &&
      isCanonicalAuthorityInstant(challenge["issued_at"]) && isCanonicalAuthorityInstant(challenge["expires_at"]) &&
      isAuthorityDigest(challenge["challenge_digest"]);
  const bool commitFits =
      access::exactKeys(commit, {"contract", "request_id", "challenge_id", "challenge_digest", "proof_secret"}) &&
      isText(commit["contract"], PossessionProofProtocol::enrollment().commitContract.c_str()) &&
      commit["request_id"] == requestId && commit["request_id"] == challenge["request_id"] &&
      commit["challenge_id"] == challenge["challenge_id"] &&
      commit["challenge_digest"] == challenge["challenge_digest"] && isAuthorityUuid(commit["challenge_id"]) &&
      isAuthorityDigest(commit["challenge_digest"]);
  if (!challengeFits || !commitFits) throw crypto::FormatError(kMalformedPersisted);
  decodeAuthorityBase64Url(challenge["server_ephemeral_public_key"], crypto::kX25519KeyLength);
  decodeAuthorityBase64Url(challenge["hkdf_salt"], 16);
  decodeAuthorityBase64Url(challenge["aes_gcm_nonce"], crypto::kGcmNonceLength);
  decodeAuthorityBase64Url(challenge["encrypted_proof_secret"], kProofSecretLength + crypto::kGcmTagLength);
  decodeAuthorityBase64Url(commit["proof_secret"], kProofSecretLength);
  Json unsealed = challenge;
  unsealed.erase("challenge_digest");
  const bool windowFits =
      parseAuthorityInstant(challenge["expires_at"]) - parseAuthorityInstant(challenge["issued_at"]) ==
      kChallengeWindow;
  if (!windowFits || challenge["challenge_digest"] != canonicalAuthorityDigest(unsealed)) {
    throw crypto::FormatError("Malformed persisted authority enrollment challenge.");
  }
}

}  // namespace qv::authority
