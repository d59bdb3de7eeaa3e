#include "quillvane/services/access/contract_documents.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/ids/sha256.h"
#include "base/text/utf16_order.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/canonical_json.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/json_support.h"

namespace qv::access {

const CanonicalWording kContractCanonicalWording{"Contract canonical JSON object keys must be strings.",
                                                 "Unsupported contract canonical JSON value."};
const CanonicalWording kReconstructionCanonicalWording{"Reconstruction canonical JSON object keys must be strings.",
                                                       "Unsupported reconstruction canonical JSON value."};
const CanonicalWording kActivationCanonicalWording{"Activation canonical JSON object keys must be strings.",
                                                   "Unsupported activation canonical JSON value."};

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// 8-4-4-4-12 lower-case hex groups.
bool isLowerUuidShape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isLowerHex(text[i])) return false;
  }
  return true;
}

std::vector<std::pair<std::string, const Json*>> sortedMembers(const Json& object) {
  std::vector<std::pair<std::string, const Json*>> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return compareUtf16(a.first, b.first) < 0; });
  return members;
}

template <class Leaf>
Json canonicalize(const Json& value, const Leaf& leaf) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : sortedMembers(value)) out[key] = canonicalize(*member, leaf);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(canonicalize(element, leaf));
    return out;
  }
  leaf(value);
  return value;
}

std::string digestOf(const std::string& canonicalText) { return sha256Hex(canonicalText); }

Json withoutMember(const Json& document, std::string_view member) {
  Json copy = document;
  if (copy.is_object() && !member.empty()) copy.erase(std::string(member));
  return copy;
}

struct TimestampFields {
  std::int64_t year, month, day, hour, minute, second, micros;
};

std::int64_t digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  std::int64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value * 10 + (text[at + i] - '0');
  return value;
}

// "YYYY-MM-DDTHH:MM:SS.ffffffZ", every digit position a digit.
std::optional<TimestampFields> timestampFields(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigitChar(text[i]) : text[i] != kShape[i]) return std::nullopt;
  }
  return TimestampFields{digitsAt(text, 0, 4),  digitsAt(text, 5, 2),  digitsAt(text, 8, 2), digitsAt(text, 11, 2),
                         digitsAt(text, 14, 2), digitsAt(text, 17, 2), digitsAt(text, 20, 6)};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date with a valid month.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(year, 400);
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Fields out of range carry into the next unit, as a lenient parser does.
Instant normalizedInstant(const TimestampFields& f) {
  const std::int64_t monthIndex = f.month - 1;
  const std::int64_t year = f.year + floorDiv(monthIndex, 12);
  const std::int64_t month = monthIndex - floorDiv(monthIndex, 12) * 12 + 1;
  const std::int64_t days = daysFromCivil(year, month, 1) + f.day - 1;
  const std::int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  return Instant::fromMicros(seconds * 1000000 + f.micros);
}

bool isUrlAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigitChar(c) || c == '-' || c == '_';
}

}  // namespace

Json decodeObject(std::string_view text, const std::string& notObjectMessage) {
  Json value = crypto::parseJsonText(text);
  if (!value.is_object()) throw crypto::FormatError(notObjectMessage);
  return value;
}

bool exactKeys(const Json& document, std::initializer_list<std::string_view> keys) {
  if (!document.is_object() || document.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(),
                     [&](std::string_view key) { return document.contains(std::string(key)); });
}

bool exactKeys(const Json& document, const std::vector<std::string>& keys) {
  if (!document.is_object() || document.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) { return document.contains(key); });
}

Json canonicalContractValue(const Json& value, const CanonicalWording& wording) {
  return canonicalize(value, [&](const Json& leaf) {
    if (leaf.is_null() || leaf.is_string() || leaf.is_boolean() || leaf.is_number_integer()) return;
    throw crypto::FormatError(wording.unsupportedValue);
  });
}

std::string canonicalContractJson(const Json& value, const CanonicalWording& wording) {
  return crypto::canonicalJsonStringify(canonicalContractValue(value, wording));
}

