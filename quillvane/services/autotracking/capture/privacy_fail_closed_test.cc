// Every place that decides whether a privacy rule hides something reads a
// search that gave up at its limits, and an expression that does not compile,
// as a match; a rule that only shapes sessions reads both as no match.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/accepted_evidence.h"
#include "quillvane/services/autotracking/capture/privacy_policy.h"
#include "quillvane/services/autotracking/capture/default_runtime_factory.h"
#include "quillvane/utils/app_logger.h"
#include "tracking_contracts/privacy_rule_matcher.h"

namespace qv::autotracking {
namespace {

using Action = AutotrackingPrivacyAction;
using Operation = QuillvaneAutotrackingActivityCurationOperation;

// The search gives up on the runs of "a" before it reaches "Budget".
const std::string kHostileTitle = std::string(20, 'a') + " Budget 2027";
constexpr const char* kGivesUp = "(a+)+b|Budget";
constexpr const char* kDoesNotCompile = "Invoice 4471 (";

AutotrackingPrivacyRule rule(std::string pattern, std::vector<Action> actions,
                             std::optional<Operation> operation = std::nullopt) {
  AutotrackingPrivacyRule made;
  made.id = "r-1";
  made.target = AutotrackingPrivacyTarget::windowTitle;
  made.pattern = std::move(pattern);
  made.matchKind = AutotrackingPrivacyMatchKind::regexp;
  made.actions = std::move(actions);
  made.activityCurationOperation = operation;
  made.applyToAcceptedEpochEvidence = true;
  return made;
}

// Whether the site hides (or drops) the title under the rule.
using Site = std::function<bool(const AutotrackingPrivacyRule&, const std::string& title)>;

bool byRule(const AutotrackingPrivacyRule& rule, const std::string& title) { return rule.matches(title); }

bool atCapture(const AutotrackingPrivacyRule& rule, const std::string& title) {
  std::optional<tracking::PrivacyRule> mapped = capturePrivacyRuleOf(rule);
  if (!mapped) return false;
  return !tracking::PrivacyRuleMatcher().matchSubject({*mapped}, {.windowTitle = title}).empty();
}

bool byCuration(const AutotrackingPrivacyRule& rule, const std::string& title) {
  const std::vector<QuillvaneAutotrackingActivityCurationRule> rules = activityCurationRulesOf({.rules = {rule}});
  return QuillvaneAutotrackingActivityCurationSelector::select(rules, {.windowTitle = title}) != nullptr;
}

bool inAcceptedEvidence(const AutotrackingPrivacyRule& rule, const std::string& title) {
  AutotrackingReviewConstituent constituent;
  constituent.id = "c-1";
  constituent.displayApp = "Editor";
  constituent.displayTitle = title;
  const auto shown = autotrackingEffectiveAcceptedConstituent(constituent, {rule});
  return !shown || shown->titleHidden;
}

TEST(PrivacyFailsClosed, EveryHidingSiteCountsAGivenUpSearchAndABrokenExpressionAsAMatch) {
  tracking::setPrivacyRuleLimitReporter([](const std::string&) {});
  struct Case {
    const char* site;
    Site decide;
    AutotrackingPrivacyRule hiding;
  };
  const std::vector<Case> cases = {
      {"rule.matches, do not record", byRule, rule("", {Action::suppressAtSource, Action::dropBeforeStorage})},
      {"rule.matches, keep time as work", byRule, rule("", {}, Operation::countTimeOnly)},
      {"capture policy, do not record", atCapture, rule("", {Action::suppressAtSource, Action::dropBeforeStorage})},
      {"capture policy, track app only", atCapture,
       rule("", {Action::suppressAtSource, Action::redactTitle, Action::redactUrl})},
      {"curation, keep time as work", byCuration, rule("", {}, Operation::countTimeOnly)},
      {"curation, remove its time too", byCuration, rule("", {}, Operation::excludeEntirely)},
      {"curation, mark as a break", byCuration, rule("", {}, Operation::countAsBreak)},
      {"accepted evidence, track app only", inAcceptedEvidence,
       rule("", {Action::suppressAtSource, Action::redactTitle, Action::redactUrl})},
      {"accepted evidence, remove its time too", inAcceptedEvidence, rule("", {}, Operation::excludeEntirely)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    AutotrackingPrivacyRule limited = c.hiding;
    limited.pattern = kGivesUp;
    EXPECT_TRUE(c.decide(limited, "Budget 2027"));
    EXPECT_FALSE(c.decide(limited, "Holiday plans"));
    EXPECT_TRUE(c.decide(limited, kHostileTitle));
    AutotrackingPrivacyRule broken = c.hiding;
    broken.pattern = kDoesNotCompile;
    EXPECT_TRUE(c.decide(broken, "Invoice 4471 (draft)"));
    EXPECT_TRUE(c.decide(broken, "Holiday plans"));
  }
  tracking::setPrivacyRuleLimitReporter({});
}

TEST(PrivacyFailsClosed, ARuleThatOnlyShapesSessionsStillFailsOpen) {
  tracking::setPrivacyRuleLimitReporter([](const std::string&) {});
  AutotrackingPrivacyRule breakOnly = rule(kGivesUp, {Action::countAsBreak, Action::neverMergeIntoWork});
  EXPECT_TRUE(breakOnly.matches("Budget 2027"));
  EXPECT_FALSE(breakOnly.matches(kHostileTitle));
  EXPECT_FALSE(atCapture(breakOnly, kHostileTitle));
  breakOnly.pattern = kDoesNotCompile;
  EXPECT_FALSE(breakOnly.matches("Invoice 4471 (draft)"));
  EXPECT_FALSE(capturePrivacyRuleOf(breakOnly).has_value());
  tracking::setPrivacyRuleLimitReporter({});
}

TEST(PrivacyFailsClosed, ABrokenRuleIsLoggedOnceWithoutItsPattern) {
  class Lines final : public LogSink {
   public:
    void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
    std::vector<std::string> lines;
  };
  auto sink = std::make_shared<Lines>();
  auto logger = std::make_shared<AppLogger>(LogLevel::trace, sink);
  AutotrackingPrivacyRule broken = rule(kDoesNotCompile, {Action::suppressAtSource, Action::dropBeforeStorage});
  broken.id = "r-logged-once";
  const AutotrackingPrivacyPolicy policy{.rules = {broken}};
  const auto provider = [logger] { return logger; };
  for (int round = 0; round < 3; ++round) reportUnusablePrivacyRules(provider, policy);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0].rfind("Automated tracking event=privacy_rule.unusable mode=appOnly rule=r-logged-once "
                                 "target=windowTitle applies_to=every_value reason=",
                                 0),
            0u)
      << sink->lines[0];
  EXPECT_EQ(sink->lines[0].find("Invoice"), std::string::npos);
  // Edited to another broken pattern: worth a line again.
  broken.pattern = "[";
  reportUnusablePrivacyRules(provider, {.rules = {broken}});
  EXPECT_EQ(sink->lines.size(), 2u);
}

}  // namespace
}  // namespace qv::autotracking
