// Titles as a person reads them, from the captured window to the stored
// Epoch, over the real review service and Epoch store: the window title is
// the activity's own (shown on the hover card and the evidence), while the
// suggestion's title is the capture's description behind its task key and
// "@"; accepting stores that text, or what the person typed over it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"
#include "quillvane/services/autotracking/review/sanitized_suggestion.h"

namespace qv::timeline_test {
namespace {

using TimelineTitlesKind = ProductionTimelineSpanKind;

struct TitleCase {
  const char* what;
  // Captured: the window title the activity kept (its display title), and
  // the draft the capture made of the session.
  const char* windowTitle;
  const char* description;
  const char* provenance;
  std::optional<std::string> taskKey;
  // Typed over the title in the inspector, if anything.
  std::optional<std::string> typed;
  // Shown on the suggestion and stored on the accepted Epoch.
  const char* presentation;
  const char* stored;
};

class TimelineTitles : public TimelineWorld {
 protected:
  // The capture's draft as the review source hands it on.
  static autotracking::AutotrackingSanitizedSuggestion suggestionOf(const TitleCase& c, int row, Instant start) {
    const std::string id = "draft-" + std::to_string(row);
    const std::string session = "s" + std::to_string(row);
    autotracking::QuillvaneAutotrackingReviewDraft review;
    review.draft.entryId = id;
    review.draft.sessionId = session;
    review.draft.description = c.description;
    review.draft.taskKey = c.taskKey;
    review.draft.localProvenance = c.provenance;
    review.draft.startAt = start;
    review.draft.endAt = start + std::chrono::minutes(30);
    review.draft.sourceConfidence = 0.8;
    review.constituents.push_back({.id = "c1", .startAt = start, .endAt = start + std::chrono::minutes(30), .displayTitle = c.windowTitle,
                                   .displayApp = "Editor", .visualGroupId = "group-c1"});
    autotracking::AutotrackingSanitizedSuggestion suggestion =
        autotracking::autotrackingSanitizedSuggestionOf(review, {}, false, at(14), at(24));
    // Covered as one captured event, as the review source proves it.
    suggestion.capturedCoverage = draft(id, session, start, start + std::chrono::minutes(30)).capturedCoverage;
    return suggestion;
  }
};

TEST_F(TimelineTitles, TheWindowTitleStaysTheActivitysAndTheSuggestionShowsAndStoresItsPresentationTitle) {
  const TitleCase cases[] = {
      {"the task key goes before the description", "report.md - Editor", "Review work in editor (app)",
       R"j({"description":"Review work in editor (app)"})j", "Report", std::nullopt,
       "Report@Review work in editor (app)", "Report@Review work in editor (app)"},
      {"a title that already carries its key keeps it once", "Login form - Browser", "ABC-1@Fix login",
       R"j({"description":"ABC-1@Fix login"})j", "ABC-1", std::nullopt, "ABC-1@Fix login", "ABC-1@Fix login"},
      {"without a task key the description alone", "build - Terminal", "Review work in terminal",
       R"j({"description":"Review work in terminal"})j", std::nullopt, std::nullopt, "Review work in terminal",
       "Review work in terminal"},
      {"a curation in the evidence summary is named by its label", "summary.md - Editor",
       "Editing in Editor (quillvane.activity_curation.count_as_break, window)",
       R"j({"description":"Editing in Editor (quillvane.activity_curation.count_as_break, window)",)j"
       R"j("sourceSessionEvidenceSummary":"quillvane.activity_curation.count_as_break, window"})j",
       std::nullopt, std::nullopt, "Editing in Editor (Mark its time as a break, window)",
       "Editing in Editor (Mark its time as a break, window)"},
      {"what the person typed is stored", "report.md - Editor", "Review work in editor (app)",
       R"j({"description":"Review work in editor (app)"})j", "Report", std::string("Report@Release notes"),
       "Report@Review work in editor (app)", "Report@Release notes"},
  };
  open();
  int row = 0;
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Instant start = at(8 + row);
    source_->drafts = {suggestionOf(c, row++, start)};
    ASSERT_TRUE(load());
    const ProductionTimelineSpan suggestion = spanAt(start);
    EXPECT_EQ(suggestion.title, c.presentation);
    ASSERT_EQ(suggestion.constituents.size(), 1u);
    EXPECT_EQ(suggestion.constituents.front().displayTitle, c.windowTitle) << "the window title is the activity's";

    // Accepted as the inspector does: its draft holds the title field's text.
    controller_->selectSingle(suggestion.id);
    const std::string title = c.typed.value_or(suggestion.title);
    controller_->setInspectorDraft(ProductionTimelineInspectorDraft{
        suggestion.id, suggestion.start, suggestion.end, title, std::nullopt, "", std::nullopt, std::nullopt, {}});
    ASSERT_TRUE(runTask(controller_->acceptSelectedSuggestion()));
    const ProductionTimelineSpan epoch = spanAt(start, TimelineTitlesKind::epoch);
    const std::optional<EpochEntity> stored = runTask(store_->epochByIdIncludingDeleted(epoch.id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, c.stored);
    EXPECT_EQ(stored->start, start);
    EXPECT_EQ(stored->end, start + std::chrono::minutes(30));

    // Undone, so the next row meets the suggestion again.
    controller_->clearInspectorDraft(suggestion.id);
    ASSERT_TRUE(controller_->latestUndoOperation());
    runTask((*controller_->latestUndoOperation())());
  }
}

}  // namespace
}  // namespace qv::timeline_test
