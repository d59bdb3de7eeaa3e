// Member readers and writers shared by the review store's document codecs,
// beyond those of the capture records (tracking_contracts/json_reading.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/json_reading.h"

namespace qv::autotracking::review_json {

using Json = tracking::Json;

// The member when present and not null; TypeError when it is no array.
const Json* arrayMember(const Json& object, std::string_view key);
// The instant of a member read only when it is a string.
std::optional<Instant> instantIfText(const Json& object, std::string_view key);
// Every item must be a string. Absent or null is empty unless required.
std::vector<std::string> textList(const Json& object, std::string_view key, bool required);
Json textArray(const std::vector<std::string>& texts);
// The text, or JSON null.
Json optionalValue(const std::optional<std::string>& text);

}  // namespace qv::autotracking::review_json
