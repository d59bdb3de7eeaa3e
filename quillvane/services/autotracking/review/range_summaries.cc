#include "quillvane/services/autotracking/review/range_summaries.h"

#include <algorithm>
#include <set>

#include "quillvane/services/autotracking/review/day_load.h"
#include "quillvane/services/autotracking/review/review_mapping.h"
#include "quillvane/services/autotracking/review/review_projection.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/structure_branches.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

namespace {

using SteadyClock = std::chrono::steady_clock;

void addInterval(std::vector<AutotrackingEvidenceInterval>& into,
                 const std::optional<AutotrackingEvidenceInterval>& interval) {
  if (interval) into.push_back(*interval);
}

// A record counts for a piece only when it captured the same source.
const AutotrackingStoredSuggestion* sharingSource(const AutotrackingStoredSuggestion* record,
                                                  const AutotrackingSanitizedSuggestion& piece) {
  if (record == nullptr || record->sourceCoverage().empty()) return nullptr;
  return sameCapturedFragmentSource(*record, piece.coverageSource()) ? record : nullptr;
}

AutotrackingSanitizedSuggestion bareSourceSuggestion(const AutotrackingSummarySuggestion& suggestion) {
  AutotrackingSanitizedSuggestion bare;
  bare.id = suggestion.id;
  bare.startAt = suggestion.startAt;
  bare.endAt = suggestion.endAt;
  bare.localProvenance = "{}";
  bare.capturedCoverage = suggestion.capturedCoverage;
  return bare;
}

}  // namespace

std::optional<AutotrackingEvidenceInterval> autotrackingSummaryInterval(Instant start, Instant end,
                                                                        Instant windowStart, Instant windowEnd) {
  const Instant from = std::max(start, windowStart);
  const Instant to = std::min(end, windowEnd);
  if (!(from < to)) return std::nullopt;
  return AutotrackingEvidenceInterval{from, to};
}

std::optional<AutotrackingEvidenceInterval> autotrackingLegacySummarySourceInterval(
    const AutotrackingSummarySuggestion& suggestion, const AutotrackingStoredSuggestion* record, Instant windowStart,
    Instant windowEnd) {
  if (record && record->accepted()) return std::nullopt;
  std::optional<Instant> cut;
  if (record && record->dismissed()) cut = record->fragmentEndAt().value_or(record->sourceEndAt());
  if (cut && !(suggestion.endAt > *cut)) return std::nullopt;
  Instant start = suggestion.startAt;
  if (cut && *cut > suggestion.startAt) {
    start = *cut;
  } else if (record) {
    start = std::max(record->sourceStartAt(), suggestion.startAt);
  }
  if (!cut && record) {
    if (record->fragmentStartAt()) start = record->sourceStartAt();
    start = start + record->pending().startNudge;
  }
  if (!record || cut) return autotrackingSummaryInterval(start, suggestion.endAt, windowStart, windowEnd);
  const Instant end = (record->fragmentStartAt() ? record->sourceEndAt() : suggestion.endAt) + record->pending().endNudge;
  return autotrackingSummaryInterval(start, end, windowStart, windowEnd);
}

