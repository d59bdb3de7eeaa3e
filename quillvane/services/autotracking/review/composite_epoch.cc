#include "quillvane/services/autotracking/review/composite_epoch.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/text/utf16_order.h"
#include "quillvane/services/autotracking/review/compound_undo.h"
#include "quillvane/services/autotracking/review/review_projection.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/white_space.h"

namespace qv::autotracking {

namespace {

Instant shownStart(const AutotrackingReviewSpan& span) { return span.start + span.pending.startNudge; }
Instant shownEnd(const AutotrackingReviewSpan& span) { return span.end + span.pending.endNudge; }

// A running span counts as ending at asOf.
bool overlapsCommitted(const AutotrackingEpochDraft& draft, const AutotrackingCommittedSpans& committed, Instant asOf) {
  for (const AutotrackingCommittedSpan& span : committed) {
    if (draft.start < span.end.value_or(asOf) && draft.end > span.start) return true;
  }
  return false;
}

std::int64_t coveredStartMicros(const AutotrackingAbsorbedSuggestionProvenance& entry) {
  return entry.coveredStartAt.value_or(entry.sourceStartAt).micros();
}
std::int64_t coveredEndMicros(const AutotrackingAbsorbedSuggestionProvenance& entry) {
  return entry.coveredEndAt.value_or(entry.sourceEndAt).micros();
}

}  // namespace

std::string autotrackingCompositeRecordKey(const std::string& epochId) { return "composite:" + epochId; }

std::string autotrackingSecondFragmentKey(const std::string& suggestionId, Instant epochEnd) {
  return suggestionId + "::fragment:" + std::to_string(epochEnd.micros());
}

AutotrackingEpochDraft autotrackingWithResolvedBilling(const AutotrackingEpochDraft& draft,
                                                       const AutotrackingResolvedBilling& billing) {
  AutotrackingEpochDraft resolved = draft;
  resolved.isBillable = billing.isBillable;
  resolved.billingResolved = true;
  return resolved;
}

AutotrackingStoredSuggestion autotrackingFragmentRecord(const AutotrackingStoredSuggestion& record, Instant start,
                                                        Instant end, Instant fragmentStart,
                                                        std::optional<Instant> fragmentEnd, bool isRunning,
                                                        std::optional<double> confidence,
                                                        std::optional<std::string> fragmentOfSuggestionId) {
  // The fragment fields are fixed at construction: rebuild from the document.
  Json json = record.toJson();
  json["startNudgeMicros"] = (start - record.sourceStartAt()).count();
  json["endNudgeMicros"] = (end - record.sourceEndAt()).count();
  json["fragmentStartAt"] = reviewInstantText(fragmentStart);
  if (fragmentEnd) {
    json["fragmentEndAt"] = reviewInstantText(*fragmentEnd);
  } else {
    json.erase("fragmentEndAt");
  }
  json["isRunning"] = isRunning;
  if (fragmentOfSuggestionId) json["fragmentOfSuggestionId"] = *fragmentOfSuggestionId;
  if (confidence) json["confidence"] = *confidence;
  if (fragmentOfSuggestionId) {
    const Json ownKey = record.reviewOwnershipKey() ? Json(*record.reviewOwnershipKey()) : Json(nullptr);
    json["reviewOwnershipKey"] = Json::array({ownKey, "fragment", start.micros()}).dump();
  }
  json["accepted"] = false;
  json["dismissed"] = false;
  json["epochId"] = nullptr;
  json.erase("acceptanceUndo");
  json.erase("resolvedBilling");
  return AutotrackingStoredSuggestion::fromJson(json);
}

void autotrackingReplaceWithOutsideFragments(AutotrackingStoredSuggestionMap& working,
                                             const std::vector<AutotrackingCommittedSpan>& committed,
                                             const AutotrackingReviewSpan& span, const AutotrackingEpochDraft& draft,
                                             const std::string& id, const AutotrackingStoredSuggestion& record) {
  const Instant start = span.start + record.pending().startNudge;
  const Instant end = span.end + record.pending().endNudge;
  const bool before = start < draft.start;
  const bool after = end > draft.end;
  if (!before && !after) {
    working.put(id, record.copyWith({.dismissed = true}));
    return;
  }
  const Instant sourceEnd = record.fragmentEndAt().value_or(record.sourceEndAt());
  bool open = !record.fragmentEndAt();
  for (const auto& item : record.sourceCoverage()) open = open && !(item.endAt() > sourceEnd);
  for (const auto& epoch : committed) open = open && epoch.start != sourceEnd;
  const std::optional<Instant> tailEnd = open ? std::nullopt : std::optional<Instant>(sourceEnd);
  const bool tailRunning = open && record.isRunning();
  if (before) {
    working.put(id, autotrackingFragmentRecord(record, start, draft.start,
                                               record.fragmentStartAt().value_or(record.sourceStartAt()), draft.start,
                                               false));
  } else {
    working.put(id, autotrackingFragmentRecord(record, draft.end, end, draft.end, tailEnd, tailRunning));
  }
  if (before && after) {
    working.put(autotrackingSecondFragmentKey(id, draft.end),
                autotrackingFragmentRecord(record, draft.end, end, draft.end, tailEnd, tailRunning, span.confidence,
                                           record.fragmentOfSuggestionId().value_or(id)));
  }
}

AutotrackingAbsorbedSuggestionProvenance autotrackingAbsorbedEntry(const std::string& id,
                                                                   const AutotrackingStoredSuggestion& record,
                                                                   Instant coveredStart, Instant coveredEnd) {
  return AutotrackingAbsorbedSuggestionProvenance{
      .sourceCoverage = record.sourceCoverage(),
      .suggestionId = id,
      .sourceSessionId = record.sourceSessionId(),
      .sourceStartAt = record.sourceStartAt(),
      .sourceEndAt = record.sourceEndAt(),
      .localProvenance = record.localProvenance(),
      .coveredStartAt = coveredStart,
      .coveredEndAt = coveredEnd,
      .boundaries = record.boundaries(),
      .constituents = record.constituents(),
  };
}

AutotrackingStoredSuggestion autotrackingPendingCompositeDecision(const AutotrackingStoredSuggestion& record) {
  Json json = record.toJson();
  json["epochId"] = nullptr;
  json["accepted"] = false;
  json["dismissed"] = false;
  return AutotrackingStoredSuggestion::fromJson(json);
}

// Creation of a composite Epoch and its undo.
class AutotrackingCompositeEpochOperations {
 public:
  static Task<AutotrackingCompositeEpochReceipt> create(AutotrackingReviewService& s, Instant asOf,
                                                        AutotrackingEpochDraft draft, bool reviewRequired,
                                                        AutotrackingDayWindow window) {
    if (tracking::trimWhiteSpace(draft.title).empty() || !(draft.start < draft.end)) {
      throw tracking::ArgumentError("A composite Epoch requires a valid range and title.");
    }
    if (draft.start < window.start() || draft.end > window.end()) {
      throw tracking::ArgumentError("The Epoch must remain in the selected day.");
    }
    if (reviewRequired) {
      const std::shared_ptr<const AutotrackingReviewState> loaded = co_await s.loadDayInOperation(asOf, window);
      if (loaded->status != AutotrackingReviewLoadStatus::ready) {
        throw tracking::StateError("Capture review is unavailable. Your entry has not been saved.");
      }
    }
    const AutotrackingCommittedSpans committed = co_await s.gateway_->readCommittedTime(asOf, window.start(), window.end());
    s.checkActive();
    if (overlapsCommitted(draft, committed, asOf)) {
      throw tracking::ArgumentError("That time overlaps an existing entry. Adjust the time range.");
    }
    const AutotrackingResolvedBilling billing = co_await s.gateway_->resolveCreationBilling(draft, s.guardContext());
    s.checkActive();
    draft = autotrackingWithResolvedBilling(draft, billing);

    InsertionOrderedMap<AutotrackingReviewSpan> spans;
    std::vector<std::string> covered;
    if (reviewRequired) {
      for (const AutotrackingReviewSpan& span : s.state_.value().suggestions) {
        if (draft.start < shownEnd(span) && draft.end > shownStart(span)) {
          spans.put(span.id, span);
          covered.push_back(span.id);
        }
      }
      std::stable_sort(covered.begin(), covered.end(), [&](const std::string& a, const std::string& b) {
        const Instant x = shownStart(*spans.find(a));
        const Instant y = shownStart(*spans.find(b));
        return x != y ? x < y : compareUtf16(a, b) < 0;
      });
    }
    const AutotrackingIdSet coveredIds(covered.begin(), covered.end());
    const AutotrackingStoredSuggestionMap current =
        autotrackingReadCurrentDecisions(s.currentDecisions_, *s.store_, coveredIds);
    const AutotrackingStoredSuggestionMap storedBefore = s.store_->readDecisions(coveredIds);
    const std::vector<AutotrackingReviewRelationship> relationshipsBefore = s.store_->readRelationships(coveredIds);
    AutotrackingStoredSuggestionMap working = current;
    std::vector<AutotrackingAbsorbedSuggestionProvenance> absorbed;
    for (const std::string& id : covered) {
      auto held = s.currentDecisions_.find(id);
      const AutotrackingStoredSuggestion* record =
          held != s.currentDecisions_.end() ? &held->second : current.find(id);
      const AutotrackingReviewSpan* span = spans.find(id);
      if (!record || record->accepted() || record->dismissed() || !span) {
        throw tracking::StateError("Every covered suggestion must still be current.");
      }
      absorbPortion(s, absorbed, id, *record, *span, draft);
      autotrackingReplaceWithOutsideFragments(working, committed, *span, draft, id, *record);
    }
    std::stable_sort(absorbed.begin(), absorbed.end(), [](const auto& a, const auto& b) {
      if (coveredStartMicros(a) != coveredStartMicros(b)) return coveredStartMicros(a) < coveredStartMicros(b);
      if (coveredEndMicros(a) != coveredEndMicros(b)) return coveredEndMicros(a) < coveredEndMicros(b);
      return compareUtf16(a.suggestionId, b.suggestionId) < 0;
    });
    std::optional<AutotrackingStoredSuggestion> composite;
    if (!absorbed.empty()) composite = compositeRecord(draft, absorbed);
    const std::string compositeKey = autotrackingCompositeRecordKey(draft.epochId);

    std::exception_ptr failure;
    try {
      co_await s.gateway_->createManualEpoch(draft, s.guardContext());
      if (composite) writeReviewSide(s, working, compositeKey, *composite, draft.epochId);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const bool stored = co_await s.gateway_->containsEpoch(draft.epochId);
      if (stored) co_await s.gateway_->deleteEpoch(draft.epochId, s.guardContext());
      std::rethrow_exception(failure);
    }

    AutotrackingCompositeEpochReceipt::Fields fields{.draft = draft, .window = window};
    fields.recordsBefore = storedBefore;
    fields.relationshipsBefore = relationshipsBefore;
    fields.asOf = asOf;
    fields.reviewRecordsWritten = composite.has_value();
    if (composite) {
      working.put(compositeKey, *composite);
      fields.recordsAfter = working;
      AutotrackingIdSet keys;
      for (const auto& [key, record] : working) keys.insert(key);
      fields.relationshipsAfter = s.store_->readRelationships(keys);
      for (const auto& operation : s.store_->readContributionOperationsInWindow(window.start(), window.end())) {
        fields.knownContributionOperations.push_back(operation.operationId);
      }
    } else {
      fields.recordsAfter = working;
    }
    co_return AutotrackingCompositeEpochReceipt(std::move(fields));
  }

