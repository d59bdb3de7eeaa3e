// What the review's operations share: the span published for each visible
// suggestion, the current decisions, whether a suggestion is still current,
// the guarded review write, the check of an edited mapping, the absorbed
// form of a decision, the binding of absorbed portions to the current
// capture, the relationships of a decision, and the receipt that undoes a
// composite Epoch or an acceptance. The service passes in what it holds;
// only the reads and the write touch the store.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_state.h"
#include "quillvane/services/autotracking/review/sanitized_suggestion.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "quillvane/services/epochs/epoch_store_writes.h"

namespace qv::autotracking {

// The span the state publishes for a visible suggestion.
AutotrackingReviewSpan autotrackingReviewSpan(const std::string& id, const AutotrackingStoredSuggestion& record,
                                              double confidence);

// The decisions of these ids: those the service holds for the loaded day,
// overlaid by those the store holds (the stored one wins).
AutotrackingStoredSuggestionMap autotrackingReadCurrentDecisions(
    const std::map<std::string, AutotrackingStoredSuggestion>& inMemory, SqliteAutotrackingReviewStore& store,
    const AutotrackingIdSet& suggestionIds);

// Loaded under the interpretation in force now, ready, and visible.
bool autotrackingIsCurrentSuggestion(const std::optional<std::string>& loadedInterpretation,
                                     const std::string& currentInterpretation, AutotrackingReviewLoadStatus status,
                                     const std::vector<AutotrackingReviewSpan>& visibleSuggestions,
                                     const std::string& suggestionId);

// Runs write inside one review write transaction once guard still holds;
// EpochStaleWriteException (rolling back) when it does not.
template <class F>
auto autotrackingGuardedReviewWrite(SqliteAutotrackingReviewStore& store, const AutotrackingContextGuard& guard,
                                    F&& write) {
  return store.writeTransaction([&](AutotrackingReviewWriteTransaction& transaction) {
    if (!guard()) throw EpochStaleWriteException();
    return write(transaction);
  });
}

// tracking::ArgumentError for a blank title, a mapped start not before the
// mapped end, or (with a window) a mapped range outside the day.
void autotrackingValidateMapping(const AutotrackingStoredSuggestion& decision,
                                 const AutotrackingPendingMapping& mapping,
                                 const std::optional<AutotrackingDayWindow>& window);

// The decision dismissed, covering only its part within [start, end);
// tracking::ArgumentError when it does not intersect the interval.
AutotrackingStoredSuggestion autotrackingAbsorbedDecision(const AutotrackingStoredSuggestion& decision,
                                                          const std::string& suggestionId, Instant intervalStart,
                                                          Instant intervalEnd);

// The entry's covered portion within [start, end), or none when empty.
std::optional<AutotrackingAbsorbedSuggestionProvenance> autotrackingClipAbsorbedProvenance(
    const AutotrackingAbsorbedSuggestionProvenance& entry, Instant start, Instant end);

// The absorbed portion bound to the one current source suggestion holding
// its capture; tracking::StateError "Absorbed capture changed. ..." when
// none or several do.
AutotrackingAbsorbedSuggestionProvenance autotrackingCurrentAbsorbedSource(
    const AutotrackingAbsorbedSuggestionProvenance& entry,
    const std::vector<AutotrackingSanitizedSuggestion>& currentSources);

// Each absorbed entry of the record clipped to [startAt, endAt] (default:
// the shown range) and bound to the current capture; entries outside it
// stay as they are.
std::vector<AutotrackingAbsorbedSuggestionProvenance> autotrackingCurrentAbsorbedProof(
    const AutotrackingStoredSuggestion& record, const std::vector<AutotrackingSanitizedSuggestion>& currentSources,
    const std::optional<Instant>& startAt = std::nullopt, const std::optional<Instant>& endAt = std::nullopt);

// One absorbed relationship per absorbed entry, then the fragment one.
std::vector<AutotrackingReviewRelationship> autotrackingRelationshipsForDecision(
    const std::string& suggestionId, const AutotrackingStoredSuggestion& record);

// The undo handle of one composite-Epoch creation or acceptance; never
// stored. Immutable.
class AutotrackingCompositeEpochReceipt {
 public:
  struct Fields {
    // As written, after billing resolution.
    AutotrackingEpochDraft draft;
    // The covered suggestions' records before the change.
    AutotrackingStoredSuggestionMap recordsBefore{};
    // Every record the operation computed, the composite record included.
    AutotrackingStoredSuggestionMap recordsAfter{};
    std::vector<AutotrackingReviewRelationship> relationshipsBefore{};
    // Read back after the write; empty when nothing was written.
    std::vector<AutotrackingReviewRelationship> relationshipsAfter{};
    bool reviewRecordsWritten = false;
    AutotrackingDayWindow window;
    Instant asOf{};
    bool isAcceptanceUndo = false;
    std::vector<std::string> knownContributionOperations{};
  };

  // Draws a fresh random receipt id.
  explicit AutotrackingCompositeEpochReceipt(Fields fields);

  const std::string& receiptId() const { return receiptId_; }
  const AutotrackingEpochDraft& draft() const { return fields_->draft; }
  const AutotrackingStoredSuggestionMap& recordsBefore() const { return fields_->recordsBefore; }
  const AutotrackingStoredSuggestionMap& recordsAfter() const { return fields_->recordsAfter; }
  const std::vector<AutotrackingReviewRelationship>& relationshipsBefore() const { return fields_->relationshipsBefore; }
  const std::vector<AutotrackingReviewRelationship>& relationshipsAfter() const { return fields_->relationshipsAfter; }
  bool reviewRecordsWritten() const { return fields_->reviewRecordsWritten; }
  const AutotrackingDayWindow& window() const { return fields_->window; }
  Instant asOf() const { return fields_->asOf; }
  bool isAcceptanceUndo() const { return fields_->isAcceptanceUndo; }
  const std::vector<std::string>& knownContributionOperations() const { return fields_->knownContributionOperations; }

 private:
  std::string receiptId_;
  std::shared_ptr<const Fields> fields_;
};

}  // namespace qv::autotracking
