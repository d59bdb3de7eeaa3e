// The coordinator as the engine's door: review reads, the review preset with
// its rollback, the privacy-policy and curation-rule edits. Each public
// operation queues one step on the coordinator's chain.
#include <utility>

#include <nlohmann/json.hpp>

#include "quillvane/services/autotracking/capture/errors.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using Coordinator = AutotrackingProfileRuntimeCoordinator;

constexpr char kReviewNeedsProfile[] = "Automated review requires an active local profile.";
constexpr char kSummaryNeedsProfile[] = "Automated summaries require an active local profile.";
constexpr char kPresetNeedsProfile[] = "Review presets require an active local profile.";
constexpr char kPrivacyProfileChanged[] = "The active profile changed. Reopen privacy settings.";
constexpr char kCurationContextChanged[] = "The activity curation context changed. Reopen the selected profile.";
constexpr char kPresetNotChanged[] = "The review preset could not be changed. Your previous review is still selected.";

bool consentsEqual(const AutotrackingPrivacyPolicy& a, const AutotrackingPrivacyPolicy& b) {
  return a.captureWindowTitles == b.captureWindowTitles && a.captureScreenshots == b.captureScreenshots;
}

std::vector<AutotrackingPrivacyRule> withoutRuleId(const std::vector<AutotrackingPrivacyRule>& rules,
                                                   const std::string& id) {
  std::vector<AutotrackingPrivacyRule> kept;
  for (const AutotrackingPrivacyRule& rule : rules) {
    if (rule.id != id) kept.push_back(rule);
  }
  return kept;
}

// A rule with an id replaces the rules of that id; one without replaces the
// rules of its target and pattern. A rule that replaces none goes last.
std::vector<AutotrackingPrivacyRule> withAddedRule(const std::vector<AutotrackingPrivacyRule>& rules,
                                                   const AutotrackingPrivacyRule& added) {
  // A replaced rule keeps its place: the rules page lists them in this
  // order, and a card that moved under the pointer takes the next click.
  std::vector<AutotrackingPrivacyRule> kept;
  bool placed = false;
  for (const AutotrackingPrivacyRule& rule : rules) {
    const bool replaced =
        added.id.empty() ? rule.target == added.target && rule.pattern == added.pattern : rule.id == added.id;
    if (!replaced) {
      kept.push_back(rule);
    } else if (!placed) {
      kept.push_back(added);
      placed = true;
    }
  }
  if (!placed) kept.push_back(added);
  return kept;
}

constexpr char kSplitNeedsProfile[] = "Suggestion splitting requires an active local profile.";
constexpr char kMergeNeedsProfile[] = "Suggestion merging requires an active local profile.";
constexpr char kSplitUnavailable[] = "Reversible suggestion splitting is unavailable. Refresh and try again.";
constexpr char kMergeUnavailable[] = "Suggestion merging is unavailable. Refresh and try again.";
constexpr char kCorrectionNeedsProfile[] = "Correction recovery requires an active local profile.";
constexpr char kCorrectionDetached[] = "The correction profile is detached.";

// Keeps the runtime alive for as long as its call runs.
template <class T>
Task<T> holding([[maybe_unused]] std::shared_ptr<AutotrackingRuntime> runtime, Task<T> call) {
  T result = co_await std::move(call);
  co_return result;
}
Task<void> holding([[maybe_unused]] std::shared_ptr<AutotrackingRuntime> runtime, Task<void> call) {
  co_await std::move(call);
}

// The corrections side of a coherent operation over one runtime, valid
// while `isBound` holds (the same profile and runtime are still attached).
class BoundCorrectionCoordinator final : public AutotrackingEpochOperationCoordinator {
 public:
  BoundCorrectionCoordinator(std::shared_ptr<AutotrackingRuntime> runtime, std::function<bool()> isBound)
      : runtime_(std::move(runtime)), isBound_(std::move(isBound)) {}

