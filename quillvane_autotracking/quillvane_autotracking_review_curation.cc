// The facade's activity curations: resolving one activity of a suggestion
// against the persisted projection, placing "Keep its time as work", and
// undo and redo by correction id.
#include <algorithm>
#include <array>
#include <string_view>

#include "base/text/utf16_order.h"
#include "quillvane_autotracking/autotracking_errors.h"
#include "quillvane_autotracking/closing_store.h"
#include "quillvane_autotracking/quillvane_autotracking.h"
#include "quillvane_autotracking/quillvane_autotracking_review_snapshot_builder.h"
#include "quillvane_autotracking/review_activity_curation_overlay.h"
#include "tracking_storage/projection_store.h"
#include "tracking_storage/review_activity_curation_store.h"

namespace qv::autotracking {
namespace {

using Constituent = QuillvaneAutotrackingReviewConstituent;

// Session boundaries time may not be moved across.
constexpr std::array<std::string_view, 7> kForbiddingBoundaryReasons = {
    "manual_split",     "tracker_gap",      "locked_boundary", "hard_idle_split",
    "private_boundary", "authoritative_committed_time", "unknown_boundary"};

bool forbidsMovingTime(const std::string& reason) {
  return std::find(kForbiddingBoundaryReasons.begin(), kForbiddingBoundaryReasons.end(), reason) !=
         kForbiddingBoundaryReasons.end();
}

struct ConstituentOfDraft {
  const Constituent* constituent;
  const tracking::FinalTimeEntryDraft* draft;
};

// Every constituent of every draft, by start, ties by id.
std::vector<ConstituentOfDraft> constituentsInTimeOrder(const std::vector<QuillvaneAutotrackingReviewDraft>& drafts) {
  std::vector<ConstituentOfDraft> pairs;
  for (const QuillvaneAutotrackingReviewDraft& draft : drafts) {
    for (const Constituent& constituent : draft.constituents) pairs.push_back({&constituent, &draft.draft});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const ConstituentOfDraft& a, const ConstituentOfDraft& b) {
    if (a.constituent->startAt != b.constituent->startAt) return a.constituent->startAt < b.constituent->startAt;
    return compareUtf16(a.constituent->id, b.constituent->id) < 0;
  });
  return pairs;
}

bool touchesOrCovers(const Constituent& candidate, const Constituent& selection) {
  return candidate.startAt == selection.endAt || candidate.endAt == selection.startAt ||
         (candidate.startAt <= selection.startAt && candidate.endAt >= selection.endAt);
}

// An activity curated before and no longer shown as itself stands for the
// time of the spans it was curated over, within that curation's selection:
// when the activity was part of a span, the rest of the span is not its
// time (and carries the same source event once cut).
Constituent substituteConstituent(const std::string& constituentId, const std::vector<tracking::RawActivitySpan>& spans,
                                  const tracking::ReviewActivityCurationRecord& prior) {
  Constituent substitute;
  substitute.id = constituentId;
  substitute.startAt = spans.front().startAt;
  substitute.endAt = spans.front().endAt;
  for (const tracking::RawActivitySpan& span : spans) {
    substitute.startAt = std::min(substitute.startAt, span.startAt);
    substitute.endAt = std::max(substitute.endAt, span.endAt);
  }
  if (prior.selectionStartAt < prior.selectionEndAt && prior.selectionStartAt < substitute.endAt &&
      substitute.startAt < prior.selectionEndAt) {
    substitute.startAt = std::max(substitute.startAt, prior.selectionStartAt);
    substitute.endAt = std::min(substitute.endAt, prior.selectionEndAt);
  }
  substitute.displayTitle = "Selected activity";
  substitute.displayApp = "Selected activity";
  substitute.visualGroupId = "selected-activity";
  substitute.titleHidden = true;
  substitute.privacyProtected = true;
  return substitute;
}

const tracking::RawActivitySpan* firstSpanOverlapping(const std::vector<tracking::RawActivitySpan>& spans, Instant from,
                                                      Instant to) {
  for (const tracking::RawActivitySpan& span : spans) {
    if (span.endAt > from && span.startAt < to) return &span;
  }
  return nullptr;
}

}  // namespace

