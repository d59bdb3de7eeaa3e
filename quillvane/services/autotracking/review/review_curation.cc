#include "quillvane/services/autotracking/review/review_curation.h"

#include <algorithm>
#include <exception>

#include "base/ids/uuid.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

constexpr const char* kStaleSuggestion = "The suggestion is stale. Refresh and try again.";
constexpr const char* kExcludeEntirely = "exclude_entirely";

bool isPending(const AutotrackingStoredSuggestion& decision) { return !decision.accepted() && !decision.dismissed(); }

AutotrackingContributionOperation exclusionRecord(const AutotrackingStoredActivityCuration& curation,
                                                  const AutotrackingStoredSuggestion& decision) {
  AutotrackingContributionOperation record;
  record.operationId = autotrackingExclusionRecordId(curation.correctionId);
  record.kind = AutotrackingContributionOperationKind::excludeRemovedTime;
  record.sourceSuggestionIds = {curation.suggestionId};
  record.sourceStartAt = curation.sourceStartAt;
  record.sourceEndAt = curation.sourceEndAt;
  record.sourceWindows = {{decision.sourceStartAt(), decision.sourceEndAt()}};
  return record;
}

void removeCuration(SqliteAutotrackingReviewStore& store, const std::string& correctionId) {
  store.writeTransaction([&](AutotrackingReviewWriteTransaction& transaction) {
    transaction.deleteActivityCuration(correctionId);
    transaction.deleteContributionOperation(autotrackingExclusionRecordId(correctionId));
  });
}

void storeCuration(SqliteAutotrackingReviewStore& store, const AutotrackingStoredActivityCuration& curation,
                   const std::optional<AutotrackingContributionOperation>& exclusion) {
  store.writeTransaction([&](AutotrackingReviewWriteTransaction& transaction) {
    transaction.putActivityCuration(curation);
    if (exclusion) transaction.putContributionOperation(*exclusion);
  });
}

}  // namespace

// --- Activity curation

Task<AutotrackingActivityCurationReceipt> AutotrackingReviewService::curateActivity(
    std::string constituentId, std::optional<std::string> destinationConstituentId,
    QuillvaneAutotrackingActivityCurationOperation operation, std::string suggestionId) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<AutotrackingActivityCurationReceipt>()> body = [self, constituentId, destinationConstituentId,
                                                                     operation, suggestionId] {
    return self->curateInOperation(constituentId, destinationConstituentId, operation, suggestionId);
  };
  co_return co_await serial(std::move(body), AutotrackingSerialOptions{.coherentSource = true});
}

Task<AutotrackingActivityCurationReceipt> AutotrackingReviewService::curateInOperation(
    std::string constituentId, std::optional<std::string> destinationConstituentId,
    QuillvaneAutotrackingActivityCurationOperation operation, std::string suggestionId) {
  if (!state_.value().window || !state_.value().asOf) {
    throw tracking::StateError("Load the selected day before changing activity.");
  }
  const AutotrackingDayWindow window = *state_.value().window;
  const Instant asOf = *state_.value().asOf;
  const AutotrackingStoredSuggestionMap decisions = editableDecisions({suggestionId});
  const AutotrackingStoredSuggestion* found = decisions.find(suggestionId);
  const AutotrackingReviewConstituent* constituent = nullptr;
  if (found && isPending(*found)) {
    for (const AutotrackingReviewConstituent& candidate : found->constituents()) {
      if (candidate.id == constituentId) constituent = &candidate;
    }
  }
  if (!constituent) throw tracking::StateError(kStaleActivityMessage);
  const AutotrackingStoredSuggestion decision = *found;
  const AutotrackingReviewConstituent curated = *constituent;

  AutotrackingStoredActivityCuration curation;
  curation.suggestionId = suggestionId;
  curation.sessionId = decision.sourceSessionId();
  curation.constituentId = constituentId;
  curation.operationId = std::string(wireIdOf(operation));
  curation.sourceStartAt = curated.startAt;
  curation.sourceEndAt = curated.endAt;
  co_return co_await writeCurationInOperation(std::move(curation), decision, std::move(destinationConstituentId),
                                              operation, asOf, window);
}

Task<AutotrackingActivityCurationReceipt> AutotrackingReviewService::changeCountTimeDestination(
    AutotrackingActivityCurationReceipt receipt, std::string destinationConstituentId) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<AutotrackingActivityCurationReceipt>()> body = [self, receipt, destinationConstituentId] {
    return self->changeDestinationInOperation(receipt, destinationConstituentId);
  };
  co_return co_await serial(std::move(body), AutotrackingSerialOptions{.coherentSource = true});
}

