// review/: the review of automatically tracked time: this service, its
// store and schema, day loads, acceptance into Epochs, suggestion
// identity, source coverage, structure edits, dismissal, coherent
// operations against the entry database and their crash recovery.
//
// AutotrackingReviewService: the one object through which a session reviews
// the automatically tracked time of its local profile. Every operation runs
// on one serial chain: it starts once all earlier ones ended, its failure
// reaches only its caller, and it runs under a guard that fails once the
// service is disposed or the review interpretation changed since the
// operation was queued. Disposal does not wait for the chain: an operation
// in flight keeps the service (and so the store) alive and fails at its
// next check. Loop thread only; build it with create().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/context.h"
#include "base/async/notifier.h"
#include "base/async/serial_gate.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/autotracking/review/acceptance.h"
#include "quillvane/services/autotracking/review/day_load.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/epoch_structure.h"
#include "quillvane/services/autotracking/capture/privacy_policy.h"
#include "quillvane/services/autotracking/review/range_summaries.h"
#include "quillvane/services/autotracking/review/review_curation.h"
#include "quillvane/services/autotracking/review/review_operation_helpers.h"
#include "quillvane/services/autotracking/review/review_source.h"
#include "quillvane/services/autotracking/review/review_state.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "quillvane/utils/app_logger.h"

namespace qv::autotracking {

struct CoherentRecoveryOutcome;

inline constexpr const char* kJournalSetAsideNotice =
    "An interrupted review change could not be finished and was set aside; check this day before you continue.";

// The ready state's notice when reads of the day left damaged rows out.
inline constexpr const char* kDamagedReviewRowsNotice =
    "Some saved review records could not be read and were left out of this day.";

struct AutotrackingSerialOptions {
  bool coherent = false;
  bool coherentSource = false;
  bool invalidatesEvidence = true;
};

class AutotrackingReviewService : public std::enable_shared_from_this<AutotrackingReviewService> {
  struct Passkey {};

 public:
  // Performs no I/O; subscribes notifyAcceptedEpochSourceChanged to the
  // privacy policy.
  static std::shared_ptr<AutotrackingReviewService> create(ChangeNotifier& privacyPolicy,
                                                           std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway,
                                                           std::string profileId,
                                                           std::shared_ptr<AutotrackingReviewSource> source,
                                                           std::shared_ptr<SqliteAutotrackingReviewStore> store,
                                                           std::shared_ptr<AppLogger> logger = nullptr);
  // As above, reading the policy's rules for accepted evidence at each read.
  static std::shared_ptr<AutotrackingReviewService> create(
      ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>>& privacyPolicy,
      std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway, std::string profileId,
      std::shared_ptr<AutotrackingReviewSource> source, std::shared_ptr<SqliteAutotrackingReviewStore> store,
      std::shared_ptr<AppLogger> logger = nullptr);
  AutotrackingReviewService(Passkey, ChangeNotifier& privacyPolicy,
                            std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway, std::string profileId,
                            std::shared_ptr<AutotrackingReviewSource> source,
                            std::shared_ptr<SqliteAutotrackingReviewStore> store);
  AutotrackingReviewService(const AutotrackingReviewService&) = delete;
  AutotrackingReviewService& operator=(const AutotrackingReviewService&) = delete;

  const std::string& profileId() const { return profileId_; }
  ValueNotifier<std::int64_t>& acceptedEvidenceRevision() { return acceptedEvidenceRevision_; }
  AutotrackingCoherentReviewNotifier& state() { return state_; }
  const std::optional<AutotrackingReviewOperationTiming>& lastOperationTiming() const { return lastOperationTiming_; }
  bool isDisposed() const { return life_->disposed; }
  // The sentence the next ready state carries (a recovery journal set
  // aside), if any.
  const std::optional<std::string>& writeBlockedMessage() const { return writeBlockedMessage_; }

  // The source suggestions of the last loaded day.
  const std::vector<AutotrackingSanitizedSuggestion>& currentSourceSuggestions() const {
    return currentSourceSuggestions_;
  }

