#include "quillvane/services/autotracking/review/compound_undo.h"

#include <algorithm>
#include <exception>
#include <initializer_list>

#include "base/text/utf16_order.h"
#include "quillvane/services/autotracking/review/compound_undo_operations.h"
#include "quillvane/services/autotracking/review/review_projection.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

namespace {

constexpr const char* kChangedBefore = "Review state changed before this correction. Refresh and try again.";

std::string markerKey(const AutotrackingCompositeEpochReceipt& receipt) {
  return "completed-undo-" + receipt.receiptId();
}

std::string withoutKeys(const AutotrackingStoredSuggestion& record, std::initializer_list<const char*> keys,
                        bool alsoSourceEnd) {
  Json json = record.toJson();
  for (const char* key : keys) json.erase(key);
  if (alsoSourceEnd) json.erase("sourceEndAt");
  return json.dump();
}

AutotrackingIdSet keysOf(const AutotrackingStoredSuggestionMap& records) {
  AutotrackingIdSet keys;
  for (const auto& [key, record] : records) keys.insert(key);
  return keys;
}

bool sameOptionalRecord(const AutotrackingStoredSuggestion* a, const AutotrackingStoredSuggestion* b) {
  if (!a || !b) return !a && !b;
  return a->toJsonText() == b->toJsonText();
}

}  // namespace

AutotrackingEpochDraft autotrackingRecreationDraft(const AutotrackingEpochSpan& span) {
  return {span.epochId,     span.start,      span.end,       span.title, span.body,
          span.workspaceId, span.isBillable, span.isRunning, false};
}

bool autotrackingCompareReviewRelationships(const AutotrackingReviewRelationship& x,
                                            const AutotrackingReviewRelationship& y) {
  if (const int bySource = compareUtf16(x.sourceSuggestionId, y.sourceSuggestionId)) return bySource < 0;
  if (x.kind != y.kind) return x.kind < y.kind;
  return compareUtf16(x.relatedSuggestionId, y.relatedSuggestionId) < 0;
}

bool autotrackingSameReviewRelationships(std::vector<AutotrackingReviewRelationship> a,
                                         std::vector<AutotrackingReviewRelationship> b) {
  std::sort(a.begin(), a.end(), autotrackingCompareReviewRelationships);
  std::sort(b.begin(), b.end(), autotrackingCompareReviewRelationships);
  return a == b;
}

bool autotrackingSamePendingOutsideProducerEvidence(const AutotrackingStoredSuggestion& earlier,
                                                    const AutotrackingStoredSuggestion& current) {
  for (const AutotrackingStoredSuggestion* record : {&earlier, &current}) {
    if (record->epochId() || record->accepted() || record->dismissed()) return false;
  }
  const AutotrackingCoverageSource probe{
      .sessionId = current.sourceSessionId(),
      .localProvenance = current.localProvenance(),
      .capturedCoverage = current.sourceCoverage(),
      .startAt = current.fragmentStartAt().value_or(current.sourceStartAt()),
      .endAt = current.fragmentEndAt().value_or(current.sourceEndAt()),
  };
  if (!sameCapturedFragmentSource(earlier, probe)) return false;
  const bool openTail = !earlier.fragmentEndAt().has_value();
  const auto producerKeys = {"sourceSessionId", "localProvenance", "sourceCoverage", "boundaries",
                             "constituents",    "confidence",      "isRunning",      "runningOwner"};
  return withoutKeys(earlier, producerKeys, openTail) == withoutKeys(current, producerKeys, openTail);
}

Task<bool> AutotrackingCompoundUndoOperations::isCompletedCompositeUndo(
    AutotrackingReviewService& s, const AutotrackingCompositeEpochReceipt& receipt) {
  const std::optional<std::string> marker = s.store_->readSchemaMetadata(markerKey(receipt));
  if (marker != receipt.draft().epochId) co_return false;
  const bool recreated = co_await s.gateway_->containsEpoch(receipt.draft().epochId);
  if (recreated) throw tracking::StateError("The entry changed after this completed Undo.");
  AutotrackingIdSet keys = keysOf(receipt.recordsBefore());
  for (const std::string& key : keysOf(receipt.recordsAfter())) keys.insert(key);
  const AutotrackingStoredSuggestionMap stored = s.store_->readDecisions(keys);
  bool unchanged = stored.size() == receipt.recordsBefore().size();
  for (const std::string& key : keys) {
    unchanged = unchanged && sameOptionalRecord(stored.find(key), receipt.recordsBefore().find(key));
  }
  if (unchanged && autotrackingSameReviewRelationships(s.store_->readRelationships(keys), receipt.relationshipsBefore())) {
    s.checkActive();
    co_return true;
  }
  throw tracking::StateError("Review state changed after this completed Undo.");
}

