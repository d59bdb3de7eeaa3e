#include "quillvane/services/pattern_contribution/pattern_contribution_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using PatternContributionBuilderKind = AutotrackingContributionOperationKind;
using OJson = nlohmann::ordered_json;

constexpr Instant kOrigin = Instant::fromSeconds(1'800'000'000);

Instant at(int seconds) { return kOrigin + std::chrono::seconds(seconds); }

// Six activities of 100 s, a1 at 0 s to a6 at 500 s, in the groups
// s1 {a1, a2} (suggestion "g1"), s2 {a3} ("g2"), s3 {a4, a5} ("g3"),
// s4 {a6} ("g4").
PatternContributionProjection sixActivities() {
  PatternContributionProjection projection;
  for (int i = 0; i < 6; ++i) {
    PatternContributionProjectedActivity activity;
    activity.id = "a" + std::to_string(i + 1);
    activity.startOffsetSeconds = 100 * i;
    activity.durationSeconds = 100;
    activity.boundaryBefore = i == 0 ? PatternContributionBoundary::start : PatternContributionBoundary::continuous;
    activity.startAt = at(100 * i);
    activity.endAt = at(100 * i + 100);
    activity.application = "Editor";
    projection.activities.push_back(activity);
  }
  projection.suggestedGroups = {{"s1", {"a1", "a2"}, "g1"},
                                {"s2", {"a3"}, "g2"},
                                {"s3", {"a4", "a5"}, "g3"},
                                {"s4", {"a6"}, "g4"}};
  return projection;
}

AutotrackingContributionOperation operation(std::string id, PatternContributionBuilderKind kind, std::vector<std::string> sources,
                                            std::vector<std::string> results, int start, int end,
                                            std::vector<std::pair<int, int>> windows = {}) {
  AutotrackingContributionOperation op;
  op.operationId = std::move(id);
  op.kind = kind;
  op.sourceSuggestionIds = std::move(sources);
  op.resultSuggestionIds = std::move(results);
  op.sourceStartAt = at(start);
  op.sourceEndAt = at(end);
  for (auto [from, to] : windows) op.sourceWindows.push_back({at(from), at(to)});
  return op;
}

AutotrackingStoredSuggestion decision(int start, int end, bool accepted,
                                      std::vector<AutotrackingAbsorbedSuggestionProvenance> absorbed = {}) {
  AutotrackingStoredSuggestion::Fields fields;
  fields.sourceSessionId = "session";
  fields.sourceStartAt = at(start);
  fields.sourceEndAt = at(end);
  fields.accepted = accepted;
  fields.absorbedProvenance = std::move(absorbed);
  return AutotrackingStoredSuggestion(std::move(fields));
}

OJson documentOf(const PatternContributionProjection& projection,
                 const std::vector<AutotrackingContributionOperation>& operations) {
  return PatternContributionBuilder().build(projection, operations).document();
}

std::string formatFailureOf(const PatternContributionProjection& projection,
                            const std::vector<AutotrackingContributionOperation>& operations) {
  try {
    PatternContributionBuilder().build(projection, operations);
  } catch (const tracking::FormatError& e) {
    return e.what();
  }
  return "no failure";
}

TEST(PatternContributionBuilderTest, WithoutReviewTheDocumentListsActivitiesAndSuggestions) {
  const PatternContributionDraft draft = PatternContributionBuilder().build(sixActivities(), {});
  const OJson& document = draft.document();
  std::vector<std::string> keys;
  for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "submission_id", "activities", "suggested_groups",
                                            "reviews", "result_groups", "corrections"}));
  EXPECT_EQ(document["schema_version"], "quillvane.pattern_contribution.v1");
  EXPECT_TRUE(isPatternContributionIdentity(document["submission_id"].get<std::string>()));
  EXPECT_EQ(document["activities"].size(), 6u);
  EXPECT_EQ(document["suggested_groups"].dump(),
            R"([{"id":"s1","activity_ids":["a1","a2"]},{"id":"s2","activity_ids":["a3"]},)"
            R"({"id":"s3","activity_ids":["a4","a5"]},{"id":"s4","activity_ids":["a6"]}])");
  EXPECT_EQ(document["reviews"], OJson::array());
  EXPECT_EQ(document["result_groups"], OJson::array());
  EXPECT_EQ(document["corrections"], OJson::array());
  EXPECT_EQ(draft.requestBytes(), document.dump());
  EXPECT_EQ(draft.requestBytes().find(' '), std::string::npos);
}

