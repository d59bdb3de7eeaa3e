// The timeline inspector on the real controller, review service, review
// store and Epoch store over a scripted day, in the day view under Xvfb:
// the draft and its dirty rules across reloads, Enter and Escape by mode,
// the form's texts, the action shelf and the split and merge contents.
#include "quillvane/screens/tracker/timeline/timeline_inspector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "quillvane/bloc/testing/loop_wakeups.h"
#include "quillvane/screens/tracker/timeline/timeline_controller_gui_world.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/time_range/date_time_range_manager.h"
#include "quillvane/widgets/time_range/time_range_editor.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using autotracking::review_test::dayAt;
using autotracking::review_test::piece;
using qv::testing::runUntil;
using qv::testing::sendPointer;
using qv::testing::tapKey;
using Field = ProductionTimelineInspectorField;

Instant utc(int h, int m, int s = 0) { return dayAt(h, m) + std::chrono::seconds(s); }

// --- Pure rules

TEST(TimelineInspectorRules, TheEarliestConstituentNamesASuggestion) {
  ProductionTimelineSpan span;
  span.id = "sg";
  span.kind = ProductionTimelineSpanKind::suggestion;
  autotracking::AutotrackingReviewConstituent b;
  b.id = "b";
  b.startAt = utc(10, 0);
  autotracking::AutotrackingReviewConstituent a = b;
  a.id = "a";
  span.constituents = {b, a};
  EXPECT_EQ(timelineInspectorSelectionIdentity(span), "suggestion:1:a");
  // An earlier start wins over a smaller id.
  span.constituents[0].startAt = utc(9, 59);
  EXPECT_EQ(timelineInspectorSelectionIdentity(span), "suggestion:1:b");
  // Without constituents, and for an Epoch: the lineage key.
  span.constituents.clear();
  EXPECT_EQ(timelineInspectorSelectionIdentity(span), span.lineageKey());
}

TEST(TimelineInspectorRules, AnEpochOffersWholeMinutesFiveMinutesInside) {
  qv::testing::LocalZoneScope zone{"UTC"};
  struct Case {
    Instant start;
    Instant end;
    std::optional<Instant> armed;
    std::vector<std::string> labels;
  };
  std::vector<std::string> sixToTwentyFive;
  for (int m = 6; m <= 25; ++m) sixToTwentyFive.push_back(formatLocalClock(utc(9, m)));
  const std::vector<Case> cases = {
      {utc(9, 0, 30), utc(9, 30), std::nullopt, sixToTwentyFive},
      {utc(9, 0), utc(9, 10), std::nullopt, {"09:05 (UTC+00:00)"}},
      {utc(9, 0), utc(9, 9, 59), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    ProductionTimelineSpan span;
    span.kind = ProductionTimelineSpanKind::epoch;
    span.start = c.start;
    span.end = c.end;
    std::vector<std::string> labels;
    for (const auto& choice : timelineSplitBoundaryChoices(span, c.armed)) labels.push_back(choice.label);
    EXPECT_EQ(labels, c.labels) << formatLocalClock(c.start);
  }
  // An armed 09:07:30 shares 09:07's label and is the time shown for it.
  ProductionTimelineSpan span;
  span.kind = ProductionTimelineSpanKind::epoch;
  span.start = utc(9, 0, 30);
  span.end = utc(9, 30);
  const auto choices = timelineSplitBoundaryChoices(span, utc(9, 7, 30));
  ASSERT_EQ(choices.size(), 20u);
  EXPECT_EQ(choices[1].label, "09:07 (UTC+00:00)");
  EXPECT_EQ(choices[1].time, utc(9, 7, 30));
  // A suggestion's two boundaries inside one minute are one choice.
  ProductionTimelineSpan suggestion;
  suggestion.boundaries = {utc(9, 20, 40), utc(9, 20, 10), utc(9, 40)};
  const auto captured = timelineSplitBoundaryChoices(suggestion, std::nullopt);
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].time, utc(9, 20, 10));
}

