#include "quillvane/services/authority/possession_proof.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>

#include "base/ids/sha256.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/hkdf.h"
#include "quillvane_crypto/x25519.h"

namespace qv::authority {

namespace {

constexpr const char* kMalformedChallenge = "Malformed authority enrollment challenge.";
constexpr const char* kMalformedSelection = "Malformed authority enrollment selection.";
constexpr const char* kMalformedBase64 = "Malformed authority enrollment base64url.";
constexpr const char* kMalformedTimestamp = "Malformed authority enrollment timestamp.";
constexpr const char* kKeypairMismatch = "Authority selection keypair mismatch.";

const access::CanonicalWording kAuthorityWording{"Canonical authority enrollment keys must be strings.",
                                                 "Canonical authority enrollment JSON permits integers only."};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isText(const Json& value, std::string_view text) { return value.is_string() && value == text; }

bool isGenerationOne(const Json& value) { return value.is_number_integer() && value == 1; }

bool isEstablishmentMode(const Json& value) {
  return isText(value, "virgin_bootstrap") || isText(value, "existing_account") || isText(value, "recovery_promotion");
}

const Json& member(const Json& document, const char* key) {
  static const Json kAbsent;
  if (!document.is_object()) return kAbsent;
  const auto found = document.find(key);
  return found == document.end() ? kAbsent : *found;
}

void requireText(const Json& value, const char* message) {
  if (!value.is_string()) throw crypto::FormatError(message);
}

}  // namespace

const PossessionProofProtocol& PossessionProofProtocol::enrollment() {
  static const PossessionProofProtocol protocol{
      "personal_source_authority_enrollment_challenge.v1", "personal_source_authority_enrollment_challenge_aad.v1",
      "quillvane:personal-source-authority-enrollment:v1", "personal_source_authority_enrollment_commit_request.v1",
      &isEnrollmentSelection};
  return protocol;
}

const PossessionProofProtocol& PossessionProofProtocol::checkpoint() {
  static const PossessionProofProtocol protocol{
      "personal_umk_authority_checkpoint_challenge.v1", "personal_umk_authority_checkpoint_challenge_aad.v1",
      "quillvane:personal-umk-authority-checkpoint:v1", "personal_umk_authority_checkpoint_commit_request.v1",
      &isCheckpointSelection};
  return protocol;
}

bool isAuthorityDigest(const Json& value) { return access::isDigest(value); }

bool isAuthorityUuidText(const std::string& text) {
  if (text == "00000000-0000-0000-0000-000000000000" || text == "ffffffff-ffff-ffff-ffff-ffffffffffff") return true;
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  const char version = text[14];
  const char variant = text[19];
  return version >= '0' && version <= '8' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool isAuthorityUuid(const Json& value) {
  return value.is_string() && isAuthorityUuidText(value.get_ref<const std::string&>());
}

bool isNonBlankText(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
}

bool isCanonicalAuthorityInstant(const Json& value) { return access::isCanonicalTimestamp(value); }

Instant parseAuthorityInstant(const Json& value) {
  if (!access::isCanonicalTimestamp(value)) throw crypto::FormatError(kMalformedTimestamp);
  return access::parseCanonicalTimestamp(value, kMalformedTimestamp);
}

crypto::Bytes decodeAuthorityBase64Url(const Json& value, std::optional<std::size_t> expectedLength) {
  return access::decodeBase64UrlField(value, kMalformedBase64, {expectedLength, true});
}

std::string encodeAuthorityBase64Url(crypto::ByteView bytes) { return access::b64UrlNoPad(bytes); }

std::string canonicalAuthorityJson(const Json& document) {
  return access::canonicalContractJson(document, kAuthorityWording);
}

std::string canonicalAuthorityDigest(const Json& document) { return sha256Hex(canonicalAuthorityJson(document)); }

std::string authorityBytesDigest(crypto::ByteView bytes) { return sha256Hex(crypto::asText(bytes)); }

bool isEnrollmentSelection(const Json& s) {
  if (!access::exactKeys(s, {"contract", "canonical_principal_id", "authority_establishment_mode", "source_umk_key_id",
                             "source_public_key_record_id", "source_public_key_record_generation", "keypair_algorithm",
                             "source_public_key_sha256", "source_private_key_wrap_sha256",
                             "source_keypair_record_digest", "authority_precondition_version"})) {
    return false;
  }
  return isText(s["contract"], "personal_source_authority_selection.v1") &&
         isNonBlankText(s["canonical_principal_id"]) && isEstablishmentMode(s["authority_establishment_mode"]) &&
         isAuthorityUuid(s["source_umk_key_id"]) && isAuthorityUuid(s["source_public_key_record_id"]) &&
         isGenerationOne(s["source_public_key_record_generation"]) && isText(s["keypair_algorithm"], "X25519") &&
         isAuthorityDigest(s["source_public_key_sha256"]) && isAuthorityDigest(s["source_private_key_wrap_sha256"]) &&
         isAuthorityDigest(s["source_keypair_record_digest"]) && isAuthorityDigest(s["authority_precondition_version"]);
}

bool isCheckpointSelection(const Json& s) {
  if (!access::exactKeys(s, {"contract", "canonical_principal_id", "pointer_generation", "current_umk_key_id",
                             "source_authority_anchor_id", "source_authority_anchor_digest", "source_umk_key_id",
                             "source_public_key_record_id", "source_public_key_record_generation", "keypair_algorithm",
                             "source_public_key_sha256", "source_private_key_wrap_sha256",
                             "source_keypair_record_digest", "checkpoint_precondition_version"})) {
    return false;
  }
  if (!isText(s["contract"], "personal_umk_authority_checkpoint_selection.v1") ||
      !access::isGeneration(s["pointer_generation"]) || s["current_umk_key_id"] != s["source_umk_key_id"] ||
      !isAuthorityUuid(s["current_umk_key_id"]) || !isAuthorityUuid(s["source_authority_anchor_id"]) ||
      !isAuthorityDigest(s["source_authority_anchor_digest"]) ||
      !isAuthorityDigest(s["checkpoint_precondition_version"])) {
    return false;
  }
  Json projection = {{"contract", "personal_source_authority_selection.v1"},
                     {"authority_establishment_mode", "existing_account"},
                     {"authority_precondition_version", s["checkpoint_precondition_version"]}};
  for (const char* key : {"canonical_principal_id", "source_umk_key_id", "source_public_key_record_id",
                          "source_public_key_record_generation", "keypair_algorithm", "source_public_key_sha256",
                          "source_private_key_wrap_sha256", "source_keypair_record_digest"}) {
    projection[key] = s[key];
  }
  return isEnrollmentSelection(projection);
}

Json keypairRecordBinding(const Json& selection, const Json& record) {
  const Json& wrap = member(record, "private_key_wrap");
  return {{"contract", "personal_source_authority_keypair_record.v1"},
          {"canonical_principal_id", member(selection, "canonical_principal_id")},
          {"source_umk_key_id", member(selection, "source_umk_key_id")},
          {"source_public_key_record_id", member(selection, "source_public_key_record_id")},
          {"keypair_algorithm", "X25519"},
          {"source_public_key_record_generation", member(record, "generation")},
          {"source_public_key", member(record, "public_key")},
          {"source_private_key_wrap_sha256",
           wrap.is_string() ? Json(authorityBytesDigest(crypto::asBytes(wrap.get_ref<const std::string&>()))) : Json()},
          {"metadata", member(record, "metadata")}};
}

namespace {

// Record ids may come as numbers; the comparison is of their text.
std::optional<std::string> idText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

bool sameId(const Json& recordValue, const Json& selectionValue) {
  const auto recordText = idText(recordValue);
  return recordText && selectionValue.is_string() && *recordText == selectionValue.get_ref<const std::string&>();
}

}  // namespace

void verifySelectionKeypair(const Json& selection, const Json& record) {
  const crypto::Bytes publicKey = decodeAuthorityBase64Url(member(record, "public_key"), crypto::kX25519KeyLength);
  const Json& generation = member(record, "generation");
  const Json& wrap = member(record, "private_key_wrap");
  const Json& metadata = member(record, "metadata");
  const bool bound = sameId(member(record, "id"), member(selection, "source_public_key_record_id")) &&
                     sameId(member(record, "umk_key_id"), member(selection, "source_umk_key_id")) &&
                     generation.is_number_integer() &&
                     generation == member(selection, "source_public_key_record_generation") && wrap.is_string() &&
                     metadata.is_object() && isText(member(selection, "keypair_algorithm"), "X25519");
  if (!bound) throw crypto::FormatError(kKeypairMismatch);
  const auto alg = metadata.find("alg");
  if (alg != metadata.end() && !alg->is_null() && !isText(*alg, "X25519")) throw crypto::FormatError(kKeypairMismatch);
  const bool digestsAgree = member(selection, "source_public_key_sha256") == authorityBytesDigest(publicKey) &&
                            member(selection, "source_private_key_wrap_sha256") ==
                                authorityBytesDigest(crypto::asBytes(wrap.get_ref<const std::string&>())) &&
                            member(selection, "source_keypair_record_digest") ==
                                canonicalAuthorityDigest(keypairRecordBinding(selection, record));
  if (!digestsAgree) throw crypto::FormatError(kKeypairMismatch);
}

void checkChallengeEnvelope(const Json& challenge, const std::string& expectedRequestId,
                            const PossessionProofProtocol& protocol, Instant now) {
  const bool shaped =
      access::exactKeys(challenge, {"contract", "request_id", "request_digest", "challenge_id", "selection",
                                    "server_ephemeral_public_key", "hkdf_salt", "aes_gcm_nonce",
                                    "encrypted_proof_secret", "issued_at", "expires_at", "challenge_digest"}) &&
      isText(challenge["contract"], protocol.challengeContract) && challenge["selection"].is_object();
  if (!shaped) throw crypto::FormatError(kMalformedChallenge);
  for (const char* key :
       {"challenge_digest", "request_id", "challenge_id", "request_digest", "issued_at", "expires_at"}) {
    requireText(challenge[key], kMalformedChallenge);
  }
  if (challenge["request_id"] != expectedRequestId) throw crypto::FormatError("Authority enrollment request changed.");
  Json unsealed = challenge;
  unsealed.erase("challenge_digest");
  if (challenge["challenge_digest"] != canonicalAuthorityDigest(unsealed))
    throw crypto::FormatError(kMalformedChallenge);
  const Instant issuedAt = parseAuthorityInstant(challenge["issued_at"]);
  const Instant expiresAt = parseAuthorityInstant(challenge["expires_at"]);
  if (expiresAt - issuedAt != kChallengeWindow) throw crypto::FormatError(kMalformedChallenge);
  if (!(expiresAt > now)) throw crypto::StateError("Authority enrollment challenge expired.");
  const Json& selection = challenge["selection"];
  if (!protocol.selectionValidator(selection) || !selection.contains("source_public_key_record_id") ||
      !selection.contains("source_umk_key_id")) {
    throw crypto::FormatError(kMalformedSelection);
  }
}

Json challengeAad(const Json& challenge, const std::string& aadContract) {
  return {{"contract", aadContract},
          {"request_id", member(challenge, "request_id")},
          {"challenge_id", member(challenge, "challenge_id")},
          {"request_digest", member(challenge, "request_digest")},
          {"selection", member(challenge, "selection")},
          {"issued_at", member(challenge, "issued_at")},
          {"expires_at", member(challenge, "expires_at")}};
}

crypto::SecretBytes openProofSecret(const crypto::SecretKey& privateKey, const Json& record, const Json& challenge,
                                    const PossessionProofProtocol& protocol) {
  decodeAuthorityBase64Url(member(record, "public_key"), crypto::kX25519KeyLength);
  const crypto::Bytes serverKey =
      decodeAuthorityBase64Url(member(challenge, "server_ephemeral_public_key"), crypto::kX25519KeyLength);
  crypto::SecretKey agreed;
  try {
    agreed = crypto::x25519SharedSecret(privateKey, serverKey);
  } catch (const crypto::CryptoError&) {
    // OpenSSL refuses an all-zero agreement: the server key is of low order.
    throw crypto::FormatError("Invalid X25519 challenge input.");
  }
  const bool allZero = std::all_of(agreed.bytes().begin(), agreed.bytes().end(), [](std::uint8_t b) { return b == 0; });
  if (allZero) throw crypto::FormatError("Invalid X25519 challenge input.");
  const crypto::Bytes salt = decodeAuthorityBase64Url(member(challenge, "hkdf_salt"), 16);
  const crypto::Bytes nonce = decodeAuthorityBase64Url(member(challenge, "aes_gcm_nonce"), crypto::kGcmNonceLength);
  const crypto::Bytes sealed = decodeAuthorityBase64Url(member(challenge, "encrypted_proof_secret"));
  if (sealed.size() != kProofSecretLength + crypto::kGcmTagLength) throw crypto::FormatError(kMalformedChallenge);
  const crypto::SecretKey key = crypto::hkdfSha256(agreed.bytes(), crypto::asBytes(protocol.hkdfInfo), salt);
  const std::string aad = canonicalAuthorityJson(challengeAad(challenge, protocol.challengeAadContract));
  crypto::SecretBytes secret = crypto::aes256GcmOpen(key, nonce, sealed, crypto::asBytes(aad));
  if (secret.size() != kProofSecretLength) throw crypto::FormatError("Malformed authority enrollment proof.");
  return secret;
}

Json commitRequestFor(const Json& challenge, const std::string& commitContract, crypto::ByteView proofSecret) {
  return {{"contract", commitContract},
          {"request_id", member(challenge, "request_id")},
          {"challenge_id", member(challenge, "challenge_id")},
          {"challenge_digest", member(challenge, "challenge_digest")},
          {"proof_secret", encodeAuthorityBase64Url(proofSecret)}};
}

}  // namespace qv::authority
