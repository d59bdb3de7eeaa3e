#include "quillvane_autotracking/review_privacy_overlay.h"

#include <gtest/gtest.h>

#include "quillvane_autotracking/review_test_support.h"

namespace qv::autotracking {
namespace {

using review_test::at;
using review_test::workSpan;
using tracking::PrivacyActionSet;
using tracking::PrivacyPattern;
using tracking::PrivacyRule;
using tracking::PrivacyRuleAction;
using tracking::PrivacyRuleTarget;
using tracking::RawActivitySpan;

PrivacyRule urlRule(std::string pattern, PrivacyActionSet actions) {
  return PrivacyRule{PrivacyRuleTarget::url, PrivacyPattern::literal(std::move(pattern)), std::move(actions)};
}

RawActivitySpan browsing() {
  RawActivitySpan span = workSpan("s1", "e1", at(0), at(10), "firefox");
  span.urlLocal = "https://bank.example.com/account";
  span.normalizedSubjectFingerprint = "web:bank.example.com";
  span.matchedPrivacyActions = {PrivacyRuleAction::localOnly};
  return span;
}

TEST(ReviewPrivacyOverlayTest, RedactionsOfAMatchingUrlRuleApply) {
  RawActivitySpan span = browsing();
  auto result = ReviewPrivacyOverlay::apply(
      {urlRule("bank.example", {PrivacyRuleAction::redactTitle, PrivacyRuleAction::redactUrl})}, {span});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_FALSE(result[0].windowTitleLocal.has_value());
  EXPECT_FALSE(result[0].urlLocal.has_value());
  EXPECT_EQ(result[0].appId, "firefox");
  EXPECT_EQ(result[0].normalizedSubjectFingerprint, "app:firefox");
  EXPECT_EQ(result[0].matchedPrivacyActions, (PrivacyActionSet{PrivacyRuleAction::localOnly,
                                                               PrivacyRuleAction::redactTitle,
                                                               PrivacyRuleAction::redactUrl}));
  EXPECT_EQ(result[0].redactionPolicyApplied, span.redactionPolicyApplied);
  EXPECT_TRUE(ReviewPrivacyOverlay::matchesRetainedUrl({urlRule("bank", {PrivacyRuleAction::redactUrl})}, span));
  const RawActivitySpan other = workSpan("s2", "e2", at(10), at(20), "kate");
  EXPECT_TRUE(ReviewPrivacyOverlay::changesAny({urlRule("bank", {PrivacyRuleAction::redactUrl})}, {other, span}));
  EXPECT_FALSE(ReviewPrivacyOverlay::changesAny({}, {other, span}));
}

TEST(ReviewPrivacyOverlayTest, RulesThatDoNotApplyLeaveTheSpanAsItIs) {
  RawActivitySpan span = browsing();
  RawActivitySpan noUrl = workSpan("s2", "e2", at(10), at(20), "kate");
  struct Case {
    PrivacyRule rule;
    RawActivitySpan span;
  };
  std::vector<Case> cases = {
      {urlRule("bank", {PrivacyRuleAction::redactTitle, PrivacyRuleAction::dropBeforeJournal}), span},
      {PrivacyRule{PrivacyRuleTarget::windowTitle, PrivacyPattern::literal("firefox"), {PrivacyRuleAction::redactTitle}},
       span},
      {urlRule("other.example", {PrivacyRuleAction::redactTitle}), span},
      {urlRule("", {PrivacyRuleAction::redactTitle}), noUrl},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ReviewPrivacyOverlay::apply({cases[i].rule}, {cases[i].span}), std::vector{cases[i].span}) << i;
    EXPECT_FALSE(ReviewPrivacyOverlay::matchesRetainedUrl({cases[i].rule}, cases[i].span)) << i;
    EXPECT_FALSE(ReviewPrivacyOverlay::changesAny({cases[i].rule}, {cases[i].span})) << i;
  }
}

TEST(ReviewPrivacyOverlayTest, ABreakRuleOnlyMarksTheSpan) {
  RawActivitySpan span = browsing();
  auto result = ReviewPrivacyOverlay::apply({urlRule("bank", {PrivacyRuleAction::countAsBreak})}, {span});
  EXPECT_EQ(result[0].windowTitleLocal, span.windowTitleLocal);
  EXPECT_EQ(result[0].urlLocal, span.urlLocal);
  EXPECT_EQ(result[0].normalizedSubjectFingerprint, "web:bank.example.com");
  EXPECT_TRUE(result[0].matchedPrivacyActions.contains(PrivacyRuleAction::countAsBreak));
  EXPECT_TRUE(ReviewPrivacyOverlay::changesAny({urlRule("bank", {PrivacyRuleAction::countAsBreak})}, {span}));
}

TEST(ReviewPrivacyOverlayTest, AnAppFingerprintFallsBackToTheNameThenUnknown) {
  RawActivitySpan named = browsing();
  named.appId = "  ";
  named.appNameDisplay = " Firefox ";
  RawActivitySpan anonymous = browsing();
  anonymous.appId.reset();
  anonymous.appNameDisplay.reset();
  auto result =
      ReviewPrivacyOverlay::apply({urlRule("bank", {PrivacyRuleAction::redactUrl})}, {named, anonymous});
  EXPECT_EQ(result[0].normalizedSubjectFingerprint, "app:Firefox");
  EXPECT_EQ(result[1].normalizedSubjectFingerprint, "app:unknown");
  EXPECT_EQ(result[0].windowTitleLocal, named.windowTitleLocal);
}

}  // namespace
}  // namespace qv::autotracking