  // --- The day load (serialized): completes interrupted acceptances,
  // follows a running automated Epoch, materializes and projects the day,
  // lays the stored decisions over it and publishes the visible
  // suggestions. ArgumentError "asOf must not precede the selected day."
  // for an as-of instant before the window, with nothing published.
  Task<AutotrackingReviewState> loadDay(Instant asOf, AutotrackingDayWindow window);

  // --- Range summaries (serialized): the raw intervals of a period of at
  // most 43 days, from one summary materialization.
  Task<AutotrackingRangeSummaryInputs> readRangeSummaryInputs(Instant asOf, AutotrackingSummaryWindow window);

  // --- Accepted evidence, with the privacy rules that apply to accepted
  // evidence laid over it again at each read (serialized).
  Task<AutotrackingEvidenceMap> readAcceptedEpochEvidence(AutotrackingIdSet epochIds);
  // One entry per given Epoch, from the stored evidence.
  Task<std::map<std::string, AutotrackingEpochPrivacyFlags>> readAcceptedEpochSourcePrivacy(
      std::vector<AutotrackingEpochSpan> epochs);
  Task<std::set<std::string>> readAcceptedFrameReferenceIds(AutotrackingIdSet epochIds);
  // Not serialized; readEpochs checks the service before and after.
  Task<std::vector<AutotrackingEpochSpan>> readEpochs(Instant asOf, AutotrackingDayWindow window);
  Task<std::vector<AutotrackingCommittedSpan>> readCommittedTime(Instant asOf, AutotrackingDayWindow window);

  // Completes or discards what an interrupted coherent operation left,
  // before anything else of the session uses the service.
  Task<void> recoverPendingOperations();

  // Runs operation under a new guard of this service that also demands
  // isCurrent (when given); guarded, not serialized.
  template <class T>
  Task<T> runGuardedOperation(std::function<Task<T>()> operation, std::function<bool()> isCurrent = {}) {
    Guard guard = guardContext(std::move(isCurrent));
    Task<T> inner = operation();
    if constexpr (std::is_void_v<T>) {
      co_await withContext(guardKey_, std::move(guard), std::move(inner));
    } else {
      co_return co_await withContext(guardKey_, std::move(guard), std::move(inner));
    }
  }

  // The one entry to the chain. The interpretation is read here, at
  // enqueue time.
  template <class T>
  Task<T> serial(std::function<Task<T>()> operation, AutotrackingSerialOptions options = {});

  // ===== Acceptance, composite Epochs, dismissal, deletion and their undo
  // (bodies in acceptance.cc, composite_epoch.cc,
  // compound_undo.cc and dismissal.cc).

  // Accepts one visible suggestion (absorbing the pending ones named) into
  // the Epoch autotrackingAcceptedEpochId names: prepare, ensure the Epoch,
  // finalize. onUndoReceipt is called once, only for a new acceptance;
  // pending, when given, is the mapping the user confirmed. Accepting an
  // accepted suggestion answers its outcome and writes nothing.
  Task<AutotrackingAcceptanceOutcome> acceptWithUndo(
      std::string suggestionId, std::vector<std::string> absorbedSuggestionIds,
      std::function<void(const AutotrackingCompositeEpochReceipt&)> onUndoReceipt,
      std::optional<AutotrackingPendingMapping> pending = std::nullopt);
  // acceptWithUndo without an undo receipt.
  Task<AutotrackingAcceptanceOutcome> acceptSuggestion(std::string suggestionId,
                                                       std::vector<std::string> absorbedSuggestionIds = {},
                                                       std::optional<AutotrackingPendingMapping> pending = std::nullopt);

  // Writes the manual Epoch of draft and, when review is required and the
  // Epoch covers visible suggestions, one accepted composite record that
  // absorbs the covered parts; the parts outside stay pending as fragments.
  // Coherent.
  Task<AutotrackingCompositeEpochReceipt> createCompositeEpoch(Instant asOf, AutotrackingEpochDraft draft,
                                                               bool reviewRequired, AutotrackingDayWindow window);
  // Undoes a creation or an acceptance unless what it wrote changed since;
  // a second run of the same receipt does nothing. Coherent.
  Task<void> restoreCompositeEpoch(AutotrackingCompositeEpochReceipt receipt);

