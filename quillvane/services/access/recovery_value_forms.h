// The value forms of the recovery protocols' documents, stricter than the
// journals' identifier form: each answers true or false, and a value of
// another JSON type is false.
#pragma once

#include <nlohmann/json.hpp>

namespace qv::access {

// Lower-case 8-4-4-4-12 hex, version digit 1 to 5, variant digit 8, 9, a, b.
bool isRecoveryUuid(const nlohmann::ordered_json& value);
// 1 to 255 characters, each printable ASCII other than the space.
bool isRecoveryAlias(const nlohmann::ordered_json& value);
// 1 to 64 aliases, distinct, in ascending UTF-16 order.
bool isRecoveryAliasSet(const nlohmann::ordered_json& value);
// Aliases, distinct, in ascending UTF-16 order, any number of them.
bool isSortedUniqueAliasList(const nlohmann::ordered_json& value);

}  // namespace qv::access
