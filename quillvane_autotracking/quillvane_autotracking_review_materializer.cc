#include "quillvane_autotracking/quillvane_autotracking_review_materializer.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <type_traits>

#include "base/async/background.h"
#include "quillvane_autotracking/autotracking_errors.h"
#include "quillvane_autotracking/closing_store.h"
#include "quillvane_autotracking/quillvane_autotracking_review_snapshot_builder.h"
#include "quillvane_autotracking/review_activity_curation_overlay.h"
#include "quillvane_autotracking/review_privacy_overlay.h"
#include "tracking_pipeline/projection/correction_overlay.h"
#include "tracking_pipeline/projection/final_time_entry_draft_builder.h"
#include "tracking_pipeline/projection/raw_span_projector.h"
#include "tracking_pipeline/projection/raw_span_sessionizer.h"
#include "tracking_pipeline/projection/source_agnostic_evidence_producer.h"
#include "tracking_storage/correction_store.h"
#include "tracking_storage/projection_store.h"
#include "tracking_storage/raw_event_journal_store.h"
#include "tracking_storage/review_activity_curation_store.h"

namespace qv::autotracking {
namespace {

using namespace tracking;
using Disposition = QuillvaneAutotrackingProjectionDisposition;
using Outcome = QuillvaneAutotrackingProjectionOutcome;
using SteadyClock = std::chrono::steady_clock;

Duration since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<Duration>(SteadyClock::now() - start);
}

RawSpanClusterMode sessionizerModeOf(QuillvaneAutotrackingReviewClusterMode mode) {
  switch (mode) {
    case QuillvaneAutotrackingReviewClusterMode::singleObject:
      return RawSpanClusterMode::singleObject;
    case QuillvaneAutotrackingReviewClusterMode::relatedObjects:
      return RawSpanClusterMode::relatedObjects;
    case QuillvaneAutotrackingReviewClusterMode::toolchain:
      return RawSpanClusterMode::toolchain;
  }
  return RawSpanClusterMode::relatedObjects;
}

Disposition dispositionOf(ProjectionIdentityDisposition stored) {
  switch (stored) {
    case ProjectionIdentityDisposition::unmaterialized:
      return Disposition::unmaterialized;
    case ProjectionIdentityDisposition::matching:
      return Disposition::matching;
    case ProjectionIdentityDisposition::legacyMissing:
      return Disposition::legacyMissing;
    case ProjectionIdentityDisposition::mismatch:
      return Disposition::mismatch;
  }
  return Disposition::unmaterialized;
}

Outcome outcomeOf(Disposition disposition) {
  switch (disposition) {
    case Disposition::unmaterialized:
      return Outcome::materialized;
    case Disposition::matching:
      return Outcome::refreshed;
    case Disposition::legacyMissing:
    case Disposition::mismatch:
      return Outcome::rebuilt;
  }
  return Outcome::materialized;
}

// Spans that end after `from` and start before `through`, cut to that
// range. A cut span gets a window id, except an open span whose end stayed
// (cut at the window's start only), which keeps its open id.
std::vector<RawActivitySpan> clipToReviewWindow(std::vector<RawActivitySpan> spans, Instant from, Instant through) {
  std::vector<RawActivitySpan> clipped;
  if (!(from < through)) return clipped;
  clipped.reserve(spans.size());
  for (RawActivitySpan& span : spans) {
    if (!(span.endAt > from && span.startAt < through)) continue;
    Instant start = std::max(span.startAt, from);
    Instant end = std::min(span.endAt, through);
    if (start == span.startAt && end == span.endAt) {
      clipped.push_back(std::move(span));
      continue;
    }
    bool keepsOpenId =
        end == span.endAt &&
        span.spanId == std::string(kRawSpanProjectionRulesetVersion) + ":" + span.sourceEventStartId + ":open";
    std::string id = keepsOpenId ? span.spanId
                                 : span.spanId + ":review_window:" + std::to_string(start.micros()) + ":" +
                                       std::to_string(end.micros());
    clipped.push_back(span.copyWith({.spanId = id,
                                     .startAt = start,
                                     .endAt = end,
                                     .durationSeconds = std::chrono::duration_cast<std::chrono::seconds>(end - start).count()}));
  }
  return clipped;
}

std::vector<const RawActivitySpan*> evidenceSpans(const std::vector<RawActivitySpan>& spans) {
  std::vector<const RawActivitySpan*> counted;
  counted.reserve(spans.size());
  for (const RawActivitySpan& span : spans) {
    if (!isCountTimeOnlyCuratedSpan(span) && !isExplicitTimeExclusionSpan(span)) counted.push_back(&span);
  }
  return counted;
}

IntervalList countedBreakIntervalsOf(const std::vector<RawActivitySpan>& curated, const IntervalList& committed) {
  IntervalList pieces;
  for (const RawActivitySpan& span : curated) {
    if (!span.matchedPrivacyActions.contains(PrivacyRuleAction::countAsBreak)) continue;
    for (auto piece : subtractCommittedTime({span.startAt, span.endAt}, committed)) pieces.push_back(piece);
  }
  return mergeIntervals(std::move(pieces));
}

struct ImpliedUnlockReconciliationCounts {
  std::int64_t insertions = 0;
  std::int64_t replacements = 0;
  std::int64_t removals = 0;
};

ImpliedUnlockReconciliationCounts reconcileImpliedUnlockIds(const std::vector<ImpliedUnlockRecord>& stored,
                                                            const std::vector<ImpliedUnlockRecord>& fresh) {
  std::set<std::string> s, n;
  for (const auto& record : stored) s.insert(record.recordId);
  for (const auto& record : fresh) n.insert(record.recordId);
  std::int64_t onlyStored = 0, onlyNew = 0;
  for (const auto& id : s) onlyStored += n.contains(id) ? 0 : 1;
  for (const auto& id : n) onlyNew += s.contains(id) ? 0 : 1;
  ImpliedUnlockReconciliationCounts counts;
  counts.replacements = std::min(onlyStored, onlyNew);
  counts.removals = onlyStored - counts.replacements;
  counts.insertions = onlyNew - counts.replacements;
  return counts;
}

}  // namespace

