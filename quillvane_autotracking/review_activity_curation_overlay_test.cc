#include "quillvane_autotracking/review_activity_curation_overlay.h"

#include <gtest/gtest.h>

#include "quillvane_autotracking/autotracking_errors.h"
#include "quillvane_autotracking/review_test_support.h"

namespace qv::autotracking {
namespace {

using review_test::at;
using review_test::curation;
using review_test::workSpan;
using tracking::PrivacyMatchSubject;
using tracking::PrivacyRuleAction;
using tracking::RawActivitySpan;
using tracking::ReviewActivityCurationRecord;
using Operation = QuillvaneAutotrackingActivityCurationOperation;
using Target = QuillvaneAutotrackingActivityCurationMatchTarget;
using Rule = QuillvaneAutotrackingActivityCurationRule;

Rule appRule(std::string id, std::string pattern, std::int64_t priority, Operation operation, bool regex = false) {
  return Rule(std::move(id), Target::application, std::move(pattern), regex, true, priority, operation);
}

std::string micros(Instant t) { return std::to_string(t.micros()); }

ReviewActivityCurationOverlayResult overlay(const std::vector<ReviewActivityCurationRecord>& records,
                                            const std::vector<Rule>& rules, const std::vector<RawActivitySpan>& spans,
                                            const tracking::TextSet& splitPoints = {}) {
  return ReviewActivityCurationOverlay::apply(records, splitPoints, rules, spans);
}

TEST(ActivityCurationOperationTest, WireIdsParseAndOthersAreRefused) {
  for (Operation operation : {Operation::excludeEntirely, Operation::countTimeOnly, Operation::countAsBreak}) {
    EXPECT_EQ(parseActivityCurationOperation(wireIdOf(operation)), operation);
  }
  EXPECT_EQ(toString(Operation::countAsBreak), "QuillvaneAutotrackingActivityCurationOperation.countAsBreak");
  EXPECT_EQ(toString(Target::windowTitle), "QuillvaneAutotrackingActivityCurationMatchTarget.windowTitle");
  try {
    parseActivityCurationOperation("countAsBreak");
    FAIL() << "a name is not a wire id";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "Unsupported curation operation.");
  }
}

TEST(ActivityCurationRuleTest, MatchesItsTargetText) {
  struct Case {
    Rule rule;
    PrivacyMatchSubject subject;
    bool matches;
  };
  PrivacyMatchSubject editor{.appId = "org.kde.kate", .appName = "Kate", .windowTitle = "notes.md",
                             .url = "https://example.com/a"};
  PrivacyMatchSubject nameless{.appId = "org.kde.kate"};
  std::vector<Case> cases = {
      {appRule("a", "Kate", 0, Operation::countAsBreak), editor, true},
      {appRule("a", "kate", 0, Operation::countAsBreak), editor, false},  // the name, case-sensitive
      {appRule("a", "kate", 0, Operation::countAsBreak), nameless, true},  // no name: the app id
      {appRule("a", "", 0, Operation::countAsBreak), editor, false},
      {appRule("a", "^K.te$", 0, Operation::countAsBreak, true), editor, true},
      // Does not compile: every curation hides, so it fails closed on any app.
      {appRule("a", "([", 0, Operation::countAsBreak, true), editor, true},
      {appRule("a", "([", 0, Operation::countAsBreak, true), nameless, true},
      {Rule("a", Target::application, "Kate", false, false, 0, Operation::countAsBreak), editor, false},
      {Rule("t", Target::windowTitle, ".md", false, true, 0, Operation::countAsBreak), editor, true},
      {Rule("t", Target::windowTitle, ".md", false, true, 0, Operation::countAsBreak), nameless, false},
      {Rule("u", Target::url, "example.com", false, true, 0, Operation::countAsBreak), editor, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].rule.matchesSubject(cases[i].subject), cases[i].matches) << "case " << i;
  }
}

TEST(ActivityCurationSelectorTest, HighestPriorityThenGreatestIdWinsInAnyOrder) {
  PrivacyMatchSubject subject{.appName = "Kate"};
  std::vector<Rule> rules = {appRule("b", "Kate", 3, Operation::countAsBreak),
                             appRule("a", "Kate", 5, Operation::countTimeOnly),
                             appRule("z", "Signal", 9, Operation::excludeEntirely)};
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(QuillvaneAutotrackingActivityCurationSelector::select(rules, subject)->id(), "a");
    std::reverse(rules.begin(), rules.end());
  }
  std::vector<Rule> tied = {appRule("m", "Kate", 1, Operation::countAsBreak),
                            appRule("q", "Kate", 1, Operation::countTimeOnly)};
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(QuillvaneAutotrackingActivityCurationSelector::select(tied, subject)->id(), "q");
    std::reverse(tied.begin(), tied.end());
  }
  EXPECT_EQ(QuillvaneAutotrackingActivityCurationSelector::select(tied, {.appName = "Other"}), nullptr);
}

