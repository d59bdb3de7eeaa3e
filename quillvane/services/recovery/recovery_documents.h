// The recovery flows' shared document forms: the protocol binding an
// operation may carry, the canonical form, text and digest through which
// every recovery document is hashed and compared, the strict reading rules
// the artifact readers check, the conflict-choice list both artifact
// families record, and the encrypted envelope their files are kept in.
// Plain functions without side effects, but for the nonce of a seal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/utf16_order.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/random_source.h"

namespace qv::recovery {

using Json = nlohmann::ordered_json;

// True for exactly ("legacy", 0), ("personal_dek_activation_lineage.v1", 0)
// and ("personal_dek_activation_lineage.v1", 2); false whenever the
// generation is not a JSON integer.
bool isValidPersonalRecoveryProtocolBinding(const Json& recoveryCapability, const Json& cutoverGeneration);

// --- Canonical form, text and digest

// Members sorted by UTF-16 code units at every level, lists in order,
// every other value unchanged. Never fails.
Json canonicalRecoveryJson(const Json& value);
// The canonical text without whitespace; a non-finite number, or a text that
// is not UTF-8 (a lone surrogate cannot be held as UTF-8), fails with
// crypto::FormatError, so the writer never emits one.
std::string canonicalRecoveryText(const Json& value);
// Lower-case hex SHA-256 of the canonical text's UTF-8 bytes.
std::string canonicalRecoveryDigest(const Json& value);
// Equal canonical texts.
bool canonicallyEqual(const Json& a, const Json& b);

// Reads one document's text. Text that is not JSON (a lone surrogate escape
// and malformed UTF-8 included) or is not an object fails with
// crypto::FormatError(`malformedMessage`).
Json decodeRecoveryDocument(std::string_view text, const std::string& malformedMessage);

// --- Strict reading rules

// A recovery UUID: 8-4-4-4-12 hex digits of either case, the third group
// starting 0 to 8 and the fourth 8, 9, a or b; or the nil or all-"f" UUID.
bool isRecoveryUuid(const Json& value);
bool isRecoveryUuidText(std::string_view text);
// A recovery UUID equal to its own lower-case form.
bool isLowerCaseRecoveryUuid(const Json& value);
// 64 lower-case hex digits.
bool isRecoveryDigest(const Json& value);
// A JSON integer written without fraction or exponent, of at least 0 and
// within a signed 64-bit integer; 3.0, 1e2 and 2^64 fail rather than being
// narrowed.
bool isRecoveryCount(const Json& value);
// Both counts, the tombstones not above the records.
bool areRecoveryCounts(const Json& recordCount, const Json& tombstoneCount);
bool isNonEmptyText(const Json& value);
// Each element below the next in UTF-16 code unit order, so no duplicates.
bool isStrictlyAscending(const std::vector<std::string>& texts);
// A JSON array of texts, strictly ascending.
bool isStrictlyAscendingTexts(const Json& list);
// A text that parses as an ISO-8601 date and time, in any of its forms.
bool isDateTimeText(const Json& value);

// ASCII lower case, the form identifiers are kept in.
std::string lowerAsciiText(std::string text);

// --- Conflict choices

// The side the user keeps for one conflicting record.
enum class PersonalRecoveryConflictChoice { local, server };
using PersonalRecoveryConflictChoices = std::map<std::string, PersonalRecoveryConflictChoice, Utf16Less>;

// "local" or "server".
std::string writtenValueOf(PersonalRecoveryConflictChoice choice);
// [{"record_id", "selected"}, ...] ascending by record id.
Json conflictChoiceListJson(const PersonalRecoveryConflictChoices& choices);
// The whole list is refused with crypto::FormatError(`malformedMessage`) at
// the first element that is not an object of exactly "record_id" (non-empty
// text) and "selected" ("local" or "server"), or whose record id is not
// above the one before.
PersonalRecoveryConflictChoices readConflictChoiceList(const Json& list, const std::string& malformedMessage);

// --- Encrypted artifact envelope

inline constexpr char kRecoveryEnvelopeAlgorithm[] = "aes-256-gcm";

// Standard base64 with "=" padding, as the envelopes carry their bytes.
std::string standardBase64(crypto::ByteView bytes);
// Only the canonical standard form (alphabet, padding, no stray bits) reads;
// anything else is crypto::FormatError(`malformedMessage`).
crypto::Bytes decodeStandardBase64(std::string_view text, const std::string& malformedMessage);

// The "|"-joined associated data an envelope is sealed with; the first part
// is the envelope's contract.
std::string recoveryAssociatedData(const std::vector<std::string>& parts);

struct SealedRecoveryArtifact {
  std::string fileText;                 // the envelope's canonical text
  std::string artifactSha256;           // of the file's bytes
  std::string plaintextManifestSha256;  // of the plaintext's bytes
};

// Seals the canonical text of `document` under `key` (32 bytes) with a fresh
// nonce; the envelope holds "contract", "operation_id", "algorithm",
// "nonce", "mac", "ciphertext" and `storeMembers`.
SealedRecoveryArtifact sealRecoveryArtifact(const Json& document, const crypto::SecretKey& key,
                                            const std::string& envelopeContract, const std::string& operationId,
                                            const Json& storeMembers, std::string_view associatedData,
                                            crypto::RandomSource& random = crypto::SecureRandom::instance());

struct RecoveryArtifactEnvelope {
  Json members;  // every member as read
  crypto::Bytes nonce;
  crypto::Bytes mac;
  crypto::Bytes ciphertext;
  std::string artifactSha256;
};

// The envelope of a file: canonical text of an object with a text
// "contract" and "operation_id", "algorithm" "aes-256-gcm", a 12-byte
// "nonce", a 16-byte "mac" and a "ciphertext", all standard base64.
// Anything else is crypto::FormatError(`malformedMessage`).
RecoveryArtifactEnvelope readRecoveryArtifactEnvelope(std::string_view fileText, const std::string& malformedMessage);

// The plaintext bytes; a wrong key, associated data or edited byte fails
// with crypto::AuthenticationError.
crypto::SecretBytes openRecoveryArtifactEnvelope(const RecoveryArtifactEnvelope& envelope,
                                                 const crypto::SecretKey& key, std::string_view associatedData);

}  // namespace qv::recovery
