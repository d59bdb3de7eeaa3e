// The canonical JSON writer: the byte form of every associated-data block,
// payload plaintext and digest input. Map keys sorted by UTF-16 code units at
// every level, list order kept, no whitespace, integers and reals kept apart,
// control characters escaped and everything else written as itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillvane_crypto/bytes.h"

namespace qv::crypto {

// Throws FormatError for NaN or an infinity ("Non-finite numbers not
// supported in canonical JSON"), a binary or discarded value ("Unsupported
// JSON value type: binary") and text that is not valid UTF-8.
std::string canonicalJsonStringify(const nlohmann::json& value);
std::string canonicalJsonStringify(const nlohmann::ordered_json& value);

Bytes canonicalJsonUtf8(const nlohmann::json& value);
Bytes canonicalJsonUtf8(const nlohmann::ordered_json& value);

// The shortest decimal text that reads back to `value`: a whole number keeps
// ".0", magnitudes from 1e21 up or below 1e-6 use exponent form ("1e+21",
// "1.5e-7"). `value` must be finite.
std::string canonicalRealText(double value);

// Reads text in the writer's own form (no whitespace, integers of at most 18
// digits, the writer's escapes, nesting up to 32 levels) into the tree that
// nlohmann::json::parse gives for it, several times faster. Anything else,
// including malformed text, gives nullopt: the caller falls back to the full
// parser, which also words the errors.
std::optional<nlohmann::json> readCompactJson(std::string_view text);

}  // namespace qv::crypto
