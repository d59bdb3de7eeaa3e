#include "quillvane/widgets/time_range/range_bound_edits.h"

namespace qv {
namespace {

Duration offsetOf(DateTime at) { return at.fields().utcOffset; }

bool sameWallClock(const LocalDateTime& a, const LocalDateTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second && a.microsecond == b.microsecond;
}

}  // namespace

DateTime withFields(DateTime zoneOf, int year, int month, int day, int hour, int minute, int second,
                    int microsecond) {
  TimeZone zone = zoneOf.isUtc() ? TimeZone::utc() : TimeZone::local();
  Instant at = instantFromLocal(year, month, day, hour, minute, second, microsecond, zone);
  return zoneOf.isUtc() ? DateTime::utc(at) : DateTime::local(at);
}

DateTime retainOccurrence(DateTime reference, DateTime candidate) {
  if (reference.isUtc()) return candidate;
  Duration shift = offsetOf(candidate) - offsetOf(reference);
  DateTime adjusted = DateTime::local(candidate.instant() + shift);
  return sameWallClock(adjusted.fields(), candidate.fields()) ? adjusted : candidate;
}

DateTime datePickerValue(DateTime base, CalendarDate date) {
  LocalDateTime fields = base.fields();
  if (CalendarDate{fields.year, fields.month, fields.day} == date) return base;
  DateTime candidate = withFields(base, date.year, date.month, date.day, fields.hour, fields.minute, fields.second,
                                  fields.microsecond);
  return retainOccurrence(base, candidate);
}

std::optional<DateTime> applyPickedTime(DateTimeRangeManager& manager, StartOrEnd which, TimeOfDay picked) {
  const bool isStart = which == StartOrEnd::start;
  std::optional<DateTime> current = isStart ? manager.start() : manager.end();
  if (current) {
    LocalDateTime fields = current->fields();
    if (fields.hour == picked.hour && fields.minute == picked.minute) return current;
  }
  if (isStart && !manager.start()) manager.synchronizeEndWithStart();
  std::optional<DateTime> base = isStart ? manager.start() : (manager.end() ? manager.end() : manager.start());
  // Nothing to build on: the day the time is picked on.
  if (!base) base = manager.now();
  LocalDateTime fields = base->fields();
  DateTime candidate =
      withFields(*base, fields.year, fields.month, fields.day, picked.hour, picked.minute, 0, fields.microsecond);
  DateTime value = TimeUtils::roundDateTime(retainOccurrence(*base, candidate));
  if (isStart) {
    manager.setStart(value);
  } else {
    manager.setEnd(value);
  }
  return value;
}

std::optional<DateTime> applyPickedDate(DateTimeRangeManager& manager, StartOrEnd which, CalendarDate picked) {
  if (which == StartOrEnd::start) {
    if (!manager.start()) manager.synchronizeEndWithStart();
    DateTime base = manager.start() ? *manager.start() : manager.now();
    manager.setStart(datePickerValue(base, picked));
    return manager.start();
  }
  if (manager.end()) {
    manager.setEnd(datePickerValue(*manager.end(), picked));
    return manager.end();
  }
  DateTime reference = manager.start() ? *manager.start() : manager.now();
  DateTime candidate = withFields(reference, picked.year, picked.month, picked.day, 0, 0, 0, 0);
  manager.setEnd(retainOccurrence(reference, candidate));
  return manager.end();
}

}  // namespace qv
