#include "base/time/iso8601.h"

#include <chrono>
#include <optional>

namespace qv {
namespace {

using namespace std::chrono;

constexpr std::int64_t kMicrosPerSecond = 1000000;

struct CivilFields {
  int year, month, day, hour, minute, second, microsecond;
};

CivilFields civilFieldsOfUtc(Instant at) {
  // Checked first: far outside the range the arithmetic below overflows.
  if (!fitsIso8601Years(at)) throw std::out_of_range("The instant is outside the years 0000 to 9999.");
  std::int64_t seconds = at.seconds();
  int micros = static_cast<int>(at.micros() - seconds * kMicrosPerSecond);
  sys_seconds point{std::chrono::seconds{seconds}};
  sys_days day = floor<days>(point);
  year_month_day date{day};
  hh_mm_ss<std::chrono::seconds> time{point - day};
  int year = static_cast<int>(date.year());
  return {year,
          static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count()),
          micros};
}

void putDigits(char*& out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out += width;
}

// Digits written by hand: snprintf was most of a stamp's cost, and payload
// bindings format two stamps for every decrypted Epoch.
std::string formatFields(const CivilFields& f, int fraction_digits) {
  char text[40];
  char* out = text;
  putDigits(out, f.year, 4);
  *out++ = '-';
  putDigits(out, f.month, 2);
  *out++ = '-';
  putDigits(out, f.day, 2);
  *out++ = 'T';
  putDigits(out, f.hour, 2);
  *out++ = ':';
  putDigits(out, f.minute, 2);
  *out++ = ':';
  putDigits(out, f.second, 2);
  if (fraction_digits > 0) {
    char fraction[6];
    char* digits = fraction;
    putDigits(digits, f.microsecond, 6);
    *out++ = '.';
    for (int i = 0; i < fraction_digits; ++i) *out++ = fraction[i];
  }
  return std::string(text, static_cast<std::size_t>(out - text));
}

int usualFractionDigits(int microsecond) { return microsecond % 1000 == 0 ? 3 : 6; }

// A cursor over the text; every reader consumes exactly what it names.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  bool take(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  // 1..9 digits as microseconds, truncated.
  std::optional<int> fraction() {
    int micros = 0;
    std::size_t count = 0;
    while (!atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 6) micros = micros * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0 || count > 9) return std::nullopt;
    for (std::size_t i = count; i < 6; ++i) micros *= 10;
    return micros;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct ParsedText {
  CivilFields fields;
  std::optional<int> offset_minutes;  // none: local wall-clock time
};

std::optional<int> readOffsetMinutes(Reader& reader, bool& has_designator) {
  has_designator = true;
  if (reader.take('Z')) return 0;
  int sign = reader.take('+') ? 1 : reader.take('-') ? -1 : 0;
  if (sign == 0) {
    has_designator = false;
    return 0;
  }
  auto hours = reader.digits(2);
  reader.take(':');
  auto minutes = reader.digits(2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return sign * (*hours * 60 + *minutes);
}

std::optional<ParsedText> readText(std::string_view text) {
  Reader reader(text);
  auto year = reader.digits(4);
  if (!year || !reader.take('-')) return std::nullopt;
  auto month = reader.digits(2);
  if (!month || !reader.take('-')) return std::nullopt;
  auto day = reader.digits(2);
  if (!day || !reader.take('T')) return std::nullopt;
  auto hour = reader.digits(2);
  if (!hour || !reader.take(':')) return std::nullopt;
  auto minute = reader.digits(2);
  if (!minute || !reader.take(':')) return std::nullopt;
  auto second = reader.digits(2);
  if (!second) return std::nullopt;
  int micros = 0;
  if (reader.take('.')) {
    auto fraction = reader.fraction();
    if (!fraction) return std::nullopt;
    micros = *fraction;
  }
  bool has_designator = false;
  auto offset = readOffsetMinutes(reader, has_designator);
  if (!offset || !reader.atEnd()) return std::nullopt;
  year_month_day date{std::chrono::year{*year}, std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  ParsedText parsed{{*year, *month, *day, *hour, *minute, *second, micros}, std::nullopt};
  if (has_designator) parsed.offset_minutes = *offset;
  return parsed;
}

Instant utcInstantOf(const CivilFields& f, int offset_minutes) {
  sys_days day{std::chrono::year{f.year} / f.month / f.day};
  std::int64_t seconds = day.time_since_epoch().count() * 86400LL + f.hour * 3600LL +
                         f.minute * 60LL + f.second - offset_minutes * 60LL;
  return Instant::fromSeconds(seconds) + Duration(f.microsecond);
}

}  // namespace

bool fitsIso8601Years(Instant at) {
  static const std::int64_t first =
      sys_seconds{sys_days{std::chrono::year{0} / January / 1}}.time_since_epoch().count() * kMicrosPerSecond;
  static const std::int64_t afterLast =
      sys_seconds{sys_days{std::chrono::year{10000} / January / 1}}.time_since_epoch().count() * kMicrosPerSecond;
  return at.micros() >= first && at.micros() < afterLast;
}

InvalidTimestampError::InvalidTimestampError(std::string_view text)
    : std::invalid_argument("Not an ISO-8601 date and time: \"" + std::string(text) + "\"") {}

std::string formatIso8601Utc(Instant at, int fractionDigits) {
  if (fractionDigits < 0 || fractionDigits > 6) {
    throw std::invalid_argument("ISO-8601 text takes 0 to 6 fraction digits.");
  }
  return formatFields(civilFieldsOfUtc(at), fractionDigits) + "Z";
}

std::string formatIso8601Utc(Instant at) {
  CivilFields fields = civilFieldsOfUtc(at);
  return formatFields(fields, usualFractionDigits(fields.microsecond)) + "Z";
}

std::string formatIso8601Local(Instant at, const TimeZone& zone) {
  LocalDateTime local = toLocalDateTime(at, zone);
  CivilFields fields{local.year, local.month,  local.day,        local.hour,
                     local.minute, local.second, local.microsecond};
  if (fields.year < 0 || fields.year > 9999) {
    throw std::out_of_range("The instant is outside the years 0000 to 9999.");
  }
  return formatFields(fields, usualFractionDigits(fields.microsecond));
}

Instant parseIso8601(std::string_view text, const TimeZone& localZone) {
  std::optional<ParsedText> parsed = readText(text);
  if (!parsed) throw InvalidTimestampError(text);
  const CivilFields& f = parsed->fields;
  if (parsed->offset_minutes) return utcInstantOf(f, *parsed->offset_minutes);
  try {
    return instantFromLocal(f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond,
                            localZone);
  } catch (const std::invalid_argument&) {
    throw InvalidTimestampError(text);  // a year GLib's calendar does not hold
  }
}

Instant parseIso8601(std::string_view text) { return parseIso8601(text, TimeZone::local()); }

}  // namespace qv