  Task<std::optional<std::string>> readOperationWitness(std::string token) override {
    requireBound();
    Task<std::optional<std::string>> reading = runtime_->readReviewCorrectionWitness(std::move(token));
    std::optional<std::string> digest = co_await std::move(reading);
    requireBound();
    co_return digest;
  }
  Task<void> runNativeOperation(std::function<Task<void>()> action, std::function<Task<void>()> persist,
                                std::function<bool()> isCurrent) override {
    std::function<bool()> isBound = isBound_;
    std::function<bool()> boundAndCurrent = [isBound, isCurrent = std::move(isCurrent)] {
      return isBound() && (!isCurrent || isCurrent());
    };
    return runtime_->runReviewCorrectionOperation(std::move(action), std::move(persist), std::move(boundAndCurrent));
  }
  Task<void> writeOperationWitness(std::string token, std::string digest) override {
    return runtime_->writeReviewCorrectionWitness(std::move(token), std::move(digest));
  }
  Task<void> clearOperationWitness(std::string token) override {
    return runtime_->clearReviewCorrectionWitness(std::move(token));
  }
  // The corrections side publishes nothing.
  Task<void> completeOperationPublication(std::function<bool()>) override { co_return; }
  void discardOperationPublication() override {}

 private:
  void requireBound() const {
    if (!isBound_()) throw AutotrackingStateError(kCorrectionDetached);
  }

  std::shared_ptr<AutotrackingRuntime> runtime_;
  std::function<bool()> isBound_;
};

}  // namespace

AutotrackingOptionalUrlOperations AutotrackingOptionalUrlOperations::engine() {
  return {[] { return QuillvaneAutotracking::readOptionalUrlStatus(); },
          [] { return QuillvaneAutotracking::enableOptionalUrlTracking(); },
          [] { return QuillvaneAutotracking::disableOptionalUrlTracking(); }};
}

std::string Coordinator::reviewInterpretation() const {
  const QuillvaneAutotrackingTuning tuning = presets_().tuningFor(reviewPresetSelection_.value().presetId);
  nlohmann::ordered_json interpretation;
  interpretation["version"] = 1;
  interpretation["configuration"] = tuning.projectionIdentityFields();
  return interpretation.dump();
}

std::shared_ptr<AutotrackingRuntime> Coordinator::requireReviewRuntime(const char* noProfileMessage) {
  if (!attached()) throw AutotrackingStateError(noProfileMessage);
  return ensureReviewRuntime();
}

// --- Review reads

Task<QuillvaneAutotrackingReviewSnapshot> Coordinator::materializeReview(
    Instant asOf, CommittedTime committedTime, Instant windowStart, std::set<std::string> retainedFrameReferenceIds,
    Instant windowEnd) {
  auto step = [this, asOf, committedTime = std::move(committedTime), windowStart,
               retained = std::move(retainedFrameReferenceIds), windowEnd]() mutable {
    std::shared_ptr<AutotrackingRuntime> runtime = requireReviewRuntime(kReviewNeedsProfile);
    Task<QuillvaneAutotrackingReviewSnapshot> call =
        runtime->materializeReview(asOf, std::move(committedTime), windowStart, windowEnd, std::move(retained));
    return holding(std::move(runtime), std::move(call));
  };
  return serial_.run(std::move(step));
}

Task<QuillvaneAutotrackingSummarySnapshot> Coordinator::materializeSummary(Instant asOf, CommittedTime committedTime,
                                                                           Instant windowStart, Instant windowEnd) {
  auto step = [this, asOf, committedTime = std::move(committedTime), windowStart, windowEnd]() mutable {
    std::shared_ptr<AutotrackingRuntime> runtime = requireReviewRuntime(kSummaryNeedsProfile);
    Task<QuillvaneAutotrackingSummarySnapshot> call =
        runtime->materializeSummary(asOf, std::move(committedTime), windowStart, windowEnd);
    return holding(std::move(runtime), std::move(call));
  };
  return serial_.run(std::move(step));
}

Task<Coordinator::SessionBoundaries> Coordinator::queryReviewBoundariesForSessions(std::set<std::string> sessionIds) {
  auto step = [this, sessionIds = std::move(sessionIds)]() mutable {
    std::shared_ptr<AutotrackingRuntime> runtime = requireReviewRuntime(kReviewNeedsProfile);
    Task<SessionBoundaries> call = runtime->queryReviewBoundariesForSessions(std::move(sessionIds));
    return holding(std::move(runtime), std::move(call));
  };
  return serial_.run(std::move(step));
}

