// capture/: automatic tracking's capture side for the attached profile:
// this coordinator, the capture runtime and its factory, the enablement
// store, capture gaps, the privacy policy and the state the screens show.
//
// AutotrackingProfileRuntimeCoordinator: the process's one owner of automatic
// tracking for the attached local profile. It reads and saves the profile's
// tracking settings and publishes one AutotrackingUiState for the screens.
// Every operation runs as one step of a serial chain, in call order; a failed
// step does not stop later ones.
//
// It creates one capture runtime at a time through the runtime factory,
// maps the runtime's health to the published lifecycle, and records the
// periods in which capture the user had switched on did not run in the
// profile's capture-gaps file.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/notifier.h"
#include "base/async/serial_gate.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "base/env/environment.h"
#include "quillvane/services/autotracking/capture/capture_gaps.h"
#include "quillvane/services/autotracking/capture/enablement_store.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/capture/profile_storage.h"
#include "quillvane/services/autotracking/capture/representative_frame.h"
#include "quillvane/services/autotracking/capture/ui_state.h"
#include "quillvane/services/autotracking/capture/default_runtime_factory.h"
#include "quillvane_autotracking/quillvane_autotracking_preset_configuration.h"
#include "quillvane/utils/app_logger.h"

namespace qv::autotracking {

// The selected review preset, published on every change: `changing` while a
// change rebuilds the review, `error` after a change that was rolled back.
struct AutotrackingReviewPresetSelectionState {
  QuillvaneAutotrackingReviewPresetId presetId = QuillvaneAutotrackingReviewPresetId::balanced;
  bool changing = false;
  std::optional<std::string> error{};

  bool operator==(const AutotrackingReviewPresetSelectionState&) const = default;
};

// What replaceActivityCurationRule creates or deletes and the context it
// must keep: exactly one of `rule` and `deleteRuleId`.
struct AutotrackingActivityCurationRuleChange {
  std::optional<AutotrackingPrivacyRule> rule{};
  std::optional<std::string> deleteRuleId{};
  std::string expectedProfileId{};
  // Asked after every wait; absent counts as current.
  std::function<bool()> isContextCurrent{};
  std::set<std::string> retainedFrameReferenceIds{};
  Instant windowStart{};
};

// The optional web-address calls; by default the engine's.
struct AutotrackingOptionalUrlOperations {
  std::function<Task<QuillvaneAutotrackingOptionalUrlStatus>()> readStatus{};
  std::function<Task<QuillvaneAutotrackingOptionalUrlStatus>()> enable{};
  std::function<Task<QuillvaneAutotrackingOptionalUrlStatus>()> disable{};

  static AutotrackingOptionalUrlOperations engine();
};

class AutotrackingProfileRuntimeCoordinator {
 public:
  using LoggerProvider = std::function<std::shared_ptr<AppLogger>()>;
  using PresetProvider = std::function<QuillvaneAutotrackingPresetConfiguration()>;

  // Reads and starts nothing. `runsAsSnap` picks the snap wording of the
  // unverified-session sentence.
  AutotrackingProfileRuntimeCoordinator(std::shared_ptr<AutotrackingEnablementStore> enablementStore,
                                        std::shared_ptr<AutotrackingReviewPresetStore> reviewPresetStore,
                                        PresetProvider presets, std::shared_ptr<AutotrackingRuntimeFactory> factory,
                                        const Clock& clock = SystemClock::instance(),
                                        LoggerProvider logger = resolveLoggerOrFallback, bool runsAsSnap = false);
  ~AutotrackingProfileRuntimeCoordinator();
  AutotrackingProfileRuntimeCoordinator(const AutotrackingProfileRuntimeCoordinator&) = delete;
  AutotrackingProfileRuntimeCoordinator& operator=(const AutotrackingProfileRuntimeCoordinator&) = delete;

  // Every publication is a new object, so listeners hear each one.
  ValueNotifier<std::shared_ptr<const AutotrackingUiState>>& state() { return state_; }
  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>>& privacyPolicy() { return privacyPolicy_; }
  ValueNotifier<AutotrackingReviewPresetSelectionState>& reviewPresetSelection() { return reviewPresetSelection_; }
  // While capture is switched on: since when.
  std::optional<Instant> automatedControlSince() const;