bool reviewStoresExist(const QuillvaneAutotrackingMaterializationRequest& request) {
  std::error_code ignored;
  for (const std::filesystem::path* file :
       {&request.rawEventJournalFile, &request.correctionsFile, &request.projectionFile}) {
    // A path that cannot be examined counts as there: the open reports why.
    if (std::filesystem::exists(*file, ignored) || ignored) return true;
  }
  return false;
}

namespace {

// One call of materialize, step by step.
class MaterializationRun {
 public:
  MaterializationRun(const QuillvaneAutotrackingTuning& tuning,
                     const std::vector<QuillvaneAutotrackingActivityCurationRule>& curationRules,
                     const std::vector<PrivacyRule>& privacyRules, const QuillvaneAutotrackingMaterializationRequest& r)
      : tuning_(tuning), curation_rules_(curationRules), privacy_rules_(privacyRules), request_(r) {}

  QuillvaneAutotrackingReviewSnapshot run() {
    SteadyClock::time_point total = SteadyClock::now();
    validate();
    // Until capture has written or a review edit was kept there is nothing to
    // read, and opening the stores would create them.
    nothing_stored_ = !reviewStoresExist(request_);
    projected_through_ = std::min(request_.asOf, request_.to);
    timed("raw_store_open_query", [this] { replayJournal(); });
    applyCaptureHorizon();
    committed_ = normalizeCommittedTime(request_.committedTime, request_.from, projected_through_, request_.asOf);
    timed("projection", [this] { project(); });
    phases_.emplace_back("implied_unlock_reconciliation", projected_.diagnostics.elapsed);
    timed("correction_curation_overlay", [this] { overlay(); });
    timed("sessionization", [this] { sessionize(); });
    timed("draft_evidence_construction", [this] { buildDraftsAndEvidence(); });
    timed("projection_persistence", [this] {
      if (request_.persistProjection && !nothing_stored_) persist();
    });
    phases_.emplace_back("total", since(total));
    return snapshot();
  }