Task<AutotrackingRepresentativeFrame> Coordinator::queryRepresentativeFrame(std::string frameReferenceId,
                                                                           bool applyCurrentReviewPrivacyRules) {
  auto step = [this, id = std::move(frameReferenceId),
               applyCurrentReviewPrivacyRules]() mutable -> Task<AutotrackingRepresentativeFrame> {
    return [](Coordinator* self, std::string id, bool applyRules) -> Task<AutotrackingRepresentativeFrame> {
      if (!self->attached()) co_return AutotrackingRepresentativeFrame{AutotrackingRepresentativeFrameStatus::disabled};
      std::shared_ptr<AutotrackingRuntime> runtime = self->ensureReviewRuntime();
      Task<QuillvaneAutotrackingRepresentativeFrame> querying =
          runtime->queryRepresentativeFrame(std::move(id), applyRules);
      const QuillvaneAutotrackingRepresentativeFrame frame = co_await std::move(querying);
      if (frame.status != QuillvaneAutotrackingRepresentativeFrameStatus::available || frame.bytes.empty()) {
        co_return AutotrackingRepresentativeFrame{};
      }
      co_return AutotrackingRepresentativeFrame{AutotrackingRepresentativeFrameStatus::available, frame.bytes,
                                                frame.capturedAt, frame.width, frame.height};
    }(this, std::move(id), applyCurrentReviewPrivacyRules);
  };
  return serial_.run(std::move(step));
}

Task<std::shared_ptr<const PatternContributionProjection>> Coordinator::materializePatternContribution(
    Instant asOf, Instant windowStart, Instant windowEnd) {
  auto step = [this, asOf, windowStart, windowEnd] {
    if (!attached() || !runtime_ || !explicitlyEnabled_) {
      throw AutotrackingStateError("Activity sharing requires enabled tracking on an active local profile.");
    }
    std::shared_ptr<AutotrackingRuntime> runtime = runtime_;
    Task<std::shared_ptr<const PatternContributionProjection>> call =
        runtime->materializePatternContribution(asOf, windowStart, windowEnd);
    return holding(std::move(runtime), std::move(call));
  };
  return serial_.run(std::move(step));
}

// --- Review edits

template <class Result, class Call>
Task<Result> Coordinator::forwardToReviewRuntime(const char* noProfileMessage, const char* unavailableMessage,
                                                 Call call) {
  auto step = [this, noProfileMessage, unavailableMessage, call = std::move(call)]() mutable -> Task<Result> {
    std::shared_ptr<AutotrackingRuntime> runtime = requireReviewRuntime(noProfileMessage);
    if (unavailableMessage && !dynamic_cast<PluginAutotrackingRuntime*>(runtime.get())) {
      throw AutotrackingStateError(unavailableMessage);
    }
    Task<Result> forwarded = call(*runtime);
    return holding(std::move(runtime), std::move(forwarded));
  };
  return serial_.run(std::move(step));
}

Task<QuillvaneAutotrackingBoundaryReceipt> Coordinator::correctReviewBoundaryReversibly(Instant boundary,
                                                                                        std::string correctionId,
                                                                                        Instant createdAt,
                                                                                        std::string sessionId) {
  auto call = [=](AutotrackingRuntime& runtime) mutable {
    return runtime.correctReviewBoundaryReversibly(boundary, std::move(correctionId), createdAt, std::move(sessionId));
  };
  return forwardToReviewRuntime<QuillvaneAutotrackingBoundaryReceipt>(kSplitNeedsProfile, kSplitUnavailable,
                                                                       std::move(call));
}

Task<void> Coordinator::restoreReviewBoundaries(QuillvaneAutotrackingBoundaryReceipt receipt) {
  auto call = [receipt = std::move(receipt)](AutotrackingRuntime& runtime) mutable {
    return runtime.restoreReviewBoundaries(std::move(receipt));
  };
  return forwardToReviewRuntime<void>(kMergeNeedsProfile, kMergeUnavailable, std::move(call));
}

Task<QuillvaneAutotrackingBoundaryReceipt> Coordinator::mergeReviewSuggestions(
    Instant asOf, CommittedTime committedTime, std::string correctionIdPrefix, Instant windowStart,
    std::vector<QuillvaneAutotrackingMergeSuggestion> suggestions, Instant windowEnd) {
  auto call = [=](AutotrackingRuntime& runtime) mutable {
    return runtime.mergeReviewSuggestions(asOf, std::move(committedTime), std::move(correctionIdPrefix), windowStart,
                                          std::move(suggestions), windowEnd);
  };
  return forwardToReviewRuntime<QuillvaneAutotrackingBoundaryReceipt>(kMergeNeedsProfile, kMergeUnavailable,
                                                                       std::move(call));
}

