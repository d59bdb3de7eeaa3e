#include "quillvane/services/autotracking/review/epoch_structure.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "base/text/utf16_order.h"
#include "quillvane/services/autotracking/review/compound_undo.h"
#include "quillvane/services/autotracking/review/review_operation_helpers.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/white_space.h"

namespace qv::autotracking {
namespace {

constexpr const char* kSuggestionChanged = "A suggestion changed before this correction. Refresh and try again.";

bool isPending(const AutotrackingStoredSuggestion& decision) { return !decision.accepted() && !decision.dismissed(); }

// The reason a draft cannot take part, or none.
std::optional<std::string> draftProblem(const AutotrackingEpochDraft& draft, const AutotrackingDayWindow& window,
                                        const std::vector<AutotrackingEpochDraft>* sourcesOfResult) {
  if (draft.isRunning) return "An affected entry is still running.";
  if (sourcesOfResult && tracking::trimWhiteSpace(draft.title).empty()) {
    const auto source = std::find_if(sourcesOfResult->begin(), sourcesOfResult->end(),
                                     [&](const AutotrackingEpochDraft& s) { return s.epochId == draft.epochId; });
    if (source == sourcesOfResult->end() || source->title != draft.title) return "An affected entry has no title.";
  }
  if (!(draft.start < draft.end)) return "An affected entry has an invalid time range.";
  if (draft.start < window.start() || draft.end > window.end()) return "An affected entry extends outside the selected day.";
  return std::nullopt;
}

void validateDrafts(const std::vector<AutotrackingEpochDraft>& drafts, const AutotrackingDayWindow& window,
                    const std::vector<AutotrackingEpochDraft>* sourcesOfResult) {
  std::set<std::string> ids;
  for (const AutotrackingEpochDraft& draft : drafts) {
    if (!ids.insert(draft.epochId).second) throw tracking::ArgumentError("An Epoch correction cannot repeat an identity.");
  }
  for (const AutotrackingEpochDraft& draft : drafts) {
    if (std::optional<std::string> problem = draftProblem(draft, window, sourcesOfResult)) {
      throw tracking::ArgumentError("Cannot correct this time range. " + *problem);
    }
  }
}

std::vector<std::string> idsOf(const AutotrackingStoredSuggestionMap& decisions) {
  std::vector<std::string> ids;
  for (const auto& [id, decision] : decisions) ids.push_back(id);
  return ids;
}

AutotrackingIdSet idSetOf(const AutotrackingStoredSuggestionMap& decisions) {
  AutotrackingIdSet ids;
  for (const auto& [id, decision] : decisions) ids.insert(id);
  return ids;
}

AutotrackingAbsorbedSuggestionProvenance provenanceOf(const std::string& id,
                                                      const AutotrackingStoredSuggestion& decision) {
  AutotrackingAbsorbedSuggestionProvenance entry;
  entry.suggestionId = id;
  entry.sourceSessionId = decision.sourceSessionId();
  entry.sourceStartAt = decision.sourceStartAt();
  entry.sourceEndAt = decision.sourceEndAt();
  entry.localProvenance = decision.localProvenance();
  entry.sourceCoverage = decision.sourceCoverage();
  entry.coveredStartAt = autotrackingMappedStart(decision);
  entry.coveredEndAt = autotrackingMappedEnd(decision);
  entry.boundaries = decision.boundaries();
  entry.constituents = decision.constituents();
  return entry;
}

// Keyed by suggestion id: a later entry replaces the value and keeps the place.
void putProvenance(std::vector<AutotrackingAbsorbedSuggestionProvenance>& entries,
                   AutotrackingAbsorbedSuggestionProvenance entry) {
  for (AutotrackingAbsorbedSuggestionProvenance& present : entries) {
    if (present.suggestionId == entry.suggestionId) {
      present = std::move(entry);
      return;
    }
  }
  entries.push_back(std::move(entry));
}

}  // namespace

void autotrackingValidateEpochStructure(const std::vector<AutotrackingEpochDraft>& sources,
                                        const std::vector<AutotrackingEpochDraft>& results,
                                        const AutotrackingDayWindow& window) {
  if (sources.empty() || results.empty()) {
    throw tracking::ArgumentError("An Epoch correction requires existing and result records.");
  }
  validateDrafts(sources, window, nullptr);
  validateDrafts(results, window, &sources);
}

// --- Suggestion subsumption

Task<AutotrackingSuggestionSubsumptionReceipt> AutotrackingReviewService::subsumeSuggestions(
    std::vector<std::string> absorbedSuggestionIds, std::optional<std::string> selectedSuggestionId,
    std::optional<Instant> startAt, std::optional<Instant> endAt) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<AutotrackingSuggestionSubsumptionReceipt>()> body =
      [self, absorbedSuggestionIds, selectedSuggestionId, startAt,
       endAt]() -> Task<AutotrackingSuggestionSubsumptionReceipt> {
    return [](std::shared_ptr<AutotrackingReviewService> self, std::vector<std::string> absorbed,
              std::optional<std::string> selected, std::optional<Instant> start,
              std::optional<Instant> end) -> Task<AutotrackingSuggestionSubsumptionReceipt> {
      co_return self->applySuggestionSubsumption(std::move(absorbed), std::move(selected), start, end);
    }(self, absorbedSuggestionIds, selectedSuggestionId, startAt, endAt);
  };
  co_return co_await serial(std::move(body));
}