TEST(ReviewActivityCurationOverlayTest, ARecordInsideASpanCutsThreePiecesAndRulesDecideTheOuterOnes) {
  RawActivitySpan span = workSpan("s1", "e1", at(0), at(30), "kate");
  auto result = overlay({curation("c1", "exclude_entirely", "e1", at(10), at(20), at(40))},
                        {appRule("r", "kate", 0, Operation::countAsBreak)}, {span});
  ASSERT_EQ(result.spans.size(), 3u);
  EXPECT_EQ(result.spans[0].spanId, "s1:curation:" + micros(at(0)) + ":" + micros(at(10)));
  EXPECT_TRUE(result.spans[0].matchedPrivacyActions.contains(PrivacyRuleAction::countAsBreak));
  EXPECT_FALSE(result.spans[0].appId.has_value());
  EXPECT_EQ(result.spans[1].spanId, "s1:curation:" + micros(at(10)) + ":" + micros(at(20)) + ":explicit-time-exclusion");
  EXPECT_TRUE(tracking::isExplicitTimeExclusionSpan(result.spans[1]));
  EXPECT_EQ(result.spans[1].suggestionPolicy, tracking::SuggestionPolicy::neverSuggest);
  EXPECT_EQ(result.spans[1].durationSeconds, 600);
  EXPECT_EQ(result.spans[2].startAt, at(20));
  EXPECT_TRUE(result.spans[2].matchedPrivacyActions.contains(PrivacyRuleAction::countAsBreak));
}

TEST(ReviewActivityCurationOverlayTest, APieceExactlyAtTheSelectionIsExplicit) {
  RawActivitySpan span = workSpan("s1", "e1", at(0), at(10), "kate");
  auto result = overlay({curation("c1", "count_as_break", "e1", at(0), at(10), at(40))}, {}, {span});
  ASSERT_EQ(result.spans.size(), 1u);
  EXPECT_EQ(result.spans[0].spanId, "s1:curation:" + micros(at(0)) + ":" + micros(at(10)));
  EXPECT_EQ(result.spans[0].redactionPolicyApplied, tracking::RedactionPolicyApplied::windowRedacted);
  EXPECT_TRUE(result.spans[0].matchedPrivacyActions.contains(PrivacyRuleAction::neverMergeIntoWork));
  EXPECT_FALSE(result.spans[0].windowTitleLocal.has_value());
}

TEST(ReviewActivityCurationOverlayTest, TheLaterRecordOfAnEventGoverns) {
  RawActivitySpan span = workSpan("s1", "e1", at(0), at(10), "kate");
  auto result = overlay({curation("c1", "count_as_break", "e1", at(0), at(10), at(40)),
                         curation("c2", "exclude_entirely", "e1", at(0), at(10), at(41))},
                        {}, {span});
  ASSERT_EQ(result.spans.size(), 1u);
  EXPECT_TRUE(tracking::isExplicitTimeExclusionSpan(result.spans[0]));
}

// kate [0,10) | music [10,12) | shell [12,20): the music piece is kept as
// work of a neighbour.
std::vector<RawActivitySpan> betweenTwoApps() {
  return {workSpan("a", "ea", at(0), at(10), "kate"), workSpan("m", "em", at(10), at(12), "music"),
          workSpan("b", "eb", at(12), at(20), "shell")};
}

TEST(ReviewActivityCurationOverlayTest, CountTimeOnlyGoesToTheEarlierNeighbourUnlessTheRecordNamesTheLater) {
  ReviewActivityCurationRecord plain = curation("c1", "count_time_only", "em", at(10), at(12), at(40));
  auto earlier = overlay({plain}, {}, betweenTwoApps());
  EXPECT_EQ(earlier.spans[1].appId, "kate");
  EXPECT_EQ(earlier.spans[1].normalizedSubjectFingerprint, "app:kate");
  EXPECT_TRUE(isCountTimeOnlyCuratedSpan(earlier.spans[1]));
  EXPECT_FALSE(earlier.spans[1].windowTitleLocal.has_value());

  ReviewActivityCurationRecord named = plain;
  named.destinationIdentity = "app:shell";
  auto later = overlay({named}, {}, betweenTwoApps());
  EXPECT_EQ(later.spans[1].appId, "shell");
  EXPECT_EQ(later.spans[1].normalizedSubjectFingerprint, "app:shell");
}

// kate [0,10) | music seen at 10, 20 and 30 | shell [40,50): one activity of
// three captured spans, all of whose time is kept as work.
std::vector<RawActivitySpan> aLongActivity() {
  return {workSpan("a", "ea", at(0), at(10), "kate"),   workSpan("m1", "em1", at(10), at(20), "music"),
          workSpan("m2", "em2", at(20), at(30), "music"), workSpan("m3", "em3", at(30), at(40), "music"),
          workSpan("b", "eb", at(40), at(50), "shell")};
}