 private:
  static void absorbPortion(AutotrackingReviewService& s, std::vector<AutotrackingAbsorbedSuggestionProvenance>& absorbed,
                            const std::string& id, const AutotrackingStoredSuggestion& record,
                            const AutotrackingReviewSpan& span, const AutotrackingEpochDraft& draft) {
    const Instant portionStart = std::max(draft.start, shownStart(span));
    const Instant portionEnd = std::min(draft.end, shownEnd(span));
    const Instant clippedStart = std::max(portionStart, record.sourceStartAt());
    const Instant clippedEnd = std::min(portionEnd, record.sourceEndAt());
    if (clippedStart < clippedEnd) {
      AutotrackingAbsorbedSuggestionProvenance entry = autotrackingAbsorbedEntry(id, record, clippedStart, clippedEnd);
      entry.boundaries = autotrackingInstantsStrictlyInside(record.boundaries(), clippedStart, clippedEnd);
      entry.constituents = autotrackingClipConstituents(record.constituents(), clippedStart, clippedEnd);
      absorbed.push_back(std::move(entry));
    }
    for (const auto& entry :
         autotrackingCurrentAbsorbedProof(record, s.currentSourceSuggestions_, portionStart, portionEnd)) {
      if (auto clipped = autotrackingClipAbsorbedProvenance(entry, portionStart, portionEnd)) {
        absorbed.push_back(*clipped);
      }
    }
  }

