// The possession proof that the device holds the account's UMK key pair:
// the server encrypts a fresh secret to one of the account's key-pair
// records (X25519, HKDF-SHA256, AES-256-GCM over the challenge's identifiers)
// and only a device that opens that record's private key can send it back.
// Here are the protocol's pure parts: the value rules of its documents, the
// strict canonical JSON and digests, the selection validators, the binding of
// a selection to a key-pair record, the envelope checks, the decryption and
// the commit request. Every refusal is a crypto::FormatError or
// crypto::StateError with the protocol's sentence; key material lives in
// zeroing types and no function here logs.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/time/instant.h"
#include "quillvane_crypto/bytes.h"

namespace qv::authority {

using Json = nlohmann::ordered_json;

// The UMK or the key-pair private key cannot be opened on this device now.
class PersonalSourceAuthorityUnlockRequired : public std::runtime_error {
 public:
  PersonalSourceAuthorityUnlockRequired() : std::runtime_error("PersonalSourceAuthorityUnlockRequired") {}
};

inline constexpr std::size_t kProofSecretLength = 32;
inline constexpr Duration kChallengeWindow = std::chrono::seconds(300);

// What one protocol names differently; the checks and messages are shared.
struct PossessionProofProtocol {
  std::string challengeContract;
  std::string challengeAadContract;
  std::string hkdfInfo;
  std::string commitContract;
  std::function<bool(const Json&)> selectionValidator;

  static const PossessionProofProtocol& enrollment();
  static const PossessionProofProtocol& checkpoint();
};

// --- Value rules
bool isAuthorityDigest(const Json& value);
// Lower-case 8-4-4-4-12 with an RFC 9562 version (0 to 8) and variant
// (8, 9, a, b) digit; the nil and the max UUID pass too.
bool isAuthorityUuid(const Json& value);
bool isAuthorityUuidText(const std::string& text);
bool isNonBlankText(const Json& value);
bool isCanonicalAuthorityInstant(const Json& value);
// Fails with "Malformed authority enrollment timestamp.".
Instant parseAuthorityInstant(const Json& value);
// Strict base64url: no "=", canonical spare bits, the length when given.
// Fails with "Malformed authority enrollment base64url.".
crypto::Bytes decodeAuthorityBase64Url(const Json& value, std::optional<std::size_t> expectedLength = std::nullopt);
std::string encodeAuthorityBase64Url(crypto::ByteView bytes);

// --- Canonical enrollment JSON: integers only (a real number anywhere is
// "Canonical authority enrollment JSON permits integers only.").
std::string canonicalAuthorityJson(const Json& document);
// Lower-case hex SHA-256 of the canonical JSON.
std::string canonicalAuthorityDigest(const Json& document);
std::string authorityBytesDigest(crypto::ByteView bytes);

// --- Selections: true or false, never a failure.
bool isEnrollmentSelection(const Json& selection);
bool isCheckpointSelection(const Json& selection);

// The key-pair record binding document the device builds from a selection
// and the server's record; its digest is `source_keypair_record_digest`.
Json keypairRecordBinding(const Json& selection, const Json& record);
// Reads only the key-pair members of `selection`, so an anchor or lineage
// evidence can be checked too. Fails with "Authority selection keypair
// mismatch." (or the base64url error for the record's public key).
void verifySelectionKeypair(const Json& selection, const Json& record);

// --- The proof
// The envelope's checks before any key is touched (exact keys, request,
// digest, the 300 s window, not expired at `now`, the selection).
void checkChallengeEnvelope(const Json& challenge, const std::string& expectedRequestId,
                            const PossessionProofProtocol& protocol, Instant now);
// The associated-data object: the challenge's values as received.
Json challengeAad(const Json& challenge, const std::string& aadContract);
// Decrypts the proof secret with the device's private key. A low-order
// server key is "Invalid X25519 challenge input."; a failed tag is the
// cipher's crypto::AuthenticationError.
crypto::SecretBytes openProofSecret(const crypto::SecretKey& privateKey, const Json& record, const Json& challenge,
                                    const PossessionProofProtocol& protocol);
Json commitRequestFor(const Json& challenge, const std::string& commitContract, crypto::ByteView proofSecret);

}  // namespace qv::authority
