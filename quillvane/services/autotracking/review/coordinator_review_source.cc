#include "quillvane/services/autotracking/review/coordinator_review_source.h"

#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/async/background.h"

namespace qv::autotracking {
namespace {

using Stopwatch = std::chrono::steady_clock;

std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTimeOf(
    const std::vector<AutotrackingCommittedSpan>& spans) {
  std::vector<QuillvaneAutotrackingCommittedTimeInterval> committed;
  committed.reserve(spans.size());
  for (const AutotrackingCommittedSpan& span : spans) committed.push_back({span.epochId, span.start, span.end});
  return committed;
}

std::chrono::microseconds elapsedSince(Stopwatch::time_point started) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Stopwatch::now() - started);
}

std::optional<AutotrackingProjectionFreshness> freshnessOf(
    const std::optional<QuillvaneAutotrackingProjectionFreshness>& freshness) {
  if (!freshness) return std::nullopt;
  return AutotrackingProjectionFreshness{freshness->asOf, freshness->projectedThrough};
}

std::vector<AutotrackingEvidenceInterval> intervalsOf(const IntervalList& intervals) {
  std::vector<AutotrackingEvidenceInterval> out;
  out.reserve(intervals.size());
  for (const QuillvaneAutotrackingSummaryInterval& interval : intervals) {
    out.push_back({interval.startAt, interval.endAt});
  }
  return out;
}

std::vector<AutotrackingEvidenceInterval> confirmedIdleIntervals(const std::vector<tracking::EvidenceRecord>& evidence,
                                                                 const AutotrackingDayWindow& window) {
  std::vector<AutotrackingEvidenceInterval> idle;
  for (const tracking::EvidenceRecord& record : evidence) {
    if (auto interval = summaryIdleIntervalOf(record, window.start(), window.end())) {
      idle.push_back({interval->startAt, interval->endAt});
    }
  }
  return idle;
}

// The engine's own phases and counts, under `prefix`.
void addProducerDiagnostics(const std::optional<QuillvaneAutotrackingMaterializationDiagnostics>& producer,
                            const std::string& prefix, AutotrackingReviewSourceMaterializationDiagnostics& into) {
  if (!producer) return;
  for (const auto& [name, duration] : producer->phases) {
    into.phaseDurations[prefix + name] = std::chrono::duration_cast<std::chrono::microseconds>(duration);
  }
  for (const auto& [name, count] : producer->counts) into.counts[prefix + name] = count;
}

}  // namespace

// Undoing restores the boundary corrections the edit replaced, through the
// coordinator, so it is refused once the profile has gone.
static AutotrackingReviewUndoAction restoringBoundaries(std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator,
                                                 QuillvaneAutotrackingBoundaryReceipt receipt) {
  return [coordinator = std::move(coordinator), receipt = std::move(receipt)] {
    return coordinator->restoreReviewBoundaries(receipt);
  };
}

Task<AutotrackingReviewUndoAction> CoordinatorAutotrackingReviewSource::splitSuggestion(Instant splitAt,
                                                                                     std::string correctionId,
                                                                                     Instant createdAt,
                                                                                     std::string sourceSessionId) {
  Task<QuillvaneAutotrackingBoundaryReceipt> splitting = coordinator_->correctReviewBoundaryReversibly(
      splitAt, std::move(correctionId), createdAt, std::move(sourceSessionId));
  QuillvaneAutotrackingBoundaryReceipt receipt = co_await std::move(splitting);
  co_return restoringBoundaries(coordinator_, std::move(receipt));
}

Task<AutotrackingReviewUndoAction> CoordinatorAutotrackingReviewSource::mergeSuggestions(
    Instant asOf, std::vector<AutotrackingCommittedSpan> committed, std::string correctionId,
    std::vector<QuillvaneAutotrackingMergeSuggestion> suggestions, AutotrackingDayWindow window) {
  Task<QuillvaneAutotrackingBoundaryReceipt> merging =
      coordinator_->mergeReviewSuggestions(asOf, committedTimeOf(committed), std::move(correctionId), window.start(),
                                           std::move(suggestions), window.end());
  QuillvaneAutotrackingBoundaryReceipt receipt = co_await std::move(merging);
  co_return restoringBoundaries(coordinator_, std::move(receipt));
}