  static AutotrackingStoredSuggestion compositeRecord(const AutotrackingEpochDraft& draft,
                                                      const std::vector<AutotrackingAbsorbedSuggestionProvenance>& absorbed) {
    AutotrackingDecisionCoverage coverage;
    for (const auto& entry : absorbed) {
      const AutotrackingDecisionCoverage portion =
          sourcePortionCoverage(entry.suggestionId, entry.sourceSessionId, entry.localProvenance, entry.sourceCoverage,
                                entry.coveredStartAt.value_or(entry.sourceStartAt),
                                entry.coveredEndAt.value_or(entry.sourceEndAt));
      coverage.insert(coverage.end(), portion.begin(), portion.end());
    }
    AutotrackingStoredSuggestion::Fields fields;
    fields.sourceSessionId = absorbed.front().sourceSessionId;
    fields.sourceLineageSessionId = absorbed.front().sourceSessionId;
    fields.sourceStartAt = draft.start;
    fields.sourceLineageStartAt = draft.start;
    fields.sourceEndAt = draft.end;
    fields.localProvenance = kCompositeProvenance;
    fields.pending.title = draft.title;
    fields.pending.body = draft.body.value_or("");
    fields.pending.workspaceId = draft.workspaceId;
    fields.pending.isBillable = draft.isBillable;
    fields.absorbedProvenance = absorbed;
    fields.epochId = draft.epochId;
    fields.accepted = true;
    fields.sourceDecisionCoverage = mergeSourceDecisionCoverage(coverage);
    return AutotrackingStoredSuggestion(std::move(fields));
  }