 private:
  template <class F>
  void timed(const char* phase, F&& step) {
    SteadyClock::time_point start = SteadyClock::now();
    step();
    phases_.emplace_back(phase, since(start));
  }

  void validate() const {
    if (!(request_.from < request_.to)) {
      throw ArgumentError("window", "from must be before to",
                          "(" + instantText(request_.from) + ", " + instantText(request_.to) + ")");
    }
    if (request_.asOf < request_.from) {
      throw ArgumentError("asOf", "asOf must not be before the review window", instantText(request_.asOf));
    }
  }

  void replayJournal() {
    identity_ = QuillvaneAutotrackingProjectionIdentity::forTuning(tuning_);
    if (nothing_stored_) return;
    RawEventJournalStore journal = RawEventJournalStore::file(request_.rawEventJournalFile);
    Closing closing(journal);
    replay_ = journal.replayWindowWithPredecessor(request_.from, projected_through_);
    returned_rows_ = static_cast<std::int64_t>(replay_.events.size());
  }

  void applyCaptureHorizon() {
    if (!request_.trustedCaptureHorizon || !(*request_.trustedCaptureHorizon < projected_through_)) return;
    Instant horizon = *request_.trustedCaptureHorizon;
    for (const RawActivityEvent& event : replay_.events) horizon = std::max(horizon, event.observedAt);
    projected_through_ = horizon;
    std::erase_if(replay_.events, [horizon](const RawActivityEvent& event) { return event.observedAt > horizon; });
  }

  void project() {
    RawSpanProjector projector(tuning_.maxInferredForegroundDuration(), tuning_.trackerInactiveGapThreshold());
    projected_rows_ = static_cast<std::int64_t>(replay_.events.size());
    // The events are the projection's alone from here: moved, not copied.
    projected_ = projector.projectWithImpliedUnlock(std::move(replay_.events), projected_through_);
    projected_span_count_ = static_cast<std::int64_t>(projected_.spans.size());
    bounded_ = clipToReviewWindow(std::move(projected_.spans), request_.from, projected_through_);
    bounded_span_count_ = static_cast<std::int64_t>(bounded_.size());
  }

  void overlay() {
    if (nothing_stored_) {
      corrected_span_count_ = bounded_span_count_;
      curation_ =
          ReviewActivityCurationOverlay::apply({}, overrides_.splitStartEventIds, curation_rules_, std::move(bounded_));
      overlayPrivacy();
      return;
    }
    std::vector<ReviewActivityCurationRecord> active;
    KeptReviewStores* kept = request_.keptStores;
    if (request_.corrections) {
      corrections_ = request_.corrections->records;
      active = request_.corrections->activeCurations;
    } else if (kept && !KeptReviewStores::correctionsHeld(request_.correctionsFile)) {
      corrections_ = kept->corrections(request_.correctionsFile).replayCorrections();
      active = kept->curations(request_.correctionsFile).activeRecords();
    } else {
      std::shared_ptr<CorrectionStore> corrections = CorrectionStore::file(request_.correctionsFile);
      Closing closingCorrections(*corrections);
      std::unique_ptr<ReviewActivityCurationStore> curations =
          ReviewActivityCurationStore::file(request_.correctionsFile);
      Closing closingCurations(*curations);
      corrections_ = corrections->replayCorrections();
      active = curations->activeRecords();
    }
    // The spans move through the overlays: a busy day's copies cost more
    // than the overlays themselves.
    std::vector<RawActivitySpan> corrected = CorrectionOverlay::apply(std::move(bounded_), corrections_);
    corrected_span_count_ = static_cast<std::int64_t>(corrected.size());
    overrides_ = SessionBoundaryOverrides::fromCorrections(corrections_);
    curation_ = ReviewActivityCurationOverlay::apply(active, overrides_.splitStartEventIds, curation_rules_,
                                                     std::move(corrected));
    overlayPrivacy();
  }

