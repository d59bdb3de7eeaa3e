// The model of a start and end the user edits: a start and an optional end
// (none while the activity runs), always at whole seconds, the rules that
// decide whether the range may be saved, and the overlap check against the
// saved Epochs with a free slot to suggest. Owned by the screen that edits
// the range; editors only hold a reference. Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/time_range/epoch_range_query.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

// A slot to offer instead of a conflicting range; both absent when there is
// none.
struct TimeSlotSuggestion {
  std::optional<DateTime> start;
  std::optional<DateTime> end;

  bool available() const { return start.has_value() || end.has_value(); }
  bool operator==(const TimeSlotSuggestion&) const = default;
};

class DateTimeRangeManager {
 public:
  DateTimeRangeManager(std::optional<DateTime> start, std::optional<DateTime> end,
                       std::shared_ptr<EpochRangeQuery> rangeQuery, const Clock& clock = SystemClock::instance());

  const std::optional<DateTime>& start() const { return start_; }
  const std::optional<DateTime>& end() const { return end_; }
  void setStart(std::optional<DateTime> value);
  void setEnd(std::optional<DateTime> value);

  // Now, as a local instant.
  DateTime now() const { return DateTime::local(clock_.now()); }

  // Throws FutureRunningStartError, NegativeDurationError (after setting
  // the end to the start) or FutureCompletedEndError; an end without a start
  // first becomes the start.
  void validate();
  // A range shorter than 15 whole minutes is lengthened to 15, but never to
  // an end after now (nor before its start).
  void minimumDuration();
  // An absent start takes the end's value.
  void synchronizeEndWithStart();

  bool hasStartChanged(const std::optional<DateTime>& other) const { return start_ != other; }
  bool hasEndChanged(const std::optional<DateTime>& other) const { return end_ != other; }

  // The saved Epochs that overlap the range (an open range runs to now, and
  // so does a running Epoch); Epochs that only touch it do not count. Errors
  // of the query pass through.
  Task<std::vector<schema::EpochEntity>> conflictDetection();
  // The longest free slot inside the range between the conflicts; sorts
  // `conflicts` by start. Without a start there is no slot.
  TimeSlotSuggestion proposeTimeSlot(std::vector<schema::EpochEntity>& conflicts) const;
  // For an open range: start when the last conflict ended.
  TimeSlotSuggestion proposeTimeSlotWithNullEnd(std::vector<schema::EpochEntity>& conflicts) const;

  std::string toString() const;

 private:
  void handleFutureStartForRunningEpoch() const;
  void handleNegativeDuration();
  void handleFutureEndForCompletedEpoch() const;
  // Where a conflict ends: a running one at now.
  Instant endOf(const schema::EpochEntity& conflict) const;
  // Conflicts sorted by start, overlapping ones merged into placeholders.
  std::vector<schema::EpochEntity> sortedAndMerged(std::vector<schema::EpochEntity>& conflicts) const;
  DateTime inZoneOfStart(Instant at) const;

  std::optional<DateTime> start_;
  std::optional<DateTime> end_;
  std::shared_ptr<EpochRangeQuery> rangeQuery_;
  const Clock& clock_;
};

}  // namespace qv
