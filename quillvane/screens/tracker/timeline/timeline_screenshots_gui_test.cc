// The day timeline view in both themes, saved as
// <build>/screenshots/timeline-<state>-<theme>.png for review: loading,
// unavailable, a busy day, an expanded gap under the pointer with its fill
// button, overlapping suggestions, a preset change updating the timeline,
// the discard question over a dirty editor, a narrow pane, and the editing
// states: an armed split with its marker and preview, a merge preview, a
// dragged edge, a dragged shared boundary and a range dragged over free
// time. Each shot also checks what it drew: block sizes and edges, where a
// preview's outline and a marker fall, the centred messages, the button
// sizes and the texts, in the theme it was drawn in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "quillvane/screens/tracker/timeline/timeline_controller_gui_world.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using autotracking::AutotrackingSanitizedSuggestion;
using autotracking::review_test::dayAt;
using autotracking::review_test::piece;
using qv::testing::runUntil;
using timeline::kStripGutterWidth;
using timeline::kStripHeaderHeight;

std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

// The texts of the mapped labels under `root`, internal children included.
std::vector<std::string> textsIn(Gtk::Widget& root) {
  std::vector<std::string> found;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
    if (!gtk_widget_get_mapped(widget)) return;
    if (GTK_IS_LABEL(widget)) found.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_CONTAINER(widget)) {
      gtk_container_forall(
          GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { (*static_cast<decltype(walk)*>(data))(child); },
          &walk);
    }
  };
  walk(root.gobj());
  return found;
}

// Drafts as a source hands them over, or held back until released.
class HeldDraftsSource final : public autotracking::review_test::AutotrackingReviewSourceWithoutEdits {
 public:
  std::string reviewInterpretation() const override { return autotracking::review_test::kInterpretation; }
  std::optional<Instant> automatedControlSince() const override { return std::nullopt; }
  Task<std::shared_ptr<autotracking::AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator()
      override {
    co_return nullptr;
  }
  Task<autotracking::AutotrackingSanitizedReviewSnapshot> materialize(Instant,
                                                                      std::vector<autotracking::AutotrackingCommittedSpan>,
                                                                      autotracking::AutotrackingDayWindow,
                                                                      std::set<std::string>) override {
    if (held) co_await gate->future();
    autotracking::AutotrackingSanitizedReviewSnapshot snapshot;
    snapshot.suggestions = drafts;
    snapshot.freshness = autotracking::AutotrackingProjectionFreshness{dayAt(14), dayAt(14)};
    co_return snapshot;
  }
  Task<autotracking::AutotrackingSummarySnapshot> summarize(Instant, std::vector<autotracking::AutotrackingCommittedSpan>,
                                                            autotracking::AutotrackingSummaryWindow) override {
    co_return autotracking::AutotrackingSummarySnapshot{};
  }
  const std::optional<autotracking::AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const override {
    return diagnostics_;
  }

  std::vector<AutotrackingSanitizedSuggestion> drafts;
  bool held = false;
  std::shared_ptr<Completer<void>> gate = std::make_shared<Completer<void>>();

 private:
  std::optional<autotracking::AutotrackingReviewSourceMaterializationDiagnostics> diagnostics_;
};

// A busy working day: twelve suggestions of 20 to 55 minutes between 08:00
// and 13:30, then nothing until the evening.
std::vector<AutotrackingSanitizedSuggestion> busyDay() {
  const char* titles[] = {"Mail",      "Standup",    "Design review", "Code review", "Release notes", "Lunch plans",
                          "Planning",  "Interviews", "Bug triage",    "Docs",        "Support",       "Wrap-up"};
  std::vector<AutotrackingSanitizedSuggestion> drafts;
  Instant at = dayAt(8);
  for (int i = 0; i < 12; ++i) {
    const auto length = std::chrono::minutes(20 + (i * 7) % 36);
    drafts.push_back(piece("busy-" + std::to_string(i), "s" + std::to_string(i), at, at + length,
                           "ev-" + std::to_string(i), titles[i]));
    at += length + 3min;
  }
  return drafts;
}