Task<AutotrackingActivityCurationReceipt> AutotrackingReviewService::changeDestinationInOperation(
    AutotrackingActivityCurationReceipt receipt, std::string destinationConstituentId) {
  if (!state_.value().window || !state_.value().asOf) {
    throw tracking::StateError("Load the selected day before changing activity.");
  }
  const AutotrackingDayWindow window = *state_.value().window;
  const Instant asOf = *state_.value().asOf;
  const AutotrackingStoredActivityCuration& earlier = receipt.curation;
  constexpr QuillvaneAutotrackingActivityCurationOperation kCountTimeOnly =
      QuillvaneAutotrackingActivityCurationOperation::countTimeOnly;
  if (earlier.operationId != wireIdOf(kCountTimeOnly) || !(earlier.sourceStartAt < earlier.sourceEndAt)) {
    throw tracking::StateError(kStaleActivityMessage);
  }
  const AutotrackingStoredSuggestionMap decisions = editableDecisions({earlier.suggestionId});
  const AutotrackingStoredSuggestion* found = decisions.find(earlier.suggestionId);
  // Still pending, and the receipt's curation still in force as it was
  // written: an undone curation has no stored row any more.
  const std::vector<AutotrackingStoredActivityCuration> stored =
      store_->readActivityCurationsInWindow(earlier.sourceStartAt, earlier.sourceEndAt);
  const bool inForce = std::find(stored.begin(), stored.end(), earlier) != stored.end();
  if (!found || !isPending(*found) || !inForce) throw tracking::StateError(kStaleActivityMessage);

  AutotrackingStoredActivityCuration curation;
  curation.suggestionId = earlier.suggestionId;
  // The engine finds the hidden activity through the record it curated.
  curation.sessionId = earlier.sessionId;
  curation.constituentId = earlier.constituentId;
  curation.operationId = earlier.operationId;
  curation.sourceStartAt = earlier.sourceStartAt;
  curation.sourceEndAt = earlier.sourceEndAt;
  co_return co_await writeCurationInOperation(std::move(curation), *found, std::move(destinationConstituentId),
                                              kCountTimeOnly, asOf, window);
}

Task<AutotrackingActivityCurationReceipt> AutotrackingReviewService::writeCurationInOperation(
    AutotrackingStoredActivityCuration curation, AutotrackingStoredSuggestion decision,
    std::optional<std::string> destinationConstituentId, QuillvaneAutotrackingActivityCurationOperation operation,
    Instant asOf, AutotrackingDayWindow window) {
  curation.correctionId = "activity-" + generateUuidV4();
  bool engineApplied = false;
  std::exception_ptr failure;
  try {
    const QuillvaneAutotrackingActivityCurationReceipt applied =
        co_await source_->curateActivity(curation.constituentId, curation.correctionId, asOf, destinationConstituentId,
                                         operation, curation.sessionId);
    engineApplied = true;
    curation.duration = applied.duration;
    curation.destinationLabel = applied.destinationLabel;
    std::optional<AutotrackingContributionOperation> exclusion;
    if (operation == QuillvaneAutotrackingActivityCurationOperation::excludeEntirely) {
      exclusion = exclusionRecord(curation, decision);
    }
    storeCuration(*store_, curation, exclusion);
    co_await loadDayInOperation(asOf, window);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return AutotrackingActivityCurationReceipt{curation};

  if (engineApplied) co_await source_->restoreActivityCuration(curation.correctionId);
  removeCuration(*store_, curation.correctionId);
  try {
    co_await loadDayInOperation(asOf, window);
  } catch (...) {
    // The first failure is the one the caller sees.
  }
  std::rethrow_exception(failure);
}

Task<void> AutotrackingReviewService::restoreActivityCuration(AutotrackingActivityCurationReceipt receipt) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<void>()> body = [self, receipt] { return self->restoreCurationInOperation(receipt); };
  co_await serial(std::move(body), AutotrackingSerialOptions{.coherentSource = true});
}

Task<void> AutotrackingReviewService::restoreCurationInOperation(AutotrackingActivityCurationReceipt receipt) {
  const std::optional<AutotrackingDayWindow> window = state_.value().window;
  const std::optional<Instant> asOf = state_.value().asOf;
  const AutotrackingStoredActivityCuration& curation = receipt.curation;
  const std::vector<AutotrackingStoredActivityCuration> stored =
      store_->readActivityCurationsInWindow(curation.sourceStartAt, curation.sourceEndAt);
  const bool present = std::any_of(stored.begin(), stored.end(), [&](const AutotrackingStoredActivityCuration& c) {
    return c.correctionId == curation.correctionId;
  });
  if (!present) co_return;
  std::optional<AutotrackingContributionOperation> exclusion;
  if (curation.operationId == kExcludeEntirely) {
    const std::string exclusionId = autotrackingExclusionRecordId(curation.correctionId);
    for (AutotrackingContributionOperation& operation :
         store_->readContributionOperationsInWindow(curation.sourceStartAt, curation.sourceEndAt)) {
      if (operation.operationId == exclusionId) exclusion = std::move(operation);
    }
  }
  std::exception_ptr failure;
  try {
    co_await source_->restoreActivityCuration(curation.correctionId);
    removeCuration(*store_, curation.correctionId);
    if (window && asOf) co_await loadDayInOperation(*asOf, *window);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await source_->reapplyActivityCuration(curation.correctionId);
  storeCuration(*store_, curation, exclusion);
  if (window && asOf) {
    try {
      co_await loadDayInOperation(*asOf, *window);
    } catch (...) {
      // The first failure is the one the caller sees.
    }
  }
  std::rethrow_exception(failure);
}

// --- Screenshot evidence

Task<AutotrackingEvidenceDetachmentReceipt> AutotrackingReviewService::detachEvidence(std::string evidenceId,
                                                                                      std::string suggestionId) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<AutotrackingEvidenceDetachmentReceipt>()> body = [self, evidenceId, suggestionId] {
    return self->detachInOperation(evidenceId, suggestionId);
  };
  co_return co_await serial(std::move(body), AutotrackingSerialOptions{.coherentSource = true});
}

