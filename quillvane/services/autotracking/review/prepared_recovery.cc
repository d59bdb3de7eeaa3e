#include "quillvane/services/autotracking/review/prepared_recovery.h"

#include <chrono>
#include <string>

#include "quillvane/services/autotracking/review/review_projection.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/running_reservations.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "quillvane/services/autotracking/review/sqlite_review_coherence.h"
#include "quillvane/services/epochs/epoch_store_events.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

namespace {

constexpr std::int64_t kMicrosPerDay = 24LL * 3600 * 1000000;

bool inside(Instant start, Instant end, Instant windowStart, Instant windowEnd) {
  return !(start < windowStart) && !(end > windowEnd);
}

bool recordInside(const AutotrackingStoredSuggestion& record, Instant windowStart, Instant windowEnd) {
  return inside(autotrackingMappedStart(record), autotrackingMappedEnd(record), windowStart, windowEnd) &&
         inside(record.sourceStartAt(), record.sourceEndAt(), windowStart, windowEnd);
}

Instant utcDayStart(Instant at) {
  const std::int64_t micros = at.micros();
  std::int64_t day = micros / kMicrosPerDay;
  if (micros % kMicrosPerDay < 0) --day;
  return Instant::fromMicros(day * kMicrosPerDay);
}

// Some committed Epoch other than the draft's holds time in [draftStart, until).
bool otherEpochHolds(const AutotrackingCommittedSpans& committed, const std::string& epochId, Instant draftStart,
                     Instant until, Instant asOf) {
  for (const auto& span : committed) {
    if (span.epochId == epochId) continue;
    if (span.start < until && span.end.value_or(asOf) > draftStart) return true;
  }
  return false;
}

}  // namespace

std::optional<AutotrackingDayWindow> autotrackingPreparedRecoveryWindow(
    const AutotrackingStoredSuggestion& record, const std::optional<AutotrackingRecoveryWindow>& window, Instant asOf) {
  if (!window) return std::nullopt;
  if (!recordInside(record, window->start, window->end) || autotrackingMappedEnd(record) > asOf) return std::nullopt;
  Instant start = window->start;
  Instant end = window->end;
  if (!window->isDay) {
    start = utcDayStart(record.sourceStartAt());
    end = start + std::chrono::hours(24);
  }
  if (!recordInside(record, start, end)) return std::nullopt;
  return AutotrackingDayWindow(start, end);
}

bool autotrackingIsAcceptanceLocalRecoveryFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EncryptedWriteBlockedException&) {
    return true;
  } catch (const tracking::StateError& error) {
    const std::string text = error.what();
    return text == kPreparedOverlapMessage || text == kFrozenPrefixMessage || text == kRunningOverlapMessage ||
           text == kInvalidBoundaryMessage;
  } catch (...) {
    return false;
  }
}