Task<QuillvaneAutotrackingActivityCurationReceipt> Coordinator::curateReviewActivity(
    std::string constituentId, std::string correctionId, Instant createdAt,
    std::optional<std::string> destinationConstituentId, QuillvaneAutotrackingActivityCurationOperation operation,
    std::string sourceSessionId) {
  auto call = [=](AutotrackingRuntime& runtime) mutable {
    return runtime.curateReviewActivity(std::move(constituentId), std::move(correctionId), createdAt,
                                        std::move(destinationConstituentId), operation, std::move(sourceSessionId));
  };
  return forwardToReviewRuntime<QuillvaneAutotrackingActivityCurationReceipt>(kReviewNeedsProfile, nullptr,
                                                                              std::move(call));
}

Task<void> Coordinator::reapplyReviewActivityCuration(std::string correctionId) {
  auto call = [id = std::move(correctionId)](AutotrackingRuntime& runtime) mutable {
    return runtime.reapplyReviewActivityCuration(std::move(id));
  };
  return forwardToReviewRuntime<void>(kReviewNeedsProfile, nullptr, std::move(call));
}

Task<void> Coordinator::restoreReviewActivityCuration(std::string correctionId) {
  auto call = [id = std::move(correctionId)](AutotrackingRuntime& runtime) mutable {
    return runtime.restoreReviewActivityCuration(std::move(id));
  };
  return forwardToReviewRuntime<void>(kReviewNeedsProfile, nullptr, std::move(call));
}

Task<void> Coordinator::detachReviewEvidence(std::string evidenceId, std::string sessionId) {
  auto call = [evidenceId = std::move(evidenceId), sessionId = std::move(sessionId)](AutotrackingRuntime& runtime) mutable {
    return runtime.detachReviewEvidence(std::move(evidenceId), std::move(sessionId));
  };
  return forwardToReviewRuntime<void>(kReviewNeedsProfile, nullptr, std::move(call));
}

Task<void> Coordinator::restoreReviewEvidence(std::string evidenceId, std::string sessionId) {
  auto call = [evidenceId = std::move(evidenceId), sessionId = std::move(sessionId)](AutotrackingRuntime& runtime) mutable {
    return runtime.restoreReviewEvidence(std::move(evidenceId), std::move(sessionId));
  };
  return forwardToReviewRuntime<void>(kReviewNeedsProfile, nullptr, std::move(call));
}

Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> Coordinator::correctionOperationCoordinator() {
  auto step = [this]() -> Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> {
    return [](Coordinator* self) -> Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> {
      std::shared_ptr<AutotrackingRuntime> runtime = self->requireReviewRuntime(kCorrectionNeedsProfile);
      std::shared_ptr<bool> alive = self->alive_;
      const std::string profileId = *self->profileId_;
      const AutotrackingRuntime* bound = runtime.get();
      std::function<bool()> isBound = [self, alive, profileId, bound] {
        return *alive && self->profileId_ == profileId && self->runtime_.get() == bound;
      };
      co_return std::make_shared<BoundCorrectionCoordinator>(std::move(runtime), std::move(isBound));
    }(this);
  };
  return serial_.run(std::move(step));
}

// --- Review preset