  // Dismisses a visible pending suggestion or makes a dismissed one pending
  // again (it reappears at the next load).
  Task<void> setDismissed(std::string suggestionId, bool dismissed);
  // Deletes the Epoch; decisions accepted into it stay accepted, a running
  // one frozen at the Epoch's end, and a "delete-<id>" record is kept.
  // Coherent.
  Task<void> deleteEpoch(std::string epochId);
  // The undo of deleteEpoch: revives the Epoch (it must still equal the
  // draft) and removes its deletion record. Coherent.
  Task<void> createManualEpoch(AutotrackingEpochDraft draft);
  // createManualEpoch for each draft, all or nothing. Coherent.
  Task<void> restoreDeletedEpochs(std::vector<AutotrackingEpochDraft> drafts);
  // setDismissed(id, false) for each id, all or nothing. Coherent.
  Task<void> restoreDismissedSuggestions(std::vector<std::string> suggestionIds);

 private:
  friend class AutotrackingAcceptanceOperations;
  friend class AutotrackingCompositeEpochOperations;
  friend class AutotrackingCompoundUndoOperations;

 public:
  // ===== End of acceptance, composite Epochs, dismissal and deletion.

  // ===== Structure edits: split, merge, subsumption, Epoch structure,
  // curation, evidence and Epoch mapping. Each hands back what undoes it
  // (an undo action through onUndo, or a receipt). Bodies in
  // suggestion_structure.cc, epoch_structure.cc
  // and review_curation.cc.
  using UndoActionCallback = std::function<void(AutotrackingReviewUndoAction)>;
  // Source-coherent. The caller reloads the day afterwards.
  Task<void> splitSuggestion(std::string suggestionId, Instant splitAt, UndoActionCallback onUndo);
  // Source-coherent; largeGapConfirmed allows more than 300 s of uncovered
  // time between the members. Republishes the day through its reload.
  Task<void> mergeSuggestions(std::vector<std::string> suggestionIds, bool largeGapConfirmed,
                              UndoActionCallback onUndo);
  // Plain chain operations over the review store only.
  Task<AutotrackingSuggestionSubsumptionReceipt> subsumeSuggestions(
      std::vector<std::string> absorbedSuggestionIds, std::optional<std::string> selectedSuggestionId = std::nullopt,
      std::optional<Instant> startAt = std::nullopt, std::optional<Instant> endAt = std::nullopt);
  Task<void> restoreSuggestionSubsumption(AutotrackingSuggestionSubsumptionReceipt receipt);
  static void validateEpochStructure(const std::vector<AutotrackingEpochDraft>& sources,
                                     const std::vector<AutotrackingEpochDraft>& results,
                                     const AutotrackingDayWindow& window) {
    autotrackingValidateEpochStructure(sources, results, window);
  }
  // Coherent with the Epoch side.
  Task<AutotrackingEpochStructureReceipt> replaceEpochStructure(std::vector<AutotrackingEpochDraft> results,
                                                                Instant asOf,
                                                                std::vector<AutotrackingEpochDraft> sources,
                                                                AutotrackingDayWindow window);
  Task<void> restoreEpochStructure(AutotrackingEpochStructureReceipt receipt);
  Task<AutotrackingEpochSubsumptionReceipt> subsumeSuggestionsIntoEpoch(std::vector<std::string> absorbedSuggestionIds,
                                                                        std::vector<AutotrackingEpochDraft> results,
                                                                        Instant asOf,
                                                                        std::vector<AutotrackingEpochDraft> sources,
                                                                        AutotrackingDayWindow window);
  Task<void> restoreEpochSubsumption(AutotrackingEpochSubsumptionReceipt receipt);
  // Source-coherent; curation reloads the day, evidence edits do not.
  Task<AutotrackingActivityCurationReceipt> curateActivity(std::string constituentId,
                                                           std::optional<std::string> destinationConstituentId,
                                                           QuillvaneAutotrackingActivityCurationOperation operation,
                                                           std::string suggestionId);
  Task<void> restoreActivityCuration(AutotrackingActivityCurationReceipt receipt);
  // Moves the time a count-time curation keeps to another adjacent activity.
  // The hidden activity is no longer one of the suggestion's constituents, so
  // the receipt's stored curation stands for it; the new curation replaces it
  // and its undo brings the receipt's destination back.
  Task<AutotrackingActivityCurationReceipt> changeCountTimeDestination(AutotrackingActivityCurationReceipt receipt,
                                                                       std::string destinationConstituentId);
  Task<AutotrackingEvidenceDetachmentReceipt> detachEvidence(std::string evidenceId, std::string suggestionId);
  Task<void> restoreEvidence(AutotrackingEvidenceDetachmentReceipt receipt);
  Task<void> updateEpochMapping(AutotrackingEpochDraft draft, std::optional<epochs::EpochWriteBaseline> baseline,
                                std::optional<std::string> expectedBody = std::nullopt);
  // ===== End of the structure edits.