TEST(PatternContributionBuilderTest, EachBuildDrawsANewSubmissionIdAndNothingElseChanges) {
  OJson first = documentOf(sixActivities(), {});
  OJson second = documentOf(sixActivities(), {});
  EXPECT_NE(first["submission_id"], second["submission_id"]);
  first["submission_id"] = second["submission_id"];
  EXPECT_EQ(first.dump(), second.dump());
}

TEST(PatternContributionBuilderTest, AcceptedDecisionWithoutOperationBecomesOneAcceptedReview) {
  AutotrackingStoredSuggestionMap decisions;
  decisions.put("g2", decision(200, 300, true));
  decisions.put("g9", decision(300, 500, true));   // no longer a group: made from its window
  decisions.put("g3", decision(300, 500, false));  // pending: nothing
  const auto operations = retainedContributionOperations({}, decisions, {});
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(operations[0].operationId, "retained-accept-g2");
  EXPECT_EQ(operations[1].operationId, "retained-accept-g9");

  const OJson document = documentOf(sixActivities(), operations);
  EXPECT_EQ(document["reviews"].dump(),
            R"([{"suggested_group_id":"s2","outcome":"accepted"},{"suggested_group_id":"s5","outcome":"accepted"}])");
  EXPECT_EQ(document["suggested_groups"].back().dump(), R"({"id":"s5","activity_ids":["a4","a5"]})");
}

TEST(PatternContributionBuilderTest, TwoAcceptsOfOneGroupGiveOneReview) {
  const OJson document = documentOf(sixActivities(), {operation("o1", PatternContributionBuilderKind::accept, {"g1"}, {"g1"}, 0, 200),
                                                      operation("o2", PatternContributionBuilderKind::accept, {"g1"}, {"g1"}, 0, 200)});
  EXPECT_EQ(document["reviews"].dump(), R"([{"suggested_group_id":"s1","outcome":"accepted"}])");
}

TEST(PatternContributionBuilderTest, MergeOfVanishedSourcesConsumesTheGroupsInItsWindow) {
  const OJson document = documentOf(
      sixActivities(), {operation("m", PatternContributionBuilderKind::merge, {"old-1", "old-2"}, {}, 300, 500, {{300, 400}, {400, 500}})});
  EXPECT_EQ(document["result_groups"].dump(), R"([{"id":"r1","activity_ids":["a4","a5"]}])");
  // s3 was the merge's result; the two vanished sources are made from their
  // windows and renumbered after the remaining suggestions.
  EXPECT_EQ(document["suggested_groups"].dump(),
            R"([{"id":"s1","activity_ids":["a1","a2"]},{"id":"s2","activity_ids":["a3"]},)"
            R"({"id":"s3","activity_ids":["a6"]},{"id":"s4","activity_ids":["a4"]},{"id":"s5","activity_ids":["a5"]}])");
  EXPECT_EQ(document["reviews"].dump(),
            R"([{"suggested_group_id":"s4","outcome":"corrected","result_group_ids":["r1"]},)"
            R"({"suggested_group_id":"s5","outcome":"corrected","result_group_ids":["r1"]}])");
  EXPECT_EQ(document["corrections"].dump(),
            R"([{"kind":"merge","source_group_ids":["s4","s5"],"result_group_ids":["r1"]}])");
}

