#include "quillvane/services/autotracking/review/sanitized_suggestion.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quillvane/services/autotracking/review/review_test_support.h"
#include "tracking_contracts/errors.h"
#include "tracking_pipeline/projection/final_time_entry_draft_builder.h"

namespace qv::autotracking {
namespace {

using namespace review_test;

QuillvaneAutotrackingReviewDraft reviewDraft() {
  QuillvaneAutotrackingReviewDraft draft;
  draft.draft.entryId = "entry-1";
  draft.draft.sessionId = "session-1";
  draft.draft.description = "Mail (quillvane.activity_curation.count_as_break)";
  draft.draft.localProvenance = nlohmann::json({{"description", draft.draft.description},
                                                {"sourceSessionEvidenceSummary", "quillvane.activity_curation.count_as_break"}})
                                    .dump();
  draft.draft.taskKey = "QV-7";
  draft.draft.startAt = clock(10, 0);
  draft.draft.endAt = clock(11, 0);
  draft.draft.sourceConfidence = 0.7;
  draft.draft.anomalyFlags.insert("open_session");
  draft.draft.projectId = "project-1";
  draft.sourceCoverage = {captured("ev-1", clock(10, 0), clock(11, 0))};
  draft.constituents = {{.id = "c", .startAt = clock(10, 0), .endAt = clock(11, 0), .displayTitle = "Inbox",
                         .displayApp = "Mail", .visualGroupId = "g", .representativeFrameEvidenceId = "f"}};
  return draft;
}

TEST(SanitizedSuggestion, ADraftIsShownUnderItsPresentationTitle) {
  const auto suggestion = autotrackingSanitizedSuggestionOf(reviewDraft(), {clock(10, 30)}, true, clock(11, 0), clock(24, 0));
  EXPECT_EQ(suggestion.title, "QV-7@Mail (Mark its time as a break)");
  EXPECT_EQ(suggestion.id, "entry-1");
  EXPECT_EQ(suggestion.sourceSessionId, "session-1");
  EXPECT_EQ(suggestion.boundaries, std::vector<Instant>{clock(10, 30)});
  EXPECT_EQ(suggestion.constituents[0].representativeFrameEvidenceId, "f");
  EXPECT_EQ(suggestion.projectId, "project-1");
  EXPECT_TRUE(suggestion.isRunning);
}

TEST(SanitizedSuggestion, ItRunsOnlyAsTheOpenEndOfAnEnabledCaptureBeforeTheWindowEnds) {
  QuillvaneAutotrackingReviewDraft closed = reviewDraft();
  closed.draft.anomalyFlags = {};
  EXPECT_FALSE(autotrackingSanitizedSuggestionOf(reviewDraft(), {}, false, clock(11, 0), clock(24, 0)).isRunning);
  EXPECT_FALSE(autotrackingSanitizedSuggestionOf(reviewDraft(), {}, true, clock(11, 5), clock(24, 0)).isRunning);
  EXPECT_FALSE(autotrackingSanitizedSuggestionOf(reviewDraft(), {}, true, clock(11, 0), clock(11, 0)).isRunning);
  EXPECT_FALSE(autotrackingSanitizedSuggestionOf(closed, {}, true, clock(11, 0), clock(24, 0)).isRunning);
}

TEST(SanitizedSuggestion, CoverageOutsideTheDraftIsRefused) {
  QuillvaneAutotrackingReviewDraft draft = reviewDraft();
  draft.sourceCoverage = {captured("ev-1", clock(9, 0), clock(10, 30))};
  EXPECT_THROW(autotrackingSanitizedSuggestionOf(draft, {}, true, clock(11, 0), clock(24, 0)), tracking::FormatError);
}

// A draft built by the draft builder gets, from its session, the title its
// provenance gives it, also where the shown description differs from the
// draft's own.
TEST(SanitizedSuggestion, ADraftsSessionGivesTheTitleItsProvenanceGives) {
  struct Case {
    std::optional<std::string> summary;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"quillvane.activity_curation.count_as_break, window",
       "Kate@Review work in org.kde.kate (Mark its time as a break, window)"},
      {"a, ,quillvane.activity_curation.count_as_break", "Kate@Review work in org.kde.kate (a, Mark its time as a break)"},
      {"appActivity, documentActivity", "Kate@Review work in org.kde.kate (appActivity, documentActivity)"},
      {"appActivity,documentActivity", "Kate@Review work in org.kde.kate (appActivity, documentActivity)"},
      {"  ", "Kate@Review work in org.kde.kate"},
      {std::nullopt, "Kate@Review work in org.kde.kate"},
  };
  for (const Case& c : cases) {
    tracking::DerivedActivitySession session;
    session.sessionId = "session-1";
    session.sessionType = "work";
    session.startAt = clock(10, 0);
    session.endAt = clock(11, 0);
    session.durationSeconds = 3600;
    session.primaryAppId = "org.kde.kate";
    session.supportingEvidenceSummary = c.summary;
    session.confidenceScore = 0.9;
    session.boundaryReasonEnd = "focus_change";
    session.provenanceJson = nlohmann::json({{"sourceSpanIds", {"span-1", "span-2"}}}).dump();
    const std::vector<tracking::FinalTimeEntryDraft> drafts =
        tracking::FinalTimeEntryDraftBuilder(tracking::FinalTimeEntryDraftBuilderConfig{}).build({session}).drafts();
    ASSERT_EQ(drafts.size(), 1u);
    QuillvaneAutotrackingReviewDraft draft{drafts[0], {}, {}};
    const auto fromProvenance = autotrackingSanitizedSuggestionOf(draft, {}, false, clock(11, 0), clock(24, 0));
    const auto fromSession = autotrackingSanitizedSuggestionOf(draft, {}, false, clock(11, 0), clock(24, 0), &session);
    EXPECT_EQ(fromProvenance.title, c.title) << c.summary.value_or("(none)");
    EXPECT_EQ(fromSession.title, fromProvenance.title) << c.summary.value_or("(none)");

    tracking::DerivedActivitySession other = session;
    other.sessionId = "session-2";
    other.supportingEvidenceSummary = "documentActivity";
    EXPECT_EQ(autotrackingSanitizedSuggestionOf(draft, {}, false, clock(11, 0), clock(24, 0), &other).title, c.title)
        << "another session's members are not taken";
  }
}

}  // namespace
}  // namespace qv::autotracking