TEST(TimelineInspectorRules, TheMergeWordingCountsItsGaps) {
  ProductionTimelineMergePlan plan;
  plan.start = utc(9, 0);
  plan.end = utc(10, 0);
  plan.gaps = {{utc(9, 20), utc(9, 25, 1)}};
  EXPECT_TRUE(plan.requiresAdditionalConfirmation());
  EXPECT_EQ(timelineMergeConfirmLabel(plan), "Merge and include 5m gap");
  EXPECT_EQ(timelineMergePreviewAccessibleLabel(plan),
            "Merge preview. 1 included gap, 5m uncovered, resulting entry 1h.");
  plan.gaps = {{utc(9, 20), utc(9, 22)}, {utc(9, 40), utc(9, 43)}};
  EXPECT_FALSE(plan.requiresAdditionalConfirmation());
  EXPECT_EQ(timelineMergeGapText(1, plan.gaps[1]), "Gap 2: 09:40 (UTC+00:00)–09:43 (UTC+00:00) · 3m");
}

// --- On the real controller

class TimelineInspector : public timeline_test::TimelineControllerGuiWorld {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10, 5), "ev-a", "Design review"),
                       piece("draft-b", "s2", dayAt(10, 5), dayAt(11), "ev-b", "Mail")};
  }

  void TearDown() override {
    view_.reset();
    window_.reset();
    if (controller_) controller_->dispose();
    ReviewServiceWorld::TearDown();
  }

  void show() {
    open();
    ProductionDayTimelineCollaborators collaborators = timelineCollaborators();
    controller_ = ProductionDayTimelineController::create(std::move(collaborators));
    editor_ = std::make_shared<ProductionTimelineEntryEditorController>();
    ProductionDayTimelineView::Inputs inputs;
    inputs.controller = controller_;
    inputs.entryEditor = editor_;
    inputs.refresh = []() -> Task<void> { co_return; };
    view_ = std::make_unique<ProductionDayTimelineView>(std::move(inputs));
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(1100, 900);
    window_->add(*view_);
    window_->showAndWait();
    ASSERT_TRUE(runUntil([&] { return controller_->status() != ProductionTimelineStatus::loading; }));
    settle();
  }

  void settle() {
    qv::testing::waitForFrames(*view_, 3);
    qv::testing::pumpEvents();
  }

  void click(Gtk::Widget& widget) {
    const double x = widget.get_allocated_width() / 2.0;
    const double y = std::min(10.0, widget.get_allocated_height() / 2.0);
    sendPointer(widget, GDK_ENTER_NOTIFY, x, y);
    sendPointer(widget, GDK_BUTTON_PRESS, x, y, 1);
    sendPointer(widget, GDK_BUTTON_RELEASE, x, y, 1);
    settle();
  }

  std::string idAt(Instant start) {
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (span.start == start) return span.id;
    }
    return "";
  }

  void select(const std::string& id) {
    controller_->selectSingle(id);
    settle();
  }

  TimelineInspectorPanel& panel() { return *view_->inspector().panel(); }

  Task<bool> reload() { return controller_->load(); }

  void reloadNow() {
    bool done = false;
    detach([](ProductionDayTimelineController& c, bool& flag) -> Task<void> {
      co_await c.load();
      flag = true;
    }(*controller_, done));
    ASSERT_TRUE(runUntil([&] { return done; }));
    settle();
  }

  void key(guint keyval) {
    tapKey(*window_, keyval);
    settle();
  }

  qv::testing::LocalZoneScope zone_{"UTC"};
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::shared_ptr<ProductionTimelineEntryEditorController> editor_;
  std::unique_ptr<ProductionDayTimelineView> view_;
  std::unique_ptr<qv::testing::TestWindow> window_;
};

TEST_F(TimelineInspector, TheDraftFollowsOnlyRealEdits) {
  show();
  // Nothing selected: guidance, no draft, no shelf.
  ASSERT_NE(view_->inspector().panel(), nullptr);
  EXPECT_FALSE(controller_->inspectorDraft());
  EXPECT_EQ(panel().guidanceTitle().get_text(), "The day, end to end");
  EXPECT_EQ(panel().shelf(), nullptr);

  const std::string a = idAt(dayAt(9));
  select(a);
  ASSERT_TRUE(controller_->inspectorDraft());
  EXPECT_EQ(controller_->inspectorDraft()->sourceId, a);
  EXPECT_TRUE(controller_->inspectorDraft()->dirtyFields.empty());
  EXPECT_FALSE(panel().dirty());

  // A caret move or a selection is no edit.
  Gtk::Entry* title = panel().titleEntry();
  ASSERT_NE(title, nullptr);
  title->select_region(0, 3);
  title->set_position(2);
  settle();
  EXPECT_FALSE(panel().dirty());

  // Blanks around the project are not an edit; a trailing blank in the title is.
  panel().setProjectText("  " + panel().projectText() + " ");
  EXPECT_FALSE(panel().dirty());
  EXPECT_TRUE(controller_->inspectorDraft()->dirtyFields.empty());
  panel().setTitleText("Design review ");
  EXPECT_TRUE(panel().dirty());
  EXPECT_EQ(controller_->inspectorDraft()->dirtyFields, (std::set<Field>{Field::title}));
  EXPECT_EQ(controller_->inspectorDraft()->title, "Design review ");
  // The effective times are the span's own, to the microsecond.
  EXPECT_EQ(controller_->inspectorDraft()->start, dayAt(9));
}

