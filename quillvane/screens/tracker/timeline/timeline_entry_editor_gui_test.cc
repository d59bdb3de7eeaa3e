// The new-entry editor and its request controller under Xvfb. The editor
// is given a day's prepare function that answers like the timeline
// controller's (at least 5 minutes, the suggestions it covers by start),
// over drafts that carry projects, workspaces and billing, so every rule
// of the form can be seen: the draft chooser, its coverage note, copying
// a draft and letting go of it, the summaries, the submit checks and the
// pending preview it publishes.
#include "quillvane/screens/tracker/timeline/timeline_entry_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/time/iso8601.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/time_range/date_time_range_manager.h"
#include "quillvane/widgets/time_range/time_range_editor.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qv::testing::runUntil;

const Instant kDay = parseIso8601("2026-03-10T00:00:00.000Z");
Instant at(int hour, int minute = 0) { return kDay + std::chrono::hours(hour) + std::chrono::minutes(minute); }

ProductionTimelineSpan draft(std::string id, Instant start, Instant end, std::string title,
                             std::optional<std::string> project = std::nullopt,
                             std::optional<std::string> workspace = std::nullopt,
                             std::optional<bool> billable = std::nullopt) {
  ProductionTimelineSpan span;
  span.id = std::move(id);
  span.start = start;
  span.end = end;
  span.title = std::move(title);
  span.body = "Notes of " + span.title;
  span.project = std::move(project);
  span.workspaceId = std::move(workspace);
  span.isBillable = billable;
  return span;
}

WorkspaceMetadata workspace(std::string id, std::string name) {
  return WorkspaceMetadata(std::move(id), std::move(name), "member", "active", DateTime::utc(kDay));
}

class TimelineEntryEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    drafts_ = {draft("d-design", at(9), at(10), "Design review", "ACME", "ws-team", true),
               draft("d-mail", at(10, 10), at(10, 40), "Mail", std::nullopt, "ws-gone", false),
               draft("d-docs", at(10, 50), at(11, 30), "Docs")};
  }

  void TearDown() override {
    if (frame_) frame_->remove();
    if (window_) window_->remove();
    frame_.reset();
    editor_.reset();
    window_.reset();
  }

  // The prepare function of a day holding `drafts_` and no Epochs.
  ProductionTimelinePreparedEntryRange prepare(Instant start, Instant end) const {
    ProductionTimelinePreparedEntryRange range;
    range.start = std::min(start, end);
    range.end = std::max(start, end);
    if (range.end - range.start < 5min) range.errorMessage = "Drag at least 5 minutes to create an entry.";
    for (const ProductionTimelineSpan& span : drafts_) {
      if (span.start < range.end && span.end > range.start) range.coveredSuggestions.push_back(span);
    }
    return range;
  }

  void open(Instant start, Instant end, int width = 396, std::optional<ThemeMode> mode = std::nullopt,
            int height = 720) {
    ProductionTimelineEntryEditor::Inputs inputs;
    inputs.start = start;
    inputs.end = end;
    inputs.requestId = 1;
    inputs.prepareRange = [this](Instant s, Instant e) { return prepare(s, e); };
    inputs.onSubmit = [this](ProductionTimelineEntryEditorResult result) { results_.push_back(result); };
    inputs.onCancel = [this] { ++cancels_; };
    inputs.onDirtyChanged = [this](bool dirty) { dirtyReports_.push_back(dirty); };
    inputs.onPreviewChanged = [this](const ProductionTimelinePreparedEntryRange& range,
                                     const std::optional<std::string>& identity) {
      previews_.push_back({range.start, range.end, identity});
    };
    inputs.availableWorkspaces = workspaces_;
    inputs.localKeyWorkspaceIds = {"ws-team"};
    inputs.initialWorkspaceId = initialWorkspace_;
    inputs.clock = &clock_;
    editor_ = std::make_unique<ProductionTimelineEntryEditor>(std::move(inputs));
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(width, height);
    if (mode) {
      MaterialTheme material;
      frame_ = std::make_unique<AppFrame>("Quillvane", material.light(), material.dark(), *mode);
      frame_->add(*editor_);
      window_->add(*frame_);
    } else {
      window_->add(*editor_);
    }
    window_->showAndWait();
    settle();
  }

  // The window's content saved as <name>-<theme>.png; the drawn pixels.
  Cairo::RefPtr<Cairo::ImageSurface> save(const std::string& name, ThemeMode mode) {
    settle();
    auto surface = qv::testing::renderWidget(*frame_);
    const auto file =
        qv::testing::screenshotDirectory() / (name + "-" + (mode == ThemeMode::dark ? "dark" : "light") + ".png");
    surface->write_to_png(file.string());
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    return surface;
  }

  // x, y of `widget` in the frame.
  std::pair<int, int> originOf(Gtk::Widget& widget) {
    int x = 0;
    int y = 0;
    widget.translate_coordinates(*frame_, 0, 0, x, y);
    return {x, y};
  }



  void settle() {
    qv::testing::waitForFrames(*editor_, 3);
    qv::testing::pumpEvents();
  }

  // The user picks a start time in the time editor.
  void pickStart(int hour, int minute) {
    editor_->timeEditor().startColumn().timeChangeHandler(StartOrEnd::start, TimeOfDay{hour, minute});
    settle();
  }
  void pickEnd(int hour, int minute) {
    editor_->timeEditor().endColumn().timeChangeHandler(StartOrEnd::end, TimeOfDay{hour, minute});
    settle();
  }

  struct Preview {
    Instant start;
    Instant end;
    std::optional<std::string> identity;
  };

  qv::testing::LocalZoneScope zone_{"UTC"};
  FakeClock clock_{at(20)};
  std::vector<ProductionTimelineSpan> drafts_;
  std::vector<WorkspaceMetadata> workspaces_{workspace("ws-team", "Team")};
  std::optional<std::string> initialWorkspace_;
  std::unique_ptr<ProductionTimelineEntryEditor> editor_;
  std::unique_ptr<qv::testing::TestWindow> window_;
  // Declared after the editor: the frame goes first.
  std::unique_ptr<AppFrame> frame_;
  std::vector<ProductionTimelineEntryEditorResult> results_;
  std::vector<bool> dirtyReports_;
  std::vector<Preview> previews_;
  int cancels_ = 0;
};

