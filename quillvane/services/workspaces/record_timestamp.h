// The "fetched_at" stamp of the cached backend records: written in ISO-8601
// with milliseconds (microseconds when not zero), "Z" for a UTC value and no
// designator for a local one; read back the same way, so a value without a
// designator stays local.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/time/instant.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

std::string formatRecordTimestamp(DateTime at);

// The member "fetched_at" of `object`: missing or null gives the local time
// `now`; anything but ISO-8601 text throws FormatError.
DateTime readFetchedAt(const nlohmann::json& object, Instant now);

// The member `key` as text; missing, null or another type throws FormatError.
std::string requireText(const nlohmann::json& object, const char* key);

}  // namespace qv