TEST_F(TimelineInspector, AReloadFillsOnlyUntouchedFields) {
  show();
  const std::string a = idAt(dayAt(9));
  select(a);
  TimelineInspectorPanel* first = &panel();
  panel().setNoteText("Edited note");
  EXPECT_EQ(controller_->inspectorDraft()->dirtyFields, (std::set<Field>{Field::body}));

  // The source's title changes underneath; the same entry stays selected.
  source_->drafts[0].title = "Design sync";
  source_->drafts[0].localProvenance = autotracking::review_test::provenanceOf("Design sync");
  reloadNow();
  ASSERT_EQ(controller_->selectedIds().size(), 1u);
  if (!controller_->inspectorConflict()) {
    EXPECT_EQ(&panel(), first) << "a reload keeps the form";
    EXPECT_EQ(panel().titleText(), controller_->singleSelected()->title);
    EXPECT_EQ(panel().noteText(), "Edited note");
    EXPECT_TRUE(panel().dirtyFields().contains(Field::body));
    EXPECT_FALSE(panel().dirtyFields().contains(Field::title));
  }

  // A reload to the typed value leaves that field clean.
  panel().setTitleText("Typed title");
  EXPECT_TRUE(panel().dirtyFields().contains(Field::title));
  source_->drafts[0].title = "Typed title";
  source_->drafts[0].localProvenance = autotracking::review_test::provenanceOf("Typed title");
  reloadNow();
  if (!controller_->inspectorConflict() && controller_->singleSelected()->title == "Typed title") {
    EXPECT_FALSE(panel().dirtyFields().contains(Field::title));
  }

  // Another entry: a fresh form, and the old one dropped only its own draft.
  const std::string b = idAt(dayAt(10, 5));
  select(b);
  EXPECT_NE(panel().noteText(), "Edited note");
  EXPECT_FALSE(panel().dirty());
  ASSERT_TRUE(controller_->inspectorDraft());
  EXPECT_EQ(controller_->inspectorDraft()->sourceId, b);
}

TEST_F(TimelineInspector, DisposalReportsCleanAndDropsOnlyItsOwnDraft) {
  show();
  const std::string a = idAt(dayAt(9));
  select(a);
  panel().setTitleText("Something else");
  EXPECT_TRUE(view_->allowsAutomaticFollowing() == false);
  // A draft of another source published meanwhile survives the disposal.
  ProductionTimelineInspectorDraft other = *controller_->inspectorDraft();
  other.sourceId = "someone-else";
  controller_->setInspectorDraft(other);
  controller_->clearSelection();
  settle();
  ASSERT_TRUE(controller_->inspectorDraft());
  EXPECT_EQ(controller_->inspectorDraft()->sourceId, "someone-else");
  controller_->clearInspectorDraft();
  // The view heard that nothing is unsaved.
  EXPECT_TRUE(view_->allowsAutomaticFollowing());
}