  // Raises the revision unless disposed.
  void notifyAcceptedEpochSourceChanged();
  // Idempotent; see the class comment.
  void dispose();

  // Whether the running operation may still act: false once disposed, when
  // an enclosing guard fails, or when isCurrent answers false.
  std::function<bool()> guardContext(std::function<bool()> isCurrent = {}) const;
  // StateError "Autotracking review profile is detached." once disposed,
  // else EpochStaleWriteException when the current guard answers false.
  void checkActive() const;

 private:
  struct Life {
    bool disposed = false;
  };
  using Guard = std::function<bool()>;

  static Task<void> runSerialBody(std::shared_ptr<AutotrackingReviewService> self, std::function<Task<void>()> body,
                                  AutotrackingSerialOptions options);
  Task<void> recoverCoherentOperations();
  void noteRecovery(const CoherentRecoveryOutcome& outcome);
  Task<void> runOperation(std::function<Task<void>()> body, AutotrackingSerialOptions options);

  // The day load's body; operations that need a freshly loaded day run it
  // inside their own serialized operation.
  // The published state, shared: it is never changed once published.
  Task<std::shared_ptr<const AutotrackingReviewState>> loadDayInOperation(Instant asOf, AutotrackingDayWindow window);
  Task<AutotrackingDayProjection> projectDay(const AutotrackingSanitizedReviewSnapshot& snapshot, Instant asOf,
                                             const AutotrackingCommittedSpans& committed,
                                             const AutotrackingDayWindow& window, AutotrackingReviewPhases& phases,
                                             AutotrackingReviewCounters& counters);
  void publishLoadFailure(const AutotrackingDayWindow& window, Instant asOf, const std::string& message);
  // Logs each row; answers whether there was any.
  bool reportDamagedRows(const std::vector<AutotrackingDamagedReviewRow>& rows);
  // Raises the revision when the day's committed Epochs or their evidence
  // changed since the last load; a first load never raises.
  void observeAcceptedRefresh(const AutotrackingDayWindow& window, const AutotrackingCommittedSpans& committed,
                              const AutotrackingEvidenceMap& acceptedEvidence);

  // --- Running reservations.
  Task<AutotrackingOwnedReview> materializeOwnedReview(Instant asOf, AutotrackingCommittedSpans committed,
                                                       AutotrackingReviewPhases& phases, AutotrackingDayWindow window,
                                                       AutotrackingReviewCounters* counters = nullptr,
                                                       std::optional<Instant> frozenSourceEnd = std::nullopt);
  Task<void> synchronizeAcceptedRunningState(const AutotrackingCommittedSpans& committed);
  std::optional<AutotrackingAutomatedOwnershipProbe> automatedOwnershipProbe(
      Instant asOf, const AutotrackingCommittedSpans& committed);
  Task<bool> extendAcceptedActiveEpoch(Instant epochStart, Instant through, std::string epochId,
                                       std::vector<AutotrackingReviewConstituent> acceptedEvidence,
                                       AutotrackingSanitizedSuggestion first);
  // The accepted records of the Epoch (at most one, else StateError).
  std::optional<AutotrackingStoredDecisions::Entry> acceptedRecordOfEpoch(const std::string& epochId);

