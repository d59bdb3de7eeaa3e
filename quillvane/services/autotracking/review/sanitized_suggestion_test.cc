#include "quillvane/services/autotracking/review/sanitized_suggestion.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quillvane/services/autotracking/review/review_test_support.h"
#include "tracking_contracts/errors.h"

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

}  // namespace
}  // namespace qv::autotracking