Task<AutotrackingSanitizedReviewSnapshot> CoordinatorAutotrackingReviewSource::materialize(
    Instant asOf, std::vector<AutotrackingCommittedSpan> committed, AutotrackingDayWindow window,
    std::set<std::string> retainedFrameReferenceIds) {
  const Stopwatch::time_point projectionStarted = Stopwatch::now();
  Task<QuillvaneAutotrackingReviewSnapshot> materializing = coordinator_->materializeReview(
      asOf, committedTimeOf(committed), window.start(), std::move(retainedFrameReferenceIds), window.end());
  QuillvaneAutotrackingReviewSnapshot snapshot = co_await std::move(materializing);
  const std::chrono::microseconds projection = elapsedSince(projectionStarted);

  const Stopwatch::time_point boundaryStarted = Stopwatch::now();
  std::set<std::string> sessionIds;
  for (const tracking::FinalTimeEntryDraft& draft : snapshot.drafts) sessionIds.insert(draft.sessionId);
  AutotrackingProfileRuntimeCoordinator::SessionBoundaries boundaries;
  if (!sessionIds.empty()) {
    Task<AutotrackingProfileRuntimeCoordinator::SessionBoundaries> querying =
        coordinator_->queryReviewBoundariesForSessions(sessionIds);
    boundaries = co_await std::move(querying);
  }
  const bool captureEnabled = coordinator_->state().value()->explicitlyEnabled;
  const std::chrono::microseconds boundaryQuery = elapsedSince(boundaryStarted);

  AutotrackingReviewSourceMaterializationDiagnostics diagnostics;
  diagnostics.phaseDurations["projection"] = projection;
  diagnostics.phaseDurations["boundary_query"] = boundaryQuery;
  diagnostics.counts["drafts"] = static_cast<std::int64_t>(snapshot.drafts.size());
  diagnostics.counts["unique_sessions"] = static_cast<std::int64_t>(sessionIds.size());
  diagnostics.counts["boundary_projection_reads"] = sessionIds.empty() ? 0 : 1;
  addProducerDiagnostics(snapshot.materializationDiagnostics, "producer.", diagnostics);
  diagnostics_ = std::move(diagnostics);

  // A busy day's drafts each carry their session's provenance: copying
  // them into suggestions takes longer than a frame, so it is done off the
  // loop (values in, values out).
  auto sanitize = [snapshot = std::move(snapshot), boundaries = std::move(boundaries), captureEnabled, asOf, window] {
    std::map<std::string, const QuillvaneAutotrackingReviewDraft*> reviewDrafts;
    for (const QuillvaneAutotrackingReviewDraft& draft : snapshot.reviewDrafts) {
      reviewDrafts.emplace(draft.draft.entryId, &draft);
    }
    std::unordered_map<std::string_view, const tracking::DerivedActivitySession*> sessions;
    sessions.reserve(snapshot.sessions.size());
    for (const tracking::DerivedActivitySession& session : snapshot.sessions) sessions.emplace(session.sessionId, &session);
    AutotrackingSanitizedReviewSnapshot sanitized;
    for (const tracking::FinalTimeEntryDraft& draft : snapshot.drafts) {
      const auto reviewed = reviewDrafts.find(draft.entryId);
      // A bare draft only where the review has none: each copy carries the
      // session's whole provenance.
      std::optional<QuillvaneAutotrackingReviewDraft> bare;
      if (reviewed == reviewDrafts.end()) bare.emplace(QuillvaneAutotrackingReviewDraft{draft, {}, {}});
      const QuillvaneAutotrackingReviewDraft& source = bare ? *bare : *reviewed->second;
      const auto sessionBoundaries = boundaries.find(draft.sessionId);
      // The drafts' provenance was written by the draft builder from these
      // sessions: the title is taken from them, not decoded from it.
      const auto session = sessions.find(draft.sessionId);
      sanitized.suggestions.push_back(autotrackingSanitizedSuggestionOf(
          source, sessionBoundaries != boundaries.end() ? sessionBoundaries->second : std::vector<Instant>{},
          captureEnabled, asOf, window.end(), session != sessions.end() ? session->second : nullptr));
    }
    sanitized.freshness = freshnessOf(snapshot.freshness);
    sanitized.confirmedIdleIntervals = confirmedIdleIntervals(snapshot.evidence, window);
    sanitized.unplacedCountTimeOnlyCount = snapshot.unplacedCountTimeOnlyCount;
    return sanitized;
  };
  AutotrackingSanitizedReviewSnapshot sanitized = co_await runInBackground(std::move(sanitize));
  co_return sanitized;
}

Task<AutotrackingSummarySnapshot> CoordinatorAutotrackingReviewSource::summarize(
    Instant asOf, std::vector<AutotrackingCommittedSpan> committed, AutotrackingSummaryWindow window) {
  diagnostics_.reset();
  Task<QuillvaneAutotrackingSummarySnapshot> materializing =
      coordinator_->materializeSummary(asOf, committedTimeOf(committed), window.start(), window.end());
  const QuillvaneAutotrackingSummarySnapshot summary = co_await std::move(materializing);
  if (summary.materializationDiagnostics) {
    AutotrackingReviewSourceMaterializationDiagnostics diagnostics;
    addProducerDiagnostics(summary.materializationDiagnostics, "", diagnostics);
    diagnostics_ = std::move(diagnostics);
  }

  AutotrackingSummarySnapshot out;
  for (const QuillvaneAutotrackingSummarySuggestion& suggestion : summary.suggestions) {
    out.suggestions.push_back({suggestion.id, suggestion.startAt, suggestion.endAt,
                               validateAutotrackingCapturedCoverage(suggestion.sourceCoverage, suggestion.startAt,
                                                                    suggestion.endAt)});
  }
  out.freshness = freshnessOf(summary.freshness);
  out.breakIntervals = intervalsOf(summary.countedBreakIntervals);
  out.confirmedIdleIntervals = intervalsOf(summary.idleIntervals);
  out.unplacedCountTimeOnlyCount = summary.unplacedCountTimeOnlyCount;
  out.unplacedCountTimeOnlyIntervals = intervalsOf(summary.unplacedCountTimeOnlyIntervals);
  co_return out;
}

}  // namespace qv::autotracking