TEST(TimelineEntryEditorController, ASecondOpenReplacesTheFirstAndClearingTheFirstLeavesTheSecond) {
  ProductionTimelineEntryEditorController controller;
  int notices = 0;
  Subscription watch = controller.addListener([&] { ++notices; });
  controller.open(at(9), at(10));
  controller.open(at(13), at(14));
  ASSERT_TRUE(controller.request());
  EXPECT_EQ(controller.request()->id, 2);
  EXPECT_EQ(controller.lastRequestId(), 2);
  EXPECT_EQ(notices, 2);

  controller.clear(1);
  ASSERT_TRUE(controller.request()) << "a stale clear keeps the newer request";
  EXPECT_EQ(controller.request()->start, at(13));
  EXPECT_EQ(notices, 2) << "and tells nobody";
  controller.clear(2);
  EXPECT_FALSE(controller.request());
  EXPECT_EQ(notices, 3);
}

TEST_F(TimelineEntryEditor, TheCoverageNoteCountsTheCoveredDrafts) {
  struct Case {
    Instant start;
    Instant end;
    std::size_t drafts;
    const char* note;
  };
  const Case cases[] = {
      {at(9, 15), at(9, 45), 1, "All 1 covered draft remains represented in the created entry."},
      {at(8, 30), at(11, 45), 3, "All 3 covered drafts remain represented in the created entry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    open(c.start, c.end);
    EXPECT_TRUE(editor_->draftSection().get_mapped());
    EXPECT_EQ(editor_->coverageNote().get_text(), c.note);
    const std::vector<std::string> items = editor_->draftChooserItems();
    ASSERT_EQ(items.size(), c.drafts + 1);
    EXPECT_EQ(items.front(), "None \u2014 enter details manually");
    EXPECT_EQ(items[1], formatLocalClock(at(9)) + " · Design review");
    EXPECT_EQ(editor_->activeDraftItem(), 0);
    TearDown();
  }
  open(at(12), at(13));
  EXPECT_FALSE(editor_->draftSection().get_mapped()) << "no chooser without drafts";
}

TEST_F(TimelineEntryEditor, ADraftCopiesItsDetailsAndNoneAfterItKeepsThem) {
  open(at(8, 30), at(11, 45));
  editor_->clickDraftItem(1);
  settle();
  EXPECT_EQ(editor_->leaderId(), "d-design");
  EXPECT_EQ(editor_->titleText(), "Design review");
  EXPECT_EQ(editor_->notesText(), "Notes of Design review");
  EXPECT_EQ(editor_->projectKey(), "ACME");
  EXPECT_EQ(editor_->workspaceId(), "ws-team");
  EXPECT_EQ(editor_->billable(), BillableSelection::billable);
  EXPECT_EQ(dirtyReports_, std::vector<bool>{true});

  editor_->clickDraftItem(0);
  settle();
  EXPECT_EQ(editor_->leaderId(), std::nullopt);
  EXPECT_EQ(editor_->titleText(), "Design review");
  EXPECT_EQ(editor_->notesText(), "Notes of Design review");
  EXPECT_EQ(editor_->projectKey(), "ACME");
  EXPECT_EQ(editor_->workspaceId(), "ws-team");
  EXPECT_EQ(editor_->billable(), BillableSelection::billable);
  EXPECT_EQ(dirtyReports_, std::vector<bool>{true}) << "dirty is reported once";
  EXPECT_EQ(editor_->notesDisclosure().labelText().get_text(), "Edit notes");
  EXPECT_EQ(editor_->notesDisclosure().summaryText().get_text(), "Notes of Design review");
}

TEST_F(TimelineEntryEditor, MovingTheRangeOffTheChosenDraftClearsItAndItsProject) {
  open(at(9), at(9, 30));
  editor_->clickDraftItem(1);
  settle();
  ASSERT_EQ(editor_->projectKey(), "ACME");
  EXPECT_TRUE(editor_->detailsDisclosure().summaryText().get_text().raw().find("Project ACME · Team · Billable") !=
              std::string::npos);
  pickStart(12, 0);
  pickEnd(12, 30);
  EXPECT_EQ(editor_->leaderId(), std::nullopt);
  EXPECT_EQ(editor_->projectKey(), std::nullopt);
  EXPECT_EQ(editor_->titleText(), "Design review") << "the copied title stays";
  EXPECT_EQ(editor_->detailsDisclosure().summaryText().get_text(),
            formatLocalClock(at(12)) + "\u2013" + formatLocalClock(at(12, 30)) +
                " · 30 min\nNo project mapping · Team · Billable");
}

TEST_F(TimelineEntryEditor, ADraftsUnknownWorkspaceLeavesTheEntryPrivate) {
  initialWorkspace_ = "ws-team";
  open(at(10, 15), at(10, 35));
  EXPECT_EQ(editor_->workspaceId(), "ws-team") << "the filter's workspace starts chosen";
  editor_->clickDraftItem(1);
  settle();
  EXPECT_EQ(editor_->leaderId(), "d-mail");
  EXPECT_EQ(editor_->workspaceId(), std::nullopt);
  EXPECT_EQ(editor_->billable(), BillableSelection::nonBillable);
  const std::string summary = editor_->detailsDisclosure().summaryText().get_text();
  EXPECT_TRUE(summary.ends_with("No project mapping · Private · Not billable")) << summary;
}

TEST_F(TimelineEntryEditor, WithoutWorkspacesThereIsNoChooserAndTheResultNamesNone) {
  workspaces_.clear();
  initialWorkspace_ = "ws-team";
  open(at(12), at(13));
  editor_->setDetailsExpanded(true);
  settle();
  EXPECT_FALSE(editor_->workspaceSection().get_mapped());
  EXPECT_TRUE(editor_->billableToggle().get_mapped());
  editor_->setTitleText("Planning");
  editor_->createButton().clicked();
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].mapping.workspaceId, std::nullopt);
  EXPECT_EQ(results_[0].mapping.title, "Planning");
  EXPECT_EQ(results_[0].start, at(12));
  EXPECT_EQ(results_[0].end, at(13));
  EXPECT_EQ(results_[0].mapping.isBillable, std::nullopt);
}