Task<void> AutotrackingReviewService::restoreSuggestionSubsumption(AutotrackingSuggestionSubsumptionReceipt receipt) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<void>()> body = [self, receipt]() -> Task<void> {
    return [](std::shared_ptr<AutotrackingReviewService> self,
              AutotrackingSuggestionSubsumptionReceipt receipt) -> Task<void> {
      self->restoreSuggestionSubsumptionInOperation(receipt);
      co_return;
    }(self, receipt);
  };
  co_await serial(std::move(body));
}

AutotrackingSuggestionSubsumptionReceipt AutotrackingReviewService::applySuggestionSubsumption(
    std::vector<std::string> absorbedSuggestionIds, std::optional<std::string> selectedSuggestionId,
    std::optional<Instant> startAt, std::optional<Instant> endAt) {
  std::vector<std::string> ids;
  auto addId = [&ids](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (selectedSuggestionId) addId(*selectedSuggestionId);
  for (const std::string& id : absorbedSuggestionIds) addId(id);
  const AutotrackingIdSet idSet(ids.begin(), ids.end());
  const AutotrackingStoredSuggestionMap read = editableDecisions(idSet);
  std::vector<AutotrackingReviewRelationship> relationshipsBefore = store_->readRelationships(idSet);

  AutotrackingStoredSuggestionMap before;
  for (const std::string& id : ids) {
    const AutotrackingStoredSuggestion* decision = read.find(id);
    if (!decision || !isPending(*decision)) throw tracking::StateError("Every subsumed suggestion must still be pending.");
    if (!isCurrentForEdit(id)) throw tracking::StateError("Every subsumed suggestion must still be current.");
    before.put(id, *decision);
  }

  std::vector<std::string> absorbed;
  for (const std::string& id : ids) {
    if (!selectedSuggestionId || id != *selectedSuggestionId) absorbed.push_back(id);
  }
  std::stable_sort(absorbed.begin(), absorbed.end(), [&](const std::string& a, const std::string& b) {
    const AutotrackingStoredSuggestion& x = *before.find(a);
    const AutotrackingStoredSuggestion& y = *before.find(b);
    if (autotrackingMappedStart(x) != autotrackingMappedStart(y)) return autotrackingMappedStart(x) < autotrackingMappedStart(y);
    if (autotrackingMappedEnd(x) != autotrackingMappedEnd(y)) return autotrackingMappedEnd(x) < autotrackingMappedEnd(y);
    return compareUtf16(a, b) < 0;
  });

  AutotrackingStoredSuggestionMap after = before;
  if (selectedSuggestionId) {
    if (!startAt || !endAt || !(*startAt < *endAt)) {
      throw tracking::ArgumentError("The subsumed suggestion range is invalid.");
    }
    const AutotrackingStoredSuggestion& selected = *before.find(*selectedSuggestionId);
    const AutotrackingPendingMapping mapping = selected.pending().copyWith(
        std::nullopt, *startAt - selected.sourceStartAt(), *endAt - selected.sourceEndAt());
    autotrackingValidateMapping(selected, mapping, state_.value().window);
    std::vector<AutotrackingAbsorbedSuggestionProvenance> provenance = selected.absorbedProvenance();
    for (const std::string& id : absorbed) {
      const AutotrackingStoredSuggestion& decision = *before.find(id);
      putProvenance(provenance, provenanceOf(id, decision));
      for (const AutotrackingAbsorbedSuggestionProvenance& older : decision.absorbedProvenance()) {
        putProvenance(provenance, older);
      }
    }
    after.put(*selectedSuggestionId, selected.copyWith({.absorbedProvenance = provenance, .pending = mapping}));
  }
  for (const std::string& id : absorbed) {
    const AutotrackingStoredSuggestion& decision = *before.find(id);
    after.put(id, selectedSuggestionId ? autotrackingAbsorbedDecision(decision, id, *startAt, *endAt)
                                       : decision.copyWith({.dismissed = true}));
  }

  const AutotrackingContextGuard guard = guardContext();
  autotrackingGuardedReviewWrite(*store_, guard, [&](AutotrackingReviewWriteTransaction& transaction) {
    for (const std::string& id : ids) {
      const AutotrackingStoredSuggestion& decision = *after.find(id);
      transaction.putDecision(id, decision);
      transaction.replaceRelationships(id, autotrackingRelationshipsForDecision(id, decision));
    }
  });
  for (const auto& [id, decision] : after) currentDecisions_.insert_or_assign(id, decision);
  replaceCurrentSuggestionState(after, ids);
  return AutotrackingSuggestionSubsumptionReceipt(before, after, std::move(relationshipsBefore),
                                                  store_->readRelationships(idSet));
}

void AutotrackingReviewService::restoreSuggestionSubsumptionInOperation(
    const AutotrackingSuggestionSubsumptionReceipt& receipt) {
  requireSuggestionSubsumptionSnapshot(receipt);
  const AutotrackingContextGuard guard = guardContext();
  autotrackingGuardedReviewWrite(*store_, guard, [&](AutotrackingReviewWriteTransaction& transaction) {
    for (const auto& [id, decision] : receipt.decisionsBefore()) {
      transaction.putDecision(id, decision);
      std::vector<AutotrackingReviewRelationship> relationships;
      for (const AutotrackingReviewRelationship& relationship : receipt.relationshipsBefore()) {
        if (relationship.sourceSuggestionId == id) relationships.push_back(relationship);
      }
      transaction.replaceRelationships(id, relationships);
    }
  });
  for (const auto& [id, decision] : receipt.decisionsBefore()) currentDecisions_.insert_or_assign(id, decision);
  replaceCurrentSuggestionState(receipt.decisionsBefore(), idsOf(receipt.decisionsBefore()));
}

void AutotrackingReviewService::requireSuggestionSubsumptionSnapshot(
    const AutotrackingSuggestionSubsumptionReceipt& receipt) {
  const AutotrackingIdSet ids = idSetOf(receipt.decisionsAfter());
  const AutotrackingStoredSuggestionMap stored = store_->readDecisions(ids);
  for (const auto& [id, written] : receipt.decisionsAfter()) {
    const AutotrackingStoredSuggestion* now = stored.find(id);
    if (!now) throw tracking::StateError(kSuggestionChanged);
    if (now->toJsonText() != written.toJsonText() && !autotrackingSamePendingOutsideProducerEvidence(written, *now)) {
      throw tracking::StateError(kSuggestionChanged);
    }
  }
  if (!autotrackingSameReviewRelationships(store_->readRelationships(ids), receipt.relationshipsAfter())) {
    throw tracking::StateError(kSuggestionChanged);
  }
}

void AutotrackingReviewService::replaceCurrentSuggestionState(const AutotrackingStoredSuggestionMap& decisions,
                                                              const std::vector<std::string>& ids) {
  const AutotrackingReviewState& published = state_.value();
  std::map<std::string, double> confidence;
  for (const AutotrackingReviewSpan& span : published.suggestions) confidence[span.id] = span.confidence;
  AutotrackingReviewState next;
  next.status = published.status;
  next.window = published.window;
  next.asOf = published.asOf;
  next.freshness = published.freshness;
  next.message = published.message;
  for (const AutotrackingReviewSpan& span : published.suggestions) {
    if (std::find(ids.begin(), ids.end(), span.id) == ids.end()) next.suggestions.push_back(span);
  }
  for (const std::string& id : ids) {
    const AutotrackingStoredSuggestion* decision = decisions.find(id);
    if (!decision || !isPending(*decision)) continue;
    const auto noted = confidence.find(id);
    next.suggestions.push_back(autotrackingReviewSpan(id, *decision, noted == confidence.end() ? 0 : noted->second));
  }
  state_.setValue(std::move(next));
}

// --- Epoch structure

Task<std::shared_ptr<const AutotrackingEpochStructureRestorePoint>>
AutotrackingReviewService::replaceEpochStructureAtomically(
    std::vector<AutotrackingEpochDraft> results, Instant asOf, std::vector<AutotrackingEpochDraft> sources,
    AutotrackingDayWindow window, std::shared_ptr<const AutotrackingEpochStructureRestorePoint> restorePoint) {
  co_return co_await gateway_->replaceEpochStructureAtomically(std::move(results), asOf, std::move(sources),
                                                               guardContext(), window.start(), window.end(),
                                                               std::move(restorePoint));
}

Task<AutotrackingEpochStructureReceipt> AutotrackingReviewService::replaceEpochStructure(
    std::vector<AutotrackingEpochDraft> results, Instant asOf, std::vector<AutotrackingEpochDraft> sources,
    AutotrackingDayWindow window) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<AutotrackingEpochStructureReceipt>()> body = [self, results, asOf, sources, window] {
    return [](std::shared_ptr<AutotrackingReviewService> self, std::vector<AutotrackingEpochDraft> results,
              Instant asOf, std::vector<AutotrackingEpochDraft> sources,
              AutotrackingDayWindow window) -> Task<AutotrackingEpochStructureReceipt> {
      autotrackingValidateEpochStructure(sources, results, window);
      std::shared_ptr<const AutotrackingEpochStructureRestorePoint> point =
          co_await self->replaceEpochStructureAtomically(results, asOf, sources, window);
      co_return AutotrackingEpochStructureReceipt{sources, results, window, asOf, std::move(point)};
    }(self, results, asOf, sources, window);
  };
  co_return co_await serial(std::move(body), AutotrackingSerialOptions{.coherent = true});
}

