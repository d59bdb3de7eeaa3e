// The algebra of source coverage on which every review decision rests: a
// decision covers captured source (events and sessions), not clock time, so
// the same minutes re-projected into other drafts are still recognised.
// Intervals are half-open [start, end) UTC microseconds; they overlap only
// when the later start is before the earlier end, and the merges join items
// that touch. Pure functions: inputs are not changed, results are new.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/decision_map.h"
#include "quillvane/services/autotracking/review/review_documents.h"

namespace qv::autotracking {

using AutotrackingDecisionCoverage = std::vector<AutotrackingSourceDecisionCoverage>;
using AutotrackingStoredDecisions = InsertionOrderedMap<AutotrackingStoredSuggestion>;

// The source side of a piece of a reviewed day, as far as coverage needs it.
struct AutotrackingCoverageSource {
  std::string sessionId{};
  std::string localProvenance{};
  CapturedCoverage capturedCoverage{};
  Instant startAt{};
  Instant endAt{};
};

// The record's window with its pending nudges applied.
Instant autotrackingMappedStart(const AutotrackingStoredSuggestion& record);
Instant autotrackingMappedEnd(const AutotrackingStoredSuggestion& record);

// The union per source event: sorted by event id, then start; items of one
// event that touch or overlap become one.
CapturedCoverage mergeCapturedSourceCoverage(const CapturedCoverage& a, const CapturedCoverage& b);
// The record's captured coverage, then that of each absorbed provenance.
CapturedCoverage autotrackingReservationSourceCoverage(const AutotrackingStoredSuggestion& record);

// The session followed by the sessions it was cut from around committed
// Epoch time, in chain order (at most 20 links). Provenance that is not
// JSON has no chain.
std::vector<std::string> sourceSessionLineage(const std::string& sessionId, const std::string& provenance);
// The raw span ids recorded at the start of the session's chain.
std::vector<std::string> sourceSpanIds(const std::string& sessionId, const std::string& provenance);

// Decision coverage of [start, end) of a source: from its captured
// coverage when it has some, else one item per lineage session.
AutotrackingDecisionCoverage sourcePortionCoverage(const std::string& sourceSuggestionId, const std::string& sessionId,
                                                   const std::string& provenance, const CapturedCoverage& captured,
                                                   Instant start, Instant end);
// One item per clipped captured item and session (the session, then the
// lineage, each once), captured item first. Every item names its captured
// event and is matched by it, so sourceSpanIds is not copied into any.
AutotrackingDecisionCoverage autotrackingCapturedDecisionCoverage(
    const std::string& sourceSuggestionId, const std::string& sessionId, const CapturedCoverage& captured,
    Instant start, Instant end, const std::vector<std::string>& sourceSessionLineage = {},
    const std::vector<std::string>& sourceSpanIds = {});
// An item without event id or span ids gets the span ids of the record's
// (or its absorbed provenances') lineage that holds the item's session.
AutotrackingSourceDecisionCoverage coverageWithSourceSpans(const AutotrackingSourceDecisionCoverage& item,
                                                           const AutotrackingStoredSuggestion& record);

// Same source event when both name one; else same session or a shared span
// id. Time is not compared.
bool autotrackingCoverageMatches(const AutotrackingSourceDecisionCoverage& a,
                                 const AutotrackingSourceDecisionCoverage& b);
// Whether the record's unnudged source and the piece share a source.
bool sameCapturedFragmentSource(const AutotrackingStoredSuggestion& record, const AutotrackingCoverageSource& piece);

// The overlapping parts of matching (decision, target) pairs, targets in the
// outer loop; identity from the target, attribution from the decision
// unless sourceSuggestionId is given.
AutotrackingDecisionCoverage autotrackingIntersectSourceCoverage(
    const AutotrackingDecisionCoverage& decisions, const AutotrackingDecisionCoverage& targets,
    const std::optional<std::string>& sourceSuggestionId = std::nullopt);
// Decision coverage indexed by time for repeated intersections against it:
// a day's decided coverage is met by every piece of the day, and a linear
// walk per piece made the day load quadratic.
class AutotrackingCoverageIndex {
 public:
  AutotrackingCoverageIndex() = default;
  explicit AutotrackingCoverageIndex(AutotrackingDecisionCoverage items);

  const AutotrackingDecisionCoverage& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  // Whether some item overlaps [start, end).
  bool overlapsAny(Instant start, Instant end) const;

  // Exactly autotrackingIntersectSourceCoverage(items(), targets,
  // sourceSuggestionId), order included.
  AutotrackingDecisionCoverage intersect(const AutotrackingDecisionCoverage& targets,
                                         const std::optional<std::string>& sourceSuggestionId = std::nullopt) const;

 private:
  AutotrackingDecisionCoverage items_;
  // Positions in items_ ordered by start, and the greatest end up to each.
  std::vector<std::size_t> byStart_;
  std::vector<Instant> reachUpTo_;
};

// Sorted by session, event id and start; items of one session and event
// that touch or overlap become one.
AutotrackingDecisionCoverage mergeSourceDecisionCoverage(const AutotrackingDecisionCoverage& items);

// What an acceptance of the record claims: its nudged window, or for a
// composite record only its absorbed portions clamped to that window.
AutotrackingDecisionCoverage sourceCoverageForAcceptance(const std::string& suggestionId,
                                                         const AutotrackingStoredSuggestion& record);
AutotrackingDecisionCoverage acceptedSourceCoverage(const AutotrackingStoredDecisions& records);
// Suggestions absorbed into an Epoch whose own record carries explicit
// decision coverage; their dismissal no longer counts.
std::vector<std::string> epochAbsorbedSourceIds(const AutotrackingStoredDecisions& records);
AutotrackingDecisionCoverage dismissedSourceCoverage(const AutotrackingStoredDecisions& records);

// What a record that carries an Epoch reserves of a piece; a running
// record also reserves all that its open source event goes on to capture.
AutotrackingDecisionCoverage autotrackingReservedCoverage(const CapturedCoverage& pieceCaptured,
                                                          const AutotrackingStoredSuggestion& record,
                                                          const std::string& recordId,
                                                          const AutotrackingDecisionCoverage& pieceCoverage);

// The text that marks a composite Epoch's record.
inline constexpr const char* kCompositeProvenance = "{\"composite\":true}";

}  // namespace qv::autotracking