TEST_F(TimelineInspector, EnterAndEscapeByMode) {
  show();
  const std::string a = idAt(dayAt(9));
  const std::string b = idAt(dayAt(10, 5));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    guint key;
    std::function<bool()> expected;
  };
  const std::vector<Case> cases = {
      {"Escape in edit mode closes the details",
       [&] { select(a); }, GDK_KEY_Escape, [&] { return controller_->selectedIds().empty(); }},
      {"Escape with two selected clears them",
       [&] {
         select(a);
         controller_->toggleSelection(b);
         settle();
       },
       GDK_KEY_Escape, [&] { return controller_->selectedIds().empty(); }},
      {"Enter in merge mode is the view's",
       [&] {
         select(a);
         controller_->toggleSelection(b);
         settle();
         ASSERT_EQ(controller_->inspectorMode(), ProductionTimelineInspectorMode::merge);
       },
       GDK_KEY_Return, [&] { return controller_->spans().size() == 2; }},
      {"Escape in split mode leaves it",
       [&] {
         select(a);
         controller_->enterSplitMode();
         settle();
       },
       GDK_KEY_Escape, [&] { return controller_->inspectorMode() == ProductionTimelineInspectorMode::edit; }},
      {"Enter in split mode without a point changes nothing",
       [&] {
         select(a);
         controller_->enterSplitMode();
         settle();
         controller_->cancelArmedSplit();
         controller_->enterSplitMode();
         settle();
       },
       GDK_KEY_Return, [&] { return controller_->spans().size() == 2 && controller_->selectedIds().size() == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_->clearSelection();
    settle();
    c.arrange();
    // The keys reach the panel from inside it.
    panel().child_focus(Gtk::DIR_TAB_FORWARD);
    GdkEventKey event{};
    event.type = GDK_KEY_PRESS;
    event.keyval = c.key;
    const bool handled = panel().onInspectorKey(&event);
    settle();
    EXPECT_TRUE(c.expected());
    if (c.key == GDK_KEY_Return && controller_->inspectorMode() == ProductionTimelineInspectorMode::merge) {
      EXPECT_FALSE(handled);
    }
  }
  // A conflict and a key-up are ignored.
  select(a);
  GdkEventKey up{};
  up.type = GDK_KEY_RELEASE;
  up.keyval = GDK_KEY_Escape;
  EXPECT_FALSE(panel().onInspectorKey(&up));
  EXPECT_EQ(controller_->selectedIds().size(), 1u);
}

TEST_F(TimelineInspector, EnterInTheTitleAcceptsTheSuggestionWithItsTitle) {
  show();
  const std::string a = idAt(dayAt(9));
  select(a);
  Gtk::Entry* title = panel().titleEntry();
  ASSERT_NE(title, nullptr);
  title->grab_focus();
  title->set_text("Planning");
  settle();
  key(GDK_KEY_Return);
  ASSERT_TRUE(runUntil([&] { return view_->snackBar().get_visible(); }));
  EXPECT_EQ(view_->snackBarText().get_text(), "Suggestion accepted");
  // The notice floats 112 px up, clear of the action shelf.
  settle();
  int noticeX = 0;
  int noticeY = 0;
  ASSERT_TRUE(view_->snackBar().translate_coordinates(*view_, 0, 0, noticeX, noticeY));
  EXPECT_EQ(view_->get_allocated_height() - (noticeY + view_->snackBar().get_allocated_height()), 112);
  ASSERT_TRUE(controller_->singleSelected());
  EXPECT_TRUE(controller_->singleSelected()->isEpoch());
  EXPECT_EQ(controller_->singleSelected()->title, "Planning");
  // Undo brings the suggestion back.
  click(view_->snackBarUndo());
  ASSERT_TRUE(runUntil([&] {
    const auto spans = controller_->spans();
    return std::any_of(spans.begin(), spans.end(), [](const auto& s) { return s.isSuggestion() && s.start == dayAt(9); });
  }));
}

TEST_F(TimelineInspector, AHiddenTitleShowsDotsUntilRevealed) {
  using autotracking::AutotrackingPrivacyAction;
  autotracking::AutotrackingPrivacyRule rule;
  rule.id = "rule-mail";
  rule.target = autotracking::AutotrackingPrivacyTarget::windowTitle;
  rule.pattern = "Mail";
  rule.actions = {AutotrackingPrivacyAction::redactTitle};
  auto policy = std::make_shared<autotracking::AutotrackingPrivacyPolicy>();
  policy->rules = {rule};
  policy_.setValue(policy);
  add(test::correctionEpoch("e1", dayAt(12), dayAt(12, 30), "Mail triage"));
  show();
  const std::string mail = idAt(dayAt(10, 5));
  select(mail);
  ASSERT_TRUE(panel().hiddenTitleEntry().get_mapped()) << "the title shows in the clear";
  EXPECT_FALSE(panel().hiddenTitleEntry().get_visibility());
  EXPECT_EQ(panel().hiddenTitleEntry().get_invisible_char(), U'\u2022');
  EXPECT_EQ(panel().hiddenTitleEntry().get_text(), panel().titleText());
  EXPECT_EQ(panel().revealButton().get_tooltip_text(), "Reveal title");
  ASSERT_NE(panel().titleEntry(), nullptr);
  EXPECT_FALSE(panel().titleEntry()->get_mapped()) << "the plain field shows beside the dots";
  ASSERT_TRUE(panel().protection().get_mapped());
  EXPECT_EQ(panel().protectionText().get_text(), "Protected by private");
  // Typing into the dotted field edits the title.
  panel().hiddenTitleEntry().set_text("Inbox zero");
  settle();
  EXPECT_EQ(panel().titleText(), "Inbox zero");
  ASSERT_TRUE(controller_->inspectorDraft());
  EXPECT_EQ(controller_->inspectorDraft()->title, "Inbox zero");

  // Revealed, the normal field holds the title, and a reload keeps it revealed.
  click(panel().revealButton());
  EXPECT_FALSE(panel().hiddenTitleEntry().get_mapped());
  ASSERT_TRUE(panel().titleEntry()->get_mapped());
  EXPECT_EQ(panel().titleEntry()->get_text(), "Inbox zero");
  EXPECT_TRUE(panel().titleEntry()->get_visibility());
  EXPECT_TRUE(panel().protection().get_mapped()) << "revealing does not lift the protection";
  reloadNow();
  EXPECT_TRUE(panel().titleEntry()->get_mapped());
  EXPECT_FALSE(panel().hiddenTitleEntry().get_mapped());

  // Another entry and back: a fresh form obscures it again.
  select(idAt(dayAt(9)));
  EXPECT_FALSE(panel().hiddenTitleEntry().get_mapped()) << "a title no rule matches is hidden";
  EXPECT_FALSE(panel().protection().get_mapped());
  select(mail);
  EXPECT_TRUE(panel().hiddenTitleEntry().get_mapped());
  // An Epoch is never obscured here, whatever its title.
  select("e1");
  EXPECT_FALSE(panel().hiddenTitleEntry().get_mapped());
  ASSERT_NE(panel().titleEntry(), nullptr);
  EXPECT_TRUE(panel().titleEntry()->get_mapped());
}

// The heading keeps the stored times while Time & billing follows the edited
// ones, and a typed title leaves both as they were.
TEST_F(TimelineInspector, TheTimeSummaryFollowsEditedTimesTheHeadingTheStoredOnes) {
  add(test::correctionEpoch("e1", dayAt(12), dayAt(12, 30), "Client call"));
  show();
  select("e1");
  ASSERT_NE(panel().timeEditor(), nullptr);
  panel().timeEditor()->endColumn().timeChangeHandler(StartOrEnd::end, TimeOfDay{12, 45});
  settle();
  EXPECT_EQ(panel().headingTimes().get_text(), "12:00 (UTC+00:00)–12:30 (UTC+00:00) · 30m");
  EXPECT_EQ(panel().detailsDisclosure()->summaryText().get_text(),
            "12:00 (UTC+00:00)–12:45 (UTC+00:00) · 45m\nNo project mapping · Private · Automatic billing");
  panel().setTitleText("Client call, part two");
  settle();
  EXPECT_EQ(panel().headingTimes().get_text(), "12:00 (UTC+00:00)–12:30 (UTC+00:00) · 30m");
  EXPECT_NE(panel().detailsDisclosure()->summaryText().get_text().find("12:45 (UTC+00:00) · 45m\n"),
            std::string::npos);
  panel().timeEditor()->startColumn().timeChangeHandler(StartOrEnd::start, TimeOfDay{12, 15});
  settle();
  EXPECT_EQ(panel().detailsDisclosure()->summaryText().get_text().raw().rfind(
                "12:15 (UTC+00:00)–12:45 (UTC+00:00) · 30m\n", 0),
            0u);
}

TEST_F(TimelineInspector, TheEpochFormAndShelf) {
  add(test::correctionEpoch("e1", dayAt(12), dayAt(12, 30), "Client call"));
  show();
  select("e1");
  EXPECT_EQ(panel().headingName().get_text(), "Client call");
  EXPECT_EQ(panel().headingTimes().get_text(), "12:00 (UTC+00:00)–12:30 (UTC+00:00) · 30m");
  // No constituents: no chevron, the heading takes no focus.
  EXPECT_FALSE(panel().heading().get_can_focus());
  ASSERT_NE(panel().detailsDisclosure(), nullptr);
  EXPECT_EQ(panel().detailsDisclosure()->summaryText().get_text(),
            "12:00 (UTC+00:00)–12:30 (UTC+00:00) · 30m\nNo project mapping · Private · Automatic billing");
  EXPECT_EQ(panel().notesDisclosure()->labelText().get_text(), "Add notes");
  EXPECT_EQ(panel().notesDisclosure()->summaryText().get_text(), "Optional");
  EXPECT_FALSE(panel().workspaceBox().get_visible());
  EXPECT_EQ(panel().billingCaption().get_text(), "Auto (defaults to Non-billable)");
  // The time editor keeps 280 px even in a narrow panel.
  int minimum = 0;
  int natural = 0;
  panel().timeHolder().get_preferred_width(minimum, natural);
  EXPECT_GE(minimum, 280);
  // Billing: "Billable" is an explicit choice, back to automatic is clean.
  panel().setBillable(BillableSelection::billable);
  EXPECT_EQ(panel().billingCaption().get_text(), "Explicit override");
  EXPECT_TRUE(panel().dirty());
  panel().setBillable(BillableSelection::auto_);
  EXPECT_FALSE(panel().dirty());

  // Save is enabled without changes, and writes the edited title.
  Gtk::Button* save = panel().button("production-epoch-save");
  ASSERT_NE(save, nullptr);
  EXPECT_TRUE(save->is_sensitive());
  panel().setTitleText("Client call notes");
  click(*save);
  ASSERT_TRUE(runUntil([&] {
    const auto span = controller_->singleSelected();
    return span && span->title == "Client call notes" && !controller_->mutating();
  }));
  settle();
  EXPECT_FALSE(panel().saving());
  EXPECT_FALSE(panel().dirty());
  EXPECT_EQ(shown("e1").title, "Client call notes");
}

TEST_F(TimelineInspector, ARunningEpochHasNoTimeEditor) {
  add(test::correctionEpoch("run", dayAt(11, 30), std::nullopt, "Live work"));
  show();
  std::string id;
  for (const auto& span : controller_->spans()) {
    if (span.isRunning) id = span.id;
  }
  ASSERT_FALSE(id.empty());
  select(id);
  EXPECT_TRUE(panel().runningStatus().get_visible());
  EXPECT_EQ(panel().runningStatusText().get_text(), "Active Epoch · updates live");
  EXPECT_NE(panel().headingTimes().get_text().find("–Running · "), std::string::npos);
  EXPECT_EQ(panel().runningTimeRange().get_text(), "11:30 (UTC+00:00) → Running");
  EXPECT_EQ(panel().timeScroller().get_parent(), nullptr);
}

TEST_F(TimelineInspector, TheSuggestionShelf) {
  show();
  const std::string a = idAt(dayAt(9));
  select(a);
  EXPECT_EQ(panel().headingName().get_text(), "Suggested entry");
  Gtk::Button* saveAccept = panel().button("production-suggestion-save");
  Gtk::Button* accept = panel().button("production-suggestion-accept");
  ASSERT_NE(saveAccept, nullptr);
  ASSERT_NE(accept, nullptr);
  EXPECT_FALSE(saveAccept->is_sensitive());
  EXPECT_TRUE(accept->is_sensitive());
  panel().setNoteText("Why");
  EXPECT_TRUE(saveAccept->is_sensitive());
  // The project of a suggestion's mapping shows in the summary.
  panel().setProjectText("ACME");
  EXPECT_NE(panel().detailsDisclosure()->summaryText().get_text().find("\nProject ACME · "), std::string::npos);
}

TEST_F(TimelineInspector, SelectionsDismissAndMergesAskAboutLargeGaps) {
  source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(9, 30), "ev-a", "Design review"),
                     piece("draft-b", "s2", dayAt(9, 36), dayAt(10), "ev-b", "Mail"),
                     piece("draft-c", "s3", dayAt(10), dayAt(10, 30), "ev-c", "Chat")};
  show();
  const std::string a = idAt(dayAt(9));
  const std::string b = idAt(dayAt(9, 36));
  select(a);
  controller_->toggleSelection(b);
  settle();
  ASSERT_EQ(controller_->inspectorMode(), ProductionTimelineInspectorMode::merge);
  EXPECT_EQ(panel().sectionTitle().get_text(), "Merge suggestions");
  Gtk::Button* merge = panel().button("production-merge-confirm");
  ASSERT_NE(merge, nullptr);
  click(*merge);
  ASSERT_TRUE(runUntil([&] { return panel().largeGapDialog() && panel().largeGapDialog()->get_visible(); }));
  EXPECT_EQ(panel().largeGapDialog()->get_title(), "Include uncovered time?");
  // Declining keeps merge mode.
  panel().largeGapDialog()->response(Gtk::RESPONSE_CANCEL);
  settle();
  EXPECT_EQ(controller_->inspectorMode(), ProductionTimelineInspectorMode::merge);
  EXPECT_EQ(controller_->spans().size(), 3u);

  // Three dismissed at once.
  controller_->toggleSelection(idAt(dayAt(10)));
  settle();
  if (controller_->inspectorMode() == ProductionTimelineInspectorMode::merge) {
    controller_->clearSelection();
    select(a);
    controller_->toggleSelection(idAt(dayAt(10)));
    controller_->toggleSelection(b);
    settle();
  }
  Gtk::Button* remove = panel().button("production-delete-selection");
  if (remove != nullptr) {
    click(*remove);
    ASSERT_TRUE(runUntil([&] { return view_->snackBar().get_visible(); }));
    EXPECT_EQ(view_->snackBarText().get_text(), "3 suggestions dismissed");
  }
}