AutotrackingSummaryValues autotrackingSummaryValues(Instant asOf, const AutotrackingCommittedSpans& committed,
                                                    const AutotrackingStoredDecisions& decisions,
                                                    const AutotrackingSummarySnapshot& snapshot,
                                                    const std::optional<std::vector<AutotrackingEvidenceInterval>>& suggested,
                                                    Instant windowStart, Instant windowEnd) {
  AutotrackingSummaryValues values;
  std::vector<AutotrackingEvidenceInterval> legacy;
  std::set<std::string> summaryIds;
  for (const auto& suggestion : snapshot.suggestions) summaryIds.insert(suggestion.id);
  for (const auto& suggestion : snapshot.suggestions) {
    addInterval(legacy, autotrackingLegacySummarySourceInterval(suggestion, decisions.find(suggestion.id), windowStart,
                                                                windowEnd));
  }
  for (const auto& [id, record] : decisions) {
    if (summaryIds.count(id) != 0) continue;
    if (!record.fragmentOfSuggestionId() || summaryIds.count(*record.fragmentOfSuggestionId()) == 0) continue;
    if (record.accepted() || record.dismissed()) continue;
    addInterval(legacy, autotrackingSummaryInterval(autotrackingMappedStart(record), autotrackingMappedEnd(record),
                                                    windowStart, windowEnd));
  }
  for (const auto& interval : snapshot.breakIntervals) {
    addInterval(values.breaks, autotrackingSummaryInterval(interval.startAt, interval.endAt, windowStart, windowEnd));
  }
  for (const auto& span : committed) {
    addInterval(values.committed, autotrackingSummaryInterval(span.start, span.end.value_or(asOf), windowStart, windowEnd));
  }
  values.suggested = suggested ? *suggested : std::move(legacy);
  return values;
}

Task<AutotrackingRangeSummaryInputs> AutotrackingReviewService::readRangeSummaryInputs(
    Instant asOf, AutotrackingSummaryWindow window) {
  std::function<Task<AutotrackingRangeSummaryInputs>()> body = [this, asOf,
                                                               window]() -> Task<AutotrackingRangeSummaryInputs> {
    if (asOf < window.start()) throw tracking::ArgumentError("asOf must not precede the selected range.");
    const SteadyClock::time_point started = SteadyClock::now();
    AutotrackingPhaseDurations durations;
    AutotrackingReviewCounters counters;
    counters.set("summary_materializations", 1);
    AutotrackingReviewPhases phases(&durations, {});

    std::function<Task<void>()> recover = [&]() -> Task<void> {
      co_await resumePreparedAcceptances(asOf, AutotrackingRecoveryWindow{window.start(), window.end(), false});
    };
    co_await phases.run("recover_prepared_acceptances", recover);
    AutotrackingCommittedSpans committed;
    std::function<Task<void>()> readCommitted = [&]() -> Task<void> {
      committed = co_await gateway_->readCommittedTime(asOf, window.start(), window.end());
    };
    co_await phases.run("read_committed_time", readCommitted);
    AutotrackingSummarySnapshot snapshot;
    std::function<Task<void>()> summarize = [&]() -> Task<void> {
      snapshot = co_await source_->summarize(asOf, committed, window);
    };
    co_await phases.run("materialize_source", summarize);
    autotrackingCopySourceDiagnostics(*source_, phases, counters);
    AutotrackingSummaryReviewState review;
    std::function<Task<void>()> readReview = [&]() -> Task<void> {
      review = readSummaryReviewState(snapshot, asOf, committed, window);
      co_return;
    };
    co_await phases.run("read_review_state", readReview);
    counters.set("review_records", static_cast<std::int64_t>(review.decisions.size()));
    AutotrackingSummaryValues values = autotrackingSummaryValues(asOf, committed, review.decisions, snapshot,
                                                                 review.suggestedWork, window.start(), window.end());
    const auto total = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started);
    lastOperationTiming_ = AutotrackingReviewOperationTiming{"load_range_summary", total, durations, counters.values()};

    AutotrackingRangeSummaryInputs inputs;
    inputs.committedWork = std::move(values.committed);
    inputs.suggestedWork = std::move(values.suggested);
    inputs.confirmedIdle = snapshot.confirmedIdleIntervals;
    inputs.breaks = std::move(values.breaks);
    inputs.freshness = snapshot.freshness;
    inputs.suggestedCount = static_cast<std::int64_t>(inputs.suggestedWork.size());
    inputs.unresolvedHiddenActivityCount = snapshot.unplacedCountTimeOnlyCount;
    inputs.unresolvedHiddenActivity = snapshot.unplacedCountTimeOnlyIntervals;
    inputs.timing = AutotrackingSummaryTiming{total, durations};
    co_return inputs;
  };
  co_return co_await serial(std::move(body));
}