Task<void> AutotrackingReviewService::resumePreparedAcceptances(std::optional<Instant> asOf,
                                                                std::optional<AutotrackingRecoveryWindow> window,
                                                                std::optional<std::string> onlySuggestionId,
                                                                bool propagateWriteBlocked) {
  // A set-aside journal's notice waits for the ready state of the load.
  if (writeBlockedMessage_ != std::optional<std::string>(kJournalSetAsideNotice)) writeBlockedMessage_.reset();
  const std::vector<AutotrackingPreparedAcceptance> prepared = store_->readPreparedAcceptances();
  checkActive();
  // Held, not copied: a busy day's published state takes longer than a
  // frame to copy, and only its window and as-of instant are read.
  const std::shared_ptr<const AutotrackingReviewState> published = state_.shared();
  for (const auto& acceptance : prepared) {
    if (onlySuggestionId && *onlySuggestionId != acceptance.suggestionId) continue;
    const Instant recoveryAsOf = asOf ? *asOf : published->asOf.value_or(acceptance.decision.sourceEndAt());
    std::optional<AutotrackingRecoveryWindow> given = window;
    if (!given && published->window) {
      given = AutotrackingRecoveryWindow{published->window->start(), published->window->end(), true};
    }
    std::exception_ptr failure;
    try {
      const std::optional<AutotrackingDayWindow> recoveryWindow =
          autotrackingPreparedRecoveryWindow(acceptance.decision, given, recoveryAsOf);
      if (!recoveryWindow) continue;
      co_await reconcileRecoveryOwner(recoveryAsOf, *recoveryWindow);
      notifyAcceptedEpochSourceChanged();
      co_await recoverPreparedAcceptance(acceptance, recoveryAsOf, *recoveryWindow);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (propagateWriteBlocked || !autotrackingIsAcceptanceLocalRecoveryFailure(failure)) {
      std::rethrow_exception(failure);
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      writeBlockedMessage_ = error.what();
    }
  }
}

Task<void> AutotrackingReviewService::recoverPreparedAcceptance(const AutotrackingPreparedAcceptance& prepared,
                                                                Instant asOf, AutotrackingDayWindow window) {
  const std::string suggestionId = prepared.suggestionId;
  const bool running = prepared.decision.isRunning();
  const Instant frozenEnd = prepared.decision.sourceEndAt();
  std::function<Task<void>()> recover = [this, suggestionId, running, frozenEnd, asOf, window]() -> Task<void> {
    std::function<Task<void>(AutotrackingPreparedAcceptance)> completion =
        [this, asOf, window](AutotrackingPreparedAcceptance fresh) -> Task<void> {
      co_await createPreparedEpoch(fresh, asOf, window);
    };
    co_await store_->resumePreparedAcceptance(suggestionId, completion);
    if (running) co_await reconcileRecoveryOwner(asOf, window, frozenEnd);
  };
  if (!running || !gateway_) {
    co_await recover();
    co_return;
  }
  // Listeners see no state taken between the Epoch write and the review's.
  const bool held = state_.coherentOperationActive();
  state_.setCoherentOperationActive(true);
  std::exception_ptr failure;
  try {
    co_await runCoherentOperation(*store_, *gateway_, kEpochsJournalNamespace, recover, guardContext());
  } catch (...) {
    failure = std::current_exception();
  }
  state_.setCoherentOperationActive(held);
  if (failure) std::rethrow_exception(failure);
}

Task<void> AutotrackingReviewService::createPreparedEpoch(const AutotrackingPreparedAcceptance& prepared, Instant asOf,
                                                          AutotrackingDayWindow window) {
  const bool exists = co_await gateway_->containsEpoch(prepared.epochId);
  checkActive();
  if (exists) co_return;
  const AutotrackingCommittedSpans committed =
      co_await gateway_->readCommittedTime(asOf, window.start(), window.end());
  checkActive();
  const AutotrackingEpochDraft draft = autotrackingEpochDraft(prepared.epochId, prepared.decision);
  const Instant preparationEnd = co_await recoveryPreparationEnd(prepared.decision, draft, asOf, committed, window);
  if (otherEpochHolds(committed, draft.epochId, draft.start, preparationEnd, asOf)) {
    throw tracking::StateError(kPreparedOverlapMessage);
  }
  std::exception_ptr failure;
  try {
    co_await gateway_->createEpoch(autotrackingEpochDraft(prepared.epochId, prepared.decision), guardContext());
    checkActive();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  checkActive();
  const bool created = co_await gateway_->containsEpoch(prepared.epochId);
  if (!created) std::rethrow_exception(failure);
}

Task<void> AutotrackingReviewService::reconcileRecoveryOwner(Instant asOf, AutotrackingDayWindow window,
                                                             std::optional<Instant> frozenSourceEnd) {
  AutotrackingCommittedSpans committed = co_await gateway_->readCommittedTime(asOf, window.start(), window.end());
  bool anyRunning = false;
  for (const auto& span : committed) anyRunning = anyRunning || !span.end;
  if (!anyRunning) co_return;
  AutotrackingReviewPhases untimed = AutotrackingReviewPhases::untimed();
  AutotrackingOwnedReview ignored =
      co_await materializeOwnedReview(asOf, std::move(committed), untimed, window, nullptr, frozenSourceEnd);
  (void)ignored;
}

Task<Instant> AutotrackingReviewService::recoveryPreparationEnd(const AutotrackingStoredSuggestion& record,
                                                                const AutotrackingEpochDraft& draft, Instant asOf,
                                                                const AutotrackingCommittedSpans& committed,
                                                                const AutotrackingDayWindow& window) {
  if (!draft.isRunning) co_return draft.end;
  if (!otherEpochHolds(committed, draft.epochId, draft.start, asOf, asOf) || record.sourceCoverage().empty()) {
    co_return asOf;
  }
  const AutotrackingSanitizedReviewSnapshot snapshot = co_await source_->materialize(asOf, {}, window, {});
  checkActive();
  const std::vector<AutotrackingSanitizedSuggestion> continuation =
      autotrackingAutomatedContinuation(snapshot.suggestions, asOf, draft.start, &record);
  const std::optional<Instant> boundary = autotrackingMaterialActivityBoundary(continuation, window.end());
  autotrackingRequireFrozenSourcePrefix(record.sourceEndAt(), boundary);
  co_return boundary.value_or(asOf);
}

}  // namespace qv::autotracking