TEST_F(TimelineEntryEditor, TheResultCarriesTheChosenWorkspaceBillingTrimmedTextsAndNoNudges) {
  initialWorkspace_ = "ws-team";
  open(at(12), at(13));
  editor_->setDetailsExpanded(true);
  settle();
  ASSERT_TRUE(editor_->workspacePicker().get_mapped());
  ASSERT_NE(editor_->workspacePicker().chipFor("ws-team"), nullptr);
  EXPECT_TRUE(editor_->workspacePicker().chipFor("ws-team")->get_active());
  editor_->workspacePicker().chips().front()->clicked();
  EXPECT_EQ(editor_->workspaceId(), std::nullopt) << "\"Private\" chosen";
  editor_->workspacePicker().chipFor("ws-team")->clicked();
  EXPECT_EQ(editor_->workspaceId(), "ws-team");
  editor_->setTitleText("  Planning  ");
  editor_->setNotesText("  agenda \n");
  editor_->chooseBillable(BillableSelection::nonBillable);
  qv::testing::giveKeyboardFocus(*window_);
  editor_->titleField().grab_focus();
  qv::testing::tapKey(*window_, GDK_KEY_Return);
  settle();
  ASSERT_EQ(results_.size(), 1u) << "Enter in the title submits";
  const auto& mapping = results_[0].mapping;
  EXPECT_EQ(mapping.title, "Planning");
  EXPECT_EQ(mapping.body, "agenda");
  EXPECT_EQ(mapping.workspaceId, "ws-team");
  EXPECT_EQ(mapping.isBillable, false);
  EXPECT_EQ(mapping.project, std::nullopt);
  EXPECT_EQ(mapping.startNudge, Duration{0});
  EXPECT_EQ(mapping.endNudge, Duration{0});
}

