// ISO-8601 extended date-time text for instants: the forms the product writes
// (UTC with "Z", local without a zone designator) and a strict reader of them.
// Years are limited to 0000..9999, four digits always.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/time/instant.h"
#include "base/time/time_zone.h"

namespace qv {

class InvalidTimestampError : public std::invalid_argument {
 public:
  explicit InvalidTimestampError(std::string_view text);
};

// Whether the UTC text of `at` has a four-digit year (0000-01-01T00:00:00Z
// to 9999-12-31T23:59:59.999999Z); the formatters throw std::out_of_range
// for any other instant.
bool fitsIso8601Years(Instant at);

// "2024-05-01T08:30:00.000Z" with `fractionDigits` (0..6, usually 3 or 6)
// digits of the second, truncated; no point when 0.
std::string formatIso8601Utc(Instant at, int fractionDigits);
// The product's usual form: three digits, six when the microseconds within the
// millisecond are not zero.
std::string formatIso8601Utc(Instant at);
// Local wall-clock time in `zone`, three or six digits as above, no designator.
std::string formatIso8601Local(Instant at, const TimeZone& zone);

// Reads "YYYY-MM-DDTHH:MM:SS" with an optional fraction of 1..9 digits (kept to
// the microsecond, truncated) and a zone designator "Z", "+HH:MM", "-HH:MM",
// "+HHMM" or "-HHMM". Text without a designator is wall-clock time in
// `localZone`. Anything else throws InvalidTimestampError.
Instant parseIso8601(std::string_view text, const TimeZone& localZone);
Instant parseIso8601(std::string_view text);  // local zone from TZ

}  // namespace qv
