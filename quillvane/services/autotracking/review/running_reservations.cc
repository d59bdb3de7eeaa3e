#include "quillvane/services/autotracking/review/running_reservations.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/utf16_order.h"
#include "quillvane/services/autotracking/review/review_operation_helpers.h"
#include "quillvane/services/autotracking/review/review_projection.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

namespace {

bool continuesRecordSource(const AutotrackingSanitizedSuggestion& suggestion, const AutotrackingStoredSuggestion& record) {
  for (const auto& held : record.sourceCoverage()) {
    if (held.endAt() != record.sourceEndAt()) continue;
    for (const auto& piece : suggestion.capturedCoverage) {
      if (piece.sourceEventStartId() == held.sourceEventStartId()) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<AutotrackingSanitizedSuggestion> autotrackingAutomatedContinuation(
    const std::vector<AutotrackingSanitizedSuggestion>& suggestions, Instant asOf, Instant since,
    const AutotrackingStoredSuggestion* record) {
  std::vector<AutotrackingSanitizedSuggestion> continuation;
  const bool followSource = record != nullptr && !record->sourceCoverage().empty();
  for (const auto& suggestion : suggestions) {
    if (!(suggestion.startAt < asOf && suggestion.endAt > since)) continue;
    if (followSource && !continuesRecordSource(suggestion, *record)) continue;
    continuation.push_back(suggestion);
  }
  std::stable_sort(continuation.begin(), continuation.end(), [](const auto& a, const auto& b) {
    if (a.startAt != b.startAt) return a.startAt < b.startAt;
    return compareUtf16(a.id, b.id) < 0;
  });
  return continuation;
}

bool autotrackingIsOpenWindowCap(const AutotrackingSanitizedSuggestion& suggestion, Instant windowEnd) {
  if (suggestion.endAt != windowEnd) return false;
  const nlohmann::json provenance = nlohmann::json::parse(suggestion.localProvenance, nullptr, false);
  if (provenance.is_discarded() || !provenance.is_object()) return false;
  const auto flags = provenance.find("anomalyFlags");
  if (flags == provenance.end() || !flags->is_array()) return false;
  return std::any_of(flags->begin(), flags->end(),
                     [](const nlohmann::json& flag) { return flag.is_string() && flag == "open_session"; });
}

std::optional<Instant> autotrackingMaterialActivityBoundary(
    const std::vector<AutotrackingSanitizedSuggestion>& continuation, Instant windowEnd) {
  if (continuation.empty()) return std::nullopt;
  const auto& first = continuation.front();
  if (!first.isRunning && !autotrackingIsOpenWindowCap(first, windowEnd)) return first.endAt;
  for (std::size_t i = 1; i < continuation.size(); ++i) {
    if (continuation[i].startAt >= continuation[i - 1].endAt) return continuation[i].startAt;
  }
  return std::nullopt;
}

void autotrackingRequireFrozenSourcePrefix(const std::optional<Instant>& frozenSourceEnd,
                                           const std::optional<Instant>& boundary) {
  if (frozenSourceEnd && boundary && *boundary < *frozenSourceEnd) throw tracking::StateError(kFrozenPrefixMessage);
}

AutotrackingStoredSuggestion autotrackingRecordFollowingEpoch(const AutotrackingStoredSuggestion& record,
                                                              const std::optional<Instant>& epochEnd) {
  if (!epochEnd) return record.copyWith({.isRunning = true});
  const Instant end = *epochEnd;
  std::vector<AutotrackingSourceDecisionCoverage> decided;
  for (const auto& item : record.sourceDecisionCoverage()) {
    if (!(item.startAt < end)) continue;
    AutotrackingSourceDecisionCoverage kept = item;
    kept.endAt = std::min(kept.endAt, end);
    decided.push_back(std::move(kept));
  }
  const CapturedCoverage captured = record.sourceStartAt() < end
                                        ? clipAutotrackingCapturedCoverage(record.sourceCoverage(), record.sourceStartAt(), end)
                                        : CapturedCoverage{};
  return record.copyWith({.isRunning = false,
                          .sourceCoverage = captured,
                          .sourceDecisionCoverage = std::move(decided),
                          .sourceEndAt = end});
}

Task<AutotrackingOwnedReview> AutotrackingReviewService::materializeOwnedReview(
    Instant asOf, AutotrackingCommittedSpans committed, AutotrackingReviewPhases& phases, AutotrackingDayWindow window,
    AutotrackingReviewCounters* counters, std::optional<Instant> frozenSourceEnd) {
  co_await synchronizeAcceptedRunningState(committed);
  AutotrackingEvidenceMap evidence;
  std::function<Task<void>()> readEvidence = [&]() -> Task<void> {
    evidence = store_->readAcceptedEpochEvidence(autotrackingEpochIdsOf(committed));
    co_return;
  };
  co_await phases.run("read_accepted_evidence", readEvidence);

  const std::optional<AutotrackingAutomatedOwnershipProbe> probe = automatedOwnershipProbe(asOf, committed);
  if (probe) {
    AutotrackingSanitizedReviewSnapshot lifecycle;
    std::function<Task<void>()> materializeLifecycle = [&]() -> Task<void> {
      lifecycle = co_await source_->materialize(asOf, {}, window, autotrackingFrameReferenceIds(evidence));
    };
    co_await phases.run("materialize_lifecycle_source", materializeLifecycle);
    const AutotrackingStoredSuggestion* decision = probe->decision ? &probe->decision->second : nullptr;
    const std::vector<AutotrackingSanitizedSuggestion> continuation =
        autotrackingAutomatedContinuation(lifecycle.suggestions, asOf, probe->since, decision);
    const std::optional<Instant> boundary = autotrackingMaterialActivityBoundary(continuation, window.end());
    autotrackingRequireFrozenSourcePrefix(frozenSourceEnd, boundary);
    const AutotrackingCommittedSpan& active = probe->active;
    if (boundary && (!(*boundary > active.start) || *boundary > asOf)) {
      throw tracking::StateError(kInvalidBoundaryMessage);
    }
    const Instant through = boundary ? *boundary
                                     : (continuation.empty() ? asOf : std::min(asOf, continuation.back().endAt));
    for (const auto& other : committed) {
      if (other.epochId == active.epochId) continue;
      if (other.start < through && other.end.value_or(asOf) > active.start) {
        throw tracking::StateError(kRunningOverlapMessage);
      }
    }
    if (!continuation.empty()) {
      bool extended = false;
      std::function<Task<void>()> extend = [&]() -> Task<void> {
        const auto* held = evidence.find(active.epochId);
        std::vector<AutotrackingReviewConstituent> accepted = held ? *held : std::vector<AutotrackingReviewConstituent>{};
        extended = co_await extendAcceptedActiveEpoch(active.start, through, active.epochId, std::move(accepted),
                                                      continuation.front());
      };
      co_await phases.run("extend_active_epoch_evidence", extend);
      if (extended) co_await phases.run("read_accepted_evidence_after_extension", readEvidence);
    }
    if (boundary) {
      notifyAcceptedEpochSourceChanged();
      const std::string epochId = active.epochId;
      std::function<Task<void>()> close = [&]() -> Task<void> {
        co_await gateway_->closeActiveEpoch(*boundary, epochId, guardContext());
      };
      co_await phases.run("close_active_epoch", close);
      std::function<Task<void>()> reread = [&]() -> Task<void> {
        committed = co_await gateway_->readCommittedTime(asOf, window.start(), window.end());
      };
      co_await phases.run("read_committed_time_after_boundary", reread);
      co_await synchronizeAcceptedRunningState(committed);
      co_await phases.run("read_accepted_evidence_after_boundary", readEvidence);
      if (counters) counters->set("automated_boundaries_closed", 1);
    }
  }
  AutotrackingSanitizedReviewSnapshot snapshot;
  std::function<Task<void>()> materialize = [&]() -> Task<void> {
    snapshot = co_await source_->materialize(asOf, committed, window, autotrackingFrameReferenceIds(evidence));
  };
  co_await phases.run("materialize_source", materialize);
  co_return AutotrackingOwnedReview{std::move(evidence), std::move(committed), std::move(snapshot)};
}

Task<void> AutotrackingReviewService::synchronizeAcceptedRunningState(const AutotrackingCommittedSpans& committed) {
  std::map<std::string, const AutotrackingCommittedSpan*> byEpoch;
  for (const auto& span : committed) byEpoch.emplace(span.epochId, &span);
  const AutotrackingStoredSuggestionMap records = store_->readDecisionsForEpochs(autotrackingEpochIdsOf(committed));
  for (const auto& [suggestionId, record] : records) {
    if (!record.accepted() || !record.epochId()) continue;
    const auto found = byEpoch.find(*record.epochId());
    if (found == byEpoch.end()) continue;
    const bool runs = !found->second->end.has_value();
    if (record.isRunning() == runs) continue;
    const AutotrackingStoredSuggestion updated = autotrackingRecordFollowingEpoch(record, found->second->end);
    const std::string epochId = *record.epochId();
    const AutotrackingEvidenceMap held = store_->readAcceptedEpochEvidence({epochId});
    const auto* evidence = held.find(epochId);
    const std::vector<AutotrackingReviewConstituent> constituents =
        evidence ? *evidence : std::vector<AutotrackingReviewConstituent>{};
    autotrackingGuardedReviewWrite(*store_, guardContext(), [&](AutotrackingReviewWriteTransaction& transaction) {
      transaction.updateAcceptedEpoch(constituents, updated, epochId, suggestionId);
    });
    checkActive();
  }
  co_return;
}

std::optional<AutotrackingStoredDecisions::Entry> AutotrackingReviewService::acceptedRecordOfEpoch(
    const std::string& epochId) {
  std::optional<AutotrackingStoredDecisions::Entry> accepted;
  for (const auto& [suggestionId, record] : store_->readDecisionsForEpochs({epochId})) {
    if (!record.accepted()) continue;
    if (accepted) throw tracking::StateError(kAmbiguousAcceptanceMessage);
    accepted.emplace(suggestionId, record);
  }
  return accepted;
}

std::optional<AutotrackingAutomatedOwnershipProbe> AutotrackingReviewService::automatedOwnershipProbe(
    Instant asOf, const AutotrackingCommittedSpans& committed) {
  std::optional<Instant> since = source_->automatedControlSince();
  const AutotrackingCommittedSpan* running = nullptr;
  for (const auto& span : committed) {
    if (span.end) continue;
    if (running) throw tracking::StateError(kTwoActiveEpochsMessage);
    running = &span;
  }
  if (!running) return std::nullopt;
  std::optional<AutotrackingStoredDecisions::Entry> decision = acceptedRecordOfEpoch(running->epochId);
  if (decision) since = decision->second.sourceStartAt();
  if (!since || *since > asOf) return std::nullopt;
  const Instant ownedFrom = std::max(running->start, *since);
  if (!(ownedFrom < asOf)) return std::nullopt;
  return AutotrackingAutomatedOwnershipProbe{std::move(decision), *running, ownedFrom};
}

Task<bool> AutotrackingReviewService::extendAcceptedActiveEpoch(Instant epochStart, Instant through,
                                                                std::string epochId,
                                                                std::vector<AutotrackingReviewConstituent> acceptedEvidence,
                                                                AutotrackingSanitizedSuggestion first) {
  const std::optional<AutotrackingStoredDecisions::Entry> entry = acceptedRecordOfEpoch(epochId);
  checkActive();
  if (!entry) co_return false;
  const auto& [suggestionId, record] = *entry;
  const std::vector<AutotrackingReviewConstituent> constituents = autotrackingWithoutDetachedEvidence(
      autotrackingMergeConstituents(acceptedEvidence, first.constituents), record.detachedEvidenceIds());
  AutotrackingStoredSuggestion updated =
      record.copyWith({.boundaries = autotrackingMergeBoundaries(record.boundaries(), first.boundaries),
                       .confidence = first.confidence,
                       .constituents = constituents,
                       .isRunning = true,
                       .sourceCoverage = mergeCapturedSourceCoverage(record.sourceCoverage(), first.capturedCoverage),
                       .sourceEndAt = std::max(record.sourceEndAt(), through)});
  AutotrackingDecisionCoverage decided = record.sourceDecisionCoverage().empty()
                                             ? sourceCoverageForAcceptance(suggestionId, updated)
                                             : record.sourceDecisionCoverage();
  const Instant portionStart = std::max(epochStart, first.startAt);
  const Instant portionEnd = std::min(through, first.endAt);
  if (portionStart < portionEnd) {
    for (auto& item : sourcePortionCoverage(first.id, first.sourceSessionId, first.localProvenance,
                                            first.capturedCoverage, portionStart, portionEnd)) {
      decided.push_back(std::move(item));
    }
  }
  updated = updated.copyWith({.sourceDecisionCoverage = mergeSourceDecisionCoverage(decided)});
  checkActive();
  if (updated.toJsonText() == record.toJsonText()) co_return false;
  notifyAcceptedEpochSourceChanged();
  autotrackingGuardedReviewWrite(*store_, guardContext(), [&](AutotrackingReviewWriteTransaction& transaction) {
    transaction.updateAcceptedEpoch(constituents, updated, epochId, suggestionId);
  });
  checkActive();
  co_return true;
}

}  // namespace qv::autotracking