bool QuillvaneAutotracking::curationBoundaryAllows(const tracking::FinalTimeEntryDraft& earlier,
                                                   const tracking::FinalTimeEntryDraft& later,
                                                   const std::vector<tracking::DerivedActivitySession>& sessions) {
  if (earlier.sessionId == later.sessionId) return true;
  auto byId = [&](const std::string& id) {
    auto found = std::find_if(sessions.begin(), sessions.end(),
                              [&](const tracking::DerivedActivitySession& s) { return s.sessionId == id; });
    return found == sessions.end() ? nullptr : &*found;
  };
  const tracking::DerivedActivitySession* before = byId(earlier.sessionId);
  const tracking::DerivedActivitySession* after = byId(later.sessionId);
  if (before == nullptr || after == nullptr) return false;
  return !forbidsMovingTime(before->boundaryReasonEnd) && !forbidsMovingTime(after->boundaryReasonStart);
}

std::optional<QuillvaneAutotrackingReviewConstituent> QuillvaneAutotracking::reviewCurationDestination(
    const std::vector<QuillvaneAutotrackingReviewDraft>& drafts, const Constituent& selected,
    const std::optional<std::string>& destinationConstituentId,
    const std::vector<tracking::DerivedActivitySession>& sessions) {
  const std::vector<ConstituentOfDraft> pairs = constituentsInTimeOrder(drafts);
  auto at = std::find_if(pairs.begin(), pairs.end(),
                         [&](const ConstituentOfDraft& pair) { return pair.constituent->id == selected.id; });
  if (at == pairs.end()) {
    if (!destinationConstituentId) return std::nullopt;
    for (const ConstituentOfDraft& pair : pairs) {
      if (pair.constituent->id == *destinationConstituentId && touchesOrCovers(*pair.constituent, selected)) {
        return *pair.constituent;
      }
    }
    return std::nullopt;
  }

  const Constituent* earlier = nullptr;
  const Constituent* later = nullptr;
  if (at != pairs.begin()) {
    const ConstituentOfDraft& previous = *(at - 1);
    if (previous.constituent->endAt == at->constituent->startAt &&
        curationBoundaryAllows(*previous.draft, *at->draft, sessions)) {
      earlier = previous.constituent;
    }
  }
  if (at + 1 != pairs.end()) {
    const ConstituentOfDraft& next = *(at + 1);
    if (next.constituent->startAt == at->constituent->endAt && curationBoundaryAllows(*at->draft, *next.draft, sessions)) {
      later = next.constituent;
    }
  }
  for (const Constituent* candidate : {earlier, later}) {
    if (candidate != nullptr && (!destinationConstituentId || candidate->id == *destinationConstituentId)) {
      return *candidate;
    }
  }
  return std::nullopt;
}

