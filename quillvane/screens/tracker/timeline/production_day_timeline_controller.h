// ProductionDayTimelineController: the headless model behind the day
// timeline. It holds one local day, that day's Epochs and suggestions as
// spans, the selection with its split arming and inspector draft, and a
// labelled undo list; it notifies its listeners after every change. Every
// user change is one call into the review service made through one mutation
// gate and followed by a reload that carries the selection over by lineage.
//
// Loop thread only; build it with create(). Asynchronous operations hold the
// controller alive until they end; after dispose() they drop their results,
// register nothing and notify no one. Failures never escape: they become
// `message` or `selectionNotice`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/notifier.h"
#include "base/async/stream.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/screens/tracker/timeline/privacy_operation_controller.h"
#include "quillvane/screens/tracker/timeline/production_timeline_span.h"
#include "quillvane/screens/tracker/timeline/timeline_entry_range.h"
#include "quillvane/screens/tracker/timeline/timeline_gaps.h"
#include "quillvane/screens/tracker/timeline/timeline_merge_plan.h"
#include "quillvane/screens/tracker/timeline/timeline_overlaps.h"
#include "quillvane/screens/tracker/timeline/timeline_privacy.h"
#include "quillvane/screens/tracker/timeline/timeline_selection.h"
#include "quillvane/screens/tracker/timeline/timeline_undo.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/services/autotracking/capture/representative_frame.h"
#include "quillvane/services/autotracking/review/review_curation.h"
#include "quillvane/services/autotracking/review/epoch_structure.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/capture/ui_state.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/utils/date_time_text.h"

