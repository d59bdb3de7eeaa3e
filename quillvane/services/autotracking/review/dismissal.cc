#include <algorithm>
#include <exception>
#include <vector>

#include "base/text/utf16_order.h"
#include "quillvane/services/autotracking/review/compound_undo.h"
#include "quillvane/services/autotracking/review/compound_undo_operations.h"
#include "quillvane/services/autotracking/review/review_projection.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

namespace {

std::string deletionRecordId(const std::string& epochId) { return "delete-" + epochId; }

AutotrackingContributionOperation deletionRecord(const std::string& epochId,
                                                 const std::vector<AutotrackingStoredDecisions::Entry>& decisions) {
  AutotrackingContributionOperation record;
  record.operationId = deletionRecordId(epochId);
  record.kind = AutotrackingContributionOperationKind::deleteResult;
  record.sourceStartAt = decisions.front().second.sourceStartAt();
  record.sourceEndAt = decisions.front().second.sourceEndAt();
  for (const auto& [id, decision] : decisions) {
    record.sourceSuggestionIds.push_back(id);
    record.sourceStartAt = std::min(record.sourceStartAt, decision.sourceStartAt());
    record.sourceEndAt = std::max(record.sourceEndAt, decision.sourceEndAt());
    record.sourceWindows.push_back({decision.sourceStartAt(), decision.sourceEndAt()});
  }
  return record;
}

// The accepted running decision stopped where its Epoch ended (or, outside
// the loaded day, where its source ends), its time claimed as decided.
AutotrackingStoredSuggestion frozenDecision(const std::string& suggestionId, const AutotrackingStoredSuggestion& decision,
                                            const std::optional<AutotrackingEpochSpan>& span) {
  const Instant end = span ? span->end : decision.sourceEndAt();
  const Instant start = span ? span->start : decision.sourceStartAt();
  AutotrackingDecisionCoverage coverage = decision.sourceDecisionCoverage();
  const AutotrackingDecisionCoverage captured = autotrackingCapturedDecisionCoverage(
      suggestionId, decision.sourceSessionId(), decision.sourceCoverage(), start, end);
  coverage.insert(coverage.end(), captured.begin(), captured.end());
  return decision.copyWith({.isRunning = false,
                            .sourceDecisionCoverage = mergeSourceDecisionCoverage(coverage),
                            .sourceEndAt = end});
}

}  // namespace

void AutotrackingCompoundUndoOperations::setDismissed(AutotrackingReviewService& s, const std::string& suggestionId, bool dismissed) {
  const AutotrackingStoredSuggestionMap read =
      autotrackingReadCurrentDecisions(s.currentDecisions_, *s.store_, {suggestionId});
  const AutotrackingStoredSuggestion* decision = read.find(suggestionId);
  if (!decision || decision->accepted()) throw tracking::StateError("Pending suggestion not found.");
  const AutotrackingReviewState published = s.state_.value();
  if (dismissed && !autotrackingIsCurrentSuggestion(s.loadedInterpretation_, s.source_->reviewInterpretation(),
                                                    published.status, published.suggestions, suggestionId)) {
    throw tracking::StateError("The suggestion is stale. Refresh and try again.");
  }
  const AutotrackingStoredSuggestion next = decision->copyWith({.dismissed = dismissed});
  autotrackingGuardedReviewWrite(*s.store_, s.guardContext(), [&](AutotrackingReviewWriteTransaction& tx) {
    tx.putDecision(suggestionId, next);
  });
  s.currentDecisions_.insert_or_assign(suggestionId, next);
  AutotrackingReviewState patched;
  patched.status = published.status;
  patched.window = published.window;
  patched.asOf = published.asOf;
  patched.freshness = published.freshness;
  for (const AutotrackingReviewSpan& span : published.suggestions) {
    if (dismissed && span.id == suggestionId) continue;
    patched.suggestions.push_back(span);
  }
  s.state_.setValue(std::move(patched));
}