  // --- Prepared-acceptance recovery.
  Task<void> resumePreparedAcceptances(std::optional<Instant> asOf, std::optional<AutotrackingRecoveryWindow> window,
                                       std::optional<std::string> onlySuggestionId = std::nullopt,
                                       bool propagateWriteBlocked = false);
  Task<void> recoverPreparedAcceptance(const AutotrackingPreparedAcceptance& prepared, Instant asOf,
                                       AutotrackingDayWindow window);
  Task<void> createPreparedEpoch(const AutotrackingPreparedAcceptance& prepared, Instant asOf,
                                 AutotrackingDayWindow window);
  Task<void> reconcileRecoveryOwner(Instant asOf, AutotrackingDayWindow window,
                                    std::optional<Instant> frozenSourceEnd = std::nullopt);
  Task<Instant> recoveryPreparationEnd(const AutotrackingStoredSuggestion& record, const AutotrackingEpochDraft& draft,
                                       Instant asOf, const AutotrackingCommittedSpans& committed,
                                       const AutotrackingDayWindow& window);

  // --- Range summaries.
  AutotrackingSummaryReviewState readSummaryReviewState(const AutotrackingSummarySnapshot& snapshot, Instant asOf,
                                                        const AutotrackingCommittedSpans& committed,
                                                        const AutotrackingSummaryWindow& window);
  AutotrackingSummaryReviewState readCoveredSummaryState(const AutotrackingSummarySnapshot& snapshot, Instant asOf,
                                                         const AutotrackingCommittedSpans& committed,
                                                         const AutotrackingSummaryWindow& window);

  // --- Accepted evidence.
  std::vector<AutotrackingPrivacyRule> acceptedEvidenceRules() const;

  // ===== Structure edits (see the public block).
  Task<void> splitInOperation(std::string suggestionId, Instant splitAt, UndoActionCallback onUndo);
  Task<void> mergeInOperation(std::vector<std::string> suggestionIds, bool largeGapConfirmed,
                              UndoActionCallback onUndo);
  // What the undo of a split or merge takes back.
  struct StructureUndo {
    std::string operationId;
    // Where the contribution operation is looked for (a merge: the merged range).
    Instant searchStart;
    Instant searchEnd;
    AutotrackingReviewUndoAction sourceUndo;
    // A merge's as-of instant and day: its undo is refused once an Epoch
    // occupies the merged range.
    std::optional<std::pair<Instant, AutotrackingDayWindow>> mergeContext;
  };
  static Task<void> runStructureUndo(std::weak_ptr<AutotrackingReviewService> service, StructureUndo undo);
  Task<void> structureUndoInOperation(StructureUndo undo);
  // One merge suggestion per decision: the one source session that holds
  // its frame.
  Task<std::vector<QuillvaneAutotrackingMergeSuggestion>> resolveStructuralSourceFrames(
      std::vector<AutotrackingStoredSuggestion> decisions, Instant asOf, AutotrackingCommittedSpans committed,
      AutotrackingDayWindow window, bool allowRunning = false);
  std::vector<std::string> sourceOperationIds(const std::vector<AutotrackingStoredSuggestion>& decisions, Instant start,
                                              Instant end);
  std::string correctionId(const std::string& name, Instant at) const;
  // ArgumentError when accepted, dismissed or prepared coverage of a
  // non-member lies inside the merged range.
  void requireNoClaimedCoverageBetween(const std::set<std::string>& members, Instant rangeStart, Instant rangeEnd);
  bool isCurrentForEdit(const std::string& suggestionId) const;
  AutotrackingStoredSuggestionMap editableDecisions(const AutotrackingIdSet& suggestionIds);
  AutotrackingSuggestionSubsumptionReceipt applySuggestionSubsumption(std::vector<std::string> absorbedSuggestionIds,
                                                                      std::optional<std::string> selectedSuggestionId,
                                                                      std::optional<Instant> startAt,
                                                                      std::optional<Instant> endAt);
  void restoreSuggestionSubsumptionInOperation(const AutotrackingSuggestionSubsumptionReceipt& receipt);
  void requireSuggestionSubsumptionSnapshot(const AutotrackingSuggestionSubsumptionReceipt& receipt);
  void replaceCurrentSuggestionState(const AutotrackingStoredSuggestionMap& decisions,
                                     const std::vector<std::string>& ids);
  Task<std::shared_ptr<const AutotrackingEpochStructureRestorePoint>> replaceEpochStructureAtomically(
      std::vector<AutotrackingEpochDraft> results, Instant asOf, std::vector<AutotrackingEpochDraft> sources,
      AutotrackingDayWindow window, std::shared_ptr<const AutotrackingEpochStructureRestorePoint> restorePoint = nullptr);
  Task<AutotrackingActivityCurationReceipt> curateInOperation(std::string constituentId,
                                                              std::optional<std::string> destinationConstituentId,
                                                              QuillvaneAutotrackingActivityCurationOperation operation,
                                                              std::string suggestionId);
  Task<AutotrackingActivityCurationReceipt> changeDestinationInOperation(AutotrackingActivityCurationReceipt receipt,
                                                                         std::string destinationConstituentId);
  // Asks the engine for the curation, stores it and reloads the day; takes
  // back both sides when a step fails.
  Task<AutotrackingActivityCurationReceipt> writeCurationInOperation(
      AutotrackingStoredActivityCuration curation, AutotrackingStoredSuggestion decision,
      std::optional<std::string> destinationConstituentId, QuillvaneAutotrackingActivityCurationOperation operation,
      Instant asOf, AutotrackingDayWindow window);
  Task<void> restoreCurationInOperation(AutotrackingActivityCurationReceipt receipt);
  Task<AutotrackingEvidenceDetachmentReceipt> detachInOperation(std::string evidenceId, std::string suggestionId);
  Task<void> restoreEvidenceInOperation(AutotrackingEvidenceDetachmentReceipt receipt);
  // putDecision, or for an accepted decision the same write keeping its
  // Epoch's evidence.
  void storeEditedDecision(const std::string& suggestionId, const AutotrackingStoredSuggestion& decision);
  // ===== End of the structure edits.


