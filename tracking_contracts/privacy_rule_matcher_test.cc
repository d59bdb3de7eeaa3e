#include "tracking_contracts/privacy_rule_matcher.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tracking_contracts/normalization_policy.h"

namespace qv::tracking {
namespace {

using Action = PrivacyRuleAction;
using Target = PrivacyRuleTarget;

PrivacyRule literal(Target target, std::string text, PrivacyActionSet actions) {
  return PrivacyRule{target, PrivacyPattern::literal(std::move(text)), std::move(actions)};
}

PrivacyRule regexp(Target target, std::string source, PrivacyActionSet actions) {
  return PrivacyRule{target, PrivacyPattern::regularExpression(std::move(source)), std::move(actions)};
}

PrivacyMatchSubject titled(std::string title) { return PrivacyMatchSubject{.windowTitle = std::move(title)}; }

const PrivacyRuleMatcher kMatcher;

TEST(AllowsEventType, DepthDecidesWhichTypesAreRecorded) {
  NormalizationPolicy full{.captureEventDepth = CaptureEventDepth::full};
  NormalizationPolicy cue{.captureEventDepth = CaptureEventDepth::cueOnly};
  NormalizationPolicy none{.captureEventDepth = CaptureEventDepth::none};
  for (CollectorEventType type : enumValues<CollectorEventType>()) {
    EXPECT_TRUE(allowsEventType(full, type)) << enumName(type);
    EXPECT_EQ(allowsEventType(cue, type), type != CollectorEventType::fullscreenChanged) << enumName(type);
    EXPECT_FALSE(allowsEventType(none, type)) << enumName(type);
  }
  EXPECT_TRUE(allowsEventType(cue, CollectorEventType::explicitUserMarker));
  EXPECT_TRUE(allowsEventType(cue, CollectorEventType::collectorStateChanged));
}

TEST(PrivacyRuleMatcher, LiteralsAreCaseSensitiveSubstrings) {
  std::vector<PrivacyRule> rules = {literal(Target::windowTitle, "Payroll", {Action::redactTitle})};
  EXPECT_EQ(kMatcher.matchSubject(rules, titled("Q3 Payroll.xlsx")), (PrivacyActionSet{Action::redactTitle}));
  EXPECT_TRUE(kMatcher.matchSubject(rules, titled("q3 payroll.xlsx")).empty());
}

TEST(PrivacyRuleMatcher, ExpressionsSearchAnywhereUnlessAnchored) {
  std::vector<PrivacyRule> anchored = {regexp(Target::windowTitle, "^Payroll", {Action::localOnly})};
  EXPECT_FALSE(kMatcher.matchSubject(anchored, titled("Payroll 2026")).empty());
  EXPECT_TRUE(kMatcher.matchSubject(anchored, titled("Open Payroll 2026")).empty());
  std::vector<PrivacyRule> unanchored = {regexp(Target::windowTitle, "Pay\\w+", {Action::localOnly})};
  EXPECT_FALSE(kMatcher.matchSubject(unanchored, titled("Open Payroll 2026")).empty());
  EXPECT_TRUE(kMatcher.matchSubject(unanchored, titled("open payroll")).empty());
}

TEST(PrivacyRuleMatcher, AnAbsentValueNeverMatches) {
  std::vector<PrivacyRule> rules = {literal(Target::url, "", {Action::redactUrl}),
                                    regexp(Target::url, "", {Action::dropBeforeJournal})};
  EXPECT_TRUE(kMatcher.matchSubject(rules, titled("no url here")).empty());
  EXPECT_EQ(kMatcher.matchSubject(rules, PrivacyMatchSubject{.url = ""}),
            (PrivacyActionSet{Action::redactUrl, Action::dropBeforeJournal}));
  EXPECT_FALSE(kMatcher.matches(PrivacyPattern::literal(""), std::nullopt));
  EXPECT_TRUE(kMatcher.matches(PrivacyPattern::literal(""), std::string()));
}

TEST(PrivacyRuleMatcher, ResultIsTheUnionInOrderOfFirstInsertion) {
  std::vector<PrivacyRule> rules = {
      literal(Target::windowTitle, "Bank", {Action::redactTitle}),
      literal(Target::appId, "nomatch", {Action::forcePrivateSession}),
      literal(Target::windowTitle, "Bank", {Action::redactTitle, Action::localOnly}),
      literal(Target::collectorKey, "x11", {Action::countAsBreak, Action::redactTitle}),
  };
  CollectorEventEnvelope envelope{.collectorKey = "linux.x11", .payload = {.appId = "firefox", .windowTitle = "Bank"}};
  PrivacyActionSet actions = kMatcher.match(rules, envelope);
  EXPECT_EQ(actions.inInsertionOrder(),
            (std::vector<Action>{Action::redactTitle, Action::localOnly, Action::countAsBreak}));
}

TEST(PrivacyRuleMatcher, EveryTargetTestsItsOwnField) {
  const PrivacyMatchSubject subject{.appId = "id",
                                    .appName = "name",
                                    .windowTitle = "title",
                                    .url = "url",
                                    .workspaceId = "ws",
                                    .collectorKey = "key"};
  const std::pair<Target, const char*> fields[] = {{Target::appId, "id"},         {Target::appName, "name"},
                                                   {Target::windowTitle, "title"}, {Target::url, "url"},
                                                   {Target::workspaceId, "ws"},    {Target::collectorKey, "key"}};
  for (const auto& [target, value] : fields) {
    for (const auto& [otherTarget, otherValue] : fields) {
      std::vector<PrivacyRule> rules = {literal(target, otherValue, {Action::localOnly})};
      EXPECT_EQ(kMatcher.matchSubject(rules, subject).empty(), target != otherTarget)
          << enumName(target) << " with " << otherValue;
    }
  }
}

TEST(RegularExpression, ACatastrophicPatternGivesUpWithinTheLimit) {
  RegularExpression expression("(a+)+$");
  std::string subject(10000, 'a');
  subject += 'b';
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(expression.search(subject));
  EXPECT_EQ(expression.searchWithinLimits(subject), RegularExpression::SearchOutcome::limitExceeded);
  // A backtracking search without limits would take longer than the age of
  // the universe; the match limit ends it in milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(PrivacyRuleMatcher, ASearchThatGivesUpFailsClosedForRulesThatHideAndIsReportedOnce) {
  std::vector<std::string> reported;
  setPrivacyRuleLimitReporter([&reported](const std::string& line) { reported.push_back(line); });
  struct Case {
    PrivacyActionSet actions;
    bool countsAsMatch;
  };
  const Case cases[] = {
      {{Action::dropBeforeJournal}, true},       {{Action::redactTitle}, true},
      {{Action::suppressAtSourceWhenPossible}, true}, {{Action::forcePrivateSession}, true},
      {{Action::localOnly}, true},                {{Action::neverShowInSuggestions}, true},
      {{Action::countAsBreak}, false},           {{Action::neverMergeIntoWork, Action::countAsBreak}, false},
      {{Action::countAsBreak, Action::redactUrl}, true},
  };
  const std::string hostile = std::string(20, 'a') + " my secret plan";
  for (const Case& c : cases) {
    reported.clear();
    std::vector<PrivacyRule> rules = {literal(Target::appId, "never", {Action::localOnly}),
                                      regexp(Target::windowTitle, "(a+)+b|secret", c.actions)};
    // The plain title matches the second alternative; the hostile one makes
    // the search give up before it gets there.
    EXPECT_EQ(kMatcher.matchSubject(rules, titled("my secret plan")), c.actions);
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(kMatcher.matchSubject(rules, titled(hostile)), c.countsAsMatch ? c.actions : PrivacyActionSet{});
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], std::string("Automated tracking event=privacy_rule.search_limit mode=appOnly rule=2 "
                                       "target=windowTitle counts_as=") +
                               (c.countsAsMatch ? "match" : "no_match"));
  }
  setPrivacyRuleLimitReporter({});
}