Task<void> AutotrackingCompoundUndoOperations::deleteEpoch(AutotrackingReviewService& s, std::string epochId) {
  std::vector<AutotrackingStoredDecisions::Entry> decisions;
  for (const auto& entry : s.store_->readDecisionsForEpochs({epochId})) decisions.push_back(entry);
  std::stable_sort(decisions.begin(), decisions.end(),
                   [](const auto& a, const auto& b) { return compareUtf16(a.first, b.first) < 0; });
  const AutotrackingReviewState published = s.state_.value();
  std::optional<AutotrackingEpochSpan> span;
  if (published.window && published.asOf) {
    const std::vector<AutotrackingEpochSpan> spans =
        co_await s.gateway_->readEpochs(*published.asOf, published.window->start(), published.window->end());
    s.checkActive();
    for (const auto& candidate : spans) {
      if (candidate.epochId == epochId) span = candidate;
    }
  }
  std::optional<AutotrackingEpochDraft> recreation;
  if (span) {
    recreation = autotrackingRecreationDraft(*span);
  } else if (!decisions.empty()) {
    recreation = autotrackingEpochDraft(epochId, decisions.front().second);
  }
  const AutotrackingEvidenceMap evidenceMap = s.store_->readAcceptedEpochEvidence({epochId});
  const std::vector<AutotrackingReviewConstituent> evidence =
      evidenceMap.find(epochId) ? *evidenceMap.find(epochId) : std::vector<AutotrackingReviewConstituent>{};
  co_await s.gateway_->deleteEpoch(epochId, s.guardContext());
  if (decisions.empty()) co_return;
  std::exception_ptr failure;
  try {
    autotrackingGuardedReviewWrite(*s.store_, s.guardContext(), [&](AutotrackingReviewWriteTransaction& tx) {
      tx.putContributionOperation(deletionRecord(epochId, decisions));
      for (const auto& [id, decision] : decisions) {
        if (!decision.accepted() || !decision.isRunning()) continue;
        tx.updateAcceptedEpoch(evidence, frozenDecision(id, decision, span), epochId, id);
      }
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (recreation) co_await s.gateway_->createEpoch(*recreation, s.guardContext());
  std::rethrow_exception(failure);
}

Task<void> AutotrackingCompoundUndoOperations::createManualEpoch(AutotrackingReviewService& s, AutotrackingEpochDraft draft) {
  co_await s.gateway_->createManualEpoch(draft, s.guardContext());
  std::exception_ptr failure;
  try {
    s.store_->deleteContributionOperation(deletionRecordId(draft.epochId));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await s.gateway_->deleteEpoch(draft.epochId, s.guardContext());
  std::rethrow_exception(failure);
}

Task<void> AutotrackingCompoundUndoOperations::restoreDeletedEpochs(AutotrackingReviewService& s, std::vector<AutotrackingEpochDraft> drafts) {
  for (const AutotrackingEpochDraft& draft : drafts) {
    s.checkActive();
    co_await s.gateway_->createManualEpoch(draft, s.guardContext());
    const std::string recordId = deletionRecordId(draft.epochId);
    s.store_->writeTransaction(
        [&](AutotrackingReviewWriteTransaction& tx) { tx.deleteContributionOperation(recordId); });
  }
}

Task<void> AutotrackingCompoundUndoOperations::restoreDismissedSuggestions(AutotrackingReviewService& s, std::vector<std::string> ids) {
  for (const std::string& id : ids) {
    s.checkActive();
    setDismissed(s, id, false);
  }
  co_return;
}


Task<void> AutotrackingReviewService::setDismissed(std::string suggestionId, bool dismissed) {
  std::function<Task<void>()> body = [this, suggestionId, dismissed]() -> Task<void> {
    AutotrackingCompoundUndoOperations::setDismissed(*this, suggestionId, dismissed);
    co_return;
  };
  co_await serial(std::move(body));
}

Task<void> AutotrackingReviewService::deleteEpoch(std::string epochId) {
  std::function<Task<void>()> body = [this, epochId]() -> Task<void> {
    co_await AutotrackingCompoundUndoOperations::deleteEpoch(*this, epochId);
  };
  co_await serial(std::move(body), AutotrackingSerialOptions{.coherent = true});
}

Task<void> AutotrackingReviewService::createManualEpoch(AutotrackingEpochDraft draft) {
  std::function<Task<void>()> body = [this, draft]() -> Task<void> {
    co_await AutotrackingCompoundUndoOperations::createManualEpoch(*this, draft);
  };
  co_await serial(std::move(body), AutotrackingSerialOptions{.coherent = true});
}

Task<void> AutotrackingReviewService::restoreDeletedEpochs(std::vector<AutotrackingEpochDraft> drafts) {
  std::function<Task<void>()> body = [this, drafts]() -> Task<void> {
    co_await AutotrackingCompoundUndoOperations::restoreDeletedEpochs(*this, drafts);
  };
  co_await serial(std::move(body), AutotrackingSerialOptions{.coherent = true});
}

Task<void> AutotrackingReviewService::restoreDismissedSuggestions(std::vector<std::string> suggestionIds) {
  std::function<Task<void>()> body = [this, suggestionIds]() -> Task<void> {
    co_await AutotrackingCompoundUndoOperations::restoreDismissedSuggestions(*this, suggestionIds);
  };
  co_await serial(std::move(body), AutotrackingSerialOptions{.coherent = true});
}

}  // namespace qv::autotracking