class TimelineScreenshotsTest : public timeline_test::TimelineControllerGuiWorld {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    held_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10, 5), "ev-a", "Design review"),
                     piece("draft-b", "s2", dayAt(10, 30), dayAt(11), "ev-b", "Mail")};
  }

  void TearDown() override {
    close();
    ReviewServiceWorld::TearDown();
  }

  // The review service over the held source.
  void openService() {
    makeStore();
    gateway_ = std::make_shared<autotracking::EpochsBlocAutotrackingEpochGateway>(store_);
    reviewStore_ = std::make_shared<autotracking::SqliteAutotrackingReviewStore>(
        autotracking::SqliteAutotrackingReviewStore::databasePathFor(dir_.path()));
    service_ = autotracking::AutotrackingReviewService::create(policy_, gateway_, autotracking::review_test::kProfile,
                                                               held_, reviewStore_);
  }

  void close() {
    if (held_->held) {
      held_->held = false;
      held_->gate->complete();
    }
    view_.reset();
    frame_.reset();
    window_.reset();
    if (controller_) controller_->dispose();
    controller_.reset();
  }

  // The view in a window of the application's size, in `mode`.
  void show(ThemeMode mode, int width = 396, bool waitForLoad = true) {
    if (!service_) openService();
    mode_ = mode;
    ProductionDayTimelineCollaborators collaborators = timelineCollaborators();
    controller_ = ProductionDayTimelineController::create(std::move(collaborators));
    editor_ = std::make_shared<ProductionTimelineEntryEditorController>();
    period_ = std::make_shared<TimelinePeriodController>(
        controller_, std::make_shared<ProductionTimelineDaySummarySource>(service_, &runtime_, clock_), clock_);
    ProductionDayTimelineView::Inputs inputs;
    inputs.controller = controller_;
    inputs.entryEditor = editor_;
    inputs.period = period_;
    inputs.refresh = []() -> Task<void> { co_return; };
    view_ = std::make_unique<ProductionDayTimelineView>(std::move(inputs));
    MaterialTheme material;
    frame_ = std::make_unique<AppFrame>("Quillvane", material.light(), material.dark(), mode);
    frame_->add(*view_);
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(width, 720);
    window_->add(*frame_);
    window_->showAndWait();
    if (waitForLoad) {
      ASSERT_TRUE(runUntil([&] { return controller_->status() != ProductionTimelineStatus::loading; }));
    }
    settle();
  }

  void settle() {
    qv::testing::waitForFrames(*view_, 4);
    qv::testing::pumpEvents();
  }

  Cairo::RefPtr<Cairo::ImageSurface> save(const std::string& state, Gtk::Window* dialog = nullptr) {
    settle();
    auto surface = qv::testing::renderWithDialog(*frame_, dialog);
    const auto file = qv::testing::screenshotDirectory() / ("timeline-" + state + "-" + themeName(mode_) + ".png");
    surface->write_to_png(file.string());
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(surface->get_width(), window_->get_allocated_width());
    return surface;
  }

  // x, y of `widget` in the frame.
  std::pair<int, int> originOf(Gtk::Widget& widget) {
    int x = 0;
    int y = 0;
    widget.translate_coordinates(*frame_, 0, 0, x, y);
    return {x, y};
  }
  int centreX(Gtk::Widget& widget) { return originOf(widget).first + widget.get_allocated_width() / 2; }
  int centreY(Gtk::Widget& widget) { return originOf(widget).second + widget.get_allocated_height() / 2; }

  // Every visible span's block: at the gutter's edge, the pane's width less
  // 26, as tall as its minutes at the zoom, and drawn (not the background).
  void checkBlocks(const Cairo::RefPtr<Cairo::ImageSurface>& surface) {
    timeline::TimelineStrip& strip = view_->strip();
    const double zoom = strip.zoom();
    const int paneWidth = strip.layout().get_allocated_width();
    const guint32 background = qv::testing::pixelAt(surface, 4, surface->get_height() / 2);
    int drawn = 0;
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      SCOPED_TRACE(span.title);
      timeline::TimelineBlock* block = strip.blockFor(span.id);
      ASSERT_NE(block, nullptr);
      const Gtk::Allocation box = block->get_allocation();
      const double minutes = std::chrono::duration<double>(span.end - span.start).count() / 60.0;
      EXPECT_NEAR(box.get_height(), minutes * zoom, 1.5) << "a block of " << minutes << " minutes";
      EXPECT_GE(box.get_height(), 30);
      EXPECT_EQ(box.get_x(), static_cast<int>(kStripGutterWidth));
      EXPECT_EQ(box.get_width(), paneWidth - 26);
      EXPECT_NEAR(box.get_y(), strip.geometry().offsetAt(span.start) + kStripHeaderHeight, 1.0);
      // Inside the viewport, its middle is painted in the block's own colours.
      const auto [x, y] = originOf(*block);
      const int middleY = y + box.get_height() / 2;
      const int stripTop = originOf(strip).second + static_cast<int>(kStripHeaderHeight);
      if (middleY > stripTop + 30 && middleY < originOf(strip).second + strip.get_allocated_height() - 40) {
        EXPECT_NE(qv::testing::pixelAt(surface, x + box.get_width() - 6, middleY), background)
            << "the block is not drawn";
        ++drawn;
      }
    }
    EXPECT_GT(drawn, 0) << "no block inside the viewport";
  }

  // Scrolls the strip so that `at` is near the top of its viewport.
  void scrollTo(Instant at) {
    timeline::TimelineStrip& strip = view_->strip();
    strip.scroller().get_vadjustment()->set_value(strip.geometry().offsetAt(at));
    settle();
  }

  void pointerOnContent(GdkEventType type, double y) {
    timeline::TimelineStrip& strip = view_->strip();
    GdkEvent* e = gdk_event_new(type);
    GdkWindow* bin = strip.layout().get_bin_window()->gobj();
    gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    e->motion.window = GDK_WINDOW(g_object_ref(bin));
    e->motion.x = 200;
    e->motion.y = y;
    e->motion.time = GDK_CURRENT_TIME;
    gtk_main_do_event(e);
    gdk_event_free(e);
    settle();
  }

  // Frame coordinates of a point of the strip's content (the scrolled
  // layout), read off a placed block.
  std::pair<double, double> frameOfContent(double x, double y) {
    timeline::TimelineStrip& strip = view_->strip();
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (timeline::TimelineBlock* block = strip.blockFor(span.id)) {
        const auto [bx, by] = originOf(*block);
        return {bx - block->get_allocation().get_x() + x, by - block->get_allocation().get_y() + y};
      }
    }
    ADD_FAILURE() << "no block to place the content by";
    return {0, 0};
  }

  // Where a span from `start` to `end` lies in the frame: left, top, right, bottom.
  std::array<double, 4> frameRectOf(Instant start, Instant end) {
    timeline::TimelineStrip& strip = view_->strip();
    const timeline::TimelineRect r =
        timeline::timelineSpanRect(strip.geometry(), start, end, strip.layout().get_allocated_width(), 2);
    const auto [left, top] = frameOfContent(r.x, r.y);
    return {left, top, left + r.width, top + r.height};
  }

  // The smallest box holding every pixel of the strip's viewport (below its
  // header) that differs between the two shots: left, top, right, bottom;
  // all -1 when none does.
  std::array<int, 4> changedInStrip(const Cairo::RefPtr<Cairo::ImageSurface>& before,
                                    const Cairo::RefPtr<Cairo::ImageSurface>& after) {
    timeline::TimelineStrip& strip = view_->strip();
    const auto [sx, sy] = originOf(strip);
    const int top = sy + static_cast<int>(kStripHeaderHeight);
    // Down to the day's end, above the inspector's texts.
    const double dayEnd = frameOfContent(0, timeline::timelineContentHeight(strip.geometry())).second;
    const int bottom = std::min({sy + strip.get_allocated_height(), after->get_height(), static_cast<int>(dayEnd)});
    const int right = std::min(sx + strip.get_allocated_width(), after->get_width());
    std::array<int, 4> box{-1, -1, -1, -1};
    for (int y = top; y < bottom; ++y) {
      for (int x = std::max(0, sx); x < right; ++x) {
        if (qv::testing::pixelAt(before, x, y) == qv::testing::pixelAt(after, x, y)) continue;
        if (box[0] < 0) box = {x, y, x, y};
        box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
      }
    }
    return box;
  }

  // What a preview added is its dashed outline, its tint and the outlines
  // inside the blocks it covers: all inside the outline, whose edges the
  // changed pixels reach on every side.
  void expectDrawnOver(const std::array<int, 4>& changed, const std::array<double, 4>& outline, double slack = 2.5) {
    ASSERT_GE(changed[0], 0) << "the preview drew nothing";
    EXPECT_NEAR(changed[0], outline[0], slack) << "left edge";
    EXPECT_NEAR(changed[1], outline[1], slack) << "top edge";
    EXPECT_NEAR(changed[2], outline[2], slack) << "right edge";
    EXPECT_NEAR(changed[3], outline[3], slack) << "bottom edge";
  }

  static bool near(guint32 pixel, Rgba colour, int tolerance = 3) {
    const int channels[3][2] = {{static_cast<int>((pixel >> 16) & 0xFF), colour.red},
                                {static_cast<int>((pixel >> 8) & 0xFF), colour.green},
                                {static_cast<int>(pixel & 0xFF), colour.blue}};
    for (const auto& channel : channels) {
      if (std::abs(channel[0] - channel[1]) > tolerance) return false;
    }
    return true;
  }

  timeline::TimelineStripPalette palette() const { return timeline::TimelineStripPalette::of(frame_->activeTheme().scheme); }

  // A pointer event of the primary button on the strip's content at `y`.
  void buttonOnContent(GdkEventType type, double y, guint state = 0) {
    timeline::TimelineStrip& strip = view_->strip();
    GdkEvent* e = gdk_event_new(type);
    GdkWindow* bin = strip.layout().get_bin_window()->gobj();
    gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    if (type == GDK_MOTION_NOTIFY) {
      e->motion.window = GDK_WINDOW(g_object_ref(bin));
      e->motion.x = 200;
      e->motion.y = y;
      e->motion.state = state;
      e->motion.time = GDK_CURRENT_TIME;
    } else {
      e->button.window = GDK_WINDOW(g_object_ref(bin));
      e->button.x = 200;
      e->button.y = y;
      e->button.button = 1;
      e->button.state = state;
      e->button.time = GDK_CURRENT_TIME;
    }
    gtk_main_do_event(e);
    gdk_event_free(e);
    settle();
  }

  // The panel's heading: an entry's name and times, or a mode's section.
  void checkInspector(const std::string& headline, const std::string& detail) {
    TimelineInspectorPanel* panel = view_->inspector().panel();
    ASSERT_NE(panel, nullptr);
    if (controller_->inspectorMode() == ProductionTimelineInspectorMode::edit) {
      EXPECT_EQ(panel->headingName().get_text(), headline);
      EXPECT_EQ(panel->headingTimes().get_text(), detail);
    } else {
      EXPECT_EQ(panel->sectionTitle().get_text(), headline);
      EXPECT_EQ(panel->sectionSubtitle().get_text(), detail);
    }
  }

  qv::testing::LocalZoneScope zone_{"UTC"};
  std::shared_ptr<HeldDraftsSource> held_ = std::make_shared<HeldDraftsSource>();
  ThemeMode mode_ = ThemeMode::light;
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::shared_ptr<ProductionTimelineEntryEditorController> editor_;
  std::shared_ptr<TimelinePeriodController> period_;
  std::unique_ptr<ProductionDayTimelineView> view_;
  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<qv::testing::TestWindow> window_;
};

