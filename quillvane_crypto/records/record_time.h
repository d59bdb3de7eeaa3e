// An instant as the key records write it: held in UTC and written with "Z"
// (target-status times), or local wall-clock time written without a zone
// designator (creation times of records made on this device).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/time/instant.h"

namespace qv::crypto {

struct RecordTime {
  Instant instant;
  bool utc = false;

  static RecordTime utcAt(Instant at) { return {at, true}; }
  static RecordTime localAt(Instant at) { return {at, false}; }

  // A text with a zone designator reads as UTC, one without as local time in
  // the TZ zone; anything unparseable or not a text reads as nothing.
  static std::optional<RecordTime> fromJson(const nlohmann::ordered_json& value);
  // Three fraction digits, six when the microseconds are not zero.
  std::string toIso8601() const;

  bool operator==(const RecordTime&) const = default;
};

}  // namespace qv::crypto