TEST(RegularExpression, PatternsThatDoNotCompileAreRefusedWithTheReason) {
  for (const char* source : {"(", "[a-", "a{2,1}", "*a", "(?<n>a)(?<n>b)", "\\c", "\xff"}) {
    EXPECT_THROW(RegularExpression{source}, InvalidRegularExpressionError) << source;
  }
  try {
    RegularExpression("a)");
    FAIL();
  } catch (const InvalidRegularExpressionError& error) {
    EXPECT_EQ(error.source(), "a)");
    EXPECT_EQ(error.offset(), 1u);
    EXPECT_STREQ(error.what(), "Invalid regular expression \"a)\": unmatched closing parenthesis at offset 1.");
  }
}

TEST(RegularExpression, FollowsECMAScriptWherePcre2HasAnOption) {
  struct Case {
    const char* source;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {"\\u0041", "A", true},           // \uhhhh
      {"\\x41", "A", true},              // \xhh
      {"[^]", "\n", true},               // any character
      {"a[]", "a", false},               // the empty class matches nothing
      {"a$", "a\n", false},              // "$" only at the very end
      {"^b", "a\nb", false},             // not multi-line
      {"a.b", "a\nb", false},            // "." stops at line terminators
      {"a.b", "a\rb", false},
      {"a.b", "a\xE2\x80\xA8" "b", false},  // U+2028
      {"a.b", "a\tb", true},
      {"(a)|\\1b", "b", true},           // an unset group matches the empty text
      {"Straße", "straße", false},       // case-sensitive
      {"\\d+", "\xD9\xA3", false},       // Arabic-Indic digit: \d is ASCII
      {"\\bword\\b", "a word.", true},
      {"caf.", "café", true},            // UTF mode: one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegularExpression(c.source).search(c.subject), c.matches) << c.source << " on " << c.subject;
  }
}

TEST(RegularExpression, InvalidUtf8SubjectsAreSearchedAroundTheirBadBytes) {
  RegularExpression expression("Bank");
  EXPECT_TRUE(expression.search("\xff\xfe Bank \xc3"));
  EXPECT_FALSE(expression.search("\xff\xfe Ba\xffnk"));
  EXPECT_TRUE(PrivacyPattern::literal("Bank").occursIn("\xff" "Bank"));
}

TEST(RegularExpression, MatchesReportGroupsAndPositions) {
  RegularExpression expression("([A-Z][A-Z0-9]+)-(\\d+)|(x)");
  std::optional<RegexMatch> match = expression.firstMatch("see QV-12 and AB-3");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->begin, 4u);
  EXPECT_EQ(match->end, 9u);
  EXPECT_EQ(match->groups, (std::vector<std::optional<std::string>>{"QV-12", "QV", "12", std::nullopt}));
  std::vector<RegexMatch> all = expression.allMatches("see QV-12 and AB-3");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].groups[0], "AB-3");
  EXPECT_EQ(RegularExpression("").allMatches("ab").size(), 3u);
  EXPECT_EQ(RegularExpression("").allMatches("é").size(), 2u);
}

}  // namespace
}  // namespace qv::tracking
