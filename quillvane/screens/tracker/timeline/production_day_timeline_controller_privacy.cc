// Privacy state of ProductionDayTimelineController's spans and the rule
// values it offers from the visible day.
#include <algorithm>
#include <set>

#include "base/text/unicode_case.h"
#include "base/text/utf16_order.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

using autotracking::AutotrackingPrivacyAction;
using autotracking::AutotrackingPrivacyTarget;
using autotracking::AutotrackingReviewConstituent;

namespace {

constexpr std::size_t kSuggestionsPerTarget = 12;

// Values per target in first-filled order, deduplicated by lower case.
class SuggestionCollector {
 public:
  void add(AutotrackingPrivacyTarget target, const std::optional<std::string>& value) {
    if (!value) return;
    std::string trimmed = timelineTrim(*value);
    if (trimmed.empty()) return;
    Entry& entry = entryFor(target);
    if (!entry.folded.insert(toLowerUnicode(trimmed)).second) return;
    entry.values.push_back(std::move(trimmed));
  }

  ProductionTimelinePrivacySuggestions result() const {
    ProductionTimelinePrivacySuggestions out;
    for (const auto& entry : entries_) {
      const auto count = std::min(entry.values.size(), kSuggestionsPerTarget);
      out.emplace_back(entry.target, std::vector<std::string>(entry.values.begin(), entry.values.begin() + count));
    }
    return out;
  }

 private:
  struct Entry {
    AutotrackingPrivacyTarget target;
    std::vector<std::string> values;
    std::set<std::string> folded;
  };
  Entry& entryFor(AutotrackingPrivacyTarget target) {
    for (auto& entry : entries_) {
      if (entry.target == target) return entry;
    }
    entries_.push_back({target, {}, {}});
    return entries_.back();
  }
  std::vector<Entry> entries_;
};

}  // namespace

bool ProductionDayTimelineController::acceptedEvidenceIsCurrent() const {
  return reviewService_->acceptedEvidenceRevision().value() == acceptedLoadedRevision_;
}

const TimelinePrivacyRuleSet& ProductionDayTimelineController::privacyRules() const {
  std::shared_ptr<const autotracking::AutotrackingPrivacyPolicy> policy =
      privacyState_ ? privacyState_->value() : nullptr;
  if (!privacyRules_ || privacyRules_->policy() != policy.get()) {
    privacyRules_ = std::make_shared<const TimelinePrivacyRuleSet>(std::move(policy));
  }
  return *privacyRules_;
}

ProductionTimelinePrivacyState ProductionDayTimelineController::privacyFor(
    const ProductionTimelineSpan& span, const std::optional<AutotrackingReviewConstituent>& constituent) const {
  const bool baseTitleHidden = constituent ? constituent->titleHidden : span.titleHidden;
  const bool baseProtected = constituent ? constituent->privacyProtected : span.privacyProtected;
  if (span.isEpoch()) {
    if (!acceptedEvidenceIsCurrent()) return ProductionTimelinePrivacyState::protectedUnknown();
    return {{}, baseTitleHidden, baseProtected};
  }
  std::vector<std::string> apps;
  if (constituent) {
    apps.push_back(constituent->displayApp);
  } else {
    for (const auto& each : span.constituents) apps.push_back(each.displayApp);
  }
  const std::optional<std::string> title =
      constituent && !constituent->displayTitle.empty() ? constituent->displayTitle : span.title;
  ProductionTimelinePrivacyState state;
  state.actions = privacyRules().actionsFor(apps, apps, title, span.workspaceId);
  state.titleHidden = baseTitleHidden || state.actions.contains(AutotrackingPrivacyAction::redactTitle) ||
                      state.actions.contains(AutotrackingPrivacyAction::dropBeforeStorage);
  state.privacyProtected = baseProtected || !state.actions.empty();
  return state;
}

ProductionTimelinePrivacySuggestions ProductionDayTimelineController::privacyRuleSuggestions() const {
  std::vector<ProductionTimelineSpan> visible = spans();
  std::stable_sort(visible.begin(), visible.end(), [](const auto& a, const auto& b) {
    if (a.start != b.start) return a.start < b.start;
    return compareUtf16(a.id, b.id) < 0;
  });
  SuggestionCollector collector;
  for (const auto& span : visible) {
    const ProductionTimelinePrivacyState state = privacyFor(span);
    collector.add(AutotrackingPrivacyTarget::workspaceId, span.workspaceId);
    if (!state.titleHidden && !state.privacyProtected) collector.add(AutotrackingPrivacyTarget::windowTitle, span.title);
    for (const auto& constituent : span.constituents) {
      const ProductionTimelinePrivacyState inner = privacyFor(span, constituent);
      if (inner.privacyProtected) continue;
      collector.add(AutotrackingPrivacyTarget::appName, constituent.displayApp);
      collector.add(AutotrackingPrivacyTarget::appId, constituent.displayApp);
      if (!inner.titleHidden) collector.add(AutotrackingPrivacyTarget::windowTitle, constituent.displayTitle);
    }
  }
  return collector.result();
}

}  // namespace qv