const ThemeMode kTimelineScreenshotsThemes[] = {ThemeMode::light, ThemeMode::dark};

TEST_F(TimelineScreenshotsTest, Loading) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    held_->held = true;
    held_->gate = std::make_shared<Completer<void>>();
    show(mode, 396, false);
    ASSERT_EQ(view_->body().get_visible_child_name(), "loading");
    Gtk::Widget* spinner = view_->body().get_visible_child();
    ASSERT_NE(spinner, nullptr);
    save("loading");
    EXPECT_NEAR(centreX(*spinner), frame_->get_allocated_width() / 2, 2);
    EXPECT_NEAR(centreY(*spinner), frame_->get_allocated_height() / 2, 2);
    close();
  }
}

TEST_F(TimelineScreenshotsTest, Unavailable) {
  openService();
  service_->dispose();
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    ASSERT_EQ(view_->body().get_visible_child_name(), "unavailable");
    save("unavailable");
    Gtk::Button& retry = view_->tryAgainButton();
    EXPECT_EQ(retry.get_label(), "Try again");
    EXPECT_NEAR(centreX(retry), frame_->get_allocated_width() / 2, 2);
    const std::vector<std::string> texts = textsIn(*view_->body().get_visible_child());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Timeline unavailable"), texts.end());
    close();
  }
}

