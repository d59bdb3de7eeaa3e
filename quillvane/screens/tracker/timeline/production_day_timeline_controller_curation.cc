// Hiding one activity of a suggestion, moving its kept time, turning the
// choice into a rule, removing a screenshot from the evidence, and reading
// a constituent's screenshot frame for the inspector.
#include <algorithm>

#include "base/ids/uuid.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_curation.h"
#include "tracking_contracts/errors.h"

namespace qv {

using autotracking::AutotrackingActivityCurationReceipt;
using autotracking::AutotrackingActivityCurationRuleChange;
using autotracking::AutotrackingEvidenceDetachmentReceipt;
using autotracking::AutotrackingPrivacyRule;
using autotracking::AutotrackingRepresentativeFrame;
using autotracking::AutotrackingRepresentativeFrameStatus;
using autotracking::AutotrackingReviewConstituent;
using autotracking::QuillvaneAutotrackingActivityCurationOperation;

namespace {

using Service = std::shared_ptr<autotracking::AutotrackingReviewService>;
using RuleCallback = std::function<Task<void>(AutotrackingActivityCurationRuleChange)>;

Task<void> curateInto(Service service, std::shared_ptr<std::optional<AutotrackingActivityCurationReceipt>> out,
                      std::string constituentId, std::optional<std::string> destinationConstituentId,
                      QuillvaneAutotrackingActivityCurationOperation operation, std::string suggestionId) {
  *out = co_await service->curateActivity(std::move(constituentId), std::move(destinationConstituentId), operation,
                                          std::move(suggestionId));
}

Task<void> changeInto(Service service, std::shared_ptr<std::optional<AutotrackingActivityCurationReceipt>> out,
                      AutotrackingActivityCurationReceipt receipt, std::string destinationConstituentId) {
  *out = co_await service->changeCountTimeDestination(std::move(receipt), std::move(destinationConstituentId));
}

Task<void> detachInto(Service service, std::shared_ptr<std::optional<AutotrackingEvidenceDetachmentReceipt>> out,
                      std::string evidenceId, std::string suggestionId) {
  *out = co_await service->detachEvidence(std::move(evidenceId), std::move(suggestionId));
}

Task<void> changeRule(RuleCallback callback, AutotrackingActivityCurationRuleChange change) {
  if (!callback) throw tracking::StateError("Activity rules are unavailable.");
  Task<void> changing = callback(std::move(change));
  co_await std::move(changing);
}

AutotrackingRepresentativeFrame frameOf(AutotrackingRepresentativeFrameStatus status) {
  AutotrackingRepresentativeFrame frame;
  frame.status = status;
  return frame;
}

bool holdsConstituent(const ProductionTimelineSpan* span, const std::function<bool(const AutotrackingReviewConstituent&)>& test) {
  return span && span->isSuggestion() && std::any_of(span->constituents.begin(), span->constituents.end(), test);
}

}  // namespace

// --- Curation

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::curateActivity(
    std::string constituentId, QuillvaneAutotrackingActivityCurationOperation operation, std::string suggestionId,
    std::optional<std::string> destinationConstituentId) {
  return runCurateActivity(shared_from_this(), std::move(constituentId), operation, std::move(suggestionId),
                           std::move(destinationConstituentId));
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::runCurateActivity(
    Self self, std::string constituentId, QuillvaneAutotrackingActivityCurationOperation operation,
    std::string suggestionId, std::optional<std::string> destinationConstituentId) {
  const bool current = holdsConstituent(self->findVisibleSpan(suggestionId),
                                        [&constituentId](const AutotrackingReviewConstituent& c) {
                                          return c.id == constituentId;
                                        });
  if (!current) {
    self->message_ = "The selected activity changed. Refresh and try again.";
    self->notifyUnlessDisposed();
    co_return std::nullopt;
  }
  Service service = self->reviewService_;
  auto receipt = std::make_shared<std::optional<AutotrackingActivityCurationReceipt>>();
  std::function<Task<void>()> write = [service, receipt, constituentId, destinationConstituentId, operation,
                                       suggestionId]() {
    return curateInto(service, receipt, constituentId, destinationConstituentId, operation, suggestionId);
  };
  co_return co_await finishCuration(std::move(self), std::move(write), std::move(receipt), operation);
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::finishCuration(
    Self self, std::function<Task<void>()> write,
    std::shared_ptr<std::optional<AutotrackingActivityCurationReceipt>> receipt,
    QuillvaneAutotrackingActivityCurationOperation operation) {
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(write));
  if (!generation || !*receipt || self->disposed_) co_return std::nullopt;

  const AutotrackingActivityCurationReceipt kept = **receipt;
  self->lastActivityCuration_ = kept;
  ProductionTimelineLoadOptions options;
  options.reconcileLocalMutation = true;
  co_await self->load(std::move(options));
  self->selectionNotice_ =
      timelineCurationOutcomeText(operation, kept.curation.duration, kept.curation.destinationLabel);
  self->notifyUnlessDisposed();
  Service service = self->reviewService_;
  TimelineUndoOperation undo = [service, kept]() { return service->restoreActivityCuration(kept); };
  co_return self->registerUndo(std::string(autotracking::labelOf(operation)), std::move(undo), *generation);
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::changeCountTimeDestination(
    AutotrackingActivityCurationReceipt receipt, std::string destinationConstituentId) {
  return runChangeCountTimeDestination(shared_from_this(), std::move(receipt), std::move(destinationConstituentId));
}

// The hidden activity is no longer on screen, so the change is checked
// against what stands for it: the last curation's receipt and the work
// that touches its time now.
Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::runChangeCountTimeDestination(
    Self self, AutotrackingActivityCurationReceipt receipt, std::string destinationConstituentId) {
  constexpr QuillvaneAutotrackingActivityCurationOperation kCountTimeOnly =
      QuillvaneAutotrackingActivityCurationOperation::countTimeOnly;
  const std::vector<AutotrackingReviewConstituent> candidates = self->countTimeDestinationCandidates(receipt);
  const ProductionTimelineSpan* suggestion = self->findVisibleSpan(receipt.curation.suggestionId);
  const bool current = self->lastActivityCuration_ && self->lastActivityCuration_->curation == receipt.curation &&
                       receipt.curation.operationId == autotracking::wireIdOf(kCountTimeOnly) && suggestion &&
                       suggestion->isSuggestion() &&
                       std::any_of(candidates.begin(), candidates.end(),
                                   [&destinationConstituentId](const AutotrackingReviewConstituent& c) {
                                     return c.id == destinationConstituentId;
                                   });
  if (!current) {
    self->message_ = "The selected activity changed. Refresh and try again.";
    self->notifyUnlessDisposed();
    co_return std::nullopt;
  }
  Service service = self->reviewService_;
  auto changed = std::make_shared<std::optional<AutotrackingActivityCurationReceipt>>();
  std::function<Task<void>()> write = [service, changed, receipt, destinationConstituentId]() {
    return changeInto(service, changed, receipt, destinationConstituentId);
  };
  co_return co_await finishCuration(std::move(self), std::move(write), std::move(changed), kCountTimeOnly);
}

std::vector<AutotrackingReviewConstituent> ProductionDayTimelineController::countTimeDestinationCandidates(
    const AutotrackingActivityCurationReceipt& receipt) const {
  std::vector<AutotrackingReviewConstituent> candidates;
  for (const ProductionTimelineSpan& span : loadedSpans_) {
    if (!span.isSuggestion() || !passesWorkspaceFilter(span)) continue;
    for (const AutotrackingReviewConstituent& constituent : span.constituents) {
      if (constituent.startAt == receipt.curation.sourceEndAt || constituent.endAt == receipt.curation.sourceStartAt) {
        candidates.push_back(constituent);
      }
    }
  }
  return candidates;
}

// --- Automatic curation rules

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::makeAutomaticActivityCuration(
    AutotrackingPrivacyOperationIntent intent) {
  return runMakeAutomaticActivityCuration(shared_from_this(), std::move(intent));
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::runMakeAutomaticActivityCuration(
    Self self, AutotrackingPrivacyOperationIntent intent) {
  AutotrackingPrivacyRule rule;
  rule.id = "activity-" + generateUuidV4();
  rule.target = intent.prefill.target;
  rule.pattern = intent.prefill.pattern;
  rule.matchKind = autotracking::AutotrackingPrivacyMatchKind::literal;
  rule.enabled = true;
  rule.priority = 100;
  rule.activityCurationOperation = intent.prefill.activityCurationOperation;
  rule.applyToAcceptedEpochEvidence = true;
  const std::string ruleId = rule.id;
  const QuillvaneAutotrackingActivityCurationOperation operation = intent.prefill.activityCurationOperation;

  Service service = self->reviewService_;
  RuleCallback callback = self->replaceActivityCurationRule_;
  std::function<Task<void>()> create = [service, callback, rule]() {
    AutotrackingActivityCurationRuleChange change;
    change.rule = rule;
    change.expectedProfileId = service->profileId();
    change.isContextCurrent = service->guardContext();
    return changeRule(callback, std::move(change));
  };
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(create));
  if (!generation || self->disposed_) co_return std::nullopt;

  ProductionTimelineLoadOptions options;
  options.reconcileLocalMutation = true;
  co_await self->load(std::move(options));
  self->selectionNotice_ = std::string(autotracking::labelOf(operation)) + " will apply automatically.";
  self->notifyUnlessDisposed();
  TimelineUndoOperation undo = [service, callback, ruleId]() {
    AutotrackingActivityCurationRuleChange change;
    change.deleteRuleId = ruleId;
    change.expectedProfileId = service->profileId();
    change.isContextCurrent = service->guardContext();
    return changeRule(callback, std::move(change));
  };
  co_return self->registerUndo(timelineAutomaticCurationUndoLabel(operation), std::move(undo), *generation);
}

// --- Screenshot evidence

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::detachEvidence(std::string evidenceId,
                                                                                          std::string suggestionId) {
  return runDetachEvidence(shared_from_this(), std::move(evidenceId), std::move(suggestionId));
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::runDetachEvidence(Self self,
                                                                                             std::string evidenceId,
                                                                                             std::string suggestionId) {
  const bool current = holdsConstituent(self->findVisibleSpan(suggestionId),
                                        [&evidenceId](const AutotrackingReviewConstituent& c) {
                                          return c.representativeFrameEvidenceId == evidenceId;
                                        });
  if (!current) {
    self->message_ = "The screenshot evidence changed. Refresh and try again.";
    self->notifyUnlessDisposed();
    co_return std::nullopt;
  }
  Service service = self->reviewService_;
  auto receipt = std::make_shared<std::optional<AutotrackingEvidenceDetachmentReceipt>>();
  std::function<Task<void>()> write = [service, receipt, evidenceId, suggestionId]() {
    return detachInto(service, receipt, evidenceId, suggestionId);
  };
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(write));
  if (!generation || !*receipt || self->disposed_) co_return std::nullopt;

  const AutotrackingEvidenceDetachmentReceipt kept = **receipt;
  ProductionTimelineLoadOptions options;
  options.reconcileLocalMutation = true;
  co_await self->load(std::move(options));
  TimelineUndoOperation undo = [service, kept]() { return service->restoreEvidence(kept); };
  co_return self->registerUndo("Remove screenshot evidence", std::move(undo), *generation);
}

// --- Frame reads

bool ProductionDayTimelineController::capturesScreenshots() const {
  return privacyState_ && privacyState_->value() && privacyState_->value()->captureScreenshots;
}

std::optional<std::string> ProductionDayTimelineController::runtimeProfileId() const {
  if (!runtimeState_ || !runtimeState_->value()) return std::nullopt;
  return runtimeState_->value()->profileId;
}

Task<AutotrackingRepresentativeFrame> ProductionDayTimelineController::readRepresentativeFrame(
    AutotrackingReviewConstituent constituent, bool acceptedEvidence) {
  return runReadRepresentativeFrame(shared_from_this(), std::move(constituent), acceptedEvidence);
}

Task<AutotrackingRepresentativeFrame> ProductionDayTimelineController::runReadRepresentativeFrame(
    Self self, AutotrackingReviewConstituent constituent, bool acceptedEvidence) {
  Service service = self->reviewService_;
  const std::int64_t revision = service->acceptedEvidenceRevision().value();
  const std::optional<std::string> profile = self->runtimeProfileId();
  if (revision != self->acceptedLoadedRevision_ || profile != service->profileId() || constituent.privacyProtected) {
    co_return frameOf(AutotrackingRepresentativeFrameStatus::privacyMasked);
  }
  if (!constituent.representativeFrameReferenceId) co_return frameOf(AutotrackingRepresentativeFrameStatus::unavailable);
  std::function<Task<AutotrackingRepresentativeFrame>(std::string)> query =
      acceptedEvidence ? self->queryAcceptedRepresentativeFrame_ : self->queryRepresentativeFrame_;
  if (!query) co_return frameOf(AutotrackingRepresentativeFrameStatus::unavailable);
  Task<AutotrackingRepresentativeFrame> reading = query(*constituent.representativeFrameReferenceId);
  AutotrackingRepresentativeFrame frame = co_await std::move(reading);
  if (self->disposed_ || service->acceptedEvidenceRevision().value() != revision ||
      self->runtimeProfileId() != profile) {
    co_return frameOf(AutotrackingRepresentativeFrameStatus::privacyMasked);
  }
  co_return frame;
}

}  // namespace qv