Task<void> Coordinator::changeReviewPreset(Instant asOf, CommittedTime committedTime,
                                           QuillvaneAutotrackingReviewPresetId presetId,
                                           std::set<std::string> retainedFrameReferenceIds, Instant windowStart) {
  auto step = [this, asOf, committedTime = std::move(committedTime), presetId,
               retained = std::move(retainedFrameReferenceIds), windowStart]() mutable {
    return changeReviewPresetUnlocked(asOf, std::move(committedTime), presetId, std::move(retained), windowStart);
  };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::changeReviewPresetUnlocked(Instant asOf, CommittedTime committedTime,
                                                   QuillvaneAutotrackingReviewPresetId presetId,
                                                   std::set<std::string> retainedFrameReferenceIds,
                                                   Instant windowStart) {
  if (!attached()) throw AutotrackingStateError(kPresetNeedsProfile);
  const AutotrackingReviewPresetSelectionState selection = reviewPresetSelection_.value();
  if (selection.changing || presetId == selection.presetId) co_return;
  if (!(windowStart < asOf)) throw tracking::ArgumentError("The retained review range must end after it starts.");
  (void)presets_().tuningFor(presetId);  // an unknown preset fails before anything changes

  const QuillvaneAutotrackingReviewPresetId previous = selection.presetId;
  const std::string profileId = *profileId_;
  reviewPresetSelection_.setValue({previous, true, std::nullopt});
  std::shared_ptr<AutotrackingRuntime> runtime;
  std::exception_ptr failure;
  try {
    runtime = ensureReviewRuntime();
    co_await reviewPresetStore_->writeReviewPreset(profileId, presetId);
    co_await applyPresetAndRebuild(*runtime, presetId, asOf, committedTime, retainedFrameReferenceIds, windowStart);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    reviewPresetSelection_.setValue({presetId, false, std::nullopt});
    co_return;
  }

  bool savedBack = true;
  try {
    co_await reviewPresetStore_->writeReviewPreset(profileId, previous);
  } catch (...) {
    savedBack = false;
  }
  bool rebuiltBack = runtime != nullptr;
  if (runtime) {
    try {
      co_await applyPresetAndRebuild(*runtime, previous, asOf, committedTime, retainedFrameReferenceIds, windowStart);
    } catch (...) {
      rebuiltBack = false;
    }
  }
  std::string message = kPresetNotChanged;
  if (!rebuiltBack) {
    message += " Automated review also needs a retry.";
  } else if (!savedBack) {
    message += " The saved choice also needs a retry.";
  }
  reviewPresetSelection_.setValue({previous, false, message});
  if (savedBack && rebuiltBack) std::rethrow_exception(failure);
  throw AutotrackingStateError(message);
}

Task<void> Coordinator::applyPresetAndRebuild(AutotrackingRuntime& runtime,
                                              QuillvaneAutotrackingReviewPresetId presetId, Instant asOf,
                                              const CommittedTime& committedTime,
                                              const std::set<std::string>& retainedFrameReferenceIds,
                                              Instant windowStart) {
  runtime.applyReviewTuning(presets_().tuningFor(presetId));
  Task<QuillvaneAutotrackingReviewSnapshot> rebuilding =
      runtime.materializeReview(asOf, committedTime, windowStart, asOf, retainedFrameReferenceIds);
  co_await std::move(rebuilding);
}

// --- Privacy policy

void Coordinator::storePolicy(AutotrackingPrivacyPolicy policy) {
  policy_ = std::move(policy);
  privacyPolicy_.setValue(std::make_shared<const AutotrackingPrivacyPolicy>(policy_));
}

Task<void> Coordinator::updatePrivacyPolicy(AutotrackingPrivacyPolicy policy,
                                            std::optional<std::string> expectedProfileId) {
  if (!expectedProfileId) expectedProfileId = profileId_;
  auto step = [this, policy = std::move(policy), expected = std::move(expectedProfileId)]() mutable {
    return profileUpdatePrivacyPolicy(std::move(policy), std::move(expected));
  };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::addPrivacyRule(AutotrackingPrivacyRule rule, std::optional<std::string> expectedProfileId) {
  if (!expectedProfileId) expectedProfileId = profileId_;
  auto step = [this, rule = std::move(rule), expected = std::move(expectedProfileId)]() mutable {
    return profileUpdatePrivacyPolicy(policy_.copyWith(withAddedRule(policy_.rules, rule)), std::move(expected));
  };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::deletePrivacyRule(std::string ruleId) {
  std::optional<std::string> expected = profileId_;
  auto step = [this, ruleId = std::move(ruleId), expected = std::move(expected)]() mutable {
    return profileUpdatePrivacyPolicy(policy_.copyWith(withoutRuleId(policy_.rules, ruleId)), std::move(expected));
  };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::profileUpdatePrivacyPolicy(AutotrackingPrivacyPolicy policy,
                                                   std::optional<std::string> expectedProfileId) {
  if (!attached() || profileId_ != expectedProfileId) throw AutotrackingStateError(kPrivacyProfileChanged);
  const bool changed = !consentsEqual(policy, policy_) || policy.rules != policy_.rules;
  co_await enablementStore_->writePrivacyPolicy(policy);
  storePolicy(std::move(policy));
  if (!changed || !runtime_ || !started_) co_return;
  co_await refreshRuntimePolicy(runtime_);
}

Task<void> Coordinator::refreshRuntimePolicy(std::shared_ptr<AutotrackingRuntime> runtime) {
  std::exception_ptr failure;
  try {
    log(&AppLogger::trace, "Automated tracking event=policy.refresh_requested mode=appOnly");
    co_await runtime->applyPolicy();
    log(&AppLogger::trace, std::string("Automated tracking event=policy.refresh_completed mode=appOnly windowTitles=") +
                               (policy_.captureWindowTitles ? "true" : "false") +
                               " screenshots=" + (policy_.captureScreenshots ? "true" : "false") +
                               " rules=" + std::to_string(policy_.rules.size()));
    const QuillvaneAutotrackingPermissionReadiness readiness = co_await runtime->readPermissionState();
    AutotrackingUiState next = *state_.value();
    next.permission = autotrackingPermissionStateOf(readiness);
    publish(std::move(next));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  log(&AppLogger::info, "Automated tracking event=runtime.blocked mode=appOnly reason=policy_refresh_failure");
  AutotrackingUiState blocked = *state_.value();
  blocked.lifecycle = AutotrackingLifecycleState::blocked;
  blocked.message = messageOf(failure);
  publish(std::move(blocked));
  std::rethrow_exception(failure);
}

// --- Activity curation rule

Task<void> Coordinator::replaceActivityCurationRule(Instant asOf, CommittedTime committedTime,
                                                    AutotrackingActivityCurationRuleChange change) {
  std::optional<std::filesystem::path> storageAtCall = storageRoot_;
  auto step = [this, asOf, committedTime = std::move(committedTime), change = std::move(change),
               storage = std::move(storageAtCall)]() mutable {
    return profileReplaceActivityCurationRule(asOf, std::move(committedTime), std::move(change), std::move(storage));
  };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::profileReplaceActivityCurationRule(Instant asOf, CommittedTime committedTime,
                                                           AutotrackingActivityCurationRuleChange change,
                                                           std::optional<std::filesystem::path> storageAtCall) {
  auto stillExpected = [this, &change, &storageAtCall] {
    return profileId_ == change.expectedProfileId && storageAtCall && storageRoot_ == storageAtCall;
  };
  auto checkContext = [&] {
    if (!stillExpected() || (change.isContextCurrent && !change.isContextCurrent())) {
      throw AutotrackingStateError(kCurationContextChanged);
    }
  };
  checkContext();
  if (change.rule.has_value() == change.deleteRuleId.has_value()) {
    throw tracking::ArgumentError("Create or delete exactly one curation rule.");
  }
  std::shared_ptr<AutotrackingRuntime> runtime = ensureReviewRuntime();
  checkContext();

  const AutotrackingPrivacyPolicy previous = policy_;
  std::vector<AutotrackingPrivacyRule> rules =
      withoutRuleId(previous.rules, change.rule ? change.rule->id : *change.deleteRuleId);
  if (change.rule) rules.push_back(*change.rule);
  AutotrackingPrivacyPolicy next = previous.copyWith(rules);
  auto rebuild = [&]() -> Task<void> {
    Task<QuillvaneAutotrackingReviewSnapshot> rebuilding =
        runtime->materializeReview(asOf, committedTime, change.windowStart, asOf, change.retainedFrameReferenceIds);
    co_await std::move(rebuilding);
  };

  std::exception_ptr failure;
  try {
    co_await enablementStore_->writePrivacyPolicy(next);
    checkContext();
    storePolicy(next);
    checkContext();
    if (explicitlyEnabled_) {
      co_await runtime->applyPolicy();
      checkContext();
    }
    Task<void> rebuilding = rebuild();
    co_await std::move(rebuilding);
    checkContext();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (stillExpected()) {
    co_await enablementStore_->writePrivacyPolicy(previous);
    storePolicy(previous);
    if (explicitlyEnabled_) co_await runtime->applyPolicy();
    Task<void> rebuilding = rebuild();
    co_await std::move(rebuilding);
  }
  std::rethrow_exception(failure);
}

// --- Optional web addresses

Task<QuillvaneAutotrackingOptionalUrlStatus> Coordinator::readOptionalUrlStatus() { return optionalUrl_.readStatus(); }
Task<QuillvaneAutotrackingOptionalUrlStatus> Coordinator::enableOptionalUrlTracking() { return optionalUrl_.enable(); }
Task<QuillvaneAutotrackingOptionalUrlStatus> Coordinator::disableOptionalUrlTracking() {
  return optionalUrl_.disable();
}

}  // namespace qv::autotracking
