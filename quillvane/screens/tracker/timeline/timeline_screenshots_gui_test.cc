// The day timeline view in both themes, saved as
// <build>/screenshots/timeline-<state>-<theme>.png for review: loading,
// unavailable, a busy day, an expanded gap under the pointer with its fill
// button, overlapping suggestions, a preset change updating the timeline,
// the discard question over a dirty editor, and a narrow pane. Each shot
// also checks what it drew: block sizes and edges, the centred messages,
// the button sizes and the texts, in the theme it was drawn in.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/services/autotracking/autotracking_acceptance_test_support.h"
#include "quillvane/services/autotracking/autotracking_review_identity_test_support.h"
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

class TimelineScreenshotsTest : public autotracking::review_test::ReviewServiceWorld {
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
    ProductionDayTimelineCollaborators collaborators;
    collaborators.reviewService = service_;
    collaborators.workspaceFilterBloc = filter_.get();
    collaborators.runtimeState = &runtime_;
    collaborators.privacyState = &policy_;
    collaborators.reviewPresetState = &preset_;
    collaborators.changeReviewPreset = [](autotracking::QuillvaneAutotrackingReviewPresetId) -> Task<void> {
      co_return;
    };
    collaborators.epochMutations = &store_->successfulEpochMutations();
    collaborators.clock = &clock_;
    controller_ = ProductionDayTimelineController::create(std::move(collaborators));
    editor_ = std::make_shared<ProductionTimelineEntryEditorController>();
    period_ = std::make_shared<TimelinePeriodController>(
        controller_, [this] { return CalendarDate::of(DateTime::local(clock_.now())); });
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
    auto surface = qv::testing::renderWidget(*frame_);
    if (dialog) {
      // The dialog over the middle of the window, as a window manager places it.
      auto shot = qv::testing::renderWidget(*dialog);
      auto cr = Cairo::Context::create(surface);
      cr->set_source_rgba(0, 0, 0, 0.32);
      cr->paint();
      cr->set_source(shot, (surface->get_width() - shot->get_width()) / 2.0,
                     (surface->get_height() - shot->get_height()) / 2.0);
      cr->paint();
      surface->flush();
    }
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

  qv::testing::LocalZoneScope zone_{"UTC"};
  std::shared_ptr<HeldDraftsSource> held_ = std::make_shared<HeldDraftsSource>();
  ValueNotifier<std::shared_ptr<const autotracking::AutotrackingUiState>> runtime_{
      std::make_shared<const autotracking::AutotrackingUiState>()};
  ValueNotifier<autotracking::AutotrackingReviewPresetSelectionState> preset_{
      autotracking::AutotrackingReviewPresetSelectionState{}};
  ThemeMode mode_ = ThemeMode::light;
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::shared_ptr<ProductionTimelineEntryEditorController> editor_;
  std::shared_ptr<TimelinePeriodController> period_;
  std::unique_ptr<ProductionDayTimelineView> view_;
  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<qv::testing::TestWindow> window_;
};

const ThemeMode kThemes[] = {ThemeMode::light, ThemeMode::dark};

TEST_F(TimelineScreenshotsTest, Loading) {
  for (ThemeMode mode : kThemes) {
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
  for (ThemeMode mode : kThemes) {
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
  for (ThemeMode mode : kThemes) {
    SCOPED_TRACE(themeName(mode));
    show(mode);
    ASSERT_EQ(controller_->spans().size(), 12u);
    scrollTo(dayAt(7, 50));
    auto surface = save("busy-day");
    checkBlocks(surface);
    EXPECT_EQ(view_->strip().blockFor(controller_->spans()[0].id)->get_accessible()->get_name(),
              "Suggestion: Mail, 08:00 to 08:20");
    close();
  }
}

TEST_F(TimelineScreenshotsTest, ExpandedGapWithTheFillButtonUnderThePointer) {
  for (ThemeMode mode : kThemes) {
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
  for (ThemeMode mode : kThemes) {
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
  for (ThemeMode mode : kThemes) {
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
  for (ThemeMode mode : kThemes) {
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
    EXPECT_EQ(view_->editor()->rangeLabel().get_text(), "11:15 – 12:00 · 45m");
    keep->activate();
    ASSERT_TRUE(runUntil([&] { return !editor_->request().has_value(); }));
    close();
  }
}

TEST_F(TimelineScreenshotsTest, ANarrowPaneShowsThePickerAsAnIcon) {
  for (ThemeMode mode : kThemes) {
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

}  // namespace
}  // namespace qv