namespace qv {

// What the tracker screen hands the controller. The notifiers, the filter
// and the mutation stream must outlive it (or its dispose()).
struct ProductionDayTimelineCollaborators {
  std::shared_ptr<autotracking::AutotrackingReviewService> reviewService;
  WorkspaceFilterBloc* workspaceFilterBloc = nullptr;
  ValueNotifier<std::shared_ptr<const autotracking::AutotrackingUiState>>* runtimeState = nullptr;
  ValueNotifier<std::shared_ptr<const autotracking::AutotrackingPrivacyPolicy>>* privacyState = nullptr;
  ValueNotifier<autotracking::AutotrackingReviewPresetSelectionState>* reviewPresetState = nullptr;
  // Switches the profile's review preset; throws when it could not.
  std::function<Task<void>(autotracking::QuillvaneAutotrackingReviewPresetId)> changeReviewPreset;
  std::function<Task<void>(autotracking::AutotrackingActivityCurationRuleChange)> replaceActivityCurationRule;
  std::function<Task<autotracking::AutotrackingRepresentativeFrame>(std::string)> queryRepresentativeFrame;
  std::function<Task<autotracking::AutotrackingRepresentativeFrame>(std::string)> queryAcceptedRepresentativeFrame;
  // Reloads the period overviews that hold the day.
  std::function<Task<void>(CalendarDate)> onPeriodDataChanged;
  EventStream<MutationSignal>* epochMutations = nullptr;
  const Clock* clock = &SystemClock::instance();
};

struct ProductionTimelineLoadOptions {
  bool notifyOnCompletion = true;
  // The reload follows the controller's own mutation: the selection keeps
  // the ids that still exist instead of following lineage.
  bool reconcileLocalMutation = false;
  // Span selected now → span to select after the reload (an undo's).
  std::map<std::string, std::string> restoredUndoSelection;
};

// A pending change of one span's edges, not yet written.
struct ProductionTimelineBoundaryAdjustment {
  std::string spanId;
  Duration startChange{0};
  Duration endChange{0};
  bool rippleNeighbours = true;
  // The two adjacent Epochs of a shared-boundary drag as they were when it
  // began, earlier first.
  std::optional<std::pair<ProductionTimelineSpan, ProductionTimelineSpan>> sharedPair;
};

enum class ProductionTimelinePendingMutationKind { create, merge, split, boundary };

// One block of a previewed result.
struct ProductionTimelinePendingSpan {
  Instant start;
  Instant end;
  bool operator==(const ProductionTimelinePendingSpan&) const = default;
};

struct ProductionTimelinePendingPreview {
  ProductionTimelinePendingMutationKind kind = ProductionTimelinePendingMutationKind::create;
  // The whole previewed range: the first block's start to the last's end.
  Instant start;
  Instant end;
  // Empty when concealed or when the result is not one block.
  std::string visualIdentity;
  std::vector<ProductionTimelinePendingSpan> spans;
  std::set<std::string> sourceIds;
  bool valid = true;
  // Some affected span is private: draw it without identity.
  bool concealed = false;
  std::optional<std::string> message;
  bool operator==(const ProductionTimelinePendingPreview&) const = default;
};

// The tracker screen's status indicator draws one of these beside the status
// line.
enum class ProductionTimelineStatusIcon { errorOutlined, informationOutlined, lockOutlined, warning };

// What the inspector saves for one span.
struct ProductionTimelineEntryEdit {
  std::string id;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> project;
  std::optional<std::string> workspaceId;
  // Absent: automatic billing.
  std::optional<bool> isBillable;
  Instant start;
  Instant end;
  // The user edited the times; otherwise the span's own are kept.
  bool timeChanged = false;
  // The Epoch as loaded, for the compare-and-set write.
  std::optional<epochs::EpochWriteBaseline> baseline;
  std::optional<std::string> expectedBody;
};

// What an Epoch edge change moves: the nudges (prior, next, then the span)
// or why it cannot.
struct ProductionTimelineEpochNudgePlan {
  std::optional<std::string> message;
  std::vector<autotracking::AutotrackingEpochNudge> nudges;
};

using ProductionTimelinePrivacySuggestions =
    std::vector<std::pair<autotracking::AutotrackingPrivacyTarget, std::vector<std::string>>>;

class ProductionDayTimelineController : public ChangeNotifier,
                                        public std::enable_shared_from_this<ProductionDayTimelineController> {
  struct Passkey {};

 public:
  // Starts listening to the collaborators; loads nothing.
  static std::shared_ptr<ProductionDayTimelineController> create(ProductionDayTimelineCollaborators collaborators);
  ProductionDayTimelineController(Passkey, ProductionDayTimelineCollaborators collaborators);
  ~ProductionDayTimelineController() override;

  // --- Lifecycle
  // Subscribes to the workspace filter on the first call, then loads.
  Task<void> initialize();
  // Idempotent. Loads and changes in flight drop their results.
  void dispose();
  bool isDisposed() const { return disposed_; }
  bool isInitialized() const { return initialized_; }

  // --- Day and load
  const CalendarDate& selectedDay() const { return selectedDay_; }
  ProductionTimelineStatus status() const { return status_; }
  // The last load or mutation message.
  const std::optional<std::string>& message() const { return message_; }
  // The UTC window of the selected local day (23 to 25 hours across DST).
  autotracking::AutotrackingDayWindow window() const;
  // Visible under the workspace filter, by start.
  std::vector<ProductionTimelineSpan> spans() const;
  // Every span of the last applied load, by start.
  const std::vector<ProductionTimelineSpan>& loadedSpans() const { return loadedSpans_; }
  std::size_t suggestedCount() const;
  const std::optional<autotracking::AutotrackingProjectionFreshness>& reviewFreshness() const {
    return reviewFreshness_;
  }
  const std::vector<autotracking::AutotrackingEvidenceInterval>& confirmedIdleIntervals() const {
    return confirmedIdleIntervals_;
  }
  std::int64_t hiddenActivityChoiceCount() const { return hiddenActivityChoiceCount_; }

  // True when applied, dropped as stale, or after dispose; false on failure.
  Task<bool> load(ProductionTimelineLoadOptions options = {});
  // Clears selection and previews, then loads the day of that local date.
  Task<void> selectDay(CalendarDate day);
  Task<void> selectDay(Instant localDateTime);

  // --- Capture and status
  std::shared_ptr<const autotracking::AutotrackingUiState> captureState() const;
  bool captureEnabled() const;
  Instant currentLocalTime() const { return clock_->now(); }
  // The current time when it falls on the selected day.
  std::optional<Instant> currentTimeOnSelectedDay() const;
  const std::optional<std::string>& statusMessage() const;
  std::optional<std::string> selectionActionMessage() const;

  // --- Review preset
  autotracking::AutotrackingReviewPresetSelectionState presetState() const;
  bool presetChanging() const { return presetState().changing; }
  // A mutation or a preset change runs.
  bool mutating() const { return mutationInFlight_ || presetChanging(); }
  // Switches the preset and reloads; on a failed reload switches back.
  Task<void> selectReviewPreset(autotracking::QuillvaneAutotrackingReviewPresetId presetId);

  // --- Period navigation guard (attached by the view)
  bool allowsAutomaticPeriodNavigation() const;
  Task<bool> prepareForPeriodNavigation();
  void attachPeriodNavigationGuard(const void* owner, std::function<Task<std::optional<bool>>()> prepare,
                                   std::function<bool()> allowsAutomaticFollowing);
  // Only the attached owner's detach clears the guard.
  void detachPeriodNavigationGuard(const void* owner);

  // --- Selection
  // In selection order.
  const std::vector<std::string>& selectedIds() const { return selectedIds_; }
  bool isSelected(const std::string& id) const;
  const std::optional<std::string>& selectionAnchorId() const { return selectionAnchorId_; }
  const std::optional<std::string>& selectionNotice() const { return selectionNotice_; }
  // The inspector's "Dismiss message"; notifies.
  void clearSelectionNotice();
  std::optional<ProductionTimelineSpan> singleSelected() const;
  std::vector<ProductionTimelineSpan> selectedSpans() const;
  void selectSingle(const std::string& id, bool notify = true);
  void toggleSelection(const std::string& id);
  void rangeSelect(const std::string& id);
  void clearSelection();
  void restoreSelection(const std::vector<std::string>& ids, const std::optional<std::string>& anchorId);
  bool canMerge() const;
  bool canEnterSplit() const;
  ProductionTimelineInspectorMode inspectorMode() const;

  // --- Split arming
  bool splitMode() const { return splitMode_; }
  const std::optional<Instant>& armedSplitAt() const { return armedSplitAt_; }
  bool enterSplitMode(std::optional<Instant> near = std::nullopt);
  // Turns split mode on first when the single selected span can be split.
  void armSplitAt(Instant at);
  bool cancelArmedSplit();

  // --- Inspector draft and conflict
  const std::optional<ProductionTimelineInspectorDraft>& inspectorDraft() const { return inspectorDraft_; }
  // The inspector publishes its edits here.
  void setInspectorDraft(std::optional<ProductionTimelineInspectorDraft> draft);
  void clearInspectorDraft(const std::optional<std::string>& sourceId = std::nullopt);
  const std::optional<ProductionTimelineInspectorConflict>& inspectorConflict() const { return inspectorConflict_; }
  const std::map<std::string, ProductionTimelineSpan>& conflictSpans() const { return conflictSpans_; }
  bool conflictCanMerge() const { return conflictCanMerge_; }
  std::int64_t inspectorRevision() const { return inspectorRevision_; }
  void keepInspectorDraft();
  void useRefreshedInspectorSource();

  // --- Previews
  const std::optional<ProductionTimelinePendingPreview>& entryPreview() const { return entryPreview_; }
  void setEntryPreview(std::optional<ProductionTimelinePendingPreview> preview);
  const std::optional<ProductionTimelineBoundaryAdjustment>& boundaryAdjustment() const { return boundaryAdjustment_; }

  // ===== Acceptance, split, previews, nudges and the shared boundary
  // (bodies in production_day_timeline_controller_accept.cc and
  // production_day_timeline_controller_preview.cc).
  // True when the suggestion became an Epoch. Absent body, project and
  // workspace stay absent; an absent billable flag bills automatically.
  Task<bool> acceptSelected(std::string suggestionId, Instant start, Instant end, std::string title,
                            std::optional<std::string> body, std::optional<std::string> project,
                            std::optional<std::string> workspaceId, std::optional<bool> isBillable);
  // The single selected suggestion with the inspector draft's values.
  Task<bool> acceptSelectedSuggestion();
  // Persists the armed split of the single selected span.
  Task<void> confirmSplit();
  // Now in UTC, clamped into the selected day's window.
  Instant operationAsOf() const;
  // The suggestions a range reaching past the span's own edges swallows,
  // taken transitively, by start, end and id.
  std::vector<ProductionTimelineSpan> subsumptionCandidates(bool endExtends, bool startExtends, Instant end,
                                                            Instant start, const ProductionTimelineSpan& span) const;

  // Create, boundary, split or merge, first match wins; computed per read.
  std::optional<ProductionTimelinePendingPreview> pendingPreview() const;
  void updateEntryPreview(const ProductionTimelinePreparedEntryRange& range,
                          std::optional<std::string> visualIdentity = std::nullopt);
  void clearEntryPreview(bool notify = true);
  void clearBoundaryPreview(bool notify = true);
  // A dragged edge of a visible span. clampEdges keeps an Epoch's dragged
  // edge between its neighbours and 300 s inside itself.
  void previewBoundaryRange(const std::string& spanId, Instant newEnd, Instant newStart, bool clampEdges = false,
                            bool rippleNeighbours = true);
  // The dragged boundary between the shared pair, at least 300 s inside both.
  void previewSharedBoundary(Instant at);
  // Commits the boundary adjustment; answers its undo.
  Task<std::optional<TimelineUndoCallback>> confirmBoundaryPreview();
  // Moves one span's edges; an Epoch's touching neighbours follow with
  // ripple.
  Task<std::optional<TimelineUndoCallback>> nudge(std::string spanId, Duration startChange, Duration endChange,
                                                  bool rippleNeighbours = true);
  // Two selected, touching, finished Epochs of at least 300 s each, nothing
  // else overlapping them.
  std::optional<std::pair<ProductionTimelineSpan, ProductionTimelineSpan>> sharedBoundaryPair() const;
  ProductionTimelineEpochNudgePlan epochNudgePlan(const ProductionTimelineSpan& span, Instant newEnd, Instant newStart,
                                                  bool rippleNeighbours) const;
  static autotracking::AutotrackingEpochDraft epochDraftFor(const ProductionTimelineSpan& span,
                                                            std::optional<std::string> id = std::nullopt,
                                                            std::optional<Instant> start = std::nullopt,
                                                            std::optional<Instant> end = std::nullopt);
  // (after, before) drafts of the nudged Epochs, in the nudges' order.
  std::pair<std::vector<autotracking::AutotrackingEpochDraft>, std::vector<autotracking::AutotrackingEpochDraft>>
  epochStructureForNudges(const std::vector<autotracking::AutotrackingEpochNudge>& nudges,
                          const std::optional<autotracking::AutotrackingEpochDraft>& primaryAfter = std::nullopt) const;
  // ===== End of acceptance, split, previews and nudges.

  // --- Undo
  bool canUndo() const;
  std::optional<std::string> latestUndoLabel() const;
  std::optional<TimelineUndoCallback> latestUndoOperation();
  Task<void> undoLatest();

  // --- Changes (each answers the undo callback of what it did, or none)
  Task<std::optional<TimelineUndoCallback>> dismiss(std::string suggestionId);
  Task<std::optional<TimelineUndoCallback>> deleteSelected();

  // --- Entry creation
  // A free range of at most 30 minutes, in working hours when there is one.
  std::optional<ProductionTimelineSuggestedRange> suggestedEntryRange() const;
  ProductionTimelinePreparedEntryRange prepareEntryRange(Instant start, Instant end) const;
  std::optional<std::string> validateEntryRange(Instant start, Instant end) const;
  Task<std::optional<TimelineUndoCallback>> createPreparedEntryRange(ProductionTimelinePreparedEntryRange range,
                                                                     autotracking::AutotrackingPendingMapping mapping);

  // --- Privacy
  ProductionTimelinePrivacyState privacyFor(
      const ProductionTimelineSpan& span,
      const std::optional<autotracking::AutotrackingReviewConstituent>& constituent = std::nullopt) const;
  bool acceptedEvidenceIsCurrent() const;
  // Per target, in first-filled order, at most 12 values each.
  ProductionTimelinePrivacySuggestions privacyRuleSuggestions() const;

  // --- Gaps
  // 08:00 to 18:00 local on the selected day.
  autotracking::AutotrackingDayWindow workingWindow() const;
  std::vector<ProductionTimelineGap> gaps() const;

  // --- Status, overlaps, merges, Epoch edits, previews and conflict answers
  // The last load or mutation failure (or the loaded review's own message).
  const std::optional<std::string>& mutationError() const { return message_; }
  void clearMutationError();
  ProductionTimelineStatusIcon statusIcon() const;
  // Over every loaded span, whatever the workspace filter shows.
  bool hasOverlaps() const;
  // Overlaps of the loaded spans with at least one span visible; cached
  // per load and filter.
  const std::vector<ProductionTimelineOverlap>& overlaps() const;
  // Selects the suggestion of the overlap (else its later visible span) and
  // explains why it cannot be merged away.
  void resolveOverlap(const ProductionTimelineOverlap& overlap);
  // A privacy change or capture switch during a preset change owes a reload.
  bool reloadPending() const { return reloadAfterPresetChange_; }

  // Accepts every suggestion of the day, the inspector's one first; stops at
  // the first acceptance that leaves an error.
  Task<void> confirmAllSuggested();
  // With the inspector's draft when it is this single selected suggestion.
  Task<void> accept(std::string suggestionId);

  // Absent unless the selection can be merged; cached per load and selection.
  // The reference holds until the next read after a change.
  const std::optional<ProductionTimelineMergePlan>& mergePlan() const;
  Task<std::optional<TimelineUndoCallback>> mergeSelected(
      std::optional<ProductionTimelineMergePlan> confirmedPlan = std::nullopt, bool largeGapConfirmed = false);
  // Saves the inspector's values: a suggestion is accepted with them, an
  // Epoch is rewritten (mapping, structure or absorbing suggestions).
  Task<bool> editSelected(ProductionTimelineEntryEdit edit);
  Task<std::optional<TimelineUndoCallback>> deleteEpoch(std::string epochId);

  bool inspectorSourceStillExists() const;

  // ===== Activity curation, screenshot evidence and frame reads (bodies in
  // production_day_timeline_controller_curation.cc). Each edit answers its
  // undo, or none when refused or failed (the reason is in mutationError).
  // The receipt of the last successful curation; never cleared.
  const std::optional<autotracking::AutotrackingActivityCurationReceipt>& lastActivityCuration() const {
    return lastActivityCuration_;
  }
  // Hides one activity of a visible suggestion and treats its time so.
  Task<std::optional<TimelineUndoCallback>> curateActivity(
      std::string constituentId, autotracking::QuillvaneAutotrackingActivityCurationOperation operation,
      std::string suggestionId, std::optional<std::string> destinationConstituentId = std::nullopt);
  // Moves the kept time of a count-time curation to another activity: one of
  // countTimeDestinationCandidates, for the receipt of the last curation.
  Task<std::optional<TimelineUndoCallback>> changeCountTimeDestination(
      autotracking::AutotrackingActivityCurationReceipt receipt, std::string destinationConstituentId);
  // The visible suggestion activities that touch the hidden one's edges.
  std::vector<autotracking::AutotrackingReviewConstituent> countTimeDestinationCandidates(
      const autotracking::AutotrackingActivityCurationReceipt& receipt) const;
  // Saves the choice as a curation rule of the profile's privacy policy.
  Task<std::optional<TimelineUndoCallback>> makeAutomaticActivityCuration(AutotrackingPrivacyOperationIntent intent);
  // Removes a screenshot from a visible suggestion's evidence.
  Task<std::optional<TimelineUndoCallback>> detachEvidence(std::string evidenceId, std::string suggestionId);
  // Never fails for a privacy reason: a protected activity, another profile
  // or evidence newer than the spans on screen give privacyMasked, before
  // and after the query. Failures of the query itself pass on.
  Task<autotracking::AutotrackingRepresentativeFrame> readRepresentativeFrame(
      autotracking::AutotrackingReviewConstituent constituent, bool acceptedEvidence);
  // The screenshot setting of the privacy policy the controller follows.
  bool capturesScreenshots() const;
  const std::shared_ptr<autotracking::AutotrackingReviewService>& reviewService() const { return reviewService_; }
  // ===== End of activity curation.

 private:
  friend struct ProductionDayTimelineControllerTestPeer;
  using Self = std::shared_ptr<ProductionDayTimelineController>;
  using SpanById = std::vector<std::pair<std::string, ProductionTimelineSpan>>;

  // --- Listeners and lifecycle
  void startListening();
  void runtimeChanged();
  void privacyChanged();
  void clearUndoHistory();
  void startLoad();
  void notifyUnlessDisposed();
  void logFailure(std::exception_ptr error);
  static std::shared_ptr<AppLogger> timelineLogger();

  // --- Load
  static Task<bool> runLoad(Self self, ProductionTimelineLoadOptions options);
  bool isStale(std::int64_t generation) const { return disposed_ || loadGeneration_ != generation; }
  Instant clampedNow() const;
  void applyLoad(autotracking::AutotrackingReviewState state, std::vector<ProductionTimelineSpan> spans,
                 std::int64_t revision, const ProductionTimelineLoadOptions& options);
  void reconcileRefresh(std::vector<ProductionTimelineSpan> spans, std::int64_t revision, bool reconcileLocalMutation);
  std::optional<ProductionTimelineInspectorConflictReason> recheckRefreshedSelection(
      const std::vector<std::string>& followed, const std::vector<ProductionTimelineSpan>& spans,
      bool priorMergeEligible) const;
  void applyFollowedSelection(const SpanById& previous, const ProductionTimelineLineageReconciliation& lineage,
                              const std::vector<std::string>& followed, bool reconcileLocalMutation);
  void clearStaleBoundaryPreview();
  static Task<void> runSelectReviewPreset(Self self, autotracking::QuillvaneAutotrackingReviewPresetId presetId);
  static Task<bool> runPrepareForPeriodNavigation(Self self);

  // --- Selection
  std::optional<ProductionTimelineSpan> spanForInspector(const std::string& id) const;
  std::optional<ProductionTimelineSpan> visibleSpan(const std::string& id) const;
  // Whether the workspace filter shows the span; the reads below use it
  // over the loaded spans without copying them.
  bool passesWorkspaceFilter(const ProductionTimelineSpan& span) const;
  // Whether a cached answer was made under the current filter, without copying it.
  bool sameWorkspaceFilter(const std::optional<WorkspaceFilter>& cached) const {
    return workspaceFilterBloc_ ? cached && *cached == workspaceFilterBloc_->currentFilterValue() : !cached;
  }
  enum class StatusRule { error, presetError, captureOff, attention, degraded, catchingUp, hiddenActivity, overlaps, none };
  StatusRule statusRule(bool forIcon) const;
  const std::optional<std::string>& presetError() const;
  const ProductionTimelineSpan* findVisibleSpan(const std::string& id) const;
  void releaseInspectorConflictFor(const std::vector<std::string>& ids);
  void closeConflict();
  void resetSplitAndNotice();
  void armSplitAtInternal(Instant at, bool notify);
  void clearStaleSplitState();
  // The selected spans the inspector shows, by start; ties keep selection order.
  std::vector<const ProductionTimelineSpan*> selectedSpanPointers() const;
  bool canMergeSpans(const std::vector<const ProductionTimelineSpan*>& selected) const;

  // --- Undo and deletion
  // The undo generation at which the change started, or none when refused
  // or failed.
  static Task<std::optional<std::int64_t>> runMutate(Self self, std::function<Task<void>()> operation,
                                                     std::function<Task<void>()> beforeComplete);
  Task<std::optional<std::int64_t>> mutate(std::function<Task<void>()> operation,
                                           std::function<Task<void>()> beforeComplete = {});
  std::optional<TimelineUndoCallback> registerUndo(std::string label, TimelineUndoOperation operation,
                                                   std::int64_t generation,
                                                   std::map<std::string, std::string> restoredSelection = {});
  static Task<void> runUndo(Self self, std::int64_t serial);
  void restoreUndoInspectorSelection(const std::map<std::string, std::string>& restoredSelection,
                                     const std::vector<ProductionTimelineSpan>& spans);
  static Task<std::optional<TimelineUndoCallback>> runDismiss(Self self, std::string suggestionId);
  static Task<std::optional<TimelineUndoCallback>> runDeleteSelected(Self self);

  // --- Entry creation
  static Task<std::optional<TimelineUndoCallback>> runCreatePreparedEntryRange(
      Self self, ProductionTimelinePreparedEntryRange range, autotracking::AutotrackingPendingMapping mapping);

  // --- Privacy
  const TimelinePrivacyRuleSet& privacyRules() const;

  // ===== Acceptance, split, previews and nudges (private half).
  Task<bool> acceptWithMapping(std::string suggestionId, std::vector<std::string> absorbedSuggestionIds = {},
                               bool clearBoundaryPreviewOnSuccess = false,
                               std::optional<autotracking::AutotrackingPendingMapping> pending = std::nullopt);
  static Task<bool> runAcceptSelected(Self self, std::string suggestionId, Instant start, Instant end,
                                      std::string title, std::optional<std::string> body,
                                      std::optional<std::string> project, std::optional<std::string> workspaceId,
                                      std::optional<bool> isBillable);
  // --- Status, overlaps, merges and Epoch edits
  static Task<void> runConfirmAllSuggested(Self self);
  static Task<bool> runAccept(Self self, std::string suggestionId);
  static Task<std::optional<TimelineUndoCallback>> runMergeSelected(Self self,
                                                                    std::optional<ProductionTimelineMergePlan> confirmed,
                                                                    bool largeGapConfirmed);
  static Task<bool> runEditSelected(Self self, ProductionTimelineEntryEdit edit);
  static Task<std::optional<TimelineUndoCallback>> runDeleteEpoch(Self self, std::string epochId);
  bool refuseEdit(std::string message);
  static Task<bool> runAcceptWithMapping(Self self, std::string suggestionId,
                                         std::vector<std::string> absorbedSuggestionIds,
                                         bool clearBoundaryPreviewOnSuccess,
                                         std::optional<autotracking::AutotrackingPendingMapping> pending);
  // The accepted Epoch in place of the suggestions it took, shown while the
  // day reloads.
  void showAccepted(const std::string& suggestionId, const std::vector<std::string>& absorbedSuggestionIds,
                    const autotracking::AutotrackingEpochDraft& draft);
  static Task<void> runConfirmSplit(Self self);
  static Task<std::optional<TimelineUndoCallback>> runNudge(Self self, std::string spanId, Duration startChange,
                                                            Duration endChange, bool rippleNeighbours);
  static Task<std::optional<TimelineUndoCallback>> runConfirmSharedBoundary(Self self,
                                                                           ProductionTimelineBoundaryAdjustment adjustment);
  bool isConcealed(const ProductionTimelineSpan& span) const;
  std::optional<ProductionTimelinePendingPreview> boundaryPreview(const ProductionTimelineBoundaryAdjustment& a) const;
  std::optional<ProductionTimelinePendingPreview> sharedBoundaryPreview(
      const ProductionTimelineBoundaryAdjustment& a) const;
  std::optional<ProductionTimelinePendingPreview> splitPreview() const;
  std::optional<ProductionTimelinePendingPreview> mergePreview() const;
  std::optional<ProductionTimelinePendingPreview> createPreview() const;
  // The plan's nudges; with a message, shows it and answers none.
  std::optional<std::vector<autotracking::AutotrackingEpochNudge>> validatedEpochNudges(const ProductionTimelineSpan& span,
                                                                                      Instant newEnd, Instant newStart,
                                                                                      bool rippleNeighbours);
  static bool sameSharedSource(const ProductionTimelineSpan& a, const ProductionTimelineSpan& b);
  // ===== End of the private half.

  // --- Gaps
  Instant wallClockOnDay(const CalendarDate& day, Duration timeOfDay) const;

  // ===== Activity curation (private half).
  static Task<std::optional<TimelineUndoCallback>> runCurateActivity(
      Self self, std::string constituentId, autotracking::QuillvaneAutotrackingActivityCurationOperation operation,
      std::string suggestionId, std::optional<std::string> destinationConstituentId);
  static Task<std::optional<TimelineUndoCallback>> runChangeCountTimeDestination(
      Self self, autotracking::AutotrackingActivityCurationReceipt receipt, std::string destinationConstituentId);
  // What follows a written curation: receipt, reload, notice and undo.
  static Task<std::optional<TimelineUndoCallback>> finishCuration(
      Self self, std::function<Task<void>()> write,
      std::shared_ptr<std::optional<autotracking::AutotrackingActivityCurationReceipt>> receipt,
      autotracking::QuillvaneAutotrackingActivityCurationOperation operation);
  static Task<std::optional<TimelineUndoCallback>> runMakeAutomaticActivityCuration(
      Self self, AutotrackingPrivacyOperationIntent intent);
  static Task<std::optional<TimelineUndoCallback>> runDetachEvidence(Self self, std::string evidenceId,
                                                                     std::string suggestionId);
  static Task<autotracking::AutotrackingRepresentativeFrame> runReadRepresentativeFrame(
      Self self, autotracking::AutotrackingReviewConstituent constituent, bool acceptedEvidence);
  std::optional<std::string> runtimeProfileId() const;
  std::optional<autotracking::AutotrackingActivityCurationReceipt> lastActivityCuration_;
  // ===== End of the activity curation half.

  // Collaborators.
  std::shared_ptr<autotracking::AutotrackingReviewService> reviewService_;
  WorkspaceFilterBloc* workspaceFilterBloc_;
  ValueNotifier<std::shared_ptr<const autotracking::AutotrackingUiState>>* runtimeState_;
  ValueNotifier<std::shared_ptr<const autotracking::AutotrackingPrivacyPolicy>>* privacyState_;
  ValueNotifier<autotracking::AutotrackingReviewPresetSelectionState>* reviewPresetState_;
  std::function<Task<void>(autotracking::QuillvaneAutotrackingReviewPresetId)> changeReviewPreset_;
  std::function<Task<void>(autotracking::AutotrackingActivityCurationRuleChange)> replaceActivityCurationRule_;
  std::function<Task<autotracking::AutotrackingRepresentativeFrame>(std::string)> queryRepresentativeFrame_;
  std::function<Task<autotracking::AutotrackingRepresentativeFrame>(std::string)> queryAcceptedRepresentativeFrame_;
  std::function<Task<void>(CalendarDate)> onPeriodDataChanged_;
  EventStream<MutationSignal>* epochMutations_;
  const Clock* clock_;

  // Fixed settings.
  Duration workingStart_ = std::chrono::hours(8);
  Duration workingEnd_ = std::chrono::hours(18);
  Duration minimumGap_ = kTimelineMinimumGap;

  // Day and load.
  CalendarDate selectedDay_;
  ProductionTimelineStatus status_ = ProductionTimelineStatus::loading;
  std::optional<std::string> message_;
  std::vector<ProductionTimelineSpan> loadedSpans_;
  std::int64_t acceptedLoadedRevision_ = 0;
  std::optional<autotracking::AutotrackingProjectionFreshness> reviewFreshness_;
  std::vector<autotracking::AutotrackingEvidenceInterval> confirmedIdleIntervals_;
  std::int64_t hiddenActivityChoiceCount_ = 0;
  std::int64_t loadGeneration_ = 0;
  bool disposed_ = false;
  bool initialized_ = false;
  bool mutationInFlight_ = false;
  bool presetChangeInFlight_ = false;
  bool reloadAfterPresetChange_ = false;
  bool observedCaptureEnabled_ = false;
  std::optional<std::string> observedProfileId_;

  // Period navigation guard.
  const void* periodNavigationOwner_ = nullptr;
  std::function<Task<std::optional<bool>>()> preparePeriodNavigation_;
  std::function<bool()> automaticFollowingGuard_;

  // Selection.
  TimelineSelectedIds selectedIds_;
  std::optional<std::string> selectionAnchorId_;
  bool splitMode_ = false;
  std::optional<Instant> armedSplitAt_;
  std::optional<std::string> selectionNotice_;
  std::optional<ProductionTimelinePendingPreview> entryPreview_;
  std::optional<ProductionTimelineBoundaryAdjustment> boundaryAdjustment_;
  std::optional<ProductionTimelineInspectorDraft> inspectorDraft_;
  std::optional<ProductionTimelineInspectorConflict> inspectorConflict_;
  std::map<std::string, ProductionTimelineSpan> conflictSpans_;
  bool conflictCanMerge_ = false;
  std::int64_t inspectorRevision_ = 0;

  // Undo.
  std::vector<ProductionTimelineUndoAction> undoActions_;
  std::int64_t undoSerial_ = 0;
  std::int64_t undoGeneration_ = 0;

  // Bumped whenever loadedSpans_ changes; keys the caches below.
  std::uint64_t spansRevision_ = 0;
  // Every write of the loaded spans: kept in start order, so the reads below
  // walk them as they are.
  void setLoadedSpans(std::vector<ProductionTimelineSpan> spans);
  struct OverlapCache {
    std::uint64_t revision = 0;
    std::optional<WorkspaceFilter> filter;
    bool any = false;
    std::vector<ProductionTimelineOverlap> visible;
  };
  mutable std::optional<OverlapCache> overlapCache_;
  struct MergePlanCache {
    std::uint64_t revision = 0;
    std::optional<WorkspaceFilter> filter;
    std::uint64_t selectionRevision = 0;
    bool conflictOpen = false;
    std::optional<ProductionTimelineMergePlan> plan;
  };
  mutable std::optional<MergePlanCache> mergePlanCache_;
  const OverlapCache& overlapCache() const;
  const OverlapCache& rebuildOverlapCache() const;

  // Privacy rules compiled for the policy they were built from.
  mutable std::shared_ptr<const TimelinePrivacyRuleSet> privacyRules_;

  Subscription acceptedEvidenceSubscription_;
  Subscription runtimeSubscription_;
  Subscription privacySubscription_;
  Subscription presetSubscription_;
  Subscription epochMutationSubscription_;
  Subscription filterSubscription_;
};

}  // namespace qv
