// Readers of JSON members shared by the capture records. A missing member and
// a member of the wrong type are TypeErrors naming the key; an unknown
// enumeration name is an ArgumentError; an instant that does not parse, or a
// number no 64-bit integer holds, is a FormatError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/time/instant.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_contracts/errors.h"

namespace qv::tracking {

using Json = nlohmann::ordered_json;

// `value` itself when it is an object.
const Json& requireObject(const Json& value, std::string_view what);
// The member, or nothing when it is missing or null.
const Json* presentMember(const Json& object, std::string_view key);

std::string requireText(const Json& object, std::string_view key);
std::optional<std::string> optionalText(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
// A missing or null member reads as `absentValue`.
bool boolOr(const Json& object, std::string_view key, bool absentValue);
std::optional<bool> optionalBool(const Json& object, std::string_view key);

// Any JSON number, truncated towards zero.
std::int64_t requireTruncatedInteger(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalTruncatedInteger(const Json& object, std::string_view key);

// ISO-8601 text, converted to UTC.
Instant requireInstant(const Json& object, std::string_view key);
std::optional<Instant> optionalInstant(const Json& object, std::string_view key);

template <NamedEnum E>
E requireEnum(const Json& object, std::string_view key) {
  return parseEnumName<E>(requireText(object, key));
}

template <NamedEnum E>
std::optional<E> optionalEnum(const Json& object, std::string_view key) {
  std::optional<std::string> name = optionalText(object, key);
  if (!name) return std::nullopt;
  return parseEnumName<E>(*name);
}

// Writers: the product's instant text, and members written only when present.
std::string instantText(Instant at);
void putIfPresent(Json& object, std::string_view key, const std::optional<std::string>& value);
void putIfPresent(Json& object, std::string_view key, const std::optional<std::int64_t>& value);
void putIfPresent(Json& object, std::string_view key, const std::optional<bool>& value);
void putIfPresent(Json& object, std::string_view key, const std::optional<Instant>& value);

}  // namespace qv::tracking