  // Where no privacy rule changes a span, the review's spans are the
  // curated ones, and so is everything the pipeline derives from them: it is
  // pure, so it runs once and the review takes the stored results after the
  // store was written.
  void overlayPrivacy() {
    review_same_as_stored_ = !ReviewPrivacyOverlay::changesAny(privacy_rules_, curation_.spans);
    if (!review_same_as_stored_) review_spans_ = ReviewPrivacyOverlay::apply(privacy_rules_, curation_.spans);
  }

  RawSpanSessionizer sessionizer() const {
    return RawSpanSessionizer(RawSpanSessionizerConfig{
        .clusterMode = sessionizerModeOf(tuning_.reviewClusterMode()),
        .shortForegroundFlipThreshold = tuning_.shortForegroundFlipThreshold(),
        .focusClusterTotalThreshold = tuning_.focusClusterTotalThreshold(),
        .focusClusterMaxSpans = tuning_.focusClusterMaxSpans(),
        .workClusterMaxContexts = tuning_.workClusterMaxContexts(),
    });
  }

  void sessionize() {
    stored_sessions_ = subtractCommittedTimeFromSessions(sessionizer().project(curation_.spans, overrides_), committed_);
    if (review_same_as_stored_) return;
    review_sessions_ = subtractCommittedTimeFromSessions(sessionizer().project(review_spans_, overrides_), committed_);
  }

  void buildDraftsAndEvidence() {
    FinalTimeEntryDraftBuilder builder(FinalTimeEntryDraftBuilderConfig{
        .minimumActionableDuration = tuning_.minimumActionableDuration(),
        .minimumUsefulDuration = tuning_.minimumUsefulDuration(),
        .includeOpenSessions = true,
    });
    stored_drafts_ = builder.build(stored_sessions_).drafts();
    stored_evidence_ = SourceAgnosticEvidenceProducer::produce(evidenceSpans(curation_.spans));
    if (!review_same_as_stored_) {
      review_time_entry_drafts_ = builder.build(review_sessions_).drafts();
      review_evidence_ = SourceAgnosticEvidenceProducer::produce(evidenceSpans(review_spans_));
    }
    review_drafts_ = QuillvaneAutotrackingReviewSnapshotBuilder::buildDrafts(reviewTimeEntryDrafts(), reviewSessions(),
                                                                            reviewSpans());
  }

  const std::vector<RawActivitySpan>& reviewSpans() const {
    return review_same_as_stored_ ? curation_.spans : review_spans_;
  }
  const std::vector<DerivedActivitySession>& reviewSessions() const {
    return review_same_as_stored_ ? stored_sessions_ : review_sessions_;
  }
  const std::vector<FinalTimeEntryDraft>& reviewTimeEntryDrafts() const {
    return review_same_as_stored_ ? stored_drafts_ : review_time_entry_drafts_;
  }
  const std::vector<EvidenceRecord>& reviewEvidence() const {
    return review_same_as_stored_ ? stored_evidence_ : review_evidence_;
  }

  void persist() {
    std::optional<ProjectionStore> opened;
    if (!request_.keptStores) opened.emplace(ProjectionStore::file(request_.projectionFile));
    std::optional<Closing<ProjectionStore>> closing;
    if (opened) closing.emplace(*opened);
    ProjectionStore& store = opened ? *opened : request_.keptStores->projection(request_.projectionFile);
    // A reload of an unchanged day hands over no copy of its rows.
    const bool asWritten = store.writtenRowsEqual(curation_.spans, stored_sessions_, stored_drafts_, stored_evidence_);
    const auto rows = [asWritten](const auto& list) { return asWritten ? std::decay_t<decltype(list)>{} : list; };
    ProjectionMaterializationOutcome outcome = store.materialize(ProjectionMaterialization{
        .spans = rows(curation_.spans),
        .sessions = rows(stored_sessions_),
        .drafts = rows(stored_drafts_),
        .evidence = rows(stored_evidence_),
        .impliedUnlocks = projected_.impliedUnlockRecords,
        .impliedUnlockIncidents = projected_.incidents,
        .requestedFrom = request_.from,
        .requestedTo = request_.to,
        .asOf = request_.asOf,
        .projectedThrough = projected_through_,
        .identityDigest = identity_.identityDigest,
        .identityPayload = identity_.canonicalJson,
        .rowsAsLastWritten = asWritten,
    });
    disposition_ = dispositionOf(outcome.previousDisposition);
    if (outcome.previousState) {
      stored_identity_version_ = outcome.previousState->projectionIdentityVersion;
      stored_identity_digest_ = outcome.previousState->projectionIdentityDigest;
    }
    reconciliation_ = reconcileImpliedUnlockIds(outcome.previousImpliedUnlocks, projected_.impliedUnlockRecords);
  }