TEST(ReviewActivityCurationOverlayTest, EveryPieceOfAnActivityKeptAsWorkGoesPastTheActivityToItsNeighbour) {
  ReviewActivityCurationRecord record = curation("c1", "count_time_only", "em1", at(10), at(40), at(60));
  record.sourceEventIds = {"em1", "em2", "em3"};
  ReviewActivityCurationRecord named = record;
  named.destinationIdentity = "app:shell";
  const auto byRule = [] { return std::vector<Rule>{appRule("r", "music", 0, Operation::countTimeOnly)}; };
  struct Case {
    const char* name;
    std::vector<ReviewActivityCurationRecord> records;
    std::vector<Rule> rules;
    tracking::TextSet splitPoints;
    std::vector<std::string> apps;  // of the three music pieces, after
  };
  const Case cases[] = {
      {"to the earlier work", {record}, {}, {}, {"kate", "kate", "kate"}},
      {"to the work the record names", {named}, {}, {}, {"shell", "shell", "shell"}},
      {"by a rule", {}, byRule(), {}, {"kate", "kate", "kate"}},
      {"split inside the activity", {record}, {}, {"em2"}, {"kate", "shell", "shell"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = overlay(c.records, c.rules, aLongActivity(), c.splitPoints);
    ASSERT_EQ(result.spans.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) {
      const RawActivitySpan& piece = result.spans[i + 1];
      EXPECT_EQ(piece.appId, c.apps[i]) << i;
      EXPECT_TRUE(isCountTimeOnlyCuratedSpan(piece)) << i;
      EXPECT_FALSE(piece.windowTitleLocal.has_value()) << i;
    }
    EXPECT_EQ(result.unresolvedCountTimeOnlyCount, 0);
  }
}

TEST(ReviewActivityCurationOverlayTest, ANeighbourBehindAManualSplitIsNoDestination) {
  // The music piece starts a split, so kate is across the boundary.
  auto split = overlay({curation("c1", "count_time_only", "em", at(10), at(12), at(40))}, {}, betweenTwoApps(),
                       {"em"});
  EXPECT_EQ(split.spans[1].appId, "shell");
  auto both = overlay({curation("c1", "count_time_only", "em", at(10), at(12), at(40))}, {}, betweenTwoApps(),
                      {"em", "eb"});
  EXPECT_EQ(both.spans[1].appId, "music");
  EXPECT_FALSE(isCountTimeOnlyCuratedSpan(both.spans[1]));
}

TEST(ReviewActivityCurationOverlayTest, OnlyRuleDrivenCountTimeOnlyWithoutWorkIsUnresolved) {
  std::vector<RawActivitySpan> alone = {workSpan("m", "em", at(10), at(12), "music")};
  auto byRule = overlay({}, {appRule("r", "music", 0, Operation::countTimeOnly)}, alone);
  EXPECT_EQ(byRule.unresolvedCountTimeOnlyCount, 1);
  ASSERT_EQ(byRule.unresolvedCountTimeOnlyPieces.size(), 1u);
  EXPECT_EQ(byRule.spans[0], alone[0]);
  auto byRecord = overlay({curation("c1", "count_time_only", "em", at(10), at(12), at(40))}, {}, alone);
  EXPECT_EQ(byRecord.unresolvedCountTimeOnlyCount, 0);
  EXPECT_EQ(byRecord.spans[0].spanId, "m:curation:" + micros(at(10)) + ":" + micros(at(12)));
}

TEST(ReviewActivityCurationOverlayTest, PiecesKeepWholeSecondsOnly) {
  RawActivitySpan span = workSpan("s1", "e1", at(0), at(1), "kate");
  auto result = overlay({curation("c1", "count_as_break", "e1", at(0), at(0) + std::chrono::milliseconds(2900),
                                  at(40))},
                        {}, {span});
  ASSERT_EQ(result.spans.size(), 2u);
  EXPECT_EQ(result.spans[0].durationSeconds, 2);
  EXPECT_EQ(result.spans[1].durationSeconds, 57);
}

TEST(ReviewActivityCurationOverlayTest, ARecordWithAnUnknownOperationIsSkippedWhileTheOthersApply) {
  std::vector<RawActivitySpan> spans = {workSpan("a", "ea", at(0), at(10), "kate"),
                                        workSpan("b", "eb", at(10), at(20), "shell")};
  auto result = overlay({curation("c1", "count_as_break", "ea", at(0), at(10), at(40)),
                         curation("c2", "x", "eb", at(10), at(20), at(41))},
                        {}, spans);
  EXPECT_EQ(result.skippedRecordCount, 1);
  EXPECT_TRUE(result.spans[0].matchedPrivacyActions.contains(PrivacyRuleAction::countAsBreak));
  EXPECT_EQ(result.spans[1], spans[1]);
}

}  // namespace
}  // namespace qv::autotracking