TEST(PatternContributionBuilderTest, MergeOfPresentGroupsReplacesTheirEarlierReviews) {
  const OJson document =
      documentOf(sixActivities(), {operation("a", PatternContributionBuilderKind::accept, {"g1"}, {"g1"}, 0, 200),
                                   operation("m", PatternContributionBuilderKind::merge, {"g1", "g2"}, {"g1"}, 0, 300)});
  EXPECT_EQ(document["result_groups"].dump(), R"([{"id":"r1","activity_ids":["a1","a2","a3"]}])");
  EXPECT_EQ(document["reviews"].dump(),
            R"([{"suggested_group_id":"s1","outcome":"corrected","result_group_ids":["r1"]},)"
            R"({"suggested_group_id":"s2","outcome":"corrected","result_group_ids":["r1"]}])");
}

TEST(PatternContributionBuilderTest, DeleteOfAResultAlreadyProducedRefersToIt) {
  const OJson document =
      documentOf(sixActivities(), {operation("d", PatternContributionBuilderKind::deleteResult, {"merged"}, {}, 0, 300),
                                   operation("m", PatternContributionBuilderKind::merge, {"g1", "g2"}, {"merged"}, 0, 300)});
  EXPECT_EQ(document["result_groups"].size(), 1u);
  EXPECT_EQ(document["corrections"].back().dump(),
            R"({"kind":"delete_result","source_group_ids":["r1"],"result_group_ids":[]})");
}

TEST(PatternContributionBuilderTest, DeleteOfSomethingNoResultCoveredAddsAResult) {
  const OJson document = documentOf(sixActivities(), {operation("d", PatternContributionBuilderKind::deleteResult, {"g4"}, {}, 500, 600)});
  EXPECT_EQ(document["result_groups"].dump(), R"([{"id":"r1","activity_ids":["a6"]}])");
  EXPECT_EQ(document["corrections"].dump(),
            R"([{"kind":"delete_result","source_group_ids":["r1"],"result_group_ids":[]}])");
}

TEST(PatternContributionBuilderTest, SplitIntoItsResultWindows) {
  AutotrackingContributionOperation split = operation("sp", PatternContributionBuilderKind::split, {"g1"}, {"x", "y"}, 0, 200);
  split.resultWindows = {{at(0), at(100)}, {at(100), at(200)}};
  const OJson document = documentOf(sixActivities(), {split});
  EXPECT_EQ(document["result_groups"].dump(),
            R"([{"id":"r1","activity_ids":["a1"]},{"id":"r2","activity_ids":["a2"]}])");
  EXPECT_EQ(document["reviews"].dump(),
            R"([{"suggested_group_id":"s1","outcome":"corrected","result_group_ids":["r1","r2"]}])");
  EXPECT_EQ(document["corrections"].dump(),
            R"([{"kind":"split","source_group_ids":["s1"],"result_group_ids":["r1","r2"]}])");
  EXPECT_EQ(document["suggested_groups"].size(), 4u);
}

TEST(PatternContributionBuilderTest, ExcludedTimeIsACorrectionWithoutResults) {
  std::vector<AutotrackingStoredActivityCuration> curations(2);
  curations[0].correctionId = "c1";
  curations[0].suggestionId = "g3";
  curations[0].operationId = "exclude_entirely";
  curations[0].sourceStartAt = at(300);
  curations[0].sourceEndAt = at(400);
  curations[1] = curations[0];
  curations[1].correctionId = "c2";
  curations[1].operationId = "count_time_only";
  const auto operations = retainedContributionOperations(curations, {}, {});
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].operationId, "retained-exclude-c1");
  const OJson document = documentOf(sixActivities(), operations);
  EXPECT_EQ(document["reviews"].dump(),
            R"([{"suggested_group_id":"s3","outcome":"corrected","result_group_ids":[]}])");
  EXPECT_EQ(document["corrections"].dump(),
            R"([{"kind":"exclude_removed_time","source_group_ids":["s3"],"result_group_ids":[]}])");
}

