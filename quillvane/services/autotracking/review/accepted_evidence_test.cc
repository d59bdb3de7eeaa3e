// The privacy rules laid over accepted evidence again when it is read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/accepted_evidence.h"
#include "quillvane/services/autotracking/review/review_test_support.h"

namespace qv::autotracking {
namespace {

using review_test::clock;

AutotrackingReviewConstituent activity(const std::string& app, const std::string& title) {
  AutotrackingReviewConstituent constituent = review_test::constituent("c1", clock(9, 0), clock(9, 30));
  constituent.displayApp = app;
  constituent.displayTitle = title;
  constituent.representativeFrameEvidenceId = "evidence-1";
  constituent.representativeFrameReferenceId = "frame-1";
  return constituent;
}

AutotrackingPrivacyRule rule(AutotrackingPrivacyTarget target, std::string pattern,
                             std::vector<AutotrackingPrivacyAction> actions,
                             AutotrackingPrivacyMatchKind kind = AutotrackingPrivacyMatchKind::literal) {
  AutotrackingPrivacyRule made;
  made.id = "rule-" + pattern;
  made.target = target;
  made.pattern = std::move(pattern);
  made.actions = std::move(actions);
  made.matchKind = kind;
  made.applyToAcceptedEpochEvidence = true;
  return made;
}

TEST(AcceptedEvidenceTest, ATerminalTitleRuleHidesTheTitleAndTheFrame) {
  const auto redact =
      rule(AutotrackingPrivacyTarget::appName, "Terminal", {AutotrackingPrivacyAction::redactTitle});
  const auto shown = autotrackingEffectiveAcceptedConstituent(activity("Terminal", "ssh prod-db"), {redact});
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->displayTitle, "Private activity");
  EXPECT_TRUE(shown->titleHidden);
  EXPECT_TRUE(shown->privacyProtected);
  EXPECT_EQ(shown->representativeFrameEvidenceId, std::nullopt);
  EXPECT_EQ(shown->representativeFrameReferenceId, std::nullopt);
  EXPECT_EQ(shown->displayApp, "Terminal");

  AutotrackingPrivacyPolicy policy;
  AutotrackingPrivacyRule disabled = redact;
  disabled.enabled = false;
  policy.rules = {disabled};
  const auto rules = autotrackingAcceptedEvidenceRules(&policy);
  EXPECT_TRUE(rules.empty()) << "a disabled rule no longer applies";
  EXPECT_EQ(autotrackingEffectiveAcceptedConstituent(activity("Terminal", "ssh prod-db"), rules),
            activity("Terminal", "ssh prod-db"));
}

TEST(AcceptedEvidenceTest, OnlyRulesMeantForAcceptedEvidenceApply) {
  AutotrackingPrivacyPolicy policy;
  AutotrackingPrivacyRule captureOnly =
      rule(AutotrackingPrivacyTarget::appName, "Terminal", {AutotrackingPrivacyAction::redactTitle});
  captureOnly.applyToAcceptedEpochEvidence = false;
  policy.rules = {captureOnly};
  EXPECT_TRUE(autotrackingAcceptedEvidenceRules(&policy).empty());
  EXPECT_TRUE(autotrackingAcceptedEvidenceRules(nullptr).empty());
}

TEST(AcceptedEvidenceTest, Treatments) {
  using A = AutotrackingPrivacyAction;
  using T = AutotrackingPrivacyTarget;
  AutotrackingPrivacyRule curated = rule(T::windowTitle, "Standup", {});
  curated.activityCurationOperation = QuillvaneAutotrackingActivityCurationOperation::countTimeOnly;
  struct Case {
    const char* name;
    AutotrackingReviewConstituent constituent;
    std::vector<AutotrackingPrivacyRule> rules;
    bool kept;
    bool titleHidden;
    bool protectedFlag;
  };
  const std::vector<Case> cases = {
      {"a curation rule drops the constituent", activity("Calendar", "Standup notes"), {curated}, false, false, false},
      {"never suggested is dropped", activity("Chat", "Team"), {rule(T::appName, "Chat", {A::neverSuggest})}, false,
       false, false},
      {"a break is dropped", activity("Chat", "Team"), {rule(T::appName, "Chat", {A::countAsBreak})}, false, false,
       false},
      {"local only protects but keeps the title", activity("Chat", "Team"), {rule(T::appName, "Chat", {A::localOnly})},
       true, false, true},
      {"placeholders match no rule", activity("Unknown app", "Captured work"),
       {rule(T::appName, "Unknown", {A::redactTitle}), rule(T::windowTitle, "Captured", {A::redactTitle})}, true,
       false, false},
      {"a review placeholder title matches no rule", activity("Editor", "Review work in Editor"),
       {rule(T::windowTitle, "Review", {A::redactTitle})}, true, false, false},
      {"an expression that does not compile hides until it is edited", activity("Terminal", "ssh"),
       {rule(T::appName, "(Term", {A::redactTitle}, AutotrackingPrivacyMatchKind::regexp)}, true, true, true},
      {"one that only counts breaks is ignored", activity("Terminal", "ssh"),
       {rule(T::appName, "(Term", {A::neverMergeIntoWork}, AutotrackingPrivacyMatchKind::regexp)}, true, false,
       false},
      {"an expression matches anywhere", activity("Terminal", "ssh"),
       {rule(T::appName, "rm.n", {A::redactTitle}, AutotrackingPrivacyMatchKind::regexp)}, true, true, true},
      {"a literal is case-sensitive", activity("Terminal", "ssh"), {rule(T::appName, "terminal", {A::redactTitle})},
       true, false, false},
      {"other targets do not count", activity("Terminal", "ssh"), {rule(T::appId, "Terminal", {A::redactTitle})},
       true, false, false},
  };
  for (const auto& c : cases) {
    const auto shown = autotrackingEffectiveAcceptedConstituent(c.constituent, c.rules);
    ASSERT_EQ(shown.has_value(), c.kept) << c.name;
    if (!shown) continue;
    EXPECT_EQ(shown->titleHidden, c.titleHidden) << c.name;
    EXPECT_EQ(shown->privacyProtected, c.protectedFlag) << c.name;
    EXPECT_EQ(shown->representativeFrameReferenceId.has_value(), !c.protectedFlag) << c.name;
  }
}

TEST(AcceptedEvidenceTest, AStoredHiddenTitleIsNeitherTestedNorShownAgainWithItsFrame) {
  AutotrackingReviewConstituent hidden = activity("Terminal", "Private activity");
  hidden.titleHidden = true;
  const auto shown = autotrackingEffectiveAcceptedConstituent(
      hidden, {rule(AutotrackingPrivacyTarget::windowTitle, "Private", {AutotrackingPrivacyAction::countAsBreak})});
  ASSERT_TRUE(shown.has_value()) << "the hidden title is no subject";
  EXPECT_TRUE(shown->titleHidden);
  EXPECT_EQ(shown->representativeFrameEvidenceId, std::nullopt);
}

}  // namespace
}  // namespace qv::autotracking
