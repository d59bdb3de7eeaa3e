// EpochsBloc: the session's Epoch store. It publishes the Epochs the screens
// show as replaying streams (the recent Epochs under the workspace filter,
// the same grouped by local day, the running Epoch, timer events) and is the
// one write path for Epochs (the writes live in their own files).
//
// Promises: nothing is published until a read through the coherent
// presentation gate succeeded, and never while an autotracking operation
// awaits its publication or the witness table holds an unresolved native
// operation; encrypted rows are shown decrypted or as "Protected entry";
// after dispose no stream emits. Loop thread only; build it with create().
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/context.h"
#include "base/async/serial_gate.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "crdt/query/watched_query.h"
#include "quillvane/bloc/epoch_autotracking_operation.h"
#include "quillvane/bloc/epoch_minute_beat.h"
#include "quillvane/bloc/epoch_replay_subject.h"
#include "quillvane/services/epochs/epoch_store_events.h"
#include "quillvane/services/autotracking/review/epoch_store.h"
#include "quillvane/services/epochs/epoch_display_decryption.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/epochs/epoch_store_writes.h"
#include "quillvane/services/runtime/runtime_collaborators.h"
#include "quillvane/services/title_autocomplete/column_text_search.h"
#include "quillvane/services/title_autocomplete/title_query_source.h"
#include "quillvane/systray/systray_session.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

namespace keys {
class EpochKeyManager;
}
class IntegrationDataRepository;
class IntegrationService;
class ProjectResolutionService;
class SynchronizationBloc;
class WorkspaceFilterBloc;

using epochs::EpochPrivacyService;
using schema::EpochEntity;

using ActivePersonalDekResolver = std::function<Task<std::optional<std::string>>()>;
using ActiveWorkspaceDekIdFetcher = std::function<Task<std::optional<std::string>>(std::string workspaceId)>;
using EpochStoreCheck = std::function<Task<void>()>;
using CurrentUserIdReader = std::function<Task<std::string>()>;

// The encryption setting could not be read, so a private Epoch is not
// written at all rather than perhaps in plaintext.
class EncryptionStateUnavailable : public crypto::StateError {
 public:
  EncryptionStateUnavailable()
      : crypto::StateError(
            "Private changes were not saved because the encryption setting could not be read. Try again.") {}
};

// Marks a mutation the day timeline runs as its own: it sends no mutation
// signal.
inline const ContextKey<bool> kTimelineMutationZoneKey{"timeline-owned epoch mutation"};

// Everything the store is built from, in the container's order.
struct EpochsBlocCollaborators {
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<IntegrationDataRepository> integrationDataRepository;
  std::shared_ptr<IntegrationService> integrationService;
  // Signed-in sessions only.
  std::optional<ActivePersonalDekResolver> activePersonalDekResolver;
  ActiveWorkspaceDekIdFetcher fetchActiveWorkspaceDekId;
  std::shared_ptr<WorkspaceFilterBloc> workspaceFilterBloc;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  EpochStoreCheck assertPersonalAccessSetupComplete;
  EpochStoreCheck personalMutationGuard;
  std::shared_ptr<EpochPrivacyService> privacyService;
  std::shared_ptr<ProjectResolutionService> projectResolutionService;
  std::shared_ptr<SynchronizationBloc> synchronizationBloc;
  std::shared_ptr<AppLogger> log;
  // The user id given to a new Epoch without one (the preferred system
  // user); absent: the Epoch keeps its empty user id.
  CurrentUserIdReader currentUserId = {};
  const Clock* clock = &SystemClock::instance();
  // Tests: the minute beat's timers; none: the loop's.
  Scheduler* minuteBeatScheduler = nullptr;
  // Tests: answers in place of the sync state holder (to make it fail).
  std::function<bool()> readEncryptionEnabledForTesting = {};
  // Tests: wraps the data-key lookup of the display (to count it) before
  // the first query runs.
  std::function<epochs::PresentationDekResolver(epochs::PresentationDekResolver)>
      decoratePresentationResolverForTesting = {};
};

struct MutationSignal {};