  // Attaches to the profile whose directory is given (its storage root is
  // "autotracking" inside it). The same id with another directory fails
  // with AutotrackingStateError; the same id and directory changes nothing.
  // A failed preference read leaves the id recorded and the state as it was.
  Task<void> switchProfile(std::string profileId, std::filesystem::path profileDirectory);
  // Forgets the profile and publishes the no-profile state with view list.
  Task<void> detach(AutotrackingCaptureGapReason reason);
  // As detach, at exit, keeping the current view.
  Task<void> shutdownApplication();
  // Saves the choice and starts or stops capture; AutotrackingStateError
  // without a profile or when the choice cannot be saved.
  Task<void> setCaptureEnabled(bool enabled);
  // Saves and publishes the view; AutotrackingStateError without a profile
  // or when it cannot be saved.
  Task<void> setTrackingView(TrackingView view);
  // While capture is on: releases and starts the runtime again.
  // AutotrackingStateError without a profile.
  Task<void> retry();
  // Stops capture, deletes the profile's autotracking directory and starts
  // again when capture is on, recording a localDataReset gap.
  Task<void> resetLocalData();
  // While capture is on: reads the runtime's permission again and restarts
  // or blocks; a start from nothing passes its failure on.
  Task<void> refreshPermissionState();

  // --- The engine's door for the attached profile. Each operation below is
  // one step of the chain; without a profile each fails with its own
  // sentence. A review operation creates the runtime, not started, when
  // capture is off.
  using CommittedTime = std::vector<QuillvaneAutotrackingCommittedTimeInterval>;
  using SessionBoundaries = std::map<std::string, std::vector<Instant>>;

  // {"version":1,"configuration":<the selected preset's projection identity
  // fields>}: what review results were built under.
  std::string reviewInterpretation() const;
  Task<QuillvaneAutotrackingReviewSnapshot> materializeReview(Instant asOf, CommittedTime committedTime,
                                                              Instant windowStart,
                                                              std::set<std::string> retainedFrameReferenceIds,
                                                              Instant windowEnd);
  Task<QuillvaneAutotrackingSummarySnapshot> materializeSummary(Instant asOf, CommittedTime committedTime,
                                                                Instant windowStart, Instant windowEnd);
  Task<SessionBoundaries> queryReviewBoundariesForSessions(std::set<std::string> sessionIds);
  // `disabled` without a profile; never fails for a frame that is missing.
  Task<AutotrackingRepresentativeFrame> queryRepresentativeFrame(std::string frameReferenceId,
                                                                 bool applyCurrentReviewPrivacyRules = true);

  // Review edits, forwarded unchanged. The boundary edits need the engine's
  // own runtime and are refused as unavailable by any other.
  Task<QuillvaneAutotrackingBoundaryReceipt> correctReviewBoundaryReversibly(Instant boundary, std::string correctionId,
                                                                             Instant createdAt, std::string sessionId);
  Task<void> restoreReviewBoundaries(QuillvaneAutotrackingBoundaryReceipt receipt);
  Task<QuillvaneAutotrackingBoundaryReceipt> mergeReviewSuggestions(
      Instant asOf, CommittedTime committedTime, std::string correctionIdPrefix, Instant windowStart,
      std::vector<QuillvaneAutotrackingMergeSuggestion> suggestions, Instant windowEnd);
  Task<QuillvaneAutotrackingActivityCurationReceipt> curateReviewActivity(
      std::string constituentId, std::string correctionId, Instant createdAt,
      std::optional<std::string> destinationConstituentId, QuillvaneAutotrackingActivityCurationOperation operation,
      std::string sourceSessionId);
  Task<void> reapplyReviewActivityCuration(std::string correctionId);
  Task<void> restoreReviewActivityCuration(std::string correctionId);
  Task<void> detachReviewEvidence(std::string evidenceId, std::string sessionId);
  Task<void> restoreReviewEvidence(std::string evidenceId, std::string sessionId);
  // The corrections-side partner of a coherent operation, bound to the
  // profile and runtime of this moment: once either is replaced it refuses
  // everything as detached.
  Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator();

