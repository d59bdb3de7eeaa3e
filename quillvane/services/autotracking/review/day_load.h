// The values a day load passes between its steps: the phase runner that
// times each step (and checks the service around it), the counters, what
// the running reservations hand back, and the projected day. The service's
// day load, reservations and recovery share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_source.h"
#include "quillvane/services/autotracking/review/review_state.h"
#include "quillvane/services/autotracking/review/source_pieces.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"

namespace qv::autotracking {

using AutotrackingPhaseDurations = std::vector<std::pair<std::string, std::chrono::microseconds>>;

// Counters in insertion order; setting one again keeps its place.
class AutotrackingReviewCounters {
 public:
  void set(const std::string& name, std::int64_t value);
  std::optional<std::int64_t> find(const std::string& name) const;
  const std::vector<std::pair<std::string, std::int64_t>>& values() const { return values_; }

 private:
  std::vector<std::pair<std::string, std::int64_t>> values_;
};

// Runs the named steps of one operation. A timed runner records each step's
// duration, also when it fails; a checked one calls check before and after
// the step. The untimed, unchecked runner only runs the step.
class AutotrackingReviewPhases {
 public:
  using Step = std::function<Task<void>()>;

  static AutotrackingReviewPhases untimed() { return AutotrackingReviewPhases(nullptr, {}); }
  AutotrackingReviewPhases(AutotrackingPhaseDurations* durations, std::function<void()> check)
      : durations_(durations), check_(std::move(check)) {}

  Task<void> run(std::string name, Step step);
  void record(const std::string& name, std::chrono::microseconds duration);

 private:
  AutotrackingPhaseDurations* durations_;
  std::function<void()> check_;
};

// The source's latest diagnostics under "materialize_source.<name>".
void autotrackingCopySourceDiagnostics(const AutotrackingReviewSource& source, AutotrackingReviewPhases& phases,
                                       AutotrackingReviewCounters& counters);

// What the running reservations leave for the rest of the load.
struct AutotrackingOwnedReview {
  AutotrackingEvidenceMap acceptedEvidence;
  AutotrackingCommittedSpans committed;
  AutotrackingSanitizedReviewSnapshot snapshot;
};

// Who owns the running Epoch, from when.
struct AutotrackingAutomatedOwnershipProbe {
  std::optional<AutotrackingStoredDecisions::Entry> decision;
  AutotrackingCommittedSpan active;
  Instant since;
};

// The window a prepared acceptance is recovered in; a summary window is
// narrowed to the UTC day of the record.
struct AutotrackingRecoveryWindow {
  Instant start;
  Instant end;
  bool isDay = true;
};

// The visible suggestions of a projected day and the records behind them.
struct AutotrackingDayProjection {
  std::vector<AutotrackingReviewSpan> visible;
  AutotrackingStoredDecisions visibleRecords;
  // What the load's reads left out.
  std::vector<AutotrackingDamagedReviewRow> damagedRows;
};

struct AutotrackingEpochPrivacyFlags {
  bool privacyProtected = false;
  bool titleHidden = false;
  friend bool operator==(const AutotrackingEpochPrivacyFlags&, const AutotrackingEpochPrivacyFlags&) = default;
};

// The fingerprint of what the day's Epochs hold: the window, each committed
// Epoch (by id, plain string order) with its accepted evidence.
std::string autotrackingAcceptedRefreshFingerprint(Instant windowStart, Instant windowEnd,
                                                   const AutotrackingCommittedSpans& committed,
                                                   const AutotrackingEvidenceMap& acceptedEvidence);

// Every non-empty representative frame reference of the evidence.
std::set<std::string> autotrackingFrameReferenceIds(const AutotrackingEvidenceMap& evidence);

AutotrackingIdSet autotrackingEpochIdsOf(const AutotrackingCommittedSpans& committed);

// Whether another piece starts at the same instant as this one.
bool autotrackingSharesStart(const AutotrackingSanitizedSuggestion& piece,
                             const std::vector<AutotrackingSanitizedSuggestion>& pieces);

// How many of a load's pieces start at each instant, counted once per load.
class AutotrackingStartCounts {
 public:
  explicit AutotrackingStartCounts(const std::vector<AutotrackingSanitizedSuggestion>& pieces);
  // Whether another of the pieces starts at the same instant as this one.
  bool shared(const AutotrackingSanitizedSuggestion& piece) const;

 private:
  std::map<Instant, int> counts_;
};

// The records of the ids with their fragments' records; a record read under
// its own id replaces a fragment record of that id.
AutotrackingStoredDecisions autotrackingRecordsWithFragments(SqliteAutotrackingReviewStore& store,
                                                             const AutotrackingIdSet& ids);

// A loading or error state of the window: the previous suggestions, freshness
// and idle stay listed while the day is (re)loaded or failed.
AutotrackingReviewState autotrackingStateKeepingSuggestions(AutotrackingReviewState previous,
                                                            AutotrackingReviewLoadStatus status,
                                                            const AutotrackingDayWindow& window, Instant asOf,
                                                            std::optional<std::string> message);

}  // namespace qv::autotracking