Task<AutotrackingEvidenceDetachmentReceipt> AutotrackingReviewService::detachInOperation(std::string evidenceId,
                                                                                         std::string suggestionId) {
  const AutotrackingStoredSuggestionMap decisions = editableDecisions({suggestionId});
  const AutotrackingStoredSuggestion* found = decisions.find(suggestionId);
  if (!found || !isPending(*found) || !isCurrentForEdit(suggestionId)) throw tracking::StateError(kStaleSuggestion);
  const AutotrackingStoredSuggestion decision = *found;
  const bool isFrame = std::any_of(decision.constituents().begin(), decision.constituents().end(),
                                   [&](const AutotrackingReviewConstituent& c) {
                                     return c.representativeFrameEvidenceId == evidenceId;
                                   });
  if (!isFrame && !decision.detachedEvidenceIds().contains(evidenceId)) {
    throw tracking::StateError("Screenshot evidence not found. Refresh and try again.");
  }
  AutotrackingEvidenceDetachmentReceipt receipt{suggestionId, decision.sourceSessionId(), evidenceId};
  co_await source_->detachEvidence(evidenceId, receipt.sourceSessionId);
  DetachedEvidenceIds detached = decision.detachedEvidenceIds();
  detached.insert(evidenceId);
  const AutotrackingStoredSuggestion changed = decision.copyWith({.detachedEvidenceIds = detached});
  std::exception_ptr failure;
  try {
    storeEditedDecision(suggestionId, changed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await source_->restoreEvidence(evidenceId, receipt.sourceSessionId);
    std::rethrow_exception(failure);
  }
  co_return receipt;
}

Task<void> AutotrackingReviewService::restoreEvidence(AutotrackingEvidenceDetachmentReceipt receipt) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<void>()> body = [self, receipt] { return self->restoreEvidenceInOperation(receipt); };
  co_await serial(std::move(body), AutotrackingSerialOptions{.coherentSource = true});
}

Task<void> AutotrackingReviewService::restoreEvidenceInOperation(AutotrackingEvidenceDetachmentReceipt receipt) {
  const AutotrackingStoredSuggestionMap decisions = editableDecisions({receipt.suggestionId});
  const AutotrackingStoredSuggestion* found = decisions.find(receipt.suggestionId);
  if (!found || found->sourceSessionId() != receipt.sourceSessionId ||
      !found->detachedEvidenceIds().contains(receipt.evidenceId)) {
    co_return;
  }
  const AutotrackingStoredSuggestion decision = *found;
  co_await source_->restoreEvidence(receipt.evidenceId, receipt.sourceSessionId);
  DetachedEvidenceIds detached = decision.detachedEvidenceIds();
  detached.erase(receipt.evidenceId);
  const AutotrackingStoredSuggestion changed = decision.copyWith({.detachedEvidenceIds = detached});
  std::exception_ptr failure;
  try {
    storeEditedDecision(receipt.suggestionId, changed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await source_->detachEvidence(receipt.evidenceId, receipt.sourceSessionId);
    std::rethrow_exception(failure);
  }
}

void AutotrackingReviewService::storeEditedDecision(const std::string& suggestionId,
                                                    const AutotrackingStoredSuggestion& decision) {
  if (decision.accepted() && decision.epochId()) {
    // An accepted decision is rewritten only together with its Epoch's evidence.
    const std::string epochId = *decision.epochId();
    const AutotrackingEvidenceMap evidence = store_->readAcceptedEpochEvidence({epochId});
    const std::vector<AutotrackingReviewConstituent>* kept = evidence.find(epochId);
    store_->writeTransaction([&](AutotrackingReviewWriteTransaction& transaction) {
      transaction.updateAcceptedEpoch(kept ? *kept : std::vector<AutotrackingReviewConstituent>{}, decision, epochId,
                                      suggestionId);
    });
  } else {
    store_->putDecision(suggestionId, decision);
  }
  currentDecisions_.insert_or_assign(suggestionId, decision);
}

// --- Epoch mapping

Task<void> AutotrackingReviewService::updateEpochMapping(AutotrackingEpochDraft draft,
                                                         std::optional<epochs::EpochWriteBaseline> baseline,
                                                         std::optional<std::string> expectedBody) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<void>()> body = [self, draft, baseline, expectedBody] {
    return self->gateway_->updateEpochMapping(draft, baseline, expectedBody, self->guardContext());
  };
  co_await serial(std::move(body), AutotrackingSerialOptions{.invalidatesEvidence = true});
}

}  // namespace qv::autotracking