TEST(PatternContributionBuilderTest, RetainedOperationsComeBeforeTheStoredOnesAndSkipWhatIsStored) {
  AutotrackingAbsorbedSuggestionProvenance absorbed;
  absorbed.suggestionId = "g2";
  absorbed.sourceStartAt = at(200);
  absorbed.sourceEndAt = at(300);
  AutotrackingStoredSuggestionMap decisions;
  decisions.put("g5", decision(0, 200, true, {absorbed}));
  decisions.put("g1", decision(0, 200, true));
  const std::vector<AutotrackingContributionOperation> stored = {
      operation("stored-accept", PatternContributionBuilderKind::accept, {"g1"}, {"g1"}, 0, 200)};

  const auto operations = retainedContributionOperations({}, decisions, stored);
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(operations[0].operationId, "retained-merge-g5");
  EXPECT_EQ(operations[0].sourceSuggestionIds, (std::vector<std::string>{"g5", "g2"}));
  EXPECT_EQ(operations[0].resultSuggestionIds, (std::vector<std::string>{"g5"}));
  ASSERT_EQ(operations[0].sourceWindows.size(), 2u);
  EXPECT_EQ(operations[0].sourceStartAt, at(0));
  EXPECT_EQ(operations[0].sourceEndAt, at(300));
  EXPECT_EQ(operations[1].operationId, "stored-accept");

  const std::vector<AutotrackingContributionOperation> storedMerge = {
      operation("stored-merge", PatternContributionBuilderKind::merge, {"g2", "g5", "g7"}, {"g5"}, 0, 300)};
  EXPECT_EQ(retainedContributionOperations({}, decisions, storedMerge).size(), 2u);  // accept of g1 and the merge
}

TEST(PatternContributionBuilderTest, OperationsWhoseSourcesLeftThePeriodAreLeftOut) {
  const OJson document = documentOf(
      sixActivities(), {operation("gone", PatternContributionBuilderKind::accept, {"elsewhere"}, {"elsewhere"}, 5000, 6000),
                        operation("no-window", PatternContributionBuilderKind::merge, {"x", "y"}, {}, 0, 200)});
  EXPECT_EQ(document["reviews"], OJson::array());
  EXPECT_EQ(document["corrections"], OJson::array());
}

TEST(PatternContributionBuilderTest, AReviewOfAGroupThatTurnedOutToBeAResultIsAFormatError) {
  // s3 is accepted first, then consumed as the result of a merge of
  // suggestions that vanished: its review can no longer be numbered.
  EXPECT_EQ(formatFailureOf(sixActivities(),
                            {operation("a", PatternContributionBuilderKind::accept, {"g3"}, {"g3"}, 300, 500),
                             operation("m", PatternContributionBuilderKind::merge, {"old-1", "old-2"}, {}, 300, 500, {{300, 400}, {400, 500}})}),
            kRetainedResultUnresolvedMessage);
}

TEST(PatternContributionBuilderTest, AnAcceptWithTwoSourcesFailsTheBuild) {
  EXPECT_NE(formatFailureOf(sixActivities(), {operation("a", PatternContributionBuilderKind::accept, {"g1", "g2"}, {"g1"}, 0, 300)}),
            "no failure");
}

TEST(PatternContributionBuilderTest, TheRequestMayBeExactlyOneMebibyte) {
  PatternContributionProjection projection = sixActivities();
  projection.activities[0].application = "";
  const std::size_t base = PatternContributionBuilder().build(projection, {}).requestBytes().size();
  projection.activities[0].application = std::string(kContributionMaxBytes - base, 'x');
  EXPECT_EQ(PatternContributionBuilder().build(projection, {}).requestBytes().size(), kContributionMaxBytes);
  projection.activities[0].application->push_back('x');
  EXPECT_EQ(formatFailureOf(projection, {}), kContributionSizeMessage);
}

}  // namespace
}  // namespace qv::autotracking