TEST_F(TimelineEntryEditor, SubmitChecksShowTheirMessageAndKeepTheEditorOpen) {
  // A range under 5 minutes: the day's message, and Create disabled.
  open(at(12), at(12, 3));
  EXPECT_EQ(editor_->validationLine().get_text(), "Drag at least 5 minutes to create an entry.");
  EXPECT_TRUE(editor_->validationLine().get_mapped());
  EXPECT_FALSE(editor_->createButton().get_sensitive());
  TearDown();

  // An empty title: Create stays enabled and says why.
  open(at(12), at(13));
  EXPECT_FALSE(editor_->validationLine().get_mapped());
  EXPECT_TRUE(editor_->createButton().get_sensitive());
  editor_->setTitleText("   ");
  editor_->createButton().clicked();
  settle();
  EXPECT_EQ(editor_->validationLine().get_text(), "Enter a title.");
  EXPECT_TRUE(results_.empty());

  // An end before the start opens the details with its message.
  editor_->setTitleText("Planning");
  editor_->rangeManager().setEnd(DateTime::local(at(11)));
  ASSERT_FALSE(editor_->detailsExpanded());
  editor_->createButton().clicked();
  settle();
  EXPECT_TRUE(editor_->detailsExpanded());
  EXPECT_EQ(editor_->validationLine().get_text(), "End time must be after start time.");
  EXPECT_TRUE(editor_->timeEditor().get_mapped());
  EXPECT_TRUE(results_.empty());

  // Changing the time clears the editor's own message.
  pickEnd(13, 0);
  EXPECT_FALSE(editor_->validationLine().get_mapped());
  EXPECT_EQ(cancels_, 0);
}

