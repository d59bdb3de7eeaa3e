#include "quillvane_crypto/records/record_time.h"

#include <stdexcept>

#include "base/time/iso8601.h"
#include "base/time/time_zone.h"

namespace qv::crypto {
namespace {

bool hasZoneDesignator(const std::string& text) {
  const std::size_t time_at = text.find('T');
  if (time_at == std::string::npos) return false;
  return text.back() == 'Z' || text.find_first_of("+-", time_at) != std::string::npos;
}

}  // namespace

std::optional<RecordTime> RecordTime::fromJson(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  try {
    return RecordTime{parseIso8601(text), hasZoneDesignator(text)};
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string RecordTime::toIso8601() const {
  return utc ? formatIso8601Utc(instant) : formatIso8601Local(instant, TimeZone::local());
}

}  // namespace qv::crypto