TEST_F(TimelineScreenshotsTest, BusyDay) {
  held_->drafts = busyDay();
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    ASSERT_EQ(controller_->spans().size(), 12u);
    scrollTo(dayAt(7, 50));
    auto surface = save("busy-day");
    checkBlocks(surface);
    EXPECT_EQ(view_->strip().blockFor(controller_->spans()[0].id)->get_accessible()->get_name(),
              "Suggestion, Mail, identity Mail, " + formatLocalClock(dayAt(8)) + " to " + formatLocalClock(dayAt(8, 20)));
    close();
  }
}

TEST_F(TimelineScreenshotsTest, ExpandedGapWithTheFillButtonUnderThePointer) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    timeline::TimelineStrip& strip = view_->strip();
    // The gap after the last suggestion to the day's end, expanded.
    const std::string key = timeline::timelineGapKey(dayAt(11), dayAt(24));
    Gtk::Button* gap = strip.compressedGapBreak(key);
    ASSERT_NE(gap, nullptr) << "the afternoon is not one compressed gap";
    gap->clicked();
    settle();
    ASSERT_TRUE(strip.expandedGapKeys().contains(key));
    scrollTo(dayAt(11, 30));
    pointerOnContent(GDK_MOTION_NOTIFY, strip.geometry().offsetAt(dayAt(12, 40)) + kStripHeaderHeight);
    Gtk::Button& fill = strip.gapFillButton();
    ASSERT_TRUE(fill.get_visible());
    save("expanded-gap");
    EXPECT_EQ(fill.get_allocated_width(), 20);
    EXPECT_EQ(fill.get_allocated_height(), 20);
    EXPECT_EQ(fill.get_allocation().get_x(), 1);
    // In the middle of the hovered hour, 12:00-13:00.
    const double slotMiddle = strip.geometry().offsetAt(dayAt(12, 30)) + kStripHeaderHeight;
    EXPECT_NEAR(fill.get_allocation().get_y() + 10, slotMiddle, 1.5);
    EXPECT_EQ(fill.get_tooltip_text(), "Fill 11:00 (UTC+00:00) gap");
    Gtk::Button* compact = strip.compactButton(key);
    ASSERT_NE(compact, nullptr);
    EXPECT_EQ(compact->get_tooltip_text(), "Compact this time gap");
    close();
  }
}

TEST_F(TimelineScreenshotsTest, OverlappingSuggestionsShowABadgeInTheGutter) {
  held_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10, 30), "ev-a", "Design review"),
                   piece("draft-b", "s2", dayAt(10), dayAt(11), "ev-b", "Mail")};
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    scrollTo(dayAt(8, 45));
    Gtk::Button* badge = view_->strip().overlapBadge(0);
    ASSERT_NE(badge, nullptr) << "no overlap badge";
    auto surface = save("overlap");
    EXPECT_EQ(badge->get_allocated_width(), 18);
    EXPECT_EQ(badge->get_allocated_height(), 24);
    EXPECT_EQ(badge->get_allocation().get_x(), 2);
    const timeline::TimelineAxisGeometry g = view_->strip().geometry();
    const double middle = (g.offsetAt(dayAt(10)) + g.offsetAt(dayAt(10, 30))) / 2 + kStripHeaderHeight;
    EXPECT_NEAR(badge->get_allocation().get_y() + 12, middle, 1.5);
    EXPECT_EQ(badge->get_tooltip_text(), "Resolve overlapping timeline blocks");
    checkBlocks(surface);
    close();
  }
}

