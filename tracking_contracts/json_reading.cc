#include "tracking_contracts/json_reading.h"

#include <cmath>

#include "base/time/iso8601.h"

namespace qv::tracking {
namespace {

std::string keyText(std::string_view key) { return std::string(key); }

// Truncation of a double outside the 64-bit range is undefined, so such a
// number is refused before the cast.
std::int64_t truncateNumber(const Json& value, std::string_view key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    std::uint64_t number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) {
      throw FormatError(keyText(key) + " is outside the 64-bit integer range.");
    }
    return static_cast<std::int64_t>(number);
  }
  double number = std::trunc(value.get<double>());
  if (!std::isfinite(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
    throw FormatError(keyText(key) + " is outside the 64-bit integer range.");
  }
  return static_cast<std::int64_t>(number);
}

}  // namespace

const Json& requireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) throw TypeError(keyText(what) + " must be an object");
  return value;
}

const Json* presentMember(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::optional<std::string> textIfString(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const Json* value = presentMember(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string requireText(const Json& object, std::string_view key) {
  const Json* value = presentMember(object, key);
  if (value == nullptr || !value->is_string()) throw TypeError(keyText(key) + " must be a string");
  return value->get<std::string>();
}

std::optional<std::string> optionalText(const Json& object, std::string_view key) {
  const Json* value = presentMember(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw TypeError(keyText(key) + " must be a string or null");
  return value->get<std::string>();
}

bool requireBool(const Json& object, std::string_view key) {
  const Json* value = presentMember(object, key);
  if (value == nullptr || !value->is_boolean()) throw TypeError(keyText(key) + " must be a boolean");
  return value->get<bool>();
}

bool boolOr(const Json& object, std::string_view key, bool absentValue) {
  return optionalBool(object, key).value_or(absentValue);
}

std::optional<bool> optionalBool(const Json& object, std::string_view key) {
  const Json* value = presentMember(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) throw TypeError(keyText(key) + " must be a boolean or null");
  return value->get<bool>();
}

std::int64_t requireTruncatedInteger(const Json& object, std::string_view key) {
  const Json* value = presentMember(object, key);
  if (value == nullptr || !value->is_number()) throw TypeError(keyText(key) + " must be a number");
  return truncateNumber(*value, key);
}

std::optional<std::int64_t> optionalTruncatedInteger(const Json& object, std::string_view key) {
  const Json* value = presentMember(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) throw TypeError(keyText(key) + " must be a number or null");
  return truncateNumber(*value, key);
}

Instant requireInstant(const Json& object, std::string_view key) {
  std::string text = requireText(object, key);
  try {
    return parseIso8601(text);
  } catch (const InvalidTimestampError&) {
    throw FormatError(keyText(key) + " is not an ISO-8601 date-time: " + text);
  }
}

std::optional<Instant> optionalInstant(const Json& object, std::string_view key) {
  if (presentMember(object, key) == nullptr) return std::nullopt;
  return requireInstant(object, key);
}

std::string instantText(Instant at) { return formatIso8601Utc(at); }

void putIfPresent(Json& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object[std::string(key)] = *value;
}

void putIfPresent(Json& object, std::string_view key, const std::optional<std::int64_t>& value) {
  if (value) object[std::string(key)] = *value;
}

void putIfPresent(Json& object, std::string_view key, const std::optional<bool>& value) {
  if (value) object[std::string(key)] = *value;
}

void putIfPresent(Json& object, std::string_view key, const std::optional<Instant>& value) {
  if (value) object[std::string(key)] = instantText(*value);
}

bool jsonNestsWithin(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Json parsePayloadJson(std::string_view text) {
  if (!jsonNestsWithin(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace qv::tracking