Task<QuillvaneAutotrackingActivityCurationReceipt> QuillvaneAutotracking::curateReviewActivity(
    std::string constituentId, std::string correctionId, Instant createdAt,
    std::optional<std::string> destinationConstituentId, QuillvaneAutotrackingActivityCurationOperation operation,
    std::string sourceSessionId) {
  checkNotDisposed();
  SerialGate::Guard guard = co_await enterReview();
  tracking::ProjectionStore projection = tracking::ProjectionStore::file(configuration_.projectionFile);
  Closing closingProjection(projection);
  std::unique_ptr<tracking::ReviewActivityCurationStore> curations =
      tracking::ReviewActivityCurationStore::file(configuration_.correctionsFile);
  Closing closingCurations(*curations);

  const std::vector<tracking::RawActivitySpan> spans = projection.replaySpans();
  const std::vector<tracking::DerivedActivitySession> sessions = projection.replaySessions();
  const std::vector<QuillvaneAutotrackingReviewDraft> drafts =
      QuillvaneAutotrackingReviewSnapshotBuilder::buildDrafts(projection.replayDrafts(), sessions, spans);

  std::optional<Constituent> constituent;
  auto draft = std::find_if(drafts.begin(), drafts.end(), [&](const QuillvaneAutotrackingReviewDraft& d) {
    return d.draft.sessionId == sourceSessionId;
  });
  if (draft != drafts.end()) {
    auto found = std::find_if(draft->constituents.begin(), draft->constituents.end(),
                              [&](const Constituent& c) { return c.id == constituentId; });
    if (found != draft->constituents.end()) constituent = *found;
  }
  std::optional<tracking::ReviewActivityCurationRecord> prior;
  for (tracking::ReviewActivityCurationRecord& record : curations->activeRecords()) {
    if (record.sessionId == sourceSessionId && record.constituentId == constituentId) prior = std::move(record);
  }

  std::vector<tracking::RawActivitySpan> selected;
  for (const tracking::RawActivitySpan& span : spans) {
    bool chosen = constituent ? span.endAt > constituent->startAt && span.startAt < constituent->endAt
                              : prior && prior->sourceEventIds.contains(span.sourceEventStartId);
    if (chosen) selected.push_back(span);
  }
  if (selected.empty()) throw StateError(kStaleActivityMessage);
  // No constituent: the spans were chosen through the prior record.
  if (!constituent) constituent = substituteConstituent(constituentId, selected, *prior);

  std::optional<Constituent> destination;
  const tracking::RawActivitySpan* destinationSpan = nullptr;
  std::optional<std::string> destinationIdentity;
  if (operation == QuillvaneAutotrackingActivityCurationOperation::countTimeOnly) {
    destination = reviewCurationDestination(drafts, *constituent, destinationConstituentId, sessions);
    if (!destination) throw QuillvaneAutotrackingActivityCurationUnavailable(kNeedsAdjacentWorkMessage);
    destinationSpan = firstSpanOverlapping(spans, destination->startAt, destination->endAt);
    if (destinationSpan != nullptr) destinationIdentity = identityKeyOf(*destinationSpan);
    if (!destinationIdentity) throw QuillvaneAutotrackingActivityCurationUnavailable(kCannotReconcileMessage);
  }

  tracking::ReviewActivityCurationRecord record;
  record.correctionId = std::move(correctionId);
  record.sessionId = sourceSessionId;
  record.constituentId = constituentId;
  record.operation = std::string(wireIdOf(operation));
  for (const tracking::RawActivitySpan& span : selected) record.sourceEventIds.insert(span.sourceEventStartId);
  record.selectionStartAt = constituent->startAt;
  record.selectionEndAt = constituent->endAt;
  if (destinationSpan != nullptr) record.destinationEventIds.insert(destinationSpan->sourceEventStartId);
  record.destinationIdentity = destinationIdentity;
  record.createdAt = createdAt;
  record.active = true;
  curations->apply(record);

  QuillvaneAutotrackingActivityCurationReceipt receipt;
  receipt.duration = constituent->endAt - constituent->startAt;
  if (destination) receipt.destinationLabel = destination->titleHidden ? destination->displayApp : destination->displayTitle;
  co_return receipt;
}

Task<void> QuillvaneAutotracking::restoreReviewActivityCuration(std::string correctionId) {
  checkNotDisposed();
  SerialGate::Guard guard = co_await enterReview();
  std::unique_ptr<tracking::ReviewActivityCurationStore> curations =
      tracking::ReviewActivityCurationStore::file(configuration_.correctionsFile);
  Closing closing(*curations);
  curations->undo(correctionId);
}

Task<void> QuillvaneAutotracking::reapplyReviewActivityCuration(std::string correctionId) {
  checkNotDisposed();
  SerialGate::Guard guard = co_await enterReview();
  std::unique_ptr<tracking::ReviewActivityCurationStore> curations =
      tracking::ReviewActivityCurationStore::file(configuration_.correctionsFile);
  Closing closing(*curations);
  curations->redo(correctionId);
}

}  // namespace qv::autotracking