TEST_F(TimelineScreenshotsTest, APresetChangeCoversTheTimelineWithUpdating) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    autotracking::AutotrackingReviewPresetSelectionState changing = preset_.value();
    changing.changing = true;
    preset_.setValue(changing);
    settle();
    ASSERT_TRUE(view_->updatingOverlay().get_visible());
    save("updating");
    EXPECT_EQ(view_->updatingOverlay().get_allocated_width(), frame_->get_allocated_width());
    EXPECT_EQ(view_->updatingOverlay().get_allocated_height(), frame_->get_allocated_height());
    const std::vector<std::string> texts = textsIn(view_->updatingOverlay());
    EXPECT_EQ(texts, std::vector<std::string>{"Updating timeline"});
    EXPECT_FALSE(view_->strip().presetPicker().get_sensitive()) << "the picker is locked during a change";
    changing.changing = false;
    preset_.setValue(changing);
    settle();
    close();
  }
}

TEST_F(TimelineScreenshotsTest, ADirtyEditorAsksBeforeItIsReplaced) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    editor_->open(dayAt(11, 15), dayAt(12));
    ASSERT_TRUE(runUntil([&] { return view_->editor() != nullptr; }));
    qv::testing::giveKeyboardFocus(*window_);
    qv::testing::typeText(*window_, "Notes");
    settle();
    editor_->open(dayAt(13), dayAt(13, 30));
    ASSERT_TRUE(runUntil([&] { return view_->discardDialog() != nullptr && view_->discardDialog()->get_mapped(); }));
    Gtk::Dialog& dialog = *view_->discardDialog();
    settle();
    save("editor-discard", &dialog);
    const std::vector<std::string> texts = textsIn(dialog);
    for (const char* expected : {"Discard this new entry?", "Your uncreated changes will be lost.", "Keep editing",
                                 "Discard"}) {
      EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
    }
    Gtk::Widget* keep = dialog.get_widget_for_response(Gtk::RESPONSE_CANCEL);
    Gtk::Widget* discard = dialog.get_widget_for_response(Gtk::RESPONSE_ACCEPT);
    ASSERT_NE(keep, nullptr);
    ASSERT_NE(discard, nullptr);
    int keepX = 0;
    int discardX = 0;
    int y = 0;
    keep->translate_coordinates(dialog, 0, 0, keepX, y);
    discard->translate_coordinates(dialog, 0, 0, discardX, y);
    EXPECT_LT(keepX, discardX) << "Keep editing comes before Discard";
    EXPECT_EQ(view_->editor()->preparedRange().start, dayAt(11, 15));
    EXPECT_EQ(view_->editor()->preparedRange().end, dayAt(12));
    keep->activate();
    ASSERT_TRUE(runUntil([&] { return !editor_->request().has_value(); }));
    close();
  }
}

TEST_F(TimelineScreenshotsTest, ANarrowPaneShowsThePickerAsAnIcon) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode, 320);
    scrollTo(dayAt(8, 45));
    auto surface = save("narrow");
    EXPECT_EQ(surface->get_width(), 320);
    Gtk::MenuButton& picker = view_->strip().presetPicker();
    EXPECT_EQ(picker.get_allocated_width(), 36);
    EXPECT_EQ(picker.get_allocated_height(), 28);
    EXPECT_EQ(view_->strip().refreshButton().get_allocated_width(), 28);
    checkBlocks(surface);
    close();
  }
}

TEST_F(TimelineScreenshotsTest, AnArmedSplitShowsItsMarkerAndBothParts) {
  auto& designReview = held_->drafts.front();
  designReview.boundaries = {dayAt(9, 30)};
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    scrollTo(dayAt(8, 45));
    const ProductionTimelineSpan span = controller_->spans().front();
    controller_->selectSingle(span.id);
    ASSERT_TRUE(controller_->enterSplitMode());
    settle();
    auto before = qv::testing::renderWidget(*frame_);
    controller_->armSplitAt(dayAt(9, 32));
    ASSERT_EQ(controller_->armedSplitAt(), dayAt(9, 30));
    const auto preview = controller_->pendingPreview();
    ASSERT_TRUE(preview && preview->valid);
    EXPECT_EQ(preview->spans,
              (std::vector<ProductionTimelinePendingSpan>{{dayAt(9), dayAt(9, 30)}, {dayAt(9, 30), dayAt(10, 5)}}));
    auto surface = save("split");
    checkBlocks(surface);

    // The marker runs across the block at 09:30 in the primary colour, after
    // the scissors at the block's left.
    const auto [left, markerY] = frameOfContent(
        kStripGutterWidth, view_->strip().geometry().offsetAt(dayAt(9, 30)) + kStripHeaderHeight);
    const std::array<double, 4> block = frameRectOf(dayAt(9), dayAt(10, 5));
    const Rgba marker = palette().primary;
    for (double x : {block[0] + 20, (block[0] + block[2]) / 2, block[2] - 20}) {
      const int y = static_cast<int>(std::floor(markerY));
      EXPECT_TRUE(near(qv::testing::pixelAt(surface, static_cast<int>(x), y), marker) ||
                  near(qv::testing::pixelAt(surface, static_cast<int>(x), y - 1), marker))
          << "no marker at x " << x << ", y " << markerY;
    }
    int glyph = 0;
    for (int dx = 0; dx < 13; ++dx) {
      for (int dy = -6; dy <= 6; ++dy) {
        if (near(qv::testing::pixelAt(surface, static_cast<int>(left) + dx, static_cast<int>(markerY) + dy), marker, 48)) {
          ++glyph;
        }
      }
    }
    EXPECT_GT(glyph, 8) << "no scissors at the marker's start";
    // Both parts' outlines together cover the block.
    const std::array<int, 4> changed = changedInStrip(before, surface);
    expectDrawnOver(changed, {block[0], block[1], block[2], block[3]});

    Gtk::Button* confirm = view_->inspector().panel()->button("production-split-confirm");
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(confirm->get_mapped());
    EXPECT_TRUE(confirm->is_sensitive());
    EXPECT_EQ(confirm->get_label(), "Split");
    EXPECT_EQ(view_->inspector().panel()->button("production-visible-split"), nullptr);
    checkInspector("Split suggestion", "09:00 (UTC+00:00)–10:05 (UTC+00:00) · 1h 5m");
    close();
  }
}

