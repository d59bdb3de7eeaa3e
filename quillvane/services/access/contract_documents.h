// The wire convention shared by every document of the access and recovery
// flows: decoding, exact key sets, the two canonical forms with their text,
// bytes and self-digests, and the identifier, digest, instant, byte-string,
// machine-code and generation forms. Plain functions; every refusal is a
// crypto::FormatError carrying the caller's (the contract's) message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time/instant.h"
#include "quillvane_crypto/bytes.h"

namespace qv::access {

using Json = nlohmann::ordered_json;

// Parses `text` as JSON and returns it when it is an object. Text that is
// not JSON fails with the JSON reader's error; any other JSON value with
// `notObjectMessage`.
Json decodeObject(std::string_view text, const std::string& notObjectMessage);

// True exactly when `document` is an object whose member names are `keys`:
// none missing (a member holding null counts as present), none added.
bool exactKeys(const Json& document, std::initializer_list<std::string_view> keys);
bool exactKeys(const Json& document, const std::vector<std::string>& keys);

// How a strict contract words its two refusals.
struct CanonicalWording {
  std::string nonStringKey;
  std::string unsupportedValue;
};
extern const CanonicalWording kContractCanonicalWording;
extern const CanonicalWording kReconstructionCanonicalWording;
extern const CanonicalWording kActivationCanonicalWording;

// Strict form: objects with members sorted by UTF-16 code units at every
// level, arrays in order, null, strings, booleans and integers as they are;
// anything else (a real number, bytes) fails with `wording.unsupportedValue`.
// The decoded tree keeps object keys as strings, so `nonStringKey` can only
// be met by trees built outside the JSON reader.
Json canonicalContractValue(const Json& value, const CanonicalWording& wording = kContractCanonicalWording);
std::string canonicalContractJson(const Json& value, const CanonicalWording& wording = kContractCanonicalWording);
crypto::Bytes canonicalContractBytes(const Json& value, const CanonicalWording& wording = kContractCanonicalWording);

// Permissive form: the same ordering with every other value passed to the
// writer unchanged (reals written in their shortest form; the writer refuses
// NaN and the infinities).
Json canonicalRecoveryJson(const Json& value);
std::string canonicalRecoveryText(const Json& value);
crypto::Bytes canonicalRecoveryBytes(const Json& value);

// SHA-256 (64 lower-case hex digits) of the canonical bytes of `document`
// without its member `digestMember` (absent or empty: the whole document).
std::string contractDigest(const Json& document, std::string_view digestMember,
                           const CanonicalWording& wording = kContractCanonicalWording);
std::string recoveryContractDigest(const Json& document, std::string_view digestMember);

// Form checks: true only for a string of that form, false for any other
// value. Patterns are ASCII and case-sensitive.
bool isUuid4(const Json& value);           // lower-case version 4, RFC variant
bool isCanonicalUuid(const Json& value);   // lower-case 8-4-4-4-12, any version
bool isDigest(const Json& value);          // 64 lower-case hex digits
bool isMachineCode(const Json& value);     // [a-z0-9_]{1,64}
bool isGeneration(const Json& value);      // an integer greater than 0
bool isUuid4Text(std::string_view text);
bool isCanonicalUuidText(std::string_view text);
bool isDigestText(std::string_view text);
bool isMachineCodeText(std::string_view text);

// Instants: "YYYY-MM-DDTHH:MM:SS.ffffffZ", always UTC, six digits.
std::string canonicalTimestamp(Instant at);
// Pattern only, not parsed (the 30th of February passes).
bool matchesCanonicalTimestampPattern(const Json& value);
// Strict: the pattern, and writing the parsed instant again gives the text.
bool isCanonicalTimestamp(const Json& value);
// Lenient: the pattern; out-of-range fields carry into the next unit (the
// 30th of February reads as a day of March). Fails with `malformedMessage`.
Instant parseCanonicalTimestamp(const Json& value, const std::string& malformedMessage);

// Byte strings: base64url, no "=". Fails with `malformedMessage` unless
// `value` is a non-empty string of the URL alphabet without padding that
// decodes to `expectedLength` bytes (when given). `requireCanonical` also
// demands that encoding the bytes again gives the same text.
struct ByteFieldRule {
  std::optional<std::size_t> expectedLength;
  bool requireCanonical = false;
};
crypto::Bytes decodeBase64UrlField(const Json& value, const std::string& malformedMessage, ByteFieldRule rule = {});
std::string b64UrlNoPad(crypto::ByteView bytes);

}  // namespace qv::access
