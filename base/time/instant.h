// A point in time: UTC microseconds since the Unix epoch. The one instant type
// of the code base; local time and calendars go through GLib on top of it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace qv {

using Duration = std::chrono::microseconds;

class Instant {
 public:
  constexpr Instant() = default;

  static constexpr Instant fromMicros(std::int64_t micros) { return Instant(micros); }
  static constexpr Instant fromMillis(std::int64_t millis) { return Instant(millis * 1000); }
  static constexpr Instant fromSeconds(std::int64_t seconds) { return Instant(seconds * 1000000); }
  static constexpr Instant epoch() { return Instant(0); }

  constexpr std::int64_t micros() const { return micros_; }
  // Floor division, so instants before 1970 round towards the past.
  constexpr std::int64_t millis() const { return floorDiv(micros_, 1000); }
  constexpr std::int64_t seconds() const { return floorDiv(micros_, 1000000); }

  constexpr Instant operator+(Duration d) const { return Instant(micros_ + d.count()); }
  constexpr Instant operator-(Duration d) const { return Instant(micros_ - d.count()); }
  constexpr Duration operator-(Instant other) const { return Duration(micros_ - other.micros_); }
  constexpr Instant& operator+=(Duration d) { micros_ += d.count(); return *this; }

  constexpr auto operator<=>(const Instant&) const = default;

 private:
  constexpr explicit Instant(std::int64_t micros) : micros_(micros) {}
  static constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
  }

  std::int64_t micros_ = 0;
};

}  // namespace qv
