// The review state the service publishes, the timing of its latest timed
// operation, and the notifier that keeps listeners from seeing a state taken
// in the middle of a coherent operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/notifier.h"
#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/review_documents.h"
#include "quillvane/services/autotracking/review/review_windows.h"

namespace qv::autotracking {

enum class AutotrackingReviewLoadStatus { idle, loading, ready, error };

// How far the review source's projection has been computed: requested
// through asOf, computed through projectedThrough; caught up when both are
// the same moment.
struct AutotrackingProjectionFreshness {
  Instant asOf;
  Instant projectedThrough;
  friend bool operator==(const AutotrackingProjectionFreshness&, const AutotrackingProjectionFreshness&) = default;
};

// A half-open UTC interval of evidence, such as confirmed idle time.
struct AutotrackingEvidenceInterval {
  Instant startAt;
  Instant endAt;
  friend bool operator==(const AutotrackingEvidenceInterval&, const AutotrackingEvidenceInterval&) = default;
};

// One visible suggestion as the review state publishes it.
struct AutotrackingReviewSpan {
  std::string id{};
  std::string sourceSessionId{};
  // The record's source bounds, without nudges; the pending mapping's
  // nudges give the shown range.
  Instant start{};
  Instant end{};
  double confidence = 0;
  AutotrackingPendingMapping pending{};
  bool isRunning = false;
  // Captured boundaries strictly inside the shown range, ascending.
  std::vector<Instant> boundaries{};
  // The evidence, absorbed suggestions' included, clipped to the shown range.
  std::vector<AutotrackingReviewConstituent> constituents{};

  bool operator==(const AutotrackingReviewSpan&) const = default;
};

// Immutable; every change publishes a new one.
struct AutotrackingReviewState {
  AutotrackingReviewLoadStatus status = AutotrackingReviewLoadStatus::idle;
  std::optional<AutotrackingDayWindow> window;
  std::optional<Instant> asOf;
  // The visible suggestions of the window, by start.
  std::vector<AutotrackingReviewSpan> suggestions;
  std::optional<AutotrackingProjectionFreshness> freshness;
  // Clipped to the window.
  std::vector<AutotrackingEvidenceInterval> confirmedIdle;
  std::int64_t unresolvedHiddenActivityCount = 0;
  // ready: the load's write-blocked message; error: the error's text.
  std::optional<std::string> message;
};

struct AutotrackingReviewOperationTiming {
  std::string operation;
  std::chrono::microseconds total{};
  // In the order the phases ended.
  std::vector<std::pair<std::string, std::chrono::microseconds>> phases;
  std::vector<std::pair<std::string, std::int64_t>> counters;
};

// Setting the value always replaces it; listeners hear of it only while no
// coherent operation runs and the notifier is not disposed. The value is
// held behind a shared pointer, so that a busy day's state can be handed to
// a reader (or copied on the pool) without a copy on the loop.
class AutotrackingCoherentReviewNotifier : public ChangeNotifier {
 public:
  const AutotrackingReviewState& value() const { return *value_; }
  // The published value itself; it never changes once published.
  std::shared_ptr<const AutotrackingReviewState> shared() const { return value_; }
  void setValue(AutotrackingReviewState value) {
    value_ = std::make_shared<AutotrackingReviewState>(std::move(value));
    notifyUnlessHeld();
  }
  // The value moved out, for a caller that sets the next one at once: a
  // busy day's suggestions take longer than a frame to copy. A value that a
  // reader still holds is copied instead.
  AutotrackingReviewState releaseValue() {
    std::shared_ptr<AutotrackingReviewState> held = std::exchange(value_, std::make_shared<AutotrackingReviewState>());
    if (held.use_count() == 1) return std::move(*held);
    return *held;
  }
  void setCoherentOperationActive(bool active) { coherentActive_ = active; }
  bool coherentOperationActive() const { return coherentActive_; }
  void notifyUnlessHeld() {
    if (!coherentActive_ && !disposed_) notifyListeners();
  }
  void dispose() { disposed_ = true; }

 private:
  // Never shared as mutable: only shared() hands it out, as const.
  std::shared_ptr<AutotrackingReviewState> value_ = std::make_shared<AutotrackingReviewState>();
  bool coherentActive_ = false;
  bool disposed_ = false;
};

}  // namespace qv::autotracking