class EpochsBloc : public SystrayTracking,
                   public RuntimeEpochStore,
                   public autotracking::AutotrackingEpochStore,
                   public TitleQuerySource,
                   public std::enable_shared_from_this<EpochsBloc> {
  struct Passkey {};

 public:
  static constexpr std::int64_t kDefaultRecentLimit = 60;

  // Starts the key manager's warm-up and the first query (the workspace
  // filter replays its selection).
  static std::shared_ptr<EpochsBloc> create(EpochsBlocCollaborators collaborators);
  EpochsBloc(Passkey, EpochsBlocCollaborators collaborators);
  ~EpochsBloc() override;
  EpochsBloc(const EpochsBloc&) = delete;
  EpochsBloc& operator=(const EpochsBloc&) = delete;

  // --- Streams
  ReplaySubject<std::vector<EpochEntity>>& epochs() { return epochs_; }
  // Subscribes the query when none runs or the limit differs.
  ReplaySubject<std::vector<std::vector<EpochEntity>>>& epochsByDaySingleValue(
      std::optional<std::int64_t> recentLimit = std::nullopt);
  ReplaySubject<EpochEntity>& currentlyTracked() { return currentlyTrackedSubject_; }
  ReplaySubject<TimerEvents>& timerPipe() { return timerSubject_; }
  EventStream<MutationSignal>& successfulEpochMutations() { return successfulMutationsController_; }
  ReplaySubject<EncryptedWriteBlockEvent>& encryptedWriteBlocks() { return encryptedWriteBlocks_; }

  // --- Query
  // Re-reads the window and publishes afresh.
  void update();
  void setEpochWindowLimit(std::int64_t limit);
  // The session runtime's resume: subscribes the query again (by force, or
  // only when none runs).
  void resubscribeEpochStreams(bool forceRefresh) override { subscribeToEpochs(forceRefresh); }
  std::int64_t recentLimit() const { return recentLimit_; }
  // The running Epoch as an impulse, when publication is allowed. The
  // store's minute beat calls it every 60 s while an Epoch runs.
  void triggerTimer();
  bool minuteBeatArmed() const { return minuteBeat_.armed(); }

  // --- Coherent presentation
  // One Epoch in display form, or none; EpochPresentationPending while
  // presentation is not coherent.
  Task<std::optional<EpochEntity>> epochById(std::string id) override;
  Task<std::optional<EpochEntity>> epochByIdIncludingDeleted(std::string id) override;
  // Publishes on the timer stream once presentation is coherent; inside an
  // autotracking operation of this store, when its publication finishes.
  Task<void> publishCoherentTimerEvent(TimerEvents event);
  bool presentationReady() const { return coherentEpochPresentation_.value_or(false); }
  std::int64_t pendingReads() const { return pendingReads_; }

  // --- Autotracking operations (epochs_bloc_autotracking.cc), driven by
  // the review's epoch gateway. An operation runs in one entry transaction
  // under the native publication gate and writes its witness row in it;
  // what its mutations would publish waits until the publication finishes,
  // and nothing is shown meanwhile.
  // Refused while a publication is pending; a failure rolls everything back
  // and leaves no publication pending.
  template <class T>
  Task<T> runAutotrackingOperation(std::function<Task<T>()> operation, std::function<Task<void>()> writeWitness,
                                   ContextCurrentCheck isContextCurrent = {});
  // Only inside this store's operation, within its transaction: the row
  // lists the Epochs the operation touched, sorted.
  Task<void> writeAutotrackingWitness(std::string token, std::string digest) override;
  Task<std::optional<std::string>> readAutotrackingWitness(std::string token) override;
  Task<void> clearAutotrackingWitness(std::string token) override;
  // Replays the deferred effects while the operation's context is current,
  // then re-reads; with nothing pending (after a restart) only re-reads.
  Task<void> finishAutotrackingPublication(ContextCurrentCheck isContextCurrent = {}) override;
  // Drops the deferred effects.
  void discardAutotrackingPublication() override;
  // Registers the operation as the pending publication.
  void beginAutotrackingPublication(std::shared_ptr<EpochAutotrackingOperation> operation);
  bool hasPendingAutotrackingPublication() const { return pendingAutotrackingPublication_ != nullptr; }

  // --- Structure corrections (epochs_bloc_structure.cc)
  // Replaces the sources (as the caller last saw them) by the results and
  // brings the restored deleted Epochs back, in one transaction: refused
  // when a source or tombstone changed meanwhile, a new id is taken, two
  // Epochs would run or a result would overlap another Epoch of the window
  // [windowStart, windowEnd]. Running Epochs count as ending at asOf.
  Task<void> replaceEpochStructureAtomically(Instant asOf, std::vector<EpochEntity> sources,
                                             ContextCurrentCheck isContextCurrent, std::vector<EpochEntity> results,
                                             Instant windowEnd, Instant windowStart,
                                             std::vector<EpochEntity> restoredDeleted = {}) override;
  // Deletes the Epoch unless it changed since the caller saw it.
  Task<void> removeEpochIfUnchanged(EpochEntity epoch, ContextCurrentCheck isContextCurrent = {}) override;
  // The fields a restoration compares: everything but the encryption.
  static bool sameRestorableEpoch(const EpochEntity& lhs, const EpochEntity& rhs);
  // Every row of the table, soft-deleted ones too.
  Task<std::vector<schema::Epoch>> readNativeEpochsIncludingDeleted();

  // --- Write path (epochs_bloc_write_path.cc). Each write checks the
  // caller's context and the personal mutation guard, encrypts when
  // required, writes in one transaction whose preconditions it re-checks,
  // then signals the mutation and hands ended Epochs to the Jira sync.
  // A new running Epoch (restarting a stored one starts a copy of it).
  Task<EpochEntity> startTracking(EpochEntity epoch);
  // The number of stopped Epochs handed to the Jira sync.
  Task<std::int64_t> stopTracking();
  Task<void> systrayStopTracking() override;
  // Stops the running Epochs and inserts this one, in one transaction.
  Task<EpochEntity> saveNewEpoch(EpochEntity epoch, SaveNewEpochOptions options = {}) override;
  // An ended Epoch; running ones are left alone.
  Task<EpochEntity> saveCompletedEpoch(EpochEntity epoch, SaveCompletedEpochOptions options = {}) override;
  // Compare-and-set: EpochStaleWriteException when the stored Epoch, shown
  // decrypted, differs from `expected`. The saved row with the edit's texts.
  Task<EpochEntity> updateEpochIfUnchanged(EpochEntity edited, EpochEntity expected,
                                           ContextCurrentCheck isContextCurrent = {}) override;
  Task<EpochEntity> epochBlocUpdateEpoch(EpochEntity edited, UpdateEpochOptions options = {});
  // Soft-deletes the Epoch, then its worklog and worklog record.
  Task<void> removeEpoch(EpochEntity epoch);
  template <class T>
  static Task<T> runTimelineOwnedMutation(Task<T> body) {
    return withContext(kTimelineMutationZoneKey, true, std::move(body));
  }

  // --- Encryption on write (epochs_bloc_encryption.cc)
  // The Epoch to write: plaintext, or sealed under the chosen data key.
  Task<EpochEntity> maybeEncrypt(EpochEntity epoch);

  // --- Lifecycle
  bool isStopped() const { return isStopped_; }
  // Stops the listeners, waits for reads in flight and for the warm-up,
  // then closes every stream; a failed warm-up is raised after the streams
  // are closed.
  Task<void> dispose();

  epochs::EpochDisplayDecryption& displayDecryption() { return display_; }

 private:
  // --- Encryption on write (epochs_bloc_encryption.cc)
  struct DekChoice {
    crypto::SecretKey key;
    std::string dekId;
  };
  enum class EncryptionSetting { off, on, unreadable };
  EncryptionSetting isEncryptionForced() const;
  Task<std::optional<DekChoice>> getOrCreateDekForEpoch(std::optional<std::string> previousDekId, std::string userId,
                                                        std::string visibility,
                                                        std::optional<std::string> workspaceId);
  Task<std::optional<DekChoice>> getOrCreatePersonalDek(std::optional<std::string> previousDekId, std::string userId);
  Task<std::optional<DekChoice>> getOrCreateWorkspaceDek(std::optional<std::string> previousDekId, std::string userId,
                                                         std::string visibility, std::string workspaceId);
  Task<std::optional<std::string>> epochBlocFindPreviouslyUsedDekId(std::optional<std::string> previousDekId,
                                                                    std::string userId, std::string visibility,
                                                                    std::optional<std::string> workspaceId);
  Task<bool> epochBlocContentKeyMatchesScope(std::string dekId, const std::vector<std::string>& ownerIds,
                                             const std::string& currentUserId, const std::string& visibility,
                                             const std::optional<std::string>& workspaceId);
  static bool contentKeyMatchesScope(const schema::ContentKey& key, const std::vector<std::string>& ownerIds,
                                     const std::string& currentUserId, const std::string& visibility,
                                     const std::optional<std::string>& workspaceId);
  Task<std::optional<DekChoice>> epochBlocResolvePreviouslyUsedDek(std::string dekId, std::string visibility,
                                                                   std::optional<std::string> workspaceId);
  Task<std::optional<DekChoice>> epochBlocResolvePersonalDekForWrite(std::string dekId);
  Task<std::optional<DekChoice>> epochBlocResolveWorkspaceDekForWrite(std::string workspaceId, std::string dekId);
  Task<std::optional<DekChoice>> resolveProbe(std::string dekId, std::string visibility,
                                              std::optional<std::string> workspaceId);
  Task<std::optional<std::string>> epochBlocTryResolveActivePersonalDekId();
  Task<std::optional<std::string>> epochBlocTryResolveActiveWorkspaceDekId(std::string workspaceId);
  // Publishes the event; the caller throws what it gives.
  EncryptedWriteBlockedException blockEncryptedWrite(EncryptedWriteBlockEvent event);
  Task<EpochEntity> sealPayload(EpochEntity epoch, std::string visibility, std::optional<std::string> workspaceId,
                                const std::optional<EpochEntity>& stored);
  // The stored row with the id, soft-deleted or not; none when there is none.
  Task<std::optional<EpochEntity>> storedRowIncludingDeleted(std::string id);

  // --- Mutation steps (epochs_bloc_write_path.cc)
  static void checkEpochWriteContext(const ContextCurrentCheck& isContextCurrent);
  Task<void> assertPersonalMutationAllowed();
  Task<void> assertPersonalEncryptionAllowed();
  Task<EpochEntity> applyStopToEpoch(EpochEntity stored, Instant stopAt);
  Task<std::vector<EpochEntity>> stopAll(const std::vector<schema::Epoch>& running, Instant stopAt);
  Task<void> persistEndedEpochs(const std::vector<EpochEntity>& stopped);
  Task<void> persistStoppedEpochs(const std::vector<EpochEntity>& stopped);
  Task<void> assertActiveEpochsUnchanged(const std::vector<schema::Epoch>& before);
  Task<std::int64_t> publishStoppedEpochs(std::vector<EpochEntity> stopped, std::optional<EpochEntity> previous);
  // The Jira hand-over of a complete new Epoch and the query check.
  Task<void> afterSave(EpochEntity saved);
  Task<EpochEntity> epochBlocCreateEpoch(EpochEntity epoch, const ContextCurrentCheck& isContextCurrent);
  Task<void> deleteWorklogRecords(EpochEntity epoch);
  Task<void> scrubProjectMetadata(std::string id);
  Task<void> fillUserId(EpochEntity& epoch);
  std::optional<EpochEntity> trackedNow() const;
  // Runs now, or when this store's autotracking operation publishes.
  Task<void> publishEpochEffect(std::function<Task<void>()> effect);
  Task<void> handToJira(std::vector<EpochEntity> epochs);
  void notifySuccessfulEpochMutation();

  // --- Autotracking operations (epochs_bloc_autotracking.cc)
  Task<void> runAutotrackingOperationBody(std::function<Task<void>()> operation,
                                          std::function<Task<void>()> writeWitness,
                                          ContextCurrentCheck isContextCurrent) override;
  // Inside this store's operation: the id goes into its witness.
  void touchAutotrackingEpoch(const std::optional<std::string>& epochId);
  // Inside this store's operation: the Epochs go to the Jira queue within
  // its transaction. Outside nothing happens.
  Task<void> queueAutotrackingEpochOutbox(std::vector<EpochEntity> epochs);
  // The operation's user inside one, else the current user.
  Task<std::string> mutationUserId();
  // Ungated single-Epoch lookups, in display form.
  Task<std::optional<EpochEntity>> epochBlocEpochById(std::string id);
  Task<std::optional<EpochEntity>> epochBlocEpochByIdIncludingDeleted(std::string id);
  // The row with the id among `rows`, in display form.
  Task<std::optional<EpochEntity>> shownWithId(std::vector<schema::Epoch> rows, std::string id);

  // --- Structure corrections (epochs_bloc_structure.cc)
  struct StructureCorrection;
  Task<void> replaceStructureInTransaction(const StructureCorrection& correction);

  // --- Gate (epochs_bloc_presentation.cc)
  template <class T>
  Task<T> readCoherentPresentation(std::function<Task<T>()> read);
  Task<void> runGatedRead(std::function<Task<void>()> read);
  bool isOwnOperationRead() const;
  Task<bool> coherentNow();
  Task<std::optional<std::vector<EpochEntity>>> readPresentationWindow(std::int64_t limit);
  Task<std::vector<EpochEntity>> decryptRows(std::vector<schema::Epoch> rows);
  Task<void> publishTimerEventNow(TimerEvents event);
  void finishRead();

  // --- Streams (epochs_bloc.cc)
  void subscribeToEpochs(bool force = false, std::optional<std::int64_t> recentLimit = std::nullopt);
  static Task<void> runQueryRead(std::weak_ptr<EpochsBloc> weak, std::uint64_t generation, std::int64_t limit);
  void onQueryResult(std::vector<EpochEntity> epochs);
  bool canPublishPresentation() const;
  void updateStreams(const std::vector<EpochEntity>& epochs);
  void addToByDaySubject(const std::vector<EpochEntity>& epochs);
  static Task<void> publishDayGroups(std::weak_ptr<EpochsBloc> weak,
                                     std::vector<std::vector<EpochEntity>> groups);
  void addToCurrentlyTracking(const std::vector<EpochEntity>& epochs);
  void noteAutocompleteSources(const std::vector<EpochEntity>& epochs);
  Task<void> stopSessionListeners();
  static Task<void> warmUp(std::shared_ptr<keys::EpochKeyManager> keyManager, Completer<void> done);

  // State, in the store's declaration order.
  EventStream<MutationSignal> successfulMutationsController_;
  bool successfulMutationsClosed_ = false;
  bool isStopped_ = false;
  std::int64_t pendingReads_ = 0;
  std::optional<Completer<void>> idleCompleter_;
  std::shared_ptr<AppLogger> log_;
  std::shared_ptr<schema::Database> database_;
  ReplaySubject<std::vector<EpochEntity>> epochs_;
  ReplaySubject<std::vector<std::vector<EpochEntity>>> epochsByDaySubject_;
  ReplaySubject<TimerEvents> timerSubject_;
  ReplaySubject<EncryptedWriteBlockEvent> encryptedWriteBlocks_;
  ReplaySubject<EpochEntity> currentlyTrackedSubject_;
  std::shared_ptr<IntegrationService> integrationService_;
  std::shared_ptr<IntegrationDataRepository> integrationDataRepository_;
  std::shared_ptr<EpochPrivacyService> privacyService_;
  std::shared_ptr<keys::EpochKeyManager> keyManager_;
  Completer<void> keyManagerWarmup_;
  std::shared_ptr<SynchronizationBloc> synchronizationBloc_;
  std::optional<ActivePersonalDekResolver> activePersonalDekResolver_;
  ActiveWorkspaceDekIdFetcher fetchActiveWorkspaceDekId_;
  EpochStoreCheck personalMutationGuard_;
  EpochStoreCheck assertPersonalAccessSetupComplete_;
  std::shared_ptr<WorkspaceFilterBloc> workspaceFilterBloc_;
  std::shared_ptr<ProjectResolutionService> projectResolutionService_;
  CurrentUserIdReader currentUserId_;
  const Clock* clock_;
  std::function<bool()> readEncryptionEnabled_;
  // Title completion sources, rebuilt by the search on next use.
  std::vector<EpochEntity> autocompleteEpochs_;
  bool autocompleteIndexDirty_ = true;
  std::map<std::string, std::vector<std::string>> autocompleteResults_;
  epochs::EpochDisplayDecryption display_;
  std::unique_ptr<query::WatchedQuery<std::vector<schema::Epoch>>> epochsWatch_;
  Subscription epochsSubscription_;
  bool hasEpochsSubscription_ = false;
  std::uint64_t queryGeneration_ = 0;
  SerialGate queryReads_;
  std::int64_t recentLimit_ = kDefaultRecentLimit;
  Subscription integrationDataSubscription_;
  Subscription filterSubscription_;
  std::optional<bool> coherentEpochPresentation_;
  std::shared_ptr<EpochAutotrackingOperation> pendingAutotrackingPublication_;
  EpochMinuteBeat minuteBeat_;

  // --- Reads and title suggestions (epochs_bloc_reads.cc). Every read but
  // the billable default runs through the coherent presentation gate and
  // raises EpochPresentationPending while presentation is pending.
 public:
  // Whether an Epoch runs; false once the store is stopped, without reading.
  Task<bool> isTracking() override;
  // The ended Epochs overlapping the range (whole seconds), by id, stored
  // form: an encrypted one comes without its texts.
  Task<std::vector<EpochEntity>> epochsBetween(schema::TimeRange range) override;
  // The Epochs covering the instant, running ones too, by id, stored form.
  Task<std::vector<EpochEntity>> epochsIntersecting(Instant instant) override;
  // The live Epochs with the same title and category and another id (any id
  // when the given one has none), by id, display form.
  Task<std::vector<EpochEntity>> relatedEpochs(EpochEntity epoch);
  // Suggested titles for the query as typed, best first. The query is
  // literal text: "c++" finds titles holding "c++", "a.b" never "axb".
  Task<std::vector<std::string>> taskTitlesAutocomplete(std::string query) override;
  // Fills `isBillable` (and an absent canonical project key) on the given
  // Epoch from its workspace project's default; never fails.
  void materializeBillableDefault(EpochEntity& epoch) override;
  // Every live Epoch in display form as CSV, newest start first.
  Task<std::string> toCSV();
  // The title statistics of the latest published list and the starts since,
  // as the index weighs them: each from 0 to 1.
  double getTaskFrequency(const std::string& title) const;
  double getTaskRecency(const std::string& title) const;
  // How many queries are answered from the cache until it is next emptied.
  std::size_t cachedTitleQueryCount() const { return autocompleteResults_.size(); }
  using BillableDefaultLookup =
      std::function<std::optional<bool>(const std::string& workspaceId, const std::string& canonicalProjectKey)>;
  // Tests: answers in place of the project resolution service.
  void setBillableDefaultLookupForTesting(BillableDefaultLookup lookup) { billableDefaultLookup_ = std::move(lookup); }

 private:
  // Counts a title just started and drops the cached answers.
  void updateTaskUsage(const std::string& title);
  void rebuildTaskStatistics(const std::vector<EpochEntity>& epochs);
  std::vector<std::string> searchTitles(const std::string& query);
  void rebuildSearchIndex();
  Task<std::vector<EpochEntity>> liveEpochsShown();
  Task<std::vector<EpochEntity>> storedEpochsThroughGate(std::function<Task<std::vector<schema::Epoch>>()> load);

  static constexpr std::size_t kMaxCachedTitleQueries = 100;
  std::unordered_map<std::string, std::int64_t> taskFrequency_;
  std::int64_t greatestTaskFrequency_ = 0;
  std::unordered_map<std::string, Instant> taskRecency_;
  std::optional<ColumnTextSearch> searchIndex_;
  BillableDefaultLookup billableDefaultLookup_;
};

template <class T>
Task<T> EpochsBloc::runAutotrackingOperation(std::function<Task<T>()> operation,
                                             std::function<Task<void>()> writeWitness,
                                             ContextCurrentCheck isContextCurrent) {
  std::optional<T> result;
  std::function<Task<void>()> keep = [&result, &operation]() -> Task<void> { result.emplace(co_await operation()); };
  co_await runAutotrackingOperationBody(std::move(keep), std::move(writeWitness), std::move(isContextCurrent));
  co_return std::move(*result);
}

template <>
inline Task<void> EpochsBloc::runAutotrackingOperation(std::function<Task<void>()> operation,
                                                       std::function<Task<void>()> writeWitness,
                                                       ContextCurrentCheck isContextCurrent) {
  return runAutotrackingOperationBody(std::move(operation), std::move(writeWitness), std::move(isContextCurrent));
}

}  // namespace qv