AutotrackingEpochDraft AutotrackingCompoundUndoOperations::verifyUnchangedReviewSide(
    AutotrackingReviewService& s, const AutotrackingCompositeEpochReceipt& receipt) {
  const AutotrackingEpochDraft& draft = receipt.draft();
  AutotrackingEpochDraft toRemove = draft;
  const AutotrackingIdSet keys = keysOf(receipt.recordsAfter());
  const AutotrackingStoredSuggestionMap stored = s.store_->readDecisions(keys);
  for (const auto& [key, after] : receipt.recordsAfter()) {
    const AutotrackingStoredSuggestion* now = stored.find(key);
    if (!now) throw tracking::StateError(kChangedBefore);
    const bool runningGrowth =
        receipt.isAcceptanceUndo() && draft.isRunning && after.epochId() == draft.epochId &&
        !(now->sourceEndAt() < after.sourceEndAt()) &&
        withoutKeys(after, {"boundaries", "constituents", "confidence", "isRunning", "sourceDecisionCoverage",
                            "sourceCoverage"}, true) ==
            withoutKeys(*now, {"boundaries", "constituents", "confidence", "isRunning", "sourceDecisionCoverage",
                               "sourceCoverage"}, true);
    const bool producerGrowth = !receipt.isAcceptanceUndo() && after.fragmentStartAt() &&
                                autotrackingSamePendingOutsideProducerEvidence(after, *now);
    if (!runningGrowth && !producerGrowth && after.toJsonText() != now->toJsonText()) {
      throw tracking::StateError(kChangedBefore);
    }
    if (runningGrowth) {
      toRemove = autotrackingEpochDraft(draft.epochId, *now,
                                        now->isRunning() ? std::nullopt : std::optional<Instant>(now->sourceEndAt()));
    }
  }
  const std::vector<std::string>& known = receipt.knownContributionOperations();
  for (const auto& operation :
       s.store_->readContributionOperationsInWindow(receipt.window().start(), receipt.window().end())) {
    if (std::find(known.begin(), known.end(), operation.operationId) != known.end()) continue;
    if (operation.kind != AutotrackingContributionOperationKind::split &&
        operation.kind != AutotrackingContributionOperationKind::merge) {
      continue;
    }
    for (const std::string& source : operation.sourceSuggestionIds) {
      if (keys.contains(source)) {
        throw tracking::StateError("Review structure changed before this correction. Undo its change first.");
      }
    }
  }
  if (!autotrackingSameReviewRelationships(s.store_->readRelationships(keys), receipt.relationshipsAfter())) {
    throw tracking::StateError(kChangedBefore);
  }
  return toRemove;
}

void AutotrackingCompoundUndoOperations::restoreReviewSide(AutotrackingReviewService& s,
                                                           const AutotrackingCompositeEpochReceipt& receipt) {
  const std::string& epochId = receipt.draft().epochId;
  if (receipt.reviewRecordsWritten()) {
    s.store_->writeTransaction([&](AutotrackingReviewWriteTransaction& tx) {
      tx.deleteContributionOperation("accept-" + epochId);
      tx.deleteContributionOperation("merge-" + epochId);
      for (const auto& [key, after] : receipt.recordsAfter()) tx.deleteDecision(key);
      for (const auto& [key, before] : receipt.recordsBefore()) {
        tx.putDecision(key, before);
        std::vector<AutotrackingReviewRelationship> own;
        for (const auto& relationship : receipt.relationshipsBefore()) {
          if (relationship.sourceSuggestionId == key) own.push_back(relationship);
        }
        tx.replaceRelationships(key, own);
      }
    });
    for (const auto& [key, after] : receipt.recordsAfter()) s.currentDecisions_.erase(key);
    for (const auto& [key, before] : receipt.recordsBefore()) s.currentDecisions_.insert_or_assign(key, before);
  }
  s.store_->writeSchemaMetadata(markerKey(receipt), epochId);
}

Task<void> AutotrackingCompoundUndoOperations::restoreCompositeEpoch(AutotrackingReviewService& s,
                                                                     AutotrackingCompositeEpochReceipt receipt) {
  const bool done = co_await isCompletedCompositeUndo(s, receipt);
  if (done) co_return;
  AutotrackingEpochDraft toRemove = receipt.draft();
  if (receipt.reviewRecordsWritten()) toRemove = verifyUnchangedReviewSide(s, receipt);
  std::vector<AutotrackingEpochDraft> current{toRemove};
  const auto restorePoint = co_await s.gateway_->replaceEpochStructureAtomically(
      {}, receipt.asOf(), current, s.guardContext(), receipt.window().start(), receipt.window().end());
  (void)restorePoint;
  std::exception_ptr failure;
  try {
    restoreReviewSide(s, receipt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await s.gateway_->createManualEpoch(toRemove, s.guardContext());
  std::rethrow_exception(failure);
}

Task<void> AutotrackingReviewService::restoreCompositeEpoch(AutotrackingCompositeEpochReceipt receipt) {
  std::function<Task<void>()> body = [this, receipt]() -> Task<void> {
    co_await AutotrackingCompoundUndoOperations::restoreCompositeEpoch(*this, receipt);
  };
  co_await serial(std::move(body), AutotrackingSerialOptions{.coherent = true});
}

}  // namespace qv::autotracking
