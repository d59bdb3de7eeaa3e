// The privacy policy's stored JSON: defaults, legacy ids, and the values that
// make a rule, and so the policy, unreadable.
#include "quillvane/services/autotracking/capture/privacy_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::autotracking::test {
namespace {

using json = nlohmann::json;

TEST(AutotrackingPrivacyPolicyTest, EmptyOrNullMembersGiveTheDefaultPolicy) {
  for (const char* text : {"{}", R"({"rules":null})", R"({"rules":null,"captureWindowTitles":null})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(AutotrackingPrivacyPolicy::fromJson(json::parse(text)), AutotrackingPrivacyPolicy{});
  }
  const AutotrackingPrivacyPolicy defaults;
  EXPECT_TRUE(defaults.captureWindowTitles);
  EXPECT_FALSE(defaults.captureScreenshots);
  EXPECT_EQ(defaults.toJson().dump(), R"({"rules":[],"captureWindowTitles":true,"captureScreenshots":false})");
}

TEST(AutotrackingPrivacyPolicyTest, ARuleWithoutIdGetsItsLegacyIdAndDefaults) {
  const AutotrackingPrivacyPolicy policy = AutotrackingPrivacyPolicy::fromJson(json::parse(
      R"({"rules":[7,{"target":"appName","pattern":"Editor","actions":["redactTitle","localOnly","redactTitle"]}]})"));
  ASSERT_EQ(policy.rules.size(), 1u);  // the element that is not an object is skipped
  const AutotrackingPrivacyRule& rule = policy.rules[0];
  EXPECT_EQ(rule.id, "legacy-YXBwTmFtZTpFZGl0b3I=");
  EXPECT_EQ(rule.actions,
            (std::vector<AutotrackingPrivacyAction>{AutotrackingPrivacyAction::redactTitle,
                                                    AutotrackingPrivacyAction::localOnly}));
  EXPECT_EQ(rule.matchKind, AutotrackingPrivacyMatchKind::literal);
  EXPECT_TRUE(rule.enabled);
  EXPECT_FALSE(rule.applyToAcceptedEpochEvidence);
  EXPECT_EQ(rule.priority, 100);
  EXPECT_EQ(rule.activityCurationOperation, std::nullopt);
  EXPECT_EQ(rule.toJson().dump(),
            R"({"id":"legacy-YXBwTmFtZTpFZGl0b3I=","target":"appName","pattern":"Editor",)"
            R"("actions":["redactTitle","localOnly"],"matchKind":"literal","enabled":true,)"
            R"("applyToAcceptedEpochEvidence":false,"priority":100})");
}

TEST(AutotrackingPrivacyPolicyTest, ACurationOperationRoundTripsInItsStoredForm) {
  const json object = json::parse(R"({"id":"r","target":"url","pattern":"x","actions":["countAsBreak"],)"
                                  R"("matchKind":"regexp","activityCurationOperation":"count_as_break"})");
  const AutotrackingPrivacyRule rule = AutotrackingPrivacyRule::fromJson(object);
  EXPECT_EQ(rule.activityCurationOperation, QuillvaneAutotrackingActivityCurationOperation::countAsBreak);
  EXPECT_EQ(rule.toJson()["activityCurationOperation"], "count_as_break");
  EXPECT_EQ(AutotrackingPrivacyRule::fromJson(json::parse(rule.toJson().dump())), rule);
  // A value that is not a string is no operation at all.
  json numeric = object;
  numeric["activityCurationOperation"] = 3;
  EXPECT_EQ(AutotrackingPrivacyRule::fromJson(numeric).activityCurationOperation, std::nullopt);
}

TEST(AutotrackingPrivacyPolicyTest, AMemberOfTheWrongKindMakesThePolicyUnreadable) {
  const std::vector<const char*> unreadable = {
      R"({"rules":{}})",
      R"({"captureWindowTitles":"yes"})",
      R"({"captureScreenshots":1})",
      R"({"rules":[{"target":"appName","pattern":"x","actions":[],"priority":7.5}]})",
      R"({"rules":[{"target":"window","pattern":"x","actions":[]}]})",
      R"({"rules":[{"target":"appName","actions":[]}]})",
      R"({"rules":[{"target":"appName","pattern":"x"}]})",
      R"({"rules":[{"target":"appName","pattern":"x","actions":["hide"]}]})",
      R"({"rules":[{"target":"appName","pattern":"x","actions":[],"matchKind":"glob"}]})",
      R"({"rules":[{"target":"appName","pattern":"x","actions":[],"enabled":"no"}]})",
      R"({"rules":[{"target":"appName","pattern":"x","actions":[],"id":5}]})",
      R"({"rules":[{"target":"appName","pattern":"x","actions":[],"activityCurationOperation":"skip"}]})",
  };
  for (const char* text : unreadable) {
    SCOPED_TRACE(text);
    EXPECT_THROW(AutotrackingPrivacyPolicy::fromJson(json::parse(text)), AutotrackingPrivacyFormatError);
  }
  try {
    AutotrackingPrivacyPolicy::fromJson(json::parse(unreadable.back()));
  } catch (const AutotrackingPrivacyFormatError& error) {
    EXPECT_STREQ(error.what(), "Unsupported curation operation.");
  }
}

AutotrackingPrivacyRule ruleMatching(AutotrackingPrivacyMatchKind kind, std::string pattern,
                                     std::vector<AutotrackingPrivacyAction> actions = {
                                         AutotrackingPrivacyAction::redactTitle}) {
  AutotrackingPrivacyRule rule;
  rule.id = "r";
  rule.target = AutotrackingPrivacyTarget::windowTitle;
  rule.pattern = std::move(pattern);
  rule.matchKind = kind;
  rule.actions = std::move(actions);
  return rule;
}

TEST(AutotrackingPrivacyRuleMatchTest, LiteralsAreCaseSensitiveSubstringsAndExpressionsAreSearched) {
  using Kind = AutotrackingPrivacyMatchKind;
  struct Case {
    Kind kind;
    const char* pattern;
    std::optional<std::string> value;
    bool matches;
  };
  const std::vector<Case> cases = {
      {Kind::literal, "note", "Text notes - project", true},
      {Kind::literal, "note", "NOTE", false},
      {Kind::literal, "note", std::nullopt, false},
      {Kind::literal, "", "anything", false},
      {Kind::literal, "a.c", "abc", false},
      {Kind::regexp, "a.c", "xxabcxx", true},
      {Kind::regexp, "^Bank", "My Bank", false},
      {Kind::regexp, "bank", "Bank", false},
      // An expression that does not compile fails closed for a rule that hides.
      {Kind::regexp, "(", "(", true},
      {Kind::regexp, "[", "anything", true},
      {Kind::regexp, "a.c", "a\nc", false},
      // ECMAScript syntax, not PCRE2's: a lookbehind works, an inline flag
      // does not compile (and so hides every title).
      {Kind::regexp, "(?<=mail\\.)example", "mail.example.org", true},
      {Kind::regexp, "(?i)bank", "holiday", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " in " + c.value.value_or("<absent>"));
    EXPECT_EQ(ruleMatching(c.kind, c.pattern).matches(c.value), c.matches);
  }
  AutotrackingPrivacyRule disabled = ruleMatching(Kind::literal, "note");
  disabled.enabled = false;
  EXPECT_FALSE(disabled.matches("notes"));
}

TEST(AutotrackingPrivacyRuleMatchTest, ASearchThatGivesUpMatchesOnlyForARuleThatHides) {
  // The search gives up on the runs of "a" before it reaches "secret".
  const std::string hostile = std::string(20, 'a') + " my secret plan";
  const AutotrackingPrivacyRule hiding = ruleMatching(AutotrackingPrivacyMatchKind::regexp, "(a+)+b|secret");
  const AutotrackingPrivacyRule breakOnly = ruleMatching(AutotrackingPrivacyMatchKind::regexp, "(a+)+b|secret",
                                                         {AutotrackingPrivacyAction::countAsBreak});
  EXPECT_TRUE(breakOnly.matches("my secret plan"));
  EXPECT_TRUE(hiding.matches(hostile));
  EXPECT_FALSE(breakOnly.matches(hostile));
}

TEST(AutotrackingPrivacyPolicyTest, CopyWithReplacesOnlyWhatIsGiven) {
  AutotrackingPrivacyPolicy policy;
  policy.rules = {ruleMatching(AutotrackingPrivacyMatchKind::literal, "x")};
  const AutotrackingPrivacyPolicy titlesOff = policy.copyWith(std::nullopt, false);
  EXPECT_EQ(titlesOff.rules, policy.rules);
  EXPECT_FALSE(titlesOff.captureWindowTitles);
  EXPECT_FALSE(titlesOff.captureScreenshots);
  const AutotrackingPrivacyPolicy cleared = policy.copyWith(std::vector<AutotrackingPrivacyRule>{}, std::nullopt, true);
  EXPECT_TRUE(cleared.rules.empty());
  EXPECT_TRUE(cleared.captureWindowTitles);
  EXPECT_TRUE(cleared.captureScreenshots);
  EXPECT_EQ(policy.rules.size(), 1u);
}

TEST(AutotrackingPrivacyPolicyTest, TextFormsAreTheTypeNameAPointAndTheValue) {
  EXPECT_EQ(toString(AutotrackingPrivacyTarget::collectorKey), "AutotrackingPrivacyTarget.collectorKey");
  EXPECT_EQ(toString(AutotrackingPrivacyMatchKind::regexp), "AutotrackingPrivacyMatchKind.regexp");
  EXPECT_EQ(toString(AutotrackingPrivacyAction::neverMergeIntoWork), "AutotrackingPrivacyAction.neverMergeIntoWork");
  EXPECT_EQ(toString(QuillvaneAutotrackingActivityCurationOperation::countTimeOnly),
            "QuillvaneAutotrackingActivityCurationOperation.countTimeOnly");
}

}  // namespace
}  // namespace qv::autotracking::test
