#include "quillvane/services/autotracking/review/review_projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/services/autotracking/review/suggestion_identity.h"

namespace qv::autotracking {
namespace {

using namespace review_test;

AutotrackingReviewSuggestionProjection projectionOf(AutotrackingSanitizedSuggestion source) {
  AutotrackingReviewSuggestionProjection projection;
  projection.ownershipKey = "[\"profile-1\",\"i\",1,null]";
  projection.id = "P";
  projection.lineageSessionId = "lineage-a";
  projection.startAt = source.startAt;
  projection.suggestion = std::move(source);
  return projection;
}

AutotrackingReviewConstituent framed(const std::string& id, Instant start, Instant end, const std::string& frame) {
  AutotrackingReviewConstituent c = constituent(id, start, end);
  c.representativeFrameEvidenceId = frame;
  c.representativeFrameReferenceId = "ref-" + frame;
  return c;
}

class ProjectionRecords : public ::testing::Test {
 protected:
  AutotrackingStoredSuggestion fresh(const AutotrackingSanitizedSuggestion& piece, const std::string& id,
                                     const AutotrackingReviewSuggestionProjection& projection) const {
    return autotrackingRefreshedProjectionRecord(projection, piece, nullptr, clock(12, 0), id, kInterpretation);
  }
  AutotrackingSanitizedSuggestion source = [] {
    AutotrackingSanitizedSuggestion p = piece("D", "s-a", clock(10, 0), clock(11, 0));
    p.projectId = "proj-1";
    p.workspaceId = "ws-1";
    return p;
  }();
};

TEST_F(ProjectionRecords, ANewRecordTakesTheDraftsMappingAndTheProjectionsLineage) {
  const AutotrackingStoredSuggestion record = fresh(source, "P", projectionOf(source));
  EXPECT_EQ(record.pending().title, "Writing");
  EXPECT_EQ(record.pending().body, "");
  EXPECT_EQ(record.pending().project, "proj-1");
  EXPECT_EQ(record.pending().workspaceId, "ws-1");
  EXPECT_FALSE(record.mappingSaved());
  EXPECT_EQ(record.sourceLineageSessionId(), "lineage-a");
  EXPECT_EQ(record.reviewOwnershipKey(), "[\"profile-1\",\"i\",1,null]");
  EXPECT_EQ(record.reviewInterpretation(), kInterpretation);
  EXPECT_EQ(record.sourceEndAt(), clock(11, 0));
  EXPECT_EQ(fresh(running(source), "P", projectionOf(running(source))).sourceEndAt(), clock(12, 0));
}

TEST_F(ProjectionRecords, ARecordKeptUnderAResidualIdIsKeyedByThePairOfKeyAndId) {
  AutotrackingReviewSuggestionProjection projection = projectionOf(source);
  projection.startAt = clock(9, 0);
  AutotrackingSanitizedSuggestion residual = source;
  residual.startAt = clock(10, 20);
  residual.id = "R";
  const AutotrackingStoredSuggestion record = fresh(residual, "R", projection);
  EXPECT_EQ(record.reviewOwnershipKey(), "[\"[\\\"profile-1\\\",\\\"i\\\",1,null]\",\"R\"]");
  EXPECT_EQ(record.sourceStartAt(), clock(10, 20));
  EXPECT_EQ(record.sourceLineageStartAt(), clock(10, 0)) << "the projected piece's own start";
}

TEST_F(ProjectionRecords, APieceOpeningASplitTakesTheSplitSourcesMapping) {
  AutotrackingReviewSuggestionProjection projection = projectionOf(source);
  AutotrackingStoredSuggestion splitSource = suggestion("s-a", clock(10, 0), clock(12, 0));
  splitSource = splitSource.copyWith({.mappingSaved = true, .pending = splitSource.pending().copyWith("Planning")});
  projection.splitSource = splitSource;
  const AutotrackingStoredSuggestion record = fresh(source, "P", projection);
  EXPECT_TRUE(record.mappingSaved());
  EXPECT_EQ(record.pending(), splitSource.pending());
}

TEST_F(ProjectionRecords, ARunningRecordAccumulatesWhileADetachedFrameStaysDetached) {
  AutotrackingSanitizedSuggestion first = running(source);
  first.boundaries = {clock(10, 10)};
  first.constituents = {framed("c1", clock(10, 0), clock(10, 10), "f1"), framed("c2", clock(10, 10), clock(10, 20), "f2")};
  const auto projection = projectionOf(first);
  AutotrackingStoredSuggestion record = fresh(first, "P", projection);
  record = record.copyWith({.detachedEvidenceIds = DetachedEvidenceIds{"f1"}});

  AutotrackingSanitizedSuggestion later = first;
  later.boundaries = {clock(10, 30)};
  later.constituents = {framed("c3", clock(10, 20), clock(10, 40), "f3"), framed("c1", clock(10, 0), clock(10, 12), "f1")};
  const AutotrackingStoredSuggestion grown =
      autotrackingRefreshedProjectionRecord(projection, later, &record, clock(12, 30), "P", kInterpretation);
  EXPECT_EQ(grown.sourceEndAt(), clock(12, 30));
  EXPECT_EQ(grown.boundaries(), (std::vector<Instant>{clock(10, 10), clock(10, 30)}));
  ASSERT_EQ(grown.constituents().size(), 3u);
  EXPECT_EQ(grown.constituents()[0].id, "c1");
  EXPECT_EQ(grown.constituents()[0].endAt, clock(10, 12));
  EXPECT_FALSE(grown.constituents()[0].representativeFrameEvidenceId);
  EXPECT_FALSE(grown.constituents()[0].representativeFrameReferenceId);
  EXPECT_EQ(grown.constituents()[1].id, "c2");
  EXPECT_EQ(grown.constituents()[2].representativeFrameEvidenceId, "f3");
  EXPECT_TRUE(grown.runningOwner());

  const AutotrackingStoredSuggestion stopped =
      autotrackingRefreshedProjectionRecord(projection, source, &grown, clock(13, 0), "P", kInterpretation);
  EXPECT_TRUE(stopped.runningOwner()) << "once running, it keeps owning its start";
  EXPECT_FALSE(stopped.isRunning());
  EXPECT_TRUE(stopped.constituents().empty()) << "a finished piece's evidence replaces the stored one";
}

struct TitleCase {
  const char* name;
  AutotrackingStoredSuggestion::Changes changes;
  std::string title;
};

class GeneratedTitleRefresh : public ::testing::TestWithParam<TitleCase> {};

TEST_P(GeneratedTitleRefresh, FollowsOnlyAnUntouchedGeneratedTitle) {
  const AutotrackingStoredSuggestion record =
      suggestion("s-a", clock(10, 0), clock(11, 0), provenanceOf("Writing")).copyWith(GetParam().changes);
  AutotrackingSanitizedSuggestion renamed = piece("D", "s-a", clock(10, 0), clock(11, 0), "ev-1", "Writing notes");
  EXPECT_EQ(autotrackingRefreshGeneratedTitle(record, renamed).title, GetParam().title);
}

AutotrackingPendingMapping titled(std::string title) {
  AutotrackingPendingMapping mapping;
  mapping.title = std::move(title);
  return mapping;
}

INSTANTIATE_TEST_SUITE_P(
    ProjectionRecords, GeneratedTitleRefresh,
    ::testing::Values(TitleCase{"Generated", {}, "Writing notes"},
                    TitleCase{"GeneratedWithBlanks", {.pending = titled(" Writing ")}, "Writing notes"},
                    TitleCase{"Edited", {.pending = titled("Board memo")}, "Board memo"},
                    TitleCase{"Saved", {.mappingSaved = true}, "Writing"},
                    TitleCase{"WithAProject", {.pending = [] { auto m = titled("Writing"); m.project = "p"; return m; }()},
                              "Writing"},
                    TitleCase{"Nudged", {.pending = titled("Writing").copyWith(std::nullopt, Duration(5))}, "Writing"}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

class RetainedFragments : public ::testing::Test {
 protected:
  // A fragment of "whole" left by a composite Epoch over [10:00, end).
  static AutotrackingStoredSuggestion fragment(std::optional<Instant> end) {
    AutotrackingStoredSuggestion::Fields fields;
    fields.sourceSessionId = "s-a";
    fields.sourceStartAt = clock(10, 0);
    fields.sourceEndAt = clock(11, 0);
    fields.localProvenance = provenanceOf("Writing");
    fields.sourceCoverage = {captured("ev-1", clock(10, 0), clock(11, 0))};
    fields.reviewInterpretation = kInterpretation;
    fields.fragmentOfSuggestionId = "whole";
    fields.fragmentStartAt = clock(10, 0);
    fields.fragmentEndAt = end;
    return AutotrackingStoredSuggestion(std::move(fields));
  }
};

TEST_F(RetainedFragments, AFixedFragmentWhoseSourceIsUnchangedComesBackUnchanged) {
  const AutotrackingStoredSuggestion fixed = fragment(clock(10, 30));
  AutotrackingSanitizedSuggestion p = piece("D", "s-a", clock(10, 0), clock(10, 30), "ev-1", "Renamed");
  EXPECT_TRUE(sameAutotrackingDecision(autotrackingRefreshedRetainedFragment(fixed, p), fixed));
  p.capturedCoverage = {captured("ev-2", clock(10, 0), clock(10, 30))};
  const auto refreshed = autotrackingRefreshedRetainedFragment(fixed, p);
  EXPECT_EQ(refreshed.sourceCoverage(), p.capturedCoverage);
  EXPECT_EQ(refreshed.sourceEndAt(), clock(11, 0)) << "a fixed fragment keeps its own end";
}

TEST_F(RetainedFragments, AnOpenFragmentFollowsThePiecesEndAndRunningFlag) {
  const AutotrackingStoredSuggestion open = fragment(std::nullopt);
  const AutotrackingSanitizedSuggestion p = running(piece("D", "s-a", clock(10, 0), clock(11, 0)));
  const auto refreshed = autotrackingRefreshedRetainedFragment(open, p);
  EXPECT_TRUE(refreshed.isRunning());
  EXPECT_EQ(refreshed.sourceEndAt(), clock(11, 0));
  EXPECT_TRUE(sameAutotrackingDecision(autotrackingRefreshedRetainedFragment(refreshed, p), refreshed));
}

TEST_F(RetainedFragments, ExactlyOneFittingFragmentIsRetained) {
  const AutotrackingSanitizedSuggestion p = piece("D", "s-a", clock(10, 0), clock(10, 30));
  const auto find = [&](const AutotrackingStoredDecisions& decisions) {
    return autotrackingRetainedCompositeFragment(p, decisions, kInterpretation, {}, {});
  };
  const auto one = find(decisionsOf({{"f1", fragment(clock(10, 30))}}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first, "f1");
  EXPECT_FALSE(find(decisionsOf({{"f1", fragment(clock(10, 30))}, {"f2", fragment(clock(10, 30))}})));
  EXPECT_FALSE(find(decisionsOf({{"f1", fragment(clock(10, 40))}}))) << "another end";
  EXPECT_FALSE(find(decisionsOf({{"f1", fragment(clock(10, 30)).copyWith({.dismissed = true})}})));
  EXPECT_TRUE(find(decisionsOf({{"f1", fragment(std::nullopt)}}))) << "an open fragment runs on";
  const AutotrackingCommittedSpans epochAtTheEnd = {{"e", clock(10, 30), clock(11, 0)}};
  EXPECT_FALSE(autotrackingRetainedCompositeFragment(p, decisionsOf({{"f1", fragment(std::nullopt)}}),
                                                     kInterpretation, epochAtTheEnd, {}))
      << "an open fragment cut on its right";
}

struct DraftCase {
  const char* name;
  std::string title;
  std::optional<std::string> project;
  std::optional<std::string> workspace;
  std::string epochTitle;
  std::optional<std::string> epochWorkspace;
};

class EpochDraft : public ::testing::TestWithParam<DraftCase> {};

TEST_P(EpochDraft, CarriesTheProjectInTheTitleAndATrimmedWorkspace) {
  AutotrackingPendingMapping mapping;
  mapping.title = GetParam().title;
  mapping.body = " note ";
  mapping.project = GetParam().project;
  mapping.workspaceId = GetParam().workspace;
  mapping.isBillable = false;
  mapping.startNudge = std::chrono::minutes(5);
  mapping.endNudge = std::chrono::minutes(-5);
  const auto record = suggestion("s", clock(10, 0), clock(11, 0)).copyWith({.pending = mapping});
  const AutotrackingEpochDraft draft = autotrackingEpochDraft("epoch-1", record);
  EXPECT_EQ(draft.title, GetParam().epochTitle);
  EXPECT_EQ(draft.workspaceId, GetParam().epochWorkspace);
  EXPECT_EQ(draft.body, " note ");
  EXPECT_EQ(draft.start, clock(10, 5));
  EXPECT_EQ(draft.end, clock(10, 55));
  EXPECT_EQ(draft.isBillable, false);
  EXPECT_FALSE(draft.billingResolved);
}

INSTANTIATE_TEST_SUITE_P(
    ProjectionRecords, EpochDraft,
    ::testing::Values(DraftCase{"ProjectAndTitle", " Fix login ", " ABC ", std::nullopt, "ABC@Fix login", std::nullopt},
                    DraftCase{"TitleAlreadyKeyed", "ABC@Fix login", "ABC", " ws-1 ", "ABC@Fix login", "ws-1"},
                    DraftCase{"BlankProject", "Fix login", "   ", "  ", "Fix login", std::nullopt},
                    DraftCase{"NoProject", "Fix login", std::nullopt, "ws-2", "Fix login", "ws-2"}),
    [](const ::testing::TestParamInfo<DraftCase>& info) { return std::string(info.param.name); });

TEST(ProjectionRecordsEpochDraft, ResolvedBillingAndAnAuthoritativeEndWin) {
  const auto record = suggestion("s", clock(10, 0), clock(11, 0))
                          .copyWith({.isRunning = true, .resolvedBilling = AutotrackingResolvedBilling{true}});
  const AutotrackingEpochDraft draft = autotrackingEpochDraft("epoch-1", record, clock(10, 40));
  EXPECT_EQ(draft.isBillable, true);
  EXPECT_TRUE(draft.billingResolved);
  EXPECT_EQ(draft.end, clock(10, 40));
  EXPECT_TRUE(draft.isRunning);
}

}  // namespace
}  // namespace qv::autotracking
