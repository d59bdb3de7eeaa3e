#include "quillvane/services/autotracking/review/stored_decision_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/acceptance.h"
#include "quillvane/services/autotracking/review/review_test_support.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace review_test;

// A session cut around committed time, so its decision coverage names two
// sessions per event.
const std::string kProvenance =
    R"({"sourceSessionId":"cut","sourceSessionProvenance":{"ruleset":"committed_time_overlay.v2",)"
    R"("sourceSessionId":"whole","sourceSessionProvenance":{"ruleset":"raw_sessionization.v6",)"
    R"("sourceSpanIds":["span-1","span-2","span-3"]}}})";

// A long session accepted as its Epoch: `events` captured items six seconds
// apart with one gap, the start nudged into the first item, one absorbed
// suggestion, and the undo record holding its pending form and the
// absorbed one, as an acceptance writes them.
AutotrackingStoredSuggestion acceptedLongSession(int events) {
  const Instant start = clock(8, 0);
  CapturedCoverage coverage;
  std::vector<Instant> boundaries;
  Instant next = start;
  for (int i = 0; i < events; ++i) {
    if (i == events / 2) next = next + std::chrono::seconds(30);
    coverage.push_back({"linux.x11:" + std::to_string(i), next, next + std::chrono::seconds(6)});
    next = next + std::chrono::seconds(6);
    boundaries.push_back(next);
  }
  boundaries.pop_back();
  AutotrackingStoredSuggestion pending = suggestion("cut", start, next, kProvenance);
  AutotrackingAbsorbedSuggestionProvenance absorbed{
      .sourceCoverage = {captured("linux.x11:absorbed", next, next + std::chrono::minutes(1))},
      .suggestionId = "absorbed-1",
      .sourceSessionId = "other",
      .sourceStartAt = next,
      .sourceEndAt = next + std::chrono::minutes(1),
      .localProvenance = "{}",
  };
  AutotrackingPendingMapping mapping = pending.pending();
  mapping.startNudge = std::chrono::seconds(3);
  mapping.endNudge = std::chrono::minutes(1);
  pending = pending.copyWith({.boundaries = boundaries,
                              .constituents = std::vector{constituent("c1", start, next)},
                              .pending = mapping,
                              .sourceCoverage = coverage});
  Json undo = Json::object();
  undo["decisions"] = Json::object();
  undo["decisions"]["long"] = pending.toJson();
  undo["decisions"]["absorbed-1"] = suggestion("other", next, next + std::chrono::minutes(1)).toJson();
  undo["relationships"] = Json::array();
  AutotrackingStoredSuggestion accepted =
      pending.copyWith({.absorbedProvenance = std::vector{absorbed}, .acceptanceUndo = undo, .accepted = true,
                        .epochId = std::string("epoch-1")});
  // An item without its event, as a structure edit may store one.
  AutotrackingDecisionCoverage decided = sourceCoverageForAcceptance("long", accepted);
  decided.push_back({"long", "cut", clock(7, 0), clock(7, 30), {"span-0"}, std::nullopt});
  return accepted.copyWith({.sourceDecisionCoverage = decided});
}

TEST(StoredDecisionText, ALongAcceptedSessionIsStoredCompactlyAndReadsBackAsTheSameDocument) {
  const AutotrackingStoredSuggestion accepted = acceptedLongSession(2'000);
  ASSERT_GT(accepted.sourceDecisionCoverage().size(), 3'000u) << "two lineage sessions per event";
  const std::string full = accepted.toJsonText();
  const std::string stored = autotrackingStoredDecisionText(accepted);

  EXPECT_EQ(autotrackingDecisionFromStoredText(stored).toJsonText(), full);
  // What is left is the provenance and the boundaries, once each, and the
  // captured coverage in short items.
  EXPECT_LT(stored.size() * 4, full.size()) << stored.size() << " of " << full.size();
  EXPECT_EQ(stored.find("\"sourceSessionId\":\"whole\",\"startAt\""), std::string::npos)
      << "decision coverage items written one by one";
  // The members the store's queries read stay where they are.
  const Json document = parseReviewJson(stored);
  EXPECT_EQ(document["sourceLineageStartAt"], accepted.toJson()["sourceLineageStartAt"]);
  EXPECT_EQ(document["startNudgeMicros"], 3'000'000);
  EXPECT_EQ(document["isRunning"], false);
}

TEST(StoredDecisionText, ASmallDocumentIsStoredAsItsOwnDocument) {
  const AutotrackingStoredSuggestion small = acceptedLongSession(20);
  EXPECT_EQ(autotrackingStoredDecisionText(small), small.toJsonText());
}

TEST(StoredDecisionText, ALongDocumentWrittenInFullReadsAsBefore) {
  const AutotrackingStoredSuggestion accepted = acceptedLongSession(2'000);
  EXPECT_EQ(autotrackingDecisionFromStoredText(accepted.toJsonText()).toJsonText(), accepted.toJsonText());
}

TEST(StoredDecisionText, AnUndoRecordMemberThatDiffersFromItsCarrierIsKeptWhole) {
  AutotrackingStoredSuggestion accepted = acceptedLongSession(2'000);
  Json undo = *accepted.acceptanceUndo();
  undo["decisions"]["long"]["boundaries"] = Json::array({"2025-03-04T08:00:06.000Z"});
  accepted = accepted.copyWith({.acceptanceUndo = undo});
  const Json stored = parseReviewJson(autotrackingStoredDecisionText(accepted));
  EXPECT_EQ(stored["acceptanceUndo"]["decisions"]["long"]["boundaries"], Json::array({"2025-03-04T08:00:06.000Z"}));
  EXPECT_EQ(stored["acceptanceUndo"]["decisions"]["long"]["localProvenance"], Json({{"sameAsAcceptedDecision", true}}));
  EXPECT_EQ(autotrackingDecisionFromStoredText(encodeReviewJson(stored)).toJsonText(), accepted.toJsonText());
}

struct DamagedCompactCase {
  const char* behaviour;
  const char* member;
  Json value;
};

TEST(StoredDecisionText, ADamagedCompactShapeFailsTheReadAsATypeError) {
  const Json valid = parseReviewJson(autotrackingStoredDecisionText(acceptedLongSession(2'000)));
  const std::vector<DamagedCompactCase> cases = {
      {"an item continuing nothing", "sourceCoverage", Json::array({Json::array({"e", "2025-03-04T08:00:06.000Z"})})},
      {"an item of one text", "sourceCoverage", Json::array({Json::array({"e"})})},
      {"events past the captured coverage", "sourceDecisionCoverage",
       Json::array({{{"sourceSuggestionId", "long"}, {"sourceSessionId", "cut"},
                     {"events", Json::array({Json::array({1'990, 50})})}}})},
      {"a group without its session", "sourceDecisionCoverage",
       Json::array({{{"sourceSuggestionId", "long"}, {"events", Json::array()}}})},
      {"an event of neither shape", "sourceDecisionCoverage",
       Json::array({{{"sourceSuggestionId", "long"}, {"sourceSessionId", "cut"}, {"events", Json::array({7})}}})},
  };
  for (const DamagedCompactCase& damage : cases) {
    Json document = valid;
    document[damage.member] = damage.value;
    EXPECT_THROW(autotrackingDecisionFromStoredText(encodeReviewJson(document)), tracking::TypeError)
        << damage.behaviour;
  }
  Json document = valid;
  document.erase("boundaries");
  EXPECT_THROW(autotrackingDecisionFromStoredText(encodeReviewJson(document)), tracking::TypeError)
      << "an undo member standing for one its carrier lacks";
}

}  // namespace
}  // namespace qv::autotracking
