#include "quillvane/services/autotracking/review/sanitized_suggestion.h"

#include <algorithm>

#include "base/text/utf16_order.h"
#include "quillvane/services/autotracking/review/suggestion_presentation.h"

namespace qv::autotracking {

AutotrackingSanitizedSuggestion autotrackingSanitizedSuggestionOf(const QuillvaneAutotrackingReviewDraft& draft,
                                                                  std::vector<Instant> sessionBoundaries,
                                                                  bool captureExplicitlyEnabled, Instant asOf,
                                                                  Instant windowEnd,
                                                                  const tracking::DerivedActivitySession* session) {
  const tracking::FinalTimeEntryDraft& entry = draft.draft;
  AutotrackingSanitizedSuggestion suggestion;
  suggestion.id = entry.entryId;
  suggestion.sourceSessionId = entry.sessionId;
  suggestion.title =
      session && session->sessionId == entry.sessionId
          ? autotrackingSuggestionTitleOfDraftMembers(entry.description, session->supportingEvidenceSummary, entry.taskKey)
          : autotrackingSuggestionTitleForPresentation(entry.description, entry.localProvenance, entry.taskKey);
  suggestion.startAt = entry.startAt;
  suggestion.endAt = entry.endAt;
  suggestion.confidence = entry.sourceConfidence;
  suggestion.localProvenance = entry.localProvenance;
  suggestion.capturedCoverage = validateAutotrackingCapturedCoverage(draft.sourceCoverage, entry.startAt, entry.endAt);
  suggestion.isRunning = captureExplicitlyEnabled && asOf < windowEnd && entry.endAt == asOf &&
                         entry.anomalyFlags.contains("open_session");
  suggestion.boundaries = std::move(sessionBoundaries);
  for (const QuillvaneAutotrackingReviewConstituent& c : draft.constituents) {
    suggestion.constituents.push_back({c.id, c.startAt, c.endAt, c.displayTitle, c.displayApp, c.visualGroupId,
                                       c.titleHidden, c.privacyProtected, c.representativeFrameEvidenceId,
                                       c.representativeFrameReferenceId});
  }
  suggestion.projectId = entry.projectId;
  suggestion.workspaceId = entry.workspaceId;
  return suggestion;
}

std::vector<AutotrackingReviewConstituent> autotrackingClipConstituents(
    const std::vector<AutotrackingReviewConstituent>& constituents, Instant start, Instant end) {
  std::vector<AutotrackingReviewConstituent> clipped;
  for (const AutotrackingReviewConstituent& constituent : constituents) {
    if (std::max(constituent.startAt, start) >= std::min(constituent.endAt, end)) continue;
    AutotrackingReviewConstituent cut = constituent;
    cut.startAt = std::max(constituent.startAt, start);
    cut.endAt = std::min(constituent.endAt, end);
    clipped.push_back(std::move(cut));
  }
  std::stable_sort(clipped.begin(), clipped.end(), [](const auto& a, const auto& b) {
    if (a.startAt != b.startAt) return a.startAt < b.startAt;
    return compareUtf16(a.id, b.id) < 0;
  });
  return clipped;
}

std::vector<Instant> autotrackingInstantsStrictlyInside(const std::vector<Instant>& instants, Instant start, Instant end) {
  std::vector<Instant> inside;
  for (Instant at : instants) {
    if (start < at && at < end) inside.push_back(at);
  }
  return inside;
}

}  // namespace qv::autotracking