  // Only while capture is on and its runtime exists; never makes one.
  Task<std::shared_ptr<const PatternContributionProjection>> materializePatternContribution(Instant asOf,
                                                                                            Instant windowStart,
                                                                                            Instant windowEnd);

  // Saves the preset and rebuilds the review of [windowStart, asOf); a
  // failure rolls both back and leaves its sentence on the selection.
  Task<void> changeReviewPreset(Instant asOf, CommittedTime committedTime, QuillvaneAutotrackingReviewPresetId presetId,
                                std::set<std::string> retainedFrameReferenceIds, Instant windowStart);

  // Policy edits save first, then refresh a started runtime; a refused
  // refresh keeps the new policy and blocks the lifecycle. The expected
  // profile defaults to the one attached at the call.
  Task<void> updatePrivacyPolicy(AutotrackingPrivacyPolicy policy,
                                 std::optional<std::string> expectedProfileId = std::nullopt);
  // The rule list is taken from the policy current when the step runs, so
  // edits issued back to back all stay.
  Task<void> addPrivacyRule(AutotrackingPrivacyRule rule, std::optional<std::string> expectedProfileId = std::nullopt);
  Task<void> deletePrivacyRule(std::string ruleId);
  // Creates or deletes one curation rule and rebuilds the review of
  // [windowStart, asOf); any failure after the save restores the previous
  // policy while the context still holds.
  Task<void> replaceActivityCurationRule(Instant asOf, CommittedTime committedTime,
                                         AutotrackingActivityCurationRuleChange change);

  // Not serialised: they reach the desktop's integration service directly.
  Task<QuillvaneAutotrackingOptionalUrlStatus> readOptionalUrlStatus();
  Task<QuillvaneAutotrackingOptionalUrlStatus> enableOptionalUrlTracking();
  Task<QuillvaneAutotrackingOptionalUrlStatus> disableOptionalUrlTracking();
  void setOptionalUrlOperations(AutotrackingOptionalUrlOperations operations) {
    optionalUrl_ = std::move(operations);
  }

  // The machine category of a failure text for log lines.
  static std::string reasonCategory(const std::optional<std::string>& text);
  // The fixed user sentence for a failure text; nothing for no text.
  static std::optional<std::string> safeRuntimeMessage(const std::optional<std::string>& text, bool runsAsSnap);

 private:
  struct Published {
    std::optional<tracking::CaptureAgentHealthState> health;
    std::optional<std::string> healthFailureReason;
    bool intentionalStop = false;
  };

  Task<void> detachUnlocked(std::optional<AutotrackingCaptureGapReason> reason, bool keepView);
  Task<void> retryUnlocked();
  Task<void> resetLocalDataUnlocked();
  Task<void> refreshPermissionStateUnlocked();
  std::shared_ptr<AutotrackingRuntime> ensureReviewRuntime();
  Task<void> startRuntime(bool recordInitializationGap = true, bool rethrowFailure = false);
  Task<void> startRuntimeSteps();
  Task<void> release(std::optional<AutotrackingCaptureGapReason> gapReason = std::nullopt);
  Task<void> disposeRuntime();
  void publishPermissionBlockedState(AutotrackingRuntime& runtime, AutotrackingPermissionState permission);
  AutotrackingCapabilitiesState capabilitiesOf(AutotrackingRuntime& runtime) const;
  void applyHealth(const tracking::CaptureRuntimeHealthProbe& probe);
  Task<void> healthFollowUp(bool wasHealthy, bool healthy, std::optional<std::string> profileId,
                            std::optional<std::filesystem::path> storageRoot, std::optional<Instant> heartbeatAt,
                            std::optional<std::pair<Instant, Instant>> interruption);
  void publishState(AutotrackingUiState next, Published how);
  Task<void> recordGap(AutotrackingCaptureGapReason reason, std::optional<Instant> startedAt = std::nullopt,
                       std::optional<Instant> endedAt = std::nullopt);
  Task<void> closeOpenGaps(std::filesystem::path storageRoot);
  AutotrackingUiState restartingState() const;
  std::optional<std::string> messageOf(std::exception_ptr error) const;

