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

// How deep a payload read anywhere may nest: copying and encoding a JSON
// value recurse once per level, so a hostile source could exhaust the stack.
inline constexpr std::size_t kPayloadJsonDepthLimit = 32;
// Whether the arrays and objects of the JSON `text` nest at most `maxDepth`
// deep (a text that does not parse may say yes; the parser decides that).
bool jsonNestsWithin(std::string_view text, std::size_t maxDepth = kPayloadJsonDepthLimit);
// The value of a payload text, or a discarded value when it does not parse
// or nests deeper than kPayloadJsonDepthLimit.
Json parsePayloadJson(std::string_view text);

// `value` itself when it is an object.
const Json& requireObject(const Json& value, std::string_view what);
// The member, or nothing when it is missing or null.
const Json* presentMember(const Json& object, std::string_view key);

// The member's text when it is a string; none for anything else (peer
// replies read leniently: a wrong type is as good as absent).
std::optional<std::string> textIfString(const Json& object, std::string_view key);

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