TEST_F(TimelineScreenshotsTest, TwoSelectedSuggestionsPreviewTheirMerge) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    scrollTo(dayAt(8, 45));
    const std::vector<ProductionTimelineSpan> spans = controller_->spans();
    ASSERT_EQ(spans.size(), 2u);
    controller_->selectSingle(spans[0].id);
    settle();
    auto before = qv::testing::renderWidget(*frame_);
    controller_->toggleSelection(spans[1].id);
    const auto preview = controller_->pendingPreview();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->kind, ProductionTimelinePendingMutationKind::merge);
    EXPECT_EQ(preview->spans, (std::vector<ProductionTimelinePendingSpan>{{dayAt(9), dayAt(11)}}));
    auto surface = save("merge-preview");
    checkBlocks(surface);
    // One outline from the first suggestion's start to the second's end,
    // over the free time between them too.
    expectDrawnOver(changedInStrip(before, surface), frameRectOf(dayAt(9), dayAt(11)));
    checkInspector("Merge suggestions", "2 suggestions · 1h 35m");
    close();
  }
}

TEST_F(TimelineScreenshotsTest, ADraggedEdgePreviewsTheAdjustedBlock) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    scrollTo(dayAt(8, 45));
    const ProductionTimelineSpan mail = controller_->spans().back();
    ASSERT_EQ(mail.title, "Mail");
    controller_->selectSingle(mail.id);
    settle();
    auto before = qv::testing::renderWidget(*frame_);
    // Its start dragged from 10:30 up to 10:15.
    controller_->previewBoundaryRange(mail.id, mail.end, dayAt(10, 15), true);
    const auto preview = controller_->pendingPreview();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->kind, ProductionTimelinePendingMutationKind::boundary);
    EXPECT_TRUE(preview->valid) << preview->message.value_or("");
    EXPECT_EQ(preview->spans, (std::vector<ProductionTimelinePendingSpan>{{dayAt(10, 15), dayAt(11)}}));
    auto surface = save("boundary-preview");
    checkBlocks(surface);
    expectDrawnOver(changedInStrip(before, surface), frameRectOf(dayAt(10, 15), dayAt(11)));
    checkInspector("Suggested entry", "10:30 (UTC+00:00)–11:00 (UTC+00:00) · 30m");
    close();
  }
}

TEST_F(TimelineScreenshotsTest, ADraggedSharedBoundaryPreviewsBothEpochs) {
  add(test::correctionEpoch("e1", dayAt(11, 10), dayAt(11, 40), "Client call"));
  add(test::correctionEpoch("e2", dayAt(11, 40), dayAt(12, 10), "Follow-up"));
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    scrollTo(dayAt(9, 50));
    controller_->selectSingle("e1");
    controller_->toggleSelection("e2");
    ASSERT_TRUE(controller_->sharedBoundaryPair());
    settle();
    auto before = qv::testing::renderWidget(*frame_);
    controller_->previewSharedBoundary(dayAt(11, 50));
    const auto preview = controller_->pendingPreview();
    ASSERT_TRUE(preview);
    EXPECT_TRUE(preview->valid) << preview->message.value_or("");
    EXPECT_EQ(preview->spans, (std::vector<ProductionTimelinePendingSpan>{{dayAt(11, 10), dayAt(11, 50)},
                                                                          {dayAt(11, 50), dayAt(12, 10)}}));
    auto surface = save("shared-boundary");
    checkBlocks(surface);
    expectDrawnOver(changedInStrip(before, surface), frameRectOf(dayAt(11, 10), dayAt(12, 10)));
    // The two outlines meet at the moved boundary, 10 minutes below the old one.
    const auto [x, boundaryY] =
        frameOfContent(0, view_->strip().geometry().offsetAt(dayAt(11, 50)) + kStripHeaderHeight);
    const auto [unused, oldY] =
        frameOfContent(0, view_->strip().geometry().offsetAt(dayAt(11, 40)) + kStripHeaderHeight);
    EXPECT_NEAR(boundaryY - oldY, 10 * view_->strip().zoom(), 1.0);
    EXPECT_EQ(view_->strip().blockFor("e1")->get_accessible()->get_name(),
              "Epoch, Client call, identity Client call, " + formatLocalClock(dayAt(11, 10)) + " to " +
                  formatLocalClock(dayAt(11, 40)));
    checkInspector("Merge Epochs", "2 Epochs · 1h");
    close();
  }
}