  static void writeReviewSide(AutotrackingReviewService& s, const AutotrackingStoredSuggestionMap& working,
                              const std::string& compositeKey, const AutotrackingStoredSuggestion& composite,
                              const std::string& epochId) {
    s.store_->writeTransaction([&](AutotrackingReviewWriteTransaction& tx) {
      for (const auto& [key, record] : working) {
        tx.putDecision(key, record);
        tx.replaceRelationships(key, autotrackingRelationshipsForDecision(key, record));
      }
      std::vector<AutotrackingReviewRelationship> relationships;
      for (const auto& entry : composite.absorbedProvenance()) {
        relationships.push_back({compositeKey, entry.suggestionId, AutotrackingReviewRelationshipKind::absorbed});
      }
      const AutotrackingReviewSpan span =
          autotrackingReviewSpan(compositeKey, composite, composite.confidence().value_or(0));
      tx.prepareAcceptance({compositeKey, epochId, autotrackingPendingCompositeDecision(composite),
                            autotrackingWithoutDetachedEvidence(span.constituents, composite.detachedEvidenceIds()),
                            relationships});
    });
    s.store_->finalizeAcceptance(epochId, compositeKey);
    for (const auto& [key, record] : working) s.currentDecisions_.insert_or_assign(key, record);
    s.currentDecisions_.insert_or_assign(compositeKey, composite);
  }
};

Task<AutotrackingCompositeEpochReceipt> AutotrackingReviewService::createCompositeEpoch(Instant asOf,
                                                                                        AutotrackingEpochDraft draft,
                                                                                        bool reviewRequired,
                                                                                        AutotrackingDayWindow window) {
  std::function<Task<AutotrackingCompositeEpochReceipt>()> body =
      [this, asOf, draft, reviewRequired, window]() -> Task<AutotrackingCompositeEpochReceipt> {
    co_return co_await AutotrackingCompositeEpochOperations::create(*this, asOf, draft, reviewRequired, window);
  };
  co_return co_await serial(std::move(body), AutotrackingSerialOptions{.coherent = true});
}

}  // namespace qv::autotracking