  std::string profileId_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  ContextKey<Guard> guardKey_{"autotracking review guard"};
  Subscription privacyPolicySubscription_;
  ValueNotifier<std::int64_t> acceptedEvidenceRevision_{0};
  std::shared_ptr<AutotrackingReviewSource> source_;
  std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway_;
  std::shared_ptr<SqliteAutotrackingReviewStore> store_;
  AutotrackingCoherentReviewNotifier state_;
  std::optional<AutotrackingReviewOperationTiming> lastOperationTiming_;
  SerialGate serial_;
  std::shared_ptr<AppLogger> logger_;
  std::map<std::string, AutotrackingStoredSuggestion> currentDecisions_;
  std::vector<AutotrackingSanitizedSuggestion> currentSourceSuggestions_;
  std::optional<std::string> acceptedRefreshFingerprint_;
  std::function<std::shared_ptr<const AutotrackingPrivacyPolicy>()> readPrivacyPolicy_;
  std::optional<std::string> loadedInterpretation_;
  std::optional<std::string> writeBlockedMessage_;
};

template <class T>
Task<T> AutotrackingReviewService::serial(std::function<Task<T>()> operation, AutotrackingSerialOptions options) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  const std::string queuedWith = source_->reviewInterpretation();
  std::shared_ptr<AutotrackingReviewSource> source = source_;
  Guard isCurrent = [source, queuedWith] { return source->reviewInterpretation() == queuedWith; };
  return [](std::shared_ptr<AutotrackingReviewService> self, std::function<Task<T>()> operation,
            AutotrackingSerialOptions options, Guard isCurrent) -> Task<T> {
    SerialGate::Guard turn = co_await self->serial_.acquire();
    std::optional<T> result;
    std::function<Task<void>()> body = [&result, &operation]() -> Task<void> {
      result.emplace(co_await operation());
    };
    std::function<Task<void>()> guarded = [self, body, options]() -> Task<void> {
      co_await runSerialBody(self, body, options);
    };
    co_await self->runGuardedOperation(std::move(guarded), std::move(isCurrent));
    co_return std::move(*result);
  }(std::move(self), std::move(operation), options, std::move(isCurrent));
}

template <>
inline Task<void> AutotrackingReviewService::serial(std::function<Task<void>()> operation,
                                                    AutotrackingSerialOptions options) {
  std::function<Task<bool>()> withValue = [operation = std::move(operation)]() -> Task<bool> {
    co_await operation();
    co_return true;
  };
  return [](Task<bool> inner) -> Task<void> { co_await std::move(inner); }(serial(std::move(withValue), options));
}

}  // namespace qv::autotracking