  Task<void> switchProfileUnlocked(std::string profileId, std::filesystem::path profileDirectory);
  Task<void> attachUnlocked(std::string profileId, std::filesystem::path profileDirectory);
  Task<void> restoreAutomatedControlWatermark();
  Task<void> setCaptureEnabledUnlocked(bool enabled);
  Task<void> setTrackingViewUnlocked(TrackingView view);
  bool attached() const { return profileId_.has_value() && storageRoot_.has_value(); }
  AutotrackingUiState attachedState(AutotrackingLifecycleState lifecycle,
                                    std::vector<AutotrackingCaptureGap> gaps) const;
  void publish(AutotrackingUiState next) { publishState(std::move(next), {}); }
  void log(void (AppLogger::*level)(std::string_view), const std::string& line) const;

  std::shared_ptr<AutotrackingEnablementStore> enablementStore_;
  std::shared_ptr<AutotrackingReviewPresetStore> reviewPresetStore_;
  const Clock& clock_;
  PresetProvider presets_;
  std::shared_ptr<AutotrackingRuntimeFactory> factory_;
  LoggerProvider logger_;
  bool runsAsSnap_;
  SerialGate serial_;
  // Health follow-ups queued on the chain check it before touching us.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  ValueNotifier<std::shared_ptr<const AutotrackingUiState>> state_;
  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> privacyPolicy_;
  ValueNotifier<AutotrackingReviewPresetSelectionState> reviewPresetSelection_{AutotrackingReviewPresetSelectionState{}};

  // The attached profile.
  std::optional<std::string> profileId_;
  std::optional<std::filesystem::path> storageRoot_;
  TrackingView view_ = TrackingView::list;
  bool explicitlyEnabled_ = false;
  AutotrackingPrivacyPolicy policy_;
  std::optional<Instant> automatedControlSince_;

  // The one runtime and its health bookkeeping.
  std::shared_ptr<AutotrackingRuntime> runtime_;
  Subscription healthSubscription_;
  bool started_ = false;
  bool stopping_ = false;
  std::optional<tracking::CaptureAgentHealthState> lastHealth_;
  bool wasHealthy_ = false;
  std::optional<std::string> incidentId_;
  int incidentCounter_ = 0;  // grows for the whole process

 public:
  // Ask the runtime for the operating-system permission, then restart
  // capture when it is on. UnsupportedOperationError unless a runtime of
  // the plugin kind exists.
  Task<void> requestBasePermission();
  Task<void> requestScreenshotPermission();

 private:
  Task<void> requestPermissionUnlocked(bool screenshot);

  // The review, preset and policy steps.
  Task<void> changeReviewPresetUnlocked(Instant asOf, CommittedTime committedTime,
                                        QuillvaneAutotrackingReviewPresetId presetId,
                                        std::set<std::string> retainedFrameReferenceIds, Instant windowStart);
  Task<void> applyPresetAndRebuild(AutotrackingRuntime& runtime, QuillvaneAutotrackingReviewPresetId presetId,
                                   Instant asOf, const CommittedTime& committedTime,
                                   const std::set<std::string>& retainedFrameReferenceIds, Instant windowStart);
  Task<void> profileUpdatePrivacyPolicy(AutotrackingPrivacyPolicy policy, std::optional<std::string> expectedProfileId);
  Task<void> refreshRuntimePolicy(std::shared_ptr<AutotrackingRuntime> runtime);
  Task<void> profileReplaceActivityCurationRule(Instant asOf, CommittedTime committedTime,
                                                AutotrackingActivityCurationRuleChange change,
                                                std::optional<std::filesystem::path> storageAtCall);
  void storePolicy(AutotrackingPrivacyPolicy policy);
  std::shared_ptr<AutotrackingRuntime> requireReviewRuntime(const char* noProfileMessage);
  // One step that hands the review runtime to `call`; with an
  // `unavailableMessage` only the engine's own runtime is accepted.
  template <class Result, class Call>
  Task<Result> forwardToReviewRuntime(const char* noProfileMessage, const char* unavailableMessage, Call call);

  AutotrackingOptionalUrlOperations optionalUrl_ = AutotrackingOptionalUrlOperations::engine();
};

AutotrackingPermissionState autotrackingPermissionStateOf(QuillvaneAutotrackingPermissionReadiness readiness);

// True when the application runs as the "quillvane" snap.
bool runsAsQuillvaneSnap(const Environment& environment);

}  // namespace qv::autotracking