  std::vector<std::pair<std::string, std::int64_t>> counts() const {
    auto size = [](const auto& list) { return static_cast<std::int64_t>(list.size()); };
    std::vector<std::pair<std::string, std::int64_t>> c = {
        {"raw_rows_examined", replay_.examinedRowCount},
        {"raw_rows_returned", returned_rows_},
        {"raw_rows_projected", projected_rows_},
        {"raw_predecessor_rows", replay_.predecessorRowCount},
        {"projected_spans", projected_span_count_},
        {"bounded_spans", bounded_span_count_},
        {"corrected_spans", corrected_span_count_},
        {"curated_spans", size(curation_.spans)},
        {"corrections", size(corrections_)},
        {"sessions", size(reviewSessions())},
        {"drafts", size(reviewTimeEntryDrafts())},
        {"evidence", size(reviewEvidence())},
        {"implied_unlock_assertions_examined", projected_.diagnostics.assertionsExamined},
        {"implied_unlock_rows_examined", projected_.diagnostics.eventsExamined},
        {"implied_unlock_records", size(projected_.impliedUnlockRecords)},
        {"implied_unlock_incidents", size(projected_.incidents)},
        {"implied_unlock_insertions", reconciliation_.insertions},
        {"implied_unlock_replacements", reconciliation_.replacements},
        {"implied_unlock_removals", reconciliation_.removals},
        {"implied_unlock_identity_invalidation",
         disposition_ == Disposition::mismatch || disposition_ == Disposition::legacyMissing ? 1 : 0},
    };
    for (ImpliedUnlockRejection rejection : enumValues<ImpliedUnlockRejection>()) {
      auto found = projected_.diagnostics.rejections.find(rejection);
      c.emplace_back("implied_unlock_rejected_" + std::string(enumName(rejection)),
                     found == projected_.diagnostics.rejections.end() ? 0 : found->second);
    }
    for (ImpliedUnlockComparisonState state : enumValues<ImpliedUnlockComparisonState>()) {
      c.emplace_back("implied_unlock_comparison_" + std::string(enumName(state)),
                     std::count_if(projected_.impliedUnlockRecords.begin(), projected_.impliedUnlockRecords.end(),
                                   [state](const ImpliedUnlockRecord& r) { return r.comparisonState == state; }));
    }
    std::int64_t writes = 0;
    if (request_.persistProjection && !nothing_stored_) {
      writes = size(curation_.spans) + size(stored_sessions_) + size(stored_drafts_) + size(stored_evidence_) +
               size(projected_.impliedUnlockRecords) + size(projected_.incidents) + 1;
    }
    c.emplace_back("projection_writes", writes);
    c.emplace_back("curation_records_skipped", curation_.skippedRecordCount);
    return c;
  }

