#include "quillvane/services/autotracking/review/accepted_evidence.h"

#include <string_view>

#include "quillvane/services/autotracking/review/review_service.h"
#include "tracking_contracts/regular_expression.h"

namespace qv::autotracking {

namespace {

using tracking::PrivacyRuleAction;

bool isPlaceholderTitle(const std::string& title) {
  return title.empty() || title == "Captured work" || std::string_view(title).starts_with("Review work in ");
}

}  // namespace

AcceptedActivityEvidenceTreatment AcceptedActivityEvidenceTreatment::evaluate(
    const tracking::PrivacyActionSet& actions,
    const std::optional<QuillvaneAutotrackingActivityCurationOperation>& curation) {
  AcceptedActivityEvidenceTreatment treatment;
  treatment.excluded = curation.has_value() || actions.contains(PrivacyRuleAction::dropBeforeJournal) ||
                       actions.contains(PrivacyRuleAction::neverShowInSuggestions) ||
                       actions.contains(PrivacyRuleAction::countAsBreak);
  treatment.titleHidden = treatment.excluded || actions.contains(PrivacyRuleAction::redactTitle);
  treatment.privacyProtected = treatment.excluded || !actions.empty();
  treatment.hideRepresentativeFrame = treatment.privacyProtected;
  return treatment;
}

tracking::PrivacyMatchSubject autotrackingAcceptedSubject(const AutotrackingReviewConstituent& constituent) {
  tracking::PrivacyMatchSubject subject;
  if (!constituent.displayApp.empty() && constituent.displayApp != "Unknown app") subject.appName = constituent.displayApp;
  if (!constituent.titleHidden && !constituent.privacyProtected && !isPlaceholderTitle(constituent.displayTitle)) {
    subject.windowTitle = constituent.displayTitle;
  }
  return subject;
}

std::optional<tracking::PrivacyPattern> autotrackingAcceptedPattern(const AutotrackingPrivacyRule& rule) {
  if (rule.pattern.empty()) return std::nullopt;
  return rule.effectivePattern();
}

std::vector<AutotrackingPrivacyRule> autotrackingAcceptedEvidenceRules(const AutotrackingPrivacyPolicy* policy) {
  std::vector<AutotrackingPrivacyRule> rules;
  if (policy == nullptr) return rules;
  for (const auto& rule : policy->rules) {
    if (rule.enabled && rule.applyToAcceptedEpochEvidence) rules.push_back(rule);
  }
  return rules;
}

std::optional<AutotrackingReviewConstituent> autotrackingEffectiveAcceptedConstituent(
    const AutotrackingReviewConstituent& constituent, const std::vector<AutotrackingPrivacyRule>& rules) {
  const tracking::PrivacyMatchSubject subject = autotrackingAcceptedSubject(constituent);
  std::vector<tracking::PrivacyRule> privacyRules;
  std::vector<QuillvaneAutotrackingActivityCurationRule> curationRules;
  for (const auto& rule : rules) {
    std::optional<tracking::PrivacyPattern> pattern = autotrackingAcceptedPattern(rule);
    if (!pattern) continue;
    const bool byApp = rule.target == AutotrackingPrivacyTarget::appName && subject.appName;
    const bool byTitle = rule.target == AutotrackingPrivacyTarget::windowTitle && subject.windowTitle;
    if (!byApp && !byTitle) continue;
    tracking::PrivacyRule privacy;
    privacy.target = byApp ? tracking::PrivacyRuleTarget::appName : tracking::PrivacyRuleTarget::windowTitle;
    privacy.pattern = *pattern;
    for (const auto action : rule.actions) privacy.actions.insert(captureActionOf(action));
    privacyRules.push_back(std::move(privacy));
    if (rule.activityCurationOperation) {
      curationRules.emplace_back(rule.id,
                                 byApp ? QuillvaneAutotrackingActivityCurationMatchTarget::application
                                       : QuillvaneAutotrackingActivityCurationMatchTarget::windowTitle,
                                 rule.pattern, rule.matchKind == AutotrackingPrivacyMatchKind::regexp, true,
                                 rule.priority, *rule.activityCurationOperation);
    }
  }
  const QuillvaneAutotrackingActivityCurationRule* curation =
      QuillvaneAutotrackingActivityCurationSelector::select(curationRules, subject);
  const tracking::PrivacyActionSet actions = tracking::PrivacyRuleMatcher().matchSubject(privacyRules, subject);
  const AcceptedActivityEvidenceTreatment treatment = AcceptedActivityEvidenceTreatment::evaluate(
      actions, curation ? std::optional(curation->operation()) : std::nullopt);
  if (treatment.excluded) return std::nullopt;
  AutotrackingReviewConstituent effective = constituent;
  if (treatment.titleHidden) effective.displayTitle = kPrivateActivityTitle;
  effective.titleHidden = constituent.titleHidden || treatment.titleHidden;
  effective.privacyProtected = constituent.privacyProtected || treatment.privacyProtected;
  if (treatment.hideRepresentativeFrame || constituent.titleHidden || constituent.privacyProtected) {
    effective.representativeFrameEvidenceId.reset();
    effective.representativeFrameReferenceId.reset();
  }
  return effective;
}

std::vector<AutotrackingPrivacyRule> AutotrackingReviewService::acceptedEvidenceRules() const {
  const std::shared_ptr<const AutotrackingPrivacyPolicy> policy =
      readPrivacyPolicy_ ? readPrivacyPolicy_() : nullptr;
  return autotrackingAcceptedEvidenceRules(policy.get());
}

Task<AutotrackingEvidenceMap> AutotrackingReviewService::readAcceptedEpochEvidence(AutotrackingIdSet epochIds) {
  std::function<Task<AutotrackingEvidenceMap>()> read = [this, epochIds]() -> Task<AutotrackingEvidenceMap> {
    const AutotrackingEvidenceMap stored = store_->readAcceptedEpochEvidence(epochIds);
    const std::vector<AutotrackingPrivacyRule> rules = acceptedEvidenceRules();
    AutotrackingEvidenceMap effective;
    for (const auto& [epochId, constituents] : stored) {
      std::vector<AutotrackingReviewConstituent> kept;
      for (const auto& constituent : constituents) {
        if (auto shown = autotrackingEffectiveAcceptedConstituent(constituent, rules)) kept.push_back(std::move(*shown));
      }
      effective.put(epochId, std::move(kept));
    }
    co_return effective;
  };
  co_return co_await serial(std::move(read), AutotrackingSerialOptions{.invalidatesEvidence = false});
}

Task<std::map<std::string, AutotrackingEpochPrivacyFlags>> AutotrackingReviewService::readAcceptedEpochSourcePrivacy(
    std::vector<AutotrackingEpochSpan> epochs) {
  using Flags = std::map<std::string, AutotrackingEpochPrivacyFlags>;
  std::function<Task<Flags>()> read = [this, epochs]() -> Task<Flags> {
    AutotrackingIdSet ids;
    for (const auto& epoch : epochs) ids.insert(epoch.epochId);
    const AutotrackingEvidenceMap stored = store_->readAcceptedEpochEvidence(ids);
    Flags flags;
    for (const auto& epoch : epochs) {
      AutotrackingEpochPrivacyFlags held;
      if (const auto* constituents = stored.find(epoch.epochId)) {
        for (const auto& constituent : *constituents) {
          if (!(constituent.startAt < epoch.end && constituent.endAt > epoch.start)) continue;
          held.titleHidden = held.titleHidden || constituent.titleHidden;
          held.privacyProtected = held.privacyProtected || constituent.privacyProtected;
        }
      }
      flags[epoch.epochId] = held;
    }
    co_return flags;
  };
  co_return co_await serial(std::move(read), AutotrackingSerialOptions{.invalidatesEvidence = false});
}

Task<std::set<std::string>> AutotrackingReviewService::readAcceptedFrameReferenceIds(AutotrackingIdSet epochIds) {
  std::function<Task<std::set<std::string>>()> read = [this, epochIds]() -> Task<std::set<std::string>> {
    co_return autotrackingFrameReferenceIds(store_->readAcceptedEpochEvidence(epochIds));
  };
  co_return co_await serial(std::move(read), AutotrackingSerialOptions{.invalidatesEvidence = false});
}

Task<std::vector<AutotrackingEpochSpan>> AutotrackingReviewService::readEpochs(Instant asOf,
                                                                               AutotrackingDayWindow window) {
  checkActive();
  std::vector<AutotrackingEpochSpan> epochs = co_await gateway_->readEpochs(asOf, window.start(), window.end());
  checkActive();
  co_return epochs;
}

Task<std::vector<AutotrackingCommittedSpan>> AutotrackingReviewService::readCommittedTime(
    Instant asOf, AutotrackingDayWindow window) {
  co_return co_await gateway_->readCommittedTime(asOf, window.start(), window.end());
}

Task<std::vector<ai::AiNoteEpochActivity>> AutotrackingAcceptedEpochActivitySource::readAcceptedActivity(
    std::string epochId, std::string profileId) {
  if (profileId != service_->profileId()) {
    throw ai::AiNoteEpochNoteGenerationException(ai::AiNoteEpochNoteGenerationFailure::profileChanged);
  }
  AutotrackingIdSet ids{epochId};
  const AutotrackingEvidenceMap evidence = co_await service_->readAcceptedEpochEvidence(std::move(ids));
  std::vector<ai::AiNoteEpochActivity> activities;
  if (const auto* constituents = evidence.find(epochId)) {
    for (const auto& constituent : *constituents) {
      ai::AiNoteEpochActivity activity;
      activity.id = constituent.id;
      activity.startAt = constituent.startAt;
      activity.endAt = constituent.endAt;
      activity.displayTitle = constituent.displayTitle;
      activity.titleHidden = constituent.titleHidden;
      activity.privacyProtected = constituent.privacyProtected;
      activities.push_back(std::move(activity));
    }
  }
  co_return activities;
}

ValueNotifier<std::int64_t>& AutotrackingAcceptedEpochActivitySource::contextRevision() {
  return service_->acceptedEvidenceRevision();
}

ChangeNotifier& AutotrackingAcceptedEpochActivitySource::contextChanges() { return service_->state(); }

}  // namespace qv::autotracking
