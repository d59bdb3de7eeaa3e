// For tests: sets TZ and ICU's default locale for one scope and puts both
// back afterwards, so tests can run in any order in one process.
#pragma once

#include <unicode/locid.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/time/time_zone.h"
#include "quillvane/utils/time_utils.h"

namespace qv::testing {

class LocalZoneScope {
 public:
  explicit LocalZoneScope(const std::string& zone, const char* language = "en", const char* country = "US")
      : previousLocale_(icu::Locale::getDefault()) {
    if (const char* previous = std::getenv("TZ")) previousTz_ = previous;
    use(zone);
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(language, country), status);
  }
  ~LocalZoneScope() {
    if (previousTz_) {
      setenv("TZ", previousTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(previousLocale_, status);
  }
  LocalZoneScope(const LocalZoneScope&) = delete;
  LocalZoneScope& operator=(const LocalZoneScope&) = delete;

  static void use(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }

 private:
  std::optional<std::string> previousTz_;
  icu::Locale previousLocale_;
};

// A local instant from wall-clock fields in the current TZ (the later one of
// a repeated time).
inline DateTime localAt(int year, int month, int day, int hour, int minute, int second = 0, int micro = 0) {
  return DateTime::local(instantFromLocal(year, month, day, hour, minute, second, micro, TimeZone::local()));
}

}  // namespace qv::testing