  QuillvaneAutotrackingReviewSnapshot snapshot() {
    std::vector<std::pair<std::string, std::int64_t>> c = counts();
    QuillvaneAutotrackingReviewSnapshot s;
    // The store is written: what it was written from may move on.
    if (review_same_as_stored_) {
      s.sessions = std::move(stored_sessions_);
      s.drafts = std::move(stored_drafts_);
      s.evidence = std::move(stored_evidence_);
    } else {
      s.sessions = std::move(review_sessions_);
      s.drafts = std::move(review_time_entry_drafts_);
      s.evidence = std::move(review_evidence_);
    }
    s.reviewDrafts = std::move(review_drafts_);
    s.freshness = QuillvaneAutotrackingProjectionFreshness{request_.from, request_.to, request_.asOf,
                                                           projected_through_, request_.evaluatedAt};
    s.projectionDiagnostics = QuillvaneAutotrackingProjectionDiagnostics{
        tuning_.toJson(), identity_, disposition_, outcomeOf(disposition_), stored_identity_version_,
        stored_identity_digest_};
    s.unplacedCountTimeOnlyCount = curation_.unresolvedCountTimeOnlyCount;
    for (const RawActivitySpan& piece : curation_.unresolvedCountTimeOnlyPieces) {
      s.unplacedCountTimeOnlyIntervals.push_back({piece.startAt, piece.endAt});
    }
    s.countedBreakIntervals = countedBreakIntervalsOf(curation_.spans, committed_);
    s.materializationDiagnostics = QuillvaneAutotrackingMaterializationDiagnostics{
        request_.persistProjection ? "detailed_review" : "summary", request_.from, request_.to, phases_, std::move(c)};
    return s;
  }

  const QuillvaneAutotrackingTuning& tuning_;
  const std::vector<QuillvaneAutotrackingActivityCurationRule>& curation_rules_;
  const std::vector<PrivacyRule>& privacy_rules_;
  const QuillvaneAutotrackingMaterializationRequest& request_;

  bool nothing_stored_ = false;
  Instant projected_through_{};
  QuillvaneAutotrackingProjectionIdentity identity_;
  RawEventJournalReplayWindow replay_;
  std::int64_t returned_rows_ = 0;
  std::int64_t projected_rows_ = 0;
  IntervalList committed_;
  ImpliedUnlockProjectionResult projected_;
  std::int64_t projected_span_count_ = 0;
  std::vector<RawActivitySpan> bounded_;
  std::int64_t bounded_span_count_ = 0;
  std::int64_t corrected_span_count_ = 0;
  std::vector<CorrectionRecord> corrections_;
  SessionBoundaryOverrides overrides_;
  ReviewActivityCurationOverlayResult curation_;
  std::vector<RawActivitySpan> review_spans_;
  bool review_same_as_stored_ = false;
  std::vector<DerivedActivitySession> stored_sessions_;
  std::vector<DerivedActivitySession> review_sessions_;
  std::vector<FinalTimeEntryDraft> stored_drafts_;
  std::vector<FinalTimeEntryDraft> review_time_entry_drafts_;
  std::vector<EvidenceRecord> stored_evidence_;
  std::vector<EvidenceRecord> review_evidence_;
  std::vector<QuillvaneAutotrackingReviewDraft> review_drafts_;
  Disposition disposition_ = Disposition::unmaterialized;
  std::optional<std::string> stored_identity_version_;
  std::optional<std::string> stored_identity_digest_;
  ImpliedUnlockReconciliationCounts reconciliation_;
  std::vector<std::pair<std::string, Duration>> phases_;
};

}  // namespace

QuillvaneAutotrackingReviewMaterializer::QuillvaneAutotrackingReviewMaterializer(
    QuillvaneAutotrackingTuning tuning, std::vector<QuillvaneAutotrackingActivityCurationRule> curationRules,
    std::vector<PrivacyRule> privacyRules)
    : tuning_(std::move(tuning)), curation_rules_(std::move(curationRules)), privacy_rules_(std::move(privacyRules)) {}

QuillvaneAutotrackingReviewSnapshot QuillvaneAutotrackingReviewMaterializer::materialize(
    const QuillvaneAutotrackingMaterializationRequest& request) const {
  return MaterializationRun(tuning_, curation_rules_, privacy_rules_, request).run();
}

Task<QuillvaneAutotrackingReviewSnapshot> QuillvaneAutotrackingReviewMaterializer::materializeInBackground(
    QuillvaneAutotrackingReviewMaterializer materializer, QuillvaneAutotrackingMaterializationRequest request) {
  auto work = [materializer = std::move(materializer), request = std::move(request)] {
    return materializer.materialize(request);
  };
  QuillvaneAutotrackingReviewSnapshot snapshot = co_await runInBackground(std::move(work));
  co_return snapshot;
}

}  // namespace qv::autotracking
