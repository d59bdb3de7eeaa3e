#include "quillvane/services/workspaces/record_timestamp.h"

#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {
namespace {

// "YYYY-MM-DDTHH:MM:SS" is 19 characters; whatever zone designator there is
// comes after it (a fraction holds digits only).
bool hasZoneDesignator(const std::string& text) {
  return text.size() > 19 && text.find_first_of("Z+-", 19) != std::string::npos;
}

}  // namespace

std::string formatRecordTimestamp(DateTime at) {
  if (at.isUtc()) return formatIso8601Utc(at.instant());
  return formatIso8601Local(at.instant(), TimeZone::local());
}

DateTime readFetchedAt(const nlohmann::json& object, Instant now) {
  const auto found = object.find("fetched_at");
  if (found == object.end() || found->is_null()) return DateTime::local(now);
  if (!found->is_string()) throw FormatError("\"fetched_at\" must be a text.");
  const auto text = found->get<std::string>();
  try {
    const Instant at = parseIso8601(text);
    return hasZoneDesignator(text) ? DateTime::utc(at) : DateTime::local(at);
  } catch (const InvalidTimestampError&) {
    throw FormatError("\"fetched_at\" is not an ISO-8601 time.");
  }
}

std::string requireText(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    throw FormatError(std::string("\"") + key + "\" must be a text.");
  }
  return found->get<std::string>();
}

}  // namespace qv
