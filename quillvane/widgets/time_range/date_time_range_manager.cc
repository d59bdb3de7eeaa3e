#include "quillvane/widgets/time_range/date_time_range_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "quillvane/widgets/time_range/date_time_validation_error.h"

namespace qv {
namespace {

using schema::EpochEntity;

std::optional<DateTime> wholeSeconds(std::optional<DateTime> value) {
  if (!value) return std::nullopt;
  return TimeUtils::roundDateTime(*value);
}

std::string describe(const std::optional<DateTime>& value) {
  if (!value) return "null";
  LocalDateTime fields = value->fields();
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d%s", fields.year, fields.month, fields.day,
                fields.hour, fields.minute, fields.second, fields.microsecond / 1000, value->isUtc() ? "Z" : "");
  return text;
}

EpochEntity placeholder(Instant start, Instant end) {
  EpochEntity merged;
  merged.start = start;
  merged.end = end;
  return merged;
}

}  // namespace

DateTimeRangeManager::DateTimeRangeManager(std::optional<DateTime> start, std::optional<DateTime> end,
                                           std::shared_ptr<EpochRangeQuery> rangeQuery, const Clock& clock)
    : start_(wholeSeconds(start)), end_(wholeSeconds(end)), rangeQuery_(std::move(rangeQuery)), clock_(clock) {
  if (!rangeQuery_) throw std::invalid_argument("A time range needs a range query.");
}

void DateTimeRangeManager::setStart(std::optional<DateTime> value) { start_ = wholeSeconds(value); }

void DateTimeRangeManager::setEnd(std::optional<DateTime> value) { end_ = wholeSeconds(value); }

void DateTimeRangeManager::validate() {
  synchronizeEndWithStart();
  handleFutureStartForRunningEpoch();
  handleNegativeDuration();
  handleFutureEndForCompletedEpoch();
}

void DateTimeRangeManager::synchronizeEndWithStart() {
  if (end_ && !start_) start_ = end_;
}

void DateTimeRangeManager::handleFutureStartForRunningEpoch() const {
  if (start_ && !end_ && start_->instant() > clock_.now()) throw FutureRunningStartError();
}

void DateTimeRangeManager::handleNegativeDuration() {
  if (start_ && end_ && start_->instant() > end_->instant()) {
    end_ = start_;
    throw NegativeDurationError();
  }
}

void DateTimeRangeManager::handleFutureEndForCompletedEpoch() const {
  if (start_ && end_ && end_->instant() > clock_.now()) throw FutureCompletedEndError();
}

void DateTimeRangeManager::minimumDuration() {
  if (!start_ || !end_) return;
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(end_->instant() - start_->instant());
  if (minutes.count() >= 15) return;
  // A completed entry never ends after now; a start in the future keeps the
  // end on the start, which the next validation refuses.
  const Instant now = Instant::fromSeconds(clock_.now().seconds());
  const Instant end = std::max(start_->instant(), std::min(start_->instant() + std::chrono::seconds(900), now));
  setEnd(inZoneOfStart(end));
}

Task<std::vector<EpochEntity>> DateTimeRangeManager::conflictDetection() {
  if (!start_) co_return std::vector<EpochEntity>{};
  DateTime start = *start_;
  DateTime rangeEnd = end_ ? *end_ : now();
  if (start.instant() > rangeEnd.instant()) co_return std::vector<EpochEntity>{};
  DateTimeRange range{start, rangeEnd};
  std::vector<EpochEntity> found = co_await rangeQuery_->epochsBetween(range);
  std::vector<EpochEntity> conflicts;
  for (EpochEntity& epoch : found) {
    if (epoch.start < rangeEnd.instant() && endOf(epoch) > start.instant()) conflicts.push_back(std::move(epoch));
  }
  co_return conflicts;
}

Instant DateTimeRangeManager::endOf(const EpochEntity& conflict) const {
  return conflict.end ? *conflict.end : std::max(conflict.start, clock_.now());
}

std::vector<EpochEntity> DateTimeRangeManager::sortedAndMerged(std::vector<EpochEntity>& conflicts) const {
  std::stable_sort(conflicts.begin(), conflicts.end(),
                   [](const EpochEntity& a, const EpochEntity& b) { return a.start < b.start; });
  std::vector<EpochEntity> merged;
  for (const EpochEntity& conflict : conflicts) {
    Instant end = endOf(conflict);
    if (merged.empty() || conflict.start >= *merged.back().end) {
      merged.push_back(placeholder(conflict.start, end));
      continue;
    }
    EpochEntity& last = merged.back();
    last = placeholder(std::min(last.start, conflict.start), std::max(*last.end, end));
  }
  return merged;
}

DateTime DateTimeRangeManager::inZoneOfStart(Instant at) const {
  return start_ && start_->isUtc() ? DateTime::utc(at) : DateTime::local(at);
}

TimeSlotSuggestion DateTimeRangeManager::proposeTimeSlot(std::vector<EpochEntity>& conflicts) const {
  if (!start_) return {};
  if (conflicts.empty()) return {start_, end_};
  if (!end_) return proposeTimeSlotWithNullEnd(conflicts);
  std::vector<EpochEntity> merged = sortedAndMerged(conflicts);
  const Instant rangeStart = start_->instant();
  const Instant rangeEnd = end_->instant();
  Duration best{0};
  TimeSlotSuggestion unchanged{start_, end_};
  TimeSlotSuggestion result = unchanged;
  auto consider = [&](Instant from, Instant to) {
    if (to - from > best) {
      best = to - from;
      result = {inZoneOfStart(from), inZoneOfStart(to)};
    }
  };
  for (std::size_t j = 0; j < merged.size(); ++j) {
    const bool first = j == 0;
    const bool last = j + 1 == merged.size();
    if (first && merged[0].start != rangeStart) consider(rangeStart, merged[0].start);
    if (!last) consider(*merged[j].end, merged[j + 1].start);
    if (last && *merged[j].end != rangeEnd) consider(*merged[j].end, rangeEnd);
  }
  if (result == unchanged) return {};
  return result;
}

TimeSlotSuggestion DateTimeRangeManager::proposeTimeSlotWithNullEnd(std::vector<EpochEntity>& conflicts) const {
  if (!start_) return {};
  if (conflicts.empty()) return {start_, std::nullopt};
  Instant latest = start_->instant();
  for (const EpochEntity& merged : sortedAndMerged(conflicts)) latest = std::max(latest, *merged.end);
  if (latest == start_->instant()) return {};
  return {inZoneOfStart(latest), std::nullopt};
}

std::string DateTimeRangeManager::toString() const {
  return "DateTimeRangeManager(start: " + describe(start_) + ", end: " + describe(end_) + ")";
}

}  // namespace qv
