#include "quillvane/services/autotracking/review/source_coverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/review_test_support.h"

namespace qv::autotracking {
namespace {

using namespace review_test;

std::string hhmm(Instant at) { return reviewInstantText(at).substr(11, 5); }

std::string describe(const CapturedCoverage& items) {
  std::string text;
  for (const auto& item : items) {
    text += (text.empty() ? "" : "; ") + item.sourceEventStartId() + " " + hhmm(item.startAt()) + "-" + hhmm(item.endAt());
  }
  return text;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const auto& t : texts) text += (text.empty() ? "" : ",") + t;
  return text;
}

// suggestion|session|start-end|spans|event
std::string describe(const AutotrackingDecisionCoverage& items) {
  std::string text;
  for (const auto& item : items) {
    text += (text.empty() ? "" : "; ") + item.sourceSuggestionId + "|" + item.sourceSessionId + "|" +
            hhmm(item.startAt) + "-" + hhmm(item.endAt) + "|" + joined(item.sourceSpanIds) + "|" +
            item.sourceEventStartId.value_or("-");
  }
  return text;
}

AutotrackingSourceDecisionCoverage item(const char* id, const char* session, Instant start, Instant end,
                                        std::vector<std::string> spans = {},
                                        std::optional<std::string> event = std::nullopt) {
  return {id, session, start, end, std::move(spans), std::move(event)};
}

// The provenance of a draft of `session` cut from `cutFrom` in order, the
// chain ending at a session that came from `spans`. Every second link is
// kept as JSON text, as stored provenance may be.
std::string chain(const std::string& session, const std::vector<std::string>& cutFrom,
                  const std::vector<std::string>& spans) {
  Json link = {{"ruleset", "raw_sessionization.v6"}, {"sourceSpanIds", spans}};
  for (std::size_t i = cutFrom.size(); i-- > 0;) {
    Json wrapper = {{"ruleset", "committed_time_overlay.v2"}, {"sourceSessionId", cutFrom[i]}};
    wrapper["sourceSessionProvenance"] = i % 2 == 1 ? Json(link.dump()) : link;
    link = wrapper;
  }
  return Json{{"sourceSessionId", session}, {"sourceSessionProvenance", link}}.dump();
}

AutotrackingStoredSuggestion withEpoch(AutotrackingStoredSuggestion record, bool running = false) {
  return record.copyWith({.epochId = std::string("epoch-1"), .isRunning = running});
}

AutotrackingStoredDecisions decisions(std::vector<std::pair<std::string, AutotrackingStoredSuggestion>> entries) {
  AutotrackingStoredDecisions map;
  for (auto& [id, record] : entries) map.put(id, record);
  return map;
}

std::string lineageOfDepth(int depth) {
  std::vector<std::string> cut;
  for (int i = 1; i <= depth; ++i) cut.push_back("s" + std::to_string(i));
  return joined(sourceSessionLineage("s0", chain("s0", cut, {"sp"})));
}

std::string sessionsUpTo(int last) {
  std::vector<std::string> sessions;
  for (int i = 0; i <= last; ++i) sessions.push_back("s" + std::to_string(i));
  return joined(sessions);
}

// A running Epoch record over [10:00, 10:30) whose event e1 is still open at
// its end, and a later piece that e1 goes on into.
AutotrackingStoredSuggestion runningRecord(bool running) {
  return withEpoch(suggestion("s1", clock(10, 0), clock(10, 30))
                       .copyWith({.sourceCoverage = CapturedCoverage{captured("e1", clock(10, 0), clock(10, 30))}}),
                   running);
}
const CapturedCoverage kLaterPiece{captured("e1", clock(10, 30), clock(11, 0))};
const AutotrackingDecisionCoverage kLaterPieceCoverage{item("p", "s9", clock(10, 30), clock(11, 0), {}, "e1")};

AutotrackingStoredSuggestion nudged(AutotrackingStoredSuggestion record, int startMinutes, int endMinutes) {
  return record.copyWith({.pending = record.pending().copyWith(std::nullopt, std::chrono::minutes(startMinutes),
                                                               std::chrono::minutes(endMinutes))});
}

AutotrackingStoredSuggestion compositeRecord() {
  AutotrackingStoredSuggestion base = suggestion("sc", clock(10, 0), clock(10, 30), kCompositeProvenance);
  AutotrackingAbsorbedSuggestionProvenance a{.suggestionId = "a", .sourceSessionId = "sa",
                                             .sourceStartAt = clock(9, 50), .sourceEndAt = clock(10, 10),
                                             .localProvenance = "{}"};
  AutotrackingAbsorbedSuggestionProvenance b{.suggestionId = "b", .sourceSessionId = "sb",
                                             .sourceStartAt = clock(10, 20), .sourceEndAt = clock(10, 50),
                                             .localProvenance = "{}", .coveredStartAt = clock(10, 25)};
  return nudged(base.copyWith({.absorbedProvenance = std::vector{a, b}}), 0, 10);
}

struct CoverageCase {
  const char* behaviour;
  std::function<std::string()> compute;
  std::string expected;
};

TEST(AutotrackingSourceCoverage, Algebra) {
  const CapturedCoverage e1{captured("e1", clock(10, 0), clock(10, 30))};
  const std::vector<CoverageCase> cases = {
      {"clipping drops an item that only touches the window",
       [&] { return describe(clipAutotrackingCapturedCoverage(e1, clock(10, 30), clock(11, 0))); }, ""},
      {"clipping cuts an item to the window",
       [&] { return describe(clipAutotrackingCapturedCoverage(e1, clock(10, 15), clock(11, 0))); }, "e1 10:15-10:30"},
      {"captured items of one event that touch merge",
       [] {
         return describe(mergeCapturedSourceCoverage({captured("e1", clock(10, 10), clock(10, 20))},
                                                     {captured("e1", clock(10, 0), clock(10, 10))}));
       },
       "e1 10:00-10:20"},
      {"captured items of different events stay apart",
       [] {
         return describe(mergeCapturedSourceCoverage({captured("e2", clock(10, 10), clock(10, 20))},
                                                     {captured("e1", clock(10, 0), clock(10, 10))}));
       },
       "e1 10:00-10:10; e2 10:10-10:20"},
      {"touching decision items of one session merge with the later suggestion id and both spans",
       [] {
         return describe(mergeSourceDecisionCoverage({item("b", "s1", clock(10, 10), clock(10, 20), {"sp2", "sp1"}),
                                                      item("a", "s1", clock(10, 0), clock(10, 10), {"sp1"}),
                                                      item("c", "s1", clock(10, 30), clock(10, 40))}));
       },
       "b|s1|10:00-10:20|sp1,sp2|-; c|s1|10:30-10:40||-"},
      {"decision items with and without an event id do not merge",
       [] {
         return describe(mergeSourceDecisionCoverage(
             {item("a", "s1", clock(10, 0), clock(10, 10)), item("b", "s1", clock(10, 5), clock(10, 20), {}, "e1")}));
       },
       "a|s1|10:00-10:10||-; b|s1|10:05-10:20||e1"},
      {"another session without a shared span id does not intersect",
       [] {
         return describe(autotrackingIntersectSourceCoverage({item("a", "s1", clock(10, 0), clock(10, 30), {"sp1"})},
                                                             {item("t", "s2", clock(10, 0), clock(10, 30), {"sp2"})}));
       },
       ""},
      {"a shared span id intersects with the target's identity",
       [] {
         return describe(autotrackingIntersectSourceCoverage(
             {item("a", "s1", clock(10, 0), clock(10, 30), {"sp1"})},
             {item("t", "s2", clock(10, 10), clock(10, 40), {"sp1", "sp3"})}));
       },
       "a|s2|10:10-10:30|sp1,sp3|-"},
      {"different event ids never match, even in one session",
       [] {
         return describe(
             autotrackingIntersectSourceCoverage({item("a", "s1", clock(10, 0), clock(10, 30), {}, "e1")},
                                                 {item("t", "s1", clock(10, 0), clock(10, 30), {}, "e2")}, "x"));
       },
       ""},
      {"touching intervals of one session do not intersect",
       [] {
         return describe(autotrackingIntersectSourceCoverage({item("a", "s1", clock(10, 0), clock(10, 30))},
                                                             {item("t", "s1", clock(10, 30), clock(11, 0))}));
       },
       ""},
      {"three overlay wrappers give a lineage of four sessions in chain order",
       [] { return joined(sourceSessionLineage("s0", chain("s0", {"s1", "s2", "s3"}, {"sp"}))); }, "s0,s1,s2,s3"},
      {"a chain deeper than 20 links stops after 20", [] { return lineageOfDepth(25); }, sessionsUpTo(20)},
      {"provenance of another session has no chain",
       [] { return joined(sourceSessionLineage("other", chain("s0", {"s1"}, {"sp"}))); }, "other"},
      {"provenance that is not JSON has no chain or spans",
       [] { return joined(sourceSessionLineage("s0", "{oops")) + "/" + joined(sourceSpanIds("s0", "{oops")); },
       "s0/"},
      {"one provenance text asked for two sessions answers each on its own",
       [] {
         const std::string provenance = chain("s0", {"s1"}, {"sp"});
         return joined(sourceSessionLineage("s0", provenance)) + "/" + joined(sourceSessionLineage("other", provenance)) +
                "/" + joined(sourceSpanIds("other", provenance)) + "/" + joined(sourceSessionLineage("s0", provenance)) +
                "/" + joined(sourceSpanIds("s0", provenance));
       },
       "s0,s1/other//s0,s1/sp"},
      {"a lineage stops at a repeated session while the span ids beyond it are still found",
       [] {
         const std::string provenance = chain("s0", {"s1", "s1", "s2"}, {"sp"});
         return joined(sourceSessionLineage("s0", provenance)) + "/" + joined(sourceSpanIds("s0", provenance));
       },
       "s0,s1/sp"},
      {"an overlay chain that ends without a first link has no span ids",
       [] {
         const Json overlay = {{"ruleset", "committed_time_overlay.v2"}, {"sourceSessionId", "s1"}};
         const std::string provenance = Json{{"sourceSessionId", "s0"}, {"sourceSessionProvenance", overlay}}.dump();
         return joined(sourceSessionLineage("s0", provenance)) + "/" + joined(sourceSpanIds("s0", provenance));
       },
       "s0,s1/"},
      {"a chain read before many thousand others still reads the same",
       [] {
         const std::string first = chain("s0", {"s1"}, {"sp"});
         const std::string before = joined(sourceSessionLineage("s0", first)) + "|" + joined(sourceSpanIds("s0", first));
         for (int i = 0; i < 5000; ++i) sourceSessionLineage("s0", chain("s0", {"c" + std::to_string(i)}, {"sp"}));
         return before + "/" + joined(sourceSessionLineage("s0", first)) + "|" + joined(sourceSpanIds("s0", first));
       },
       "s0,s1|sp/s0,s1|sp"},
      {"span ids come from the first link that is no overlay",
       [] { return joined(sourceSpanIds("s0", chain("s0", {"s1", "s2"}, {"sp1", "sp2", "sp1"}))); }, "sp1,sp2"},
      {"portion coverage without captured coverage has one item per lineage session",
       [] {
         return describe(sourcePortionCoverage("x", "s0", chain("s0", {"s1"}, {"sp"}), {}, clock(10, 0), clock(10, 30)));
       },
       "x|s0|10:00-10:30|sp|-; x|s1|10:00-10:30|sp|-"},
      {"captured decision coverage is per captured item, then session",
       [] {
         return describe(autotrackingCapturedDecisionCoverage(
             "x", "s0",
             {captured("e1", clock(9, 50), clock(10, 10)), captured("e2", clock(10, 10), clock(10, 40))},
             clock(10, 0), clock(10, 30), {"s0", "s1"}));
       },
       "x|s0|10:00-10:10||e1; x|s1|10:00-10:10||e1; x|s0|10:10-10:30||e2; x|s1|10:10-10:30||e2"},
      {"a dismissed fragment covers its fragment bounds without nudges",
       [] {
         AutotrackingStoredSuggestion::Fields fields;
         fields.sourceSessionId = "s1";
         fields.sourceStartAt = clock(10, 0);
         fields.sourceEndAt = clock(10, 30);
         fields.localProvenance = "{}";
         fields.fragmentStartAt = clock(10, 10);
         fields.fragmentEndAt = clock(10, 20);
         fields.dismissed = true;
         fields.pending.startNudge = std::chrono::minutes(-5);
         return describe(dismissedSourceCoverage(decisions({{"d", AutotrackingStoredSuggestion(fields)}})));
       },
       "d|s1|10:10-10:20||-"},
      {"a dismissed record covers its source bounds without nudges",
       [] {
         auto record = nudged(suggestion("s1", clock(10, 0), clock(10, 30)), -5, 5).copyWith({.dismissed = true});
         return describe(dismissedSourceCoverage(decisions({{"d", record}})));
       },
       "d|s1|10:00-10:30||-"},
      {"a dismissal absorbed into an Epoch with explicit coverage no longer counts",
       [] {
         auto dismissed = suggestion("s1", clock(10, 0), clock(10, 30))
                              .copyWith({.dismissed = true,
                                         .sourceDecisionCoverage = AutotrackingDecisionCoverage{
                                             item("d", "s1", clock(10, 0), clock(10, 30))}});
         AutotrackingAbsorbedSuggestionProvenance absorbed{.suggestionId = "d", .sourceSessionId = "s1",
                                                           .sourceStartAt = clock(10, 0),
                                                           .sourceEndAt = clock(10, 30), .localProvenance = "{}"};
         auto epoch = withEpoch(suggestion("s2", clock(10, 30), clock(11, 0)))
                          .copyWith({.absorbedProvenance = std::vector{absorbed}});
         auto records = decisions({{"d", dismissed}, {"e", epoch}});
         return joined(epochAbsorbedSourceIds(records)) + "/" + describe(dismissedSourceCoverage(records));
       },
       "d/"},
      {"an accepted record covers its nudged bounds",
       [] {
         auto record = nudged(withEpoch(suggestion("s1", clock(10, 0), clock(10, 30))), -5, 5)
                           .copyWith({.accepted = true});
         return describe(acceptedSourceCoverage(decisions({{"x", record}})));
       },
       "x|s1|09:55-10:35||-"},
      {"explicit decision coverage of an accepted record gets the record's span ids",
       [] {
         auto record = withEpoch(suggestion("s0", clock(10, 0), clock(10, 30), chain("s0", {"s1"}, {"sp1"})))
                           .copyWith({.accepted = true,
                                      .sourceDecisionCoverage = AutotrackingDecisionCoverage{
                                          item("x", "s1", clock(10, 0), clock(10, 10)),
                                          item("x", "s0", clock(10, 10), clock(10, 20), {}, "e1")}});
         return describe(acceptedSourceCoverage(decisions({{"x", record}})));
       },
       "x|s1|10:00-10:10|sp1|-; x|s0|10:10-10:20||e1"},
      {"a composite record contributes only its absorbed portions, clamped to its nudged bounds",
       [] { return describe(sourceCoverageForAcceptance("c", compositeRecord())); },
       "a|sa|10:00-10:10||-; b|sb|10:25-10:40||-"},
      {"a running Epoch reserves what its open event goes on to capture",
       [] { return describe(autotrackingReservedCoverage(kLaterPiece, runningRecord(true), "r", kLaterPieceCoverage)); },
       "r|s9|10:30-11:00||e1"},
      {"the same record once stopped reserves only what its coverage intersects",
       [] {
         return describe(autotrackingReservedCoverage(kLaterPiece, runningRecord(false), "r", kLaterPieceCoverage));
       },
       ""},
      {"a record without an Epoch reserves nothing",
       [] {
         auto record = suggestion("s1", clock(10, 0), clock(10, 30));
         return describe(autotrackingReservedCoverage({}, record, "r", {item("p", "s1", clock(10, 0), clock(10, 30))}));
       },
       ""},
      {"a record without captured coverage reserves its nudged window of its session",
       [] {
         auto record = nudged(withEpoch(suggestion("s1", clock(10, 0), clock(10, 30))), 0, 15);
         return describe(autotrackingReservedCoverage({}, record, "r", {item("p", "s1", clock(10, 20), clock(11, 0))}));
       },
       "r|s1|10:20-10:45||-"},
  };
  for (const CoverageCase& c : cases) EXPECT_EQ(c.compute(), c.expected) << c.behaviour;
}

TEST(AutotrackingSourceCoverage, FragmentSourceIsSharedThroughEventsSessionsOrSpans) {
  auto record = suggestion("s1", clock(10, 0), clock(10, 30))
                    .copyWith({.sourceCoverage = CapturedCoverage{captured("e1", clock(10, 0), clock(10, 30))}});
  struct Case {
    AutotrackingCoverageSource piece;
    bool shared;
  };
  const std::vector<Case> cases = {
      {{"s2", "{}", {captured("e1", clock(11, 0), clock(11, 30))}, clock(11, 0), clock(11, 30)}, true},
      {{"s1", "{}", {captured("e2", clock(10, 0), clock(10, 30))}, clock(10, 0), clock(10, 30)}, false},
      {{"s1", "{}", {}, clock(12, 0), clock(12, 30)}, true},
      {{"s3", "{}", {}, clock(10, 0), clock(10, 30)}, false},
      {{"s1", "{}", {captured("e1", clock(10, 0), clock(10, 30))}, clock(10, 30), clock(10, 30)}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameCapturedFragmentSource(record, c.piece), c.shared) << c.piece.sessionId;
  }
}

// The index must find every overlapping item the plain walk finds, in the
// same order, however the items nest, touch or share starts.
TEST(AutotrackingSourceCoverage, IndexedIntersectionIsThePlainOne) {
  struct Case {
    const char* behaviour;
    AutotrackingDecisionCoverage decisions;
    AutotrackingDecisionCoverage targets;
    std::string expected;
  };
  const auto c = [](int h, int m) { return clock(h, m); };
  const std::vector<Case> cases = {
      {"nothing to intersect with", {}, {item("t", "s1", c(10, 0), c(11, 0))}, ""},
      {"items touching the target on either side are left out",
       {item("a", "s1", c(9, 0), c(10, 0)), item("b", "s1", c(11, 0), c(12, 0))},
       {item("t", "s1", c(10, 0), c(11, 0))},
       ""},
      {"an item nested in the target and a target nested in an item",
       {item("a", "s1", c(10, 10), c(10, 20)), item("b", "s1", c(9, 0), c(12, 0))},
       {item("t", "s1", c(10, 0), c(11, 0))},
       "a|s1|10:10-10:20||-; b|s1|10:00-11:00||-"},
      {"a long early item still reaches a target behind many short ones",
       {item("long", "s1", c(8, 0), c(12, 0)), item("x", "s1", c(8, 10), c(8, 20)), item("y", "s1", c(8, 30), c(8, 40)),
        item("z", "s1", c(9, 0), c(9, 10))},
       {item("t", "s1", c(11, 0), c(11, 30))},
       "long|s1|11:00-11:30||-"},
      {"equal starts keep the order the items were given in",
       {item("b", "s1", c(10, 0), c(10, 30)), item("a", "s1", c(10, 0), c(10, 10)), item("c", "s1", c(10, 0), c(11, 0))},
       {item("t", "s1", c(10, 5), c(10, 20))},
       "b|s1|10:05-10:20||-; a|s1|10:05-10:10||-; c|s1|10:05-10:20||-"},
      {"items given out of time order come back in the given order",
       {item("late", "s1", c(10, 40), c(10, 50)), item("early", "s1", c(10, 0), c(10, 10))},
       {item("t", "s1", c(10, 0), c(11, 0))},
       "late|s1|10:40-10:50||-; early|s1|10:00-10:10||-"},
      {"targets stay the outer order; non-matching sources are skipped",
       {item("a", "s1", c(10, 0), c(10, 30), {}, "e1"), item("b", "s2", c(10, 0), c(10, 30)),
        item("c", "s1", c(10, 0), c(10, 30), {}, "e2")},
       {item("t2", "s1", c(10, 20), c(10, 40), {}, "e2"), item("t1", "s1", c(10, 0), c(10, 10), {}, "e1")},
       "c|s1|10:20-10:30||e2; a|s1|10:00-10:10||e1"},
      {"an item ending exactly where the target starts, beside one reaching into it",
       {item("a", "s1", c(9, 0), c(10, 0)), item("b", "s1", c(9, 30), c(10, 1))},
       {item("t", "s1", c(10, 0), c(10, 30))},
       "b|s1|10:00-10:01||-"},
  };
  for (const Case& testCase : cases) {
    const AutotrackingCoverageIndex index(testCase.decisions);
    EXPECT_EQ(describe(index.intersect(testCase.targets)), testCase.expected) << testCase.behaviour;
    EXPECT_EQ(index.intersect(testCase.targets, "x"),
              autotrackingIntersectSourceCoverage(testCase.decisions, testCase.targets, "x"))
        << testCase.behaviour;
    // What lets a load skip a piece's portion: no item reaching its window.
    for (const auto& target : testCase.targets) {
      const bool reached = std::any_of(testCase.decisions.begin(), testCase.decisions.end(), [&](const auto& item) {
        return item.startAt < target.endAt && target.startAt < item.endAt;
      });
      EXPECT_EQ(index.overlapsAny(target.startAt, target.endAt), reached) << testCase.behaviour;
    }
  }
}

}  // namespace
}  // namespace qv::autotracking