TEST_F(TimelineEntryEditor, ThePreviewFollowsTheRangeAndWorkspaceButNotTheTexts) {
  open(at(12), at(13));
  ASSERT_EQ(previews_.size(), 1u) << "published after the first frame";
  EXPECT_EQ(previews_[0].start, at(12));
  EXPECT_EQ(previews_[0].identity, std::nullopt);
  editor_->setTitleText("Planning");
  editor_->setNotesText("agenda");
  editor_->chooseBillable(BillableSelection::billable);
  settle();
  EXPECT_EQ(previews_.size(), 1u);
  editor_->chooseWorkspace(std::string("ws-team"));
  ASSERT_EQ(previews_.size(), 2u);
  EXPECT_EQ(previews_[1].identity, "workspace:ws-team");
  pickStart(11, 45);
  ASSERT_EQ(previews_.size(), 3u);
  EXPECT_EQ(previews_[2].start, at(11, 45));
}

TEST_F(TimelineEntryEditor, WhileCreatingCreateSaysCreatingAndBothButtonsWait) {
  open(at(12), at(13));
  EXPECT_EQ(editor_->createButton().get_label(), "Create");
  editor_->setCreating(true);
  settle();
  EXPECT_EQ(editor_->createButton().get_label(), "Creating…");
  EXPECT_FALSE(editor_->createButton().get_sensitive());
  EXPECT_FALSE(editor_->cancelButton().get_sensitive());
  editor_->setCreating(false);
  editor_->cancelButton().clicked();
  EXPECT_EQ(cancels_, 1);
}

TEST_F(TimelineEntryEditor, ANarrowPanelScrollsTheTimeEditorSideways) {
  open(at(12), at(13), 270);
  editor_->setDetailsExpanded(true);
  settle();
  ASSERT_TRUE(editor_->timeEditor().get_mapped());
  auto h = editor_->timeScroller().get_hadjustment();
  EXPECT_GE(h->get_upper(), ProductionTimelineEntryEditor::kTimeEditorMinimumWidth);
  EXPECT_GT(h->get_upper(), h->get_page_size()) << "the time editor is wider than its scroller";
  EXPECT_LE(editor_->timeScroller().get_allocated_width(), 270);
}

// --- Screenshots

const ThemeMode kTimelineEntryEditorThemes[] = {ThemeMode::light, ThemeMode::dark};

Rgba rgbaOf(guint32 argb) { return Rgba::fromArgb(argb | 0xFF000000u); }