crypto::Bytes canonicalContractBytes(const Json& value, const CanonicalWording& wording) {
  const std::string text = canonicalContractJson(value, wording);
  return crypto::Bytes(text.begin(), text.end());
}

Json canonicalRecoveryJson(const Json& value) {
  return canonicalize(value, [](const Json&) {});
}

std::string canonicalRecoveryText(const Json& value) {
  return crypto::canonicalJsonStringify(canonicalRecoveryJson(value));
}

crypto::Bytes canonicalRecoveryBytes(const Json& value) {
  const std::string text = canonicalRecoveryText(value);
  return crypto::Bytes(text.begin(), text.end());
}

std::string contractDigest(const Json& document, std::string_view digestMember, const CanonicalWording& wording) {
  return digestOf(canonicalContractJson(withoutMember(document, digestMember), wording));
}

std::string recoveryContractDigest(const Json& document, std::string_view digestMember) {
  return digestOf(canonicalRecoveryText(withoutMember(document, digestMember)));
}

bool isUuid4Text(std::string_view text) {
  return isLowerUuidShape(text) && text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

bool isCanonicalUuidText(std::string_view text) { return isLowerUuidShape(text); }

bool isDigestText(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), isLowerHex);
}

bool isMachineCodeText(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || isDigitChar(c) || c == '_'; });
}

bool isUuid4(const Json& value) { return value.is_string() && isUuid4Text(value.get_ref<const std::string&>()); }
bool isCanonicalUuid(const Json& value) {
  return value.is_string() && isCanonicalUuidText(value.get_ref<const std::string&>());
}
bool isDigest(const Json& value) { return value.is_string() && isDigestText(value.get_ref<const std::string&>()); }
bool isMachineCode(const Json& value) {
  return value.is_string() && isMachineCodeText(value.get_ref<const std::string&>());
}

bool isGeneration(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  return value.is_number_integer() && value.get<std::int64_t>() > 0;
}

std::string canonicalTimestamp(Instant at) {
  const std::int64_t micros = at.micros();
  const std::int64_t days = floorDiv(micros, 86400LL * 1000000);
  const std::int64_t within = micros - days * 86400LL * 1000000;
  // Civil date from days (inverse of daysFromCivil).
  const std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[160];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<long long>(within / 3600000000LL), static_cast<long long>(within / 60000000LL % 60),
                static_cast<long long>(within / 1000000 % 60), static_cast<long long>(within % 1000000));
  return text;
}

bool matchesCanonicalTimestampPattern(const Json& value) { return timestampFields(value).has_value(); }

bool isCanonicalTimestamp(const Json& value) {
  const auto fields = timestampFields(value);
  return fields && canonicalTimestamp(normalizedInstant(*fields)) == value.get_ref<const std::string&>();
}

Instant parseCanonicalTimestamp(const Json& value, const std::string& malformedMessage) {
  const auto fields = timestampFields(value);
  if (!fields) throw crypto::FormatError(malformedMessage);
  return normalizedInstant(*fields);
}

crypto::Bytes decodeBase64UrlField(const Json& value, const std::string& malformedMessage, ByteFieldRule rule) {
  if (!value.is_string()) throw crypto::FormatError(malformedMessage);
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || !std::all_of(text.begin(), text.end(), isUrlAlphabet)) {
    throw crypto::FormatError(malformedMessage);
  }
  crypto::Bytes bytes;
  try {
    bytes = crypto::base64UrlNoPadDecode(text);
  } catch (const crypto::FormatError&) {
    throw crypto::FormatError(malformedMessage);
  }
  if (rule.expectedLength && bytes.size() != *rule.expectedLength) throw crypto::FormatError(malformedMessage);
  if (rule.requireCanonical && crypto::b64UrlNoPad(bytes) != text) throw crypto::FormatError(malformedMessage);
  return bytes;
}

std::string b64UrlNoPad(crypto::ByteView bytes) { return crypto::b64UrlNoPad(bytes); }

}  // namespace qv::access