TEST_F(TimelineScreenshotsTest, ARangeDraggedOverFreeTimeShowsWhatItWillCreate) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    scrollTo(dayAt(8, 45));
    const timeline::TimelineAxisGeometry g = view_->strip().geometry();
    const double from = g.offsetAt(dayAt(10, 8)) + kStripHeaderHeight;
    const double to = g.offsetAt(dayAt(10, 27)) + kStripHeaderHeight;
    buttonOnContent(GDK_BUTTON_PRESS, from);
    buttonOnContent(GDK_MOTION_NOTIFY, (from + to) / 2, GDK_BUTTON1_MASK);
    buttonOnContent(GDK_MOTION_NOTIFY, to, GDK_BUTTON1_MASK);
    timeline::TimelineDragRange& range = view_->strip().dragRangeWidget();
    ASSERT_TRUE(range.get_mapped()) << "the drag shows no range";
    auto surface = save("drag-range");
    checkBlocks(surface);
    const std::array<double, 4> expected = frameRectOf(dayAt(10, 8), dayAt(10, 27));
    const auto [x, y] = originOf(range);
    EXPECT_NEAR(x, expected[0], 1.0);
    EXPECT_NEAR(y, expected[1], 1.0);
    EXPECT_NEAR(range.get_allocated_width(), expected[2] - expected[0], 1.0);
    EXPECT_NEAR(range.get_allocated_height(), 19 * view_->strip().zoom(), 1.5) << "19 minutes";
    const guint32 background = qv::testing::pixelAt(surface, 4, surface->get_height() / 2);
    EXPECT_NE(qv::testing::pixelAt(surface, static_cast<int>(x) + range.get_allocated_width() / 2,
                                   static_cast<int>(y) + range.get_allocated_height() / 2),
              background)
        << "the range is not drawn";
    const std::string name = range.get_accessible()->get_name();
    EXPECT_TRUE(name.starts_with("New entry from 10:08")) << name;
    EXPECT_NE(name.find(" to 10:27"), std::string::npos) << name;
    buttonOnContent(GDK_BUTTON_RELEASE, to);
    ASSERT_TRUE(runUntil([&] { return view_->editor() != nullptr; })) << "releasing opens no editor";
    close();
  }
}

// A drag on the sole selected Epoch e1 (11:10 to 11:40) by the mouse, from
// local y `from` by `dy` pixels, left held for the shot.
class TimelineManipulationScreenshots : public TimelineScreenshotsTest {
 protected:
  void SetUp() override {
    TimelineScreenshotsTest::SetUp();
    add(test::correctionEpoch("e1", dayAt(11, 10), dayAt(11, 40), "Client call"));
    add(test::correctionEpoch("e2", dayAt(12), dayAt(12, 30), "Follow-up"));
  }

  timeline::TimelineBlock& selectE1(ThemeMode mode) {
    // Wide enough that the strip beside the inspector shows the blocks' texts.
    show(mode, 900);
    scrollTo(dayAt(9, 50));
    controller_->selectSingle("e1");
    settle();
    timeline::TimelineBlock* block = view_->strip().blockFor("e1");
    EXPECT_NE(block, nullptr);
    return *block;
  }

  void holdDrag(timeline::TimelineBlock& block, double from, double dy) {
    qv::testing::sendPointer(block, GDK_BUTTON_PRESS, 40, from);
    for (int step = 1; step <= 4; ++step) {
      qv::testing::sendPointer(block, GDK_MOTION_NOTIFY, 40, from + dy * step / 4, 1, GDK_BUTTON1_MASK);
    }
    settle();
  }

  // Lets the held drag go without committing it.
  void letGo(timeline::TimelineBlock& block) {
    block.cancelManipulation();
    qv::testing::sendPointer(block, GDK_BUTTON_RELEASE, 40, 0, 1, GDK_BUTTON1_MASK);
    settle();
  }
};

TEST_F(TimelineManipulationScreenshots, TheTopEdgeDraggedDownFadesTheBlockUnderItsPreview) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    timeline::TimelineBlock& e1 = selectE1(mode);
    auto before = qv::testing::renderWidget(*frame_);
    holdDrag(e1, 2, 24);
    const auto preview = controller_->pendingPreview();
    ASSERT_TRUE(preview);
    EXPECT_TRUE(preview->valid) << preview->message.value_or("");
    EXPECT_EQ(preview->spans, (std::vector<ProductionTimelinePendingSpan>{{dayAt(11, 25), dayAt(11, 40)}}));
    auto surface = save("edge-drag");
    checkBlocks(surface);
    // The faded block keeps its place; the preview lies inside it.
    expectDrawnOver(changedInStrip(before, surface), frameRectOf(dayAt(11, 10), dayAt(11, 40)));
    const auto [x, y] = originOf(e1);
    const guint32 rested = qv::testing::pixelAt(before, x + e1.get_allocated_width() - 6, y + 8);
    EXPECT_NE(qv::testing::pixelAt(surface, x + e1.get_allocated_width() - 6, y + 8), rested)
        << "the replaced block is not drawn faint";
    letGo(e1);
    EXPECT_FALSE(controller_->pendingPreview());
    close();
  }
}