TEST_F(TimelineEntryEditor, ScreenshotsOfANewEntryItsDraftsAnInvalidRangeAndANarrowPanel) {
  for (ThemeMode mode : kTimelineEntryEditorThemes) {
    SCOPED_TRACE(mode == ThemeMode::dark ? "dark" : "light");
    const ColorScheme scheme = mode == ThemeMode::dark ? MaterialTheme().dark().scheme : MaterialTheme().light().scheme;

    // A new entry over free time: heading, title, the two disclosures and
    // the stacked shelf (396 px leaves less than 440 inside).
    open(at(12), at(13), 396, mode);
    auto shot = save("entry-editor-new", mode);
    EXPECT_EQ(shot->get_width(), 396);
    EXPECT_FALSE(editor_->draftSection().get_mapped());
    EXPECT_FALSE(editor_->actions().inRow());
    const Gtk::Allocation cancel = editor_->cancelButton().get_allocation();
    const Gtk::Allocation create = editor_->createButton().get_allocation();
    EXPECT_EQ(cancel.get_width(), 396 - 32);
    EXPECT_EQ(create.get_width(), 396 - 32);
    EXPECT_GT(create.get_y(), cancel.get_y());
    const auto [createX, createY] = originOf(editor_->createButton());
    EXPECT_EQ(rgbaOf(qv::testing::pixelAt(shot, createX + 6, createY + create.get_height() / 2)), scheme.primary)
        << "the filled Create button";
    EXPECT_EQ(editor_->notesDisclosure().labelText().get_text(), "Add notes");
    EXPECT_EQ(editor_->notesDisclosure().summaryText().get_text(), "Optional");
    EXPECT_EQ(editor_->detailsDisclosure().labelText().get_text(), "Time & billing");
    EXPECT_TRUE(editor_->titleField().has_focus() || !window_->is_active());
    TearDown();

    // Three drafts under the range: the chooser and its coverage note.
    open(at(8, 30), at(11, 45), 396, mode);
    save("entry-editor-drafts", mode);
    EXPECT_TRUE(editor_->draftSection().get_mapped());
    EXPECT_EQ(editor_->coverageNote().get_text(), "All 3 covered drafts remain represented in the created entry.");
    EXPECT_GT(editor_->draftChooser().get_allocated_width(), 300);
    const auto [chooserX, chooserY] = originOf(editor_->draftChooser());
    const auto [noteX, noteY] = originOf(editor_->coverageNote());
    EXPECT_EQ(chooserX, noteX) << "chooser and note share the form's left edge";
    EXPECT_GT(noteY, chooserY);
    TearDown();

    // Three minutes: the day's message in the error colour, Create off.
    open(at(12), at(12, 3), 396, mode);
    shot = save("entry-editor-invalid", mode);
    EXPECT_EQ(editor_->validationLine().get_text(), "Drag at least 5 minutes to create an entry.");
    EXPECT_FALSE(editor_->createButton().get_sensitive());
    const Gdk::RGBA error = editor_->validationLine().get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
    EXPECT_NEAR(error.get_red(), scheme.error.redFraction(), 0.01);
    EXPECT_NEAR(error.get_green(), scheme.error.greenFraction(), 0.01);
    TearDown();

    // 270 px with the details open: the time editor scrolls sideways.
    open(at(12), at(13), 270, mode);
    editor_->setDetailsExpanded(true);
    shot = save("entry-editor-narrow", mode);
    EXPECT_EQ(shot->get_width(), 270);
    auto h = editor_->timeScroller().get_hadjustment();
    EXPECT_GT(h->get_upper(), h->get_page_size());
    EXPECT_TRUE(editor_->billableToggle().get_mapped());
    EXPECT_EQ(editor_->billingCaption().get_text(), "Auto (defaults to Non-billable)");
    TearDown();
  }
}

TEST_F(TimelineEntryEditor, ScreenshotsOfTheShelfFlatAtTheEndAndRaisedOverMoreContent) {
  for (ThemeMode mode : kTimelineEntryEditorThemes) {
    SCOPED_TRACE(mode == ThemeMode::dark ? "dark" : "light");
    const ColorScheme scheme = mode == ThemeMode::dark ? MaterialTheme().dark().scheme : MaterialTheme().light().scheme;
    open(at(8, 30), at(11, 45), 396, mode, 520);
    editor_->setDetailsExpanded(true);
    settle();
    TimelineFormShell& shell = editor_->shell();
    auto adjustment = shell.scroller().get_vadjustment();
    ASSERT_GT(adjustment->get_upper() - adjustment->get_page_size(), 20) << "the open form scrolls";

    adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
    settle();
    ASSERT_FALSE(shell.contentBelowShown());
    auto flat = save("form-shelf-flat", mode);
    const auto [shelfX, shelfY] = originOf(shell.shelfSurface());
    EXPECT_EQ(rgbaOf(qv::testing::pixelAt(flat, shelfX + 4, shelfY + 4)), scheme.surface);
    const auto [boundaryX, boundaryY] = originOf(shell.boundary());
    EXPECT_EQ(rgbaOf(qv::testing::pixelAt(flat, boundaryX + 40, boundaryY)), scheme.outlineVariant)
        << "the 1 px boundary over the shelf";
    const guint32 aboveFlat = qv::testing::pixelAt(flat, boundaryX + 2, boundaryY - 2);

    adjustment->set_value(0);
    settle();
    ASSERT_TRUE(shell.contentBelowShown());
    auto raised = save("form-shelf-raised", mode);
    EXPECT_NE(rgbaOf(qv::testing::pixelAt(raised, shelfX + 4, shelfY + 4)), scheme.surface)
        << "the raised shelf takes the tinted container colour";
    EXPECT_NE(qv::testing::pixelAt(raised, boundaryX + 2, boundaryY - 2), aboveFlat)
        << "a shadow falls upwards over the body";
    TearDown();
  }
}

}  // namespace
}  // namespace qv