AutotrackingSummaryReviewState AutotrackingReviewService::readSummaryReviewState(
    const AutotrackingSummarySnapshot& snapshot, Instant asOf, const AutotrackingCommittedSpans& committed,
    const AutotrackingSummaryWindow& window) {
  const bool covered = std::any_of(snapshot.suggestions.begin(), snapshot.suggestions.end(),
                                   [](const auto& suggestion) { return !suggestion.capturedCoverage.empty(); });
  if (covered) return readCoveredSummaryState(snapshot, asOf, committed, window);
  AutotrackingIdSet ids;
  for (const auto& suggestion : snapshot.suggestions) ids.insert(suggestion.id);
  AutotrackingSummaryReviewState state;
  state.decisions = autotrackingRecordsWithFragments(*store_, ids);
  return state;
}

AutotrackingSummaryReviewState AutotrackingReviewService::readCoveredSummaryState(
    const AutotrackingSummarySnapshot& snapshot, Instant asOf, const AutotrackingCommittedSpans& committed,
    const AutotrackingSummaryWindow& window) {
  const Instant from = window.start();
  const Instant to = window.end();
  const AutotrackingStoredDecisions windowDecisions = store_->readDecisionsInWindow(from, to);
  AutotrackingStoredDecisions coveredDecisions;
  for (const auto& [id, record] : windowDecisions) {
    if (!record.accepted() && !record.sourceCoverage().empty()) coveredDecisions.put(id, record);
  }
  const AutotrackingContributionOperations operations = store_->readContributionOperationsInWindow(from, to);
  const std::string interpretation = source_->reviewInterpretation();
  const AutotrackingReviewMapping mapping(profileId_, interpretation);

  std::vector<AutotrackingSanitizedSuggestion> pieces;
  for (const auto& suggestion : snapshot.suggestions) {
    for (auto& piece : autotrackingStructuralSourcePieces(bareSourceSuggestion(suggestion), operations, interpretation)) {
      pieces.push_back(std::move(piece));
    }
  }
  AutotrackingSummaryReviewState state;
  std::vector<AutotrackingEvidenceInterval> suggested;
  const AutotrackingProjectionDecisions decisions(coveredDecisions, windowDecisions);
  const AutotrackingStartCounts starts(pieces);
  const AutotrackingWindowCoverage windowCoverage(windowDecisions);
  const AutotrackingRetainedFragments retained(windowDecisions, interpretation, committed, operations);
  for (const auto& piece : pieces) {
    if (piece.capturedCoverage.empty()) {
      const AutotrackingSummarySuggestion legacy{piece.id, piece.startAt, piece.endAt, {}};
      addInterval(suggested, autotrackingLegacySummarySourceInterval(legacy, windowDecisions.find(piece.id), from, to));
      continue;
    }
    const auto projection = mapping.reviewProjection(piece, decisions, starts.shared(piece), asOf, operations);
    if (!projection) continue;
    const AutotrackingStoredSuggestion* record = sharingSource(windowDecisions.find(projection->id), piece);
    for (const auto& actionable :
         autotrackingActionableSourcePieces(*projection, record, windowCoverage, asOf, committed)) {
      const auto fragment = retained.continuedBy(actionable);
      const std::string key = fragment ? fragment->first : actionable.id;
      const AutotrackingStoredSuggestion* held =
          fragment ? &fragment->second : sharingSource(windowDecisions.find(key), piece);
      if (held && (held->accepted() || held->dismissed())) continue;
      const AutotrackingStoredSuggestion refreshed =
          fragment ? autotrackingRefreshedRetainedFragment(fragment->second, actionable)
                   : autotrackingRefreshedProjectionRecord(*projection, actionable, held, asOf, key, interpretation);
      if (held) state.decisions.put(key, *held);
      addInterval(suggested, autotrackingSummaryInterval(autotrackingMappedStart(refreshed),
                                                         autotrackingMappedEnd(refreshed), from, to));
    }
  }
  state.suggestedWork = std::move(suggested);
  return state;
}

}  // namespace qv::autotracking