TEST_F(TimelineManipulationScreenshots, TheBodyDraggedDownPreviewsTheWholeBlockLater) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    timeline::TimelineBlock& e1 = selectE1(mode);
    auto before = qv::testing::renderWidget(*frame_);
    holdDrag(e1, 24, 24);
    const auto preview = controller_->pendingPreview();
    ASSERT_TRUE(preview);
    EXPECT_TRUE(preview->valid) << preview->message.value_or("");
    EXPECT_EQ(preview->spans, (std::vector<ProductionTimelinePendingSpan>{{dayAt(11, 25), dayAt(11, 55)}}));
    auto surface = save("body-drag");
    checkBlocks(surface);
    expectDrawnOver(changedInStrip(before, surface), frameRectOf(dayAt(11, 10), dayAt(11, 55)));
    letGo(e1);
    close();
  }
}

TEST_F(TimelineManipulationScreenshots, ABodyDraggedOntoTheNextEpochPreviewsInTheErrorColour) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    timeline::TimelineBlock& e1 = selectE1(mode);
    holdDrag(e1, 24, 40);
    const auto preview = controller_->pendingPreview();
    ASSERT_TRUE(preview);
    EXPECT_FALSE(preview->valid) << "11:35 to 12:05 overlaps the 12:00 Epoch";
    auto surface = save("invalid-drag");
    checkBlocks(surface);
    // The dashed outline in the error colour, on the preview's edges.
    const std::array<double, 4> outline = frameRectOf(dayAt(11, 35), dayAt(12, 5));
    int onEdges = 0;
    for (int y = static_cast<int>(outline[1]) - 2; y <= static_cast<int>(outline[3]) + 2; ++y) {
      for (int x = static_cast<int>(outline[0]) - 2; x <= static_cast<int>(outline[2]) + 2; ++x) {
        const bool edge = std::min({std::abs(x - outline[0]), std::abs(x - outline[2]), std::abs(y - outline[1]),
                                    std::abs(y - outline[3])}) <= 2;
        if (edge && near(qv::testing::pixelAt(surface, x, y), palette().error, 48)) ++onEdges;
      }
    }
    EXPECT_GT(onEdges, 12) << "the invalid preview is not outlined in the error colour";
    EXPECT_EQ(preview->message.value_or(""), "The moved or resized Epoch would overlap another Epoch.");
    letGo(e1);
    close();
  }
}

TEST_F(TimelineManipulationScreenshots, ALongPressAndDragDrawsTheRangeItWillCreate) {
  for (ThemeMode mode : kTimelineScreenshotsThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    scrollTo(dayAt(8, 45));
    timeline::TimelineStrip& strip = view_->strip();
    const timeline::TimelineAxisGeometry g = strip.geometry();
    auto touch = [&](GdkEventType type, double contentY) {
      GdkEvent* event = gdk_event_new(type);
      const double offset = strip.scroller().get_vadjustment()->get_value();
      event->touch.window = GDK_WINDOW(g_object_ref(strip.layout().get_bin_window()->gobj()));
      event->touch.sequence = reinterpret_cast<GdkEventSequence*>(std::intptr_t{1});
      event->touch.x = 200;
      event->touch.y = contentY;
      event->touch.x_root = 200;
      event->touch.y_root = contentY - offset;
      strip.touchAdapter().handleTouchEvent(event->touch);
      gdk_event_free(event);
      settle();
    };
    const double from = g.offsetAt(dayAt(10, 8)) + kStripHeaderHeight;
    const double to = g.offsetAt(dayAt(10, 27)) + kStripHeaderHeight;
    touch(GDK_TOUCH_BEGIN, from);
    ASSERT_TRUE(runUntil([&] { return strip.touchState().touchRangeActive(); })) << "the 500 ms long press";
    touch(GDK_TOUCH_UPDATE, (from + to) / 2);
    touch(GDK_TOUCH_UPDATE, to);
    timeline::TimelineDragRange& range = strip.dragRangeWidget();
    ASSERT_TRUE(range.get_mapped()) << "the touch sweep shows no range";
    auto surface = save("touch-range");
    checkBlocks(surface);
    const std::array<double, 4> expected = frameRectOf(dayAt(10, 8), dayAt(10, 27));
    const auto [x, y] = originOf(range);
    EXPECT_NEAR(x, expected[0], 1.0);
    EXPECT_NEAR(y, expected[1], 1.0);
    EXPECT_NEAR(range.get_allocated_height(), 19 * strip.zoom(), 1.5) << "19 minutes";
    const guint32 background = qv::testing::pixelAt(surface, 4, surface->get_height() / 2);
    EXPECT_NE(qv::testing::pixelAt(surface, static_cast<int>(x) + range.get_allocated_width() / 2,
                                   static_cast<int>(y) + range.get_allocated_height() / 2),
              background)
        << "the range is not drawn";
    touch(GDK_TOUCH_END, to);
    ASSERT_TRUE(runUntil([&] { return view_->editor() != nullptr; })) << "lifting the finger opens no editor";
    close();
  }
}

}  // namespace
}  // namespace qv