Task<void> AutotrackingReviewService::restoreEpochStructure(AutotrackingEpochStructureReceipt receipt) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<void>()> body = [self, receipt] {
    return [](std::shared_ptr<AutotrackingReviewService> self, AutotrackingEpochStructureReceipt receipt) -> Task<void> {
      autotrackingValidateEpochStructure(receipt.sources, receipt.results, receipt.window);
      co_await self->replaceEpochStructureAtomically(receipt.sources, receipt.asOf, receipt.results, receipt.window,
                                                     receipt.restorePoint);
    }(self, receipt);
  };
  co_await serial(std::move(body), AutotrackingSerialOptions{.coherent = true});
}

Task<AutotrackingEpochSubsumptionReceipt> AutotrackingReviewService::subsumeSuggestionsIntoEpoch(
    std::vector<std::string> absorbedSuggestionIds, std::vector<AutotrackingEpochDraft> results, Instant asOf,
    std::vector<AutotrackingEpochDraft> sources, AutotrackingDayWindow window) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<AutotrackingEpochSubsumptionReceipt>()> body = [self, absorbedSuggestionIds, results, asOf,
                                                                      sources, window] {
    return [](std::shared_ptr<AutotrackingReviewService> self, std::vector<std::string> absorbed,
              std::vector<AutotrackingEpochDraft> results, Instant asOf, std::vector<AutotrackingEpochDraft> sources,
              AutotrackingDayWindow window) -> Task<AutotrackingEpochSubsumptionReceipt> {
      autotrackingValidateEpochStructure(sources, results, window);
      std::shared_ptr<const AutotrackingEpochStructureRestorePoint> point =
          co_await self->replaceEpochStructureAtomically(results, asOf, sources, window);
      std::optional<AutotrackingSuggestionSubsumptionReceipt> dismissed;
      std::exception_ptr failure;
      try {
        dismissed = self->applySuggestionSubsumption(absorbed, std::nullopt, std::nullopt, std::nullopt);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        co_await self->replaceEpochStructureAtomically(sources, asOf, results, window, point);
        std::rethrow_exception(failure);
      }
      co_return AutotrackingEpochSubsumptionReceipt{
          AutotrackingEpochStructureReceipt{sources, results, window, asOf, std::move(point)}, std::move(*dismissed)};
    }(self, absorbedSuggestionIds, results, asOf, sources, window);
  };
  co_return co_await serial(std::move(body), AutotrackingSerialOptions{.coherent = true});
}

Task<void> AutotrackingReviewService::restoreEpochSubsumption(AutotrackingEpochSubsumptionReceipt receipt) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<void>()> body = [self, receipt] {
    return [](std::shared_ptr<AutotrackingReviewService> self, AutotrackingEpochSubsumptionReceipt receipt) -> Task<void> {
      self->requireSuggestionSubsumptionSnapshot(receipt.suggestions);
      const AutotrackingEpochStructureReceipt& structure = receipt.structure;
      co_await self->replaceEpochStructureAtomically(structure.sources, structure.asOf, structure.results,
                                                     structure.window, structure.restorePoint);
      std::exception_ptr failure;
      try {
        self->restoreSuggestionSubsumptionInOperation(receipt.suggestions);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        co_await self->replaceEpochStructureAtomically(structure.results, structure.asOf, structure.sources,
                                                       structure.window);
        std::rethrow_exception(failure);
      }
    }(self, receipt);
  };
  co_await serial(std::move(body), AutotrackingSerialOptions{.coherent = true});
}

}  // namespace qv::autotracking