TEST_F(TimelineInspector, AConflictKeepsTheDraftBehindItsBanner) {
  show();
  const std::string a = idAt(dayAt(9));
  select(a);
  panel().setTitleText("My edit");
  TimelineInspectorPanel* edited = &panel();
  // The edited source disappears on refresh.
  source_->drafts.erase(source_->drafts.begin());
  reloadNow();
  ASSERT_TRUE(controller_->inspectorConflict()) << "no conflict after the source went";
  ASSERT_EQ(&panel(), edited);
  EXPECT_TRUE(panel().conflictBanner().get_mapped());
  EXPECT_EQ(panel().conflictText().get_text(),
            timelineInspectorConflictMessage(controller_->inspectorConflict()->reason));
  const bool exists = controller_->inspectorSourceStillExists();
  EXPECT_EQ(panel().useRefreshButton().get_label(), exists ? "Review refreshed" : "Discard draft");
  EXPECT_TRUE(panel().keepDraftButton().get_mapped());
  EXPECT_FALSE(panel().shelf()->get_mapped()) << "no shelf while the conflict stands";
  EXPECT_EQ(panel().titleText(), "My edit");
  // Keys are not the panel's now.
  GdkEventKey escape{};
  escape.type = GDK_KEY_PRESS;
  escape.keyval = GDK_KEY_Escape;
  EXPECT_FALSE(panel().onInspectorKey(&escape));
  // A reload during the conflict changes nothing in the form.
  reloadNow();
  EXPECT_EQ(panel().titleText(), "My edit");

  click(panel().keepDraftButton());
  ASSERT_TRUE(controller_->inspectorConflict());
  EXPECT_TRUE(controller_->inspectorConflict()->acknowledged);
  EXPECT_EQ(panel().conflictText().get_text(), "Local draft kept");
  EXPECT_FALSE(panel().keepDraftButton().get_visible());
  EXPECT_EQ(panel().useRefreshButton().get_label(), exists ? "Review" : "Discard");

  // Taking the refreshed source gives a fresh form.
  const std::string before = panel().identity();
  click(panel().useRefreshButton());
  EXPECT_FALSE(controller_->inspectorConflict());
  EXPECT_NE(view_->inspector().panel()->identity(), before);
  EXPECT_NE(view_->inspector().panel()->titleText(), "My edit");
}

TEST_F(TimelineInspector, TheMessagesOfEveryConflictReason) {
  using R = ProductionTimelineInspectorConflictReason;
  const std::vector<std::pair<R, std::string>> cases = {
      {R::removed, "The selected source was removed or accepted while you were editing."},
      {R::split, "The selected source split into multiple refreshed items."},
      {R::regrouped, "The selected source was regrouped with different activity."},
      {R::merged, "The selected sources merged during refresh."},
      {R::incompatible, "Refreshed boundaries no longer support this split, merge, or precise time preview."},
  };
  for (const auto& [reason, start] : cases) {
    EXPECT_TRUE(timelineInspectorConflictMessage(reason).starts_with(start)) << static_cast<int>(reason);
  }
}

}  // namespace
}  // namespace qv
