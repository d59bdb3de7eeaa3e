// The facade's suggestion merge (written as manual merge corrections and
// proved by a second materialization) and evidence detachment.
#include <algorithm>
#include <map>
#include <set>

#include "quillvane_autotracking/autotracking_errors.h"
#include "quillvane_autotracking/closing_store.h"
#include "quillvane_autotracking/quillvane_autotracking.h"
#include "quillvane_autotracking/review_session_spans.h"
#include "tracking_storage/projection_store.h"

namespace qv::autotracking {
namespace {

using Suggestions = std::vector<QuillvaneAutotrackingMergeSuggestion>;

void requireChronologicalRun(const Suggestions& suggestions) {
  if (suggestions.size() < 2) throw ArgumentError(kSelectTwoSuggestionsMessage);
  for (std::size_t j = 1; j < suggestions.size(); ++j) {
    const QuillvaneAutotrackingMergeSuggestion& previous = suggestions[j - 1];
    if (!(suggestions[j].startAt > previous.startAt) || suggestions[j].startAt < previous.endAt) {
      throw ArgumentError(kChronologicalRunMessage);
    }
  }
}

// Each suggestion is still shown as a draft of its session, exactly, and
// none is still open.
void requireShownAsPending(const QuillvaneAutotrackingReviewSnapshot& snapshot, const Suggestions& suggestions) {
  for (const QuillvaneAutotrackingMergeSuggestion& suggestion : suggestions) {
    bool shown = std::any_of(snapshot.drafts.begin(), snapshot.drafts.end(), [&](const tracking::FinalTimeEntryDraft& d) {
      return d.sessionId == suggestion.sessionId && d.startAt == suggestion.startAt && d.endAt == suggestion.endAt &&
             !d.anomalyFlags.contains("open_session");
    });
    if (!shown) throw StateError(kStaleSuggestionMessage);
  }
}

// Nothing but the run's own drafts, and no committed time, lies in the run.
void requireRunUnchanged(const QuillvaneAutotrackingReviewSnapshot& snapshot, const Suggestions& suggestions,
                         const std::vector<QuillvaneAutotrackingCommittedTimeInterval>& committedTime, Instant asOf) {
  const Instant runStart = suggestions.front().startAt;
  const Instant runEnd = suggestions.back().endAt;
  std::set<std::string> runSessions;
  for (const QuillvaneAutotrackingMergeSuggestion& suggestion : suggestions) runSessions.insert(suggestion.sessionId);
  for (const tracking::FinalTimeEntryDraft& draft : snapshot.drafts) {
    if (!runSessions.contains(draft.sessionId) && draft.startAt < runEnd && draft.endAt > runStart) {
      throw StateError(kRunChangedMessage);
    }
  }
  for (const QuillvaneAutotrackingCommittedTimeInterval& interval : committedTime) {
    if (interval.startAt < runEnd && interval.endAt.value_or(asOf) > runStart) throw StateError(kRunChangedMessage);
  }
}

// The events where a boundary could stand between suggestion j-1 and j: the
// span that starts suggestion j, and every span from the end of j-1 that
// lies within j, gap activity included.
tracking::TextSet mergeTargetsOf(const Suggestions& suggestions, std::size_t j,
                                 const std::map<std::string, tracking::DerivedActivitySession>& sessions,
                                 const std::vector<tracking::RawActivitySpan>& spans) {
  const QuillvaneAutotrackingMergeSuggestion& previous = suggestions[j - 1];
  const QuillvaneAutotrackingMergeSuggestion& suggestion = suggestions[j];
  auto session = sessions.find(suggestion.sessionId);
  if (session == sessions.end() || session->second.startAt != suggestion.startAt) {
    throw StateError(kStaleSuggestionMessage);
  }
  std::optional<tracking::RawActivitySpan> first = sessionSpanStartingAt(session->second, spans, suggestion.startAt);
  if (!first) throw StateError(kStaleSuggestionMessage);
  tracking::TextSet targets;
  targets.insert(first->sourceEventStartId);
  for (const tracking::RawActivitySpan& span : spans) {
    if (span.startAt >= previous.endAt && span.startAt < suggestion.endAt && span.endAt <= suggestion.endAt) {
      targets.insert(span.sourceEventStartId);
    }
  }
  return targets;
}

void requireMerged(const QuillvaneAutotrackingReviewSnapshot& snapshot, Instant runStart, Instant runEnd) {
  std::vector<const tracking::FinalTimeEntryDraft*> overlapping;
  for (const tracking::FinalTimeEntryDraft& draft : snapshot.drafts) {
    if (draft.startAt < runEnd && draft.endAt > runStart) overlapping.push_back(&draft);
  }
  if (overlapping.size() != 1 || overlapping.front()->startAt != runStart || overlapping.front()->endAt != runEnd) {
    throw StateError(kMergeFailedMessage);
  }
}

}  // namespace

std::vector<tracking::CorrectionRecord> QuillvaneAutotracking::mergeCorrectionsFor(
    const std::vector<QuillvaneAutotrackingMergeSuggestion>& suggestions, const std::string& prefix, Instant asOf) {
  tracking::ProjectionStore projection = tracking::ProjectionStore::file(configuration_.projectionFile);
  Closing closing(projection);
  std::map<std::string, tracking::DerivedActivitySession> sessions;
  for (tracking::DerivedActivitySession& session : projection.replaySessions()) {
    sessions.emplace(session.sessionId, std::move(session));
  }
  std::vector<tracking::RawActivitySpan> spans = projection.replaySpans();
  std::vector<tracking::CorrectionRecord> corrections;
  for (std::size_t j = 1; j < suggestions.size(); ++j) {
    corrections.push_back(manualBoundaryCorrection(prefix + ":" + std::to_string(j), asOf,
                                                   mergeTargetsOf(suggestions, j, sessions, spans),
                                                   tracking::CorrectionType::merge));
  }
  return corrections;
}

Task<QuillvaneAutotrackingBoundaryReceipt> QuillvaneAutotracking::mergeReviewSuggestions(
    Instant asOf, std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime, std::string prefix,
    Instant windowFrom, std::vector<QuillvaneAutotrackingMergeSuggestion> suggestions, Instant windowTo) {
  checkNotDisposed();
  requireChronologicalRun(suggestions);
  SerialGate::Guard guard = co_await enterReview();
  Task<QuillvaneAutotrackingReviewSnapshot> materializing =
      materializeReviewHeld(asOf, committedTime, windowFrom, windowTo, {});
  const QuillvaneAutotrackingReviewSnapshot before = co_await std::move(materializing);
  requireShownAsPending(before, suggestions);
  requireRunUnchanged(before, suggestions, committedTime, asOf);
  QuillvaneAutotrackingBoundaryReceipt receipt =
      replaceBoundaryCorrections(mergeCorrectionsFor(suggestions, prefix, asOf));

  std::exception_ptr failure;
  try {
    Task<QuillvaneAutotrackingReviewSnapshot> verifying =
        materializeReviewHeld(asOf, committedTime, windowFrom, windowTo, {});
    const QuillvaneAutotrackingReviewSnapshot after = co_await std::move(verifying);
    requireMerged(after, suggestions.front().startAt, suggestions.back().endAt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return receipt;
  restoreBoundaryCorrections(receipt);
  // The verification persisted the merged projection; stored reads must
  // show the corrections as they are again.
  try {
    Task<QuillvaneAutotrackingReviewSnapshot> rebuilding =
        materializeInternalInBackground(asOf, committedTime, windowFrom, windowTo, {});
    co_await std::move(rebuilding);
  } catch (...) {
    // The next materialization of the day rebuilds it.
  }
  std::rethrow_exception(failure);
}

Task<void> QuillvaneAutotracking::detachReviewEvidence(std::string evidenceId, std::string sessionId) {
  checkNotDisposed();
  SerialGate::Guard guard = co_await enterReview();
  std::shared_ptr<tracking::CorrectionStore> store = tracking::CorrectionStore::file(configuration_.correctionsFile);
  Closing closing(*store);
  std::optional<std::string> detachedFrom = store->detachedEvidenceSession(evidenceId);
  if (detachedFrom == sessionId) co_return;
  if (detachedFrom) throw StateError(kEvidenceOfOtherSessionMessage);

  Task<QuillvaneAutotrackingReviewSnapshot> querying = queryReviewHeld();
  const QuillvaneAutotrackingReviewSnapshot review = co_await std::move(querying);
  bool shown = false;
  for (const QuillvaneAutotrackingReviewDraft& draft : review.reviewDrafts) {
    if (draft.draft.sessionId != sessionId) continue;
    for (const QuillvaneAutotrackingReviewConstituent& constituent : draft.constituents) {
      shown = shown || constituent.representativeFrameEvidenceId == evidenceId;
    }
  }
  if (!shown) throw StateError(kEvidenceNotFoundMessage);
  store->detachEvidence(evidenceId, sessionId);
}

Task<void> QuillvaneAutotracking::restoreReviewEvidence(std::string evidenceId, std::string sessionId) {
  checkNotDisposed();
  SerialGate::Guard guard = co_await enterReview();
  std::shared_ptr<tracking::CorrectionStore> store = tracking::CorrectionStore::file(configuration_.correctionsFile);
  Closing closing(*store);
  std::optional<std::string> detachedFrom = store->detachedEvidenceSession(evidenceId);
  if (!detachedFrom) co_return;
  if (*detachedFrom != sessionId) throw StateError(kEvidenceOfOtherSessionMessage);
  store->restoreEvidence(evidenceId, sessionId);
}

}  // namespace qv::autotracking
