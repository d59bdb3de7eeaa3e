// The recovery flows' shared document forms: the protocol binding an
// operation may carry, the canonical form, text and digest through which
// every recovery document is hashed and compared, and the reading rules of
// recovery identifiers. Plain functions without side effects.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::recovery {

using Json = nlohmann::ordered_json;

// True for exactly ("legacy", 0), ("personal_dek_activation_lineage.v1", 0)
// and ("personal_dek_activation_lineage.v1", 2); false whenever the
// generation is not a JSON integer.
bool isValidPersonalRecoveryProtocolBinding(const Json& recoveryCapability, const Json& cutoverGeneration);

// Members sorted by UTF-16 code units at every level, lists in order,
// every other value unchanged. Never fails.
Json canonicalRecoveryJson(const Json& value);
// The canonical text without whitespace; a non-finite number fails with the
// JSON writer's error.
std::string canonicalRecoveryText(const Json& value);
// Lower-case hex SHA-256 of the canonical text's UTF-8 bytes.
std::string canonicalRecoveryDigest(const Json& value);
// Equal canonical texts.
bool canonicallyEqual(const Json& a, const Json& b);

// A recovery UUID: 8-4-4-4-12 hex digits of either case, the third group
// starting 0 to 8 and the fourth 8, 9, a or b; or the nil or all-"f" UUID.
bool isRecoveryUuid(const Json& value);
bool isRecoveryUuidText(std::string_view text);
// 64 lower-case hex digits.
bool isRecoveryDigest(const Json& value);
// A JSON integer (not a real) of at least 0.
bool isRecoveryCount(const Json& value);
bool isNonEmptyText(const Json& value);
// A text that parses as an ISO-8601 date and time, in any of its forms.
bool isDateTimeText(const Json& value);

}  // namespace qv::recovery
