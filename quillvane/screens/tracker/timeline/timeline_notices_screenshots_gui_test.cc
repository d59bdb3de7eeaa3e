// The day view's notices over the real controller, light and dark, in a
// narrow, a middling and a wide window: "Timeline time corrected" after an
// edge drag, a refused drag's message and "Suggestion accepted" after the
// inspector's Accept is clicked. None covers a button that stays in place
// (the inspector's shelf, the strip's header and zoom band), and the notice's
// Undo reads at 4.5:1 or more on it. Saved as <build>/screenshots/
// timeline-notice-<state>-<width>-<theme>.png.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_themed_view_world.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/theme/rgba.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using autotracking::review_test::dayAt;
using autotracking::review_test::piece;
using qv::testing::runUntil;
using qv::testing::sendPointer;


struct Placed {
  std::string name;
  Gdk::Rectangle box;
};

// Every shown, sensitive button of `widget`'s tree that does not scroll, in
// `root`'s coordinates.
void fixedButtons(Gtk::Widget& widget, Gtk::Widget& root, const Gtk::Widget& notice, std::vector<Placed>& out) {
  if (&widget == &notice || !widget.get_mapped()) return;
  if (dynamic_cast<Gtk::ScrolledWindow*>(&widget) || dynamic_cast<Gtk::Layout*>(&widget)) return;
  if (dynamic_cast<Gtk::Button*>(&widget) && widget.is_sensitive()) {
    int x = 0, y = 0;
    widget.translate_coordinates(root, 0, 0, x, y);
    out.push_back({widget.get_name(), Gdk::Rectangle(x, y, widget.get_allocated_width(), widget.get_allocated_height())});
    return;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) fixedButtons(*child, root, notice, out);
  }
}

Rgba colourOf(guint32 argb) { return Rgba::fromRgb(argb & 0xFFFFFFu); }

class TimelineNoticeScreenshots : public timeline_test::TimelineThemedViewWorld,
                                  public ::testing::WithParamInterface<std::tuple<ThemeMode, int>> {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    source_->drafts = {piece("draft-a", "s1", dayAt(11), dayAt(12), "ev-a", "Design review")};
    add(test::correctionEpoch("e1", dayAt(7), dayAt(8), "Client@Planning"));
    add(test::correctionEpoch("e2", dayAt(8, 30), dayAt(9), "Client@Build"));
    open();
  }

  timeline::TimelineBlock& block(const std::string& id) {
    timeline::TimelineBlock* b = view_->strip().blockFor(id);
    EXPECT_NE(b, nullptr) << id;
    return *b;
  }

  std::string idAt(Instant start) {
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (span.start == start) return span.id;
    }
    return "";
  }

  void selectBlock(const std::string& id) {
    timeline::TimelineBlock& b = block(id);
    const double y = b.get_allocated_height() / 2.0;
    sendPointer(b, GDK_BUTTON_PRESS, 20, y, 1);
    sendPointer(b, GDK_BUTTON_RELEASE, 20, y, 1, GDK_BUTTON1_MASK);
    ASSERT_TRUE(runUntil([&] { return controller_->selectedIds() == std::vector<std::string>{id}; }));
    settle();
  }

  // A mouse drag inside the block from `fromY` to `toY`, as the display sends it.
  void drag(const std::string& id, double fromY, double toY) {
    timeline::TimelineBlock& b = block(id);
    sendPointer(b, GDK_BUTTON_PRESS, 20, fromY, 1);
    sendPointer(b, GDK_MOTION_NOTIFY, 20, (fromY + toY) / 2, 1, GDK_BUTTON1_MASK);
    sendPointer(b, GDK_MOTION_NOTIFY, 20, toY, 1, GDK_BUTTON1_MASK);
    sendPointer(b, GDK_BUTTON_RELEASE, 20, toY, 1, GDK_BUTTON1_MASK);
  }

  void waitForNotice(const std::string& text) {
    ASSERT_TRUE(runUntil([&] { return view_->snackBar().get_visible() && view_->snackBarText().get_text() == text; }))
        << "the notice reads \"" << view_->snackBarText().get_text() << "\"";
    settle();
  }

  // The notice clear of every fixed button, its Undo readable; the screenshot kept.
  void checkNotice(const std::string& state, ThemeMode mode, int width) {
    SCOPED_TRACE(state);
    Gtk::Widget& notice = view_->snackBar();
    int nx = 0, ny = 0;
    ASSERT_TRUE(notice.translate_coordinates(*frame_, 0, 0, nx, ny));
    const Gdk::Rectangle noticeBox(nx, ny, notice.get_allocated_width(), notice.get_allocated_height());
    ASSERT_GT(noticeBox.get_height(), 0);
    std::vector<Placed> buttons;
    fixedButtons(*frame_, *frame_, notice, buttons);
    ASSERT_FALSE(buttons.empty());
    for (const Placed& button : buttons) {
      Gdk::Rectangle box = button.box;
      EXPECT_FALSE(box.intersects(noticeBox))
          << "the notice at y " << ny << "+" << noticeBox.get_height() << " covers " << button.name << " at y "
          << box.get_y() << "+" << box.get_height();
    }
    auto surface = qv::testing::renderWidget(*frame_);
    const auto file = qv::testing::screenshotDirectory() /
                      ("timeline-notice-" + state + "-" + std::to_string(width) + "-" +
                       (mode == ThemeMode::dark ? "dark" : "light") + ".png");
    surface->write_to_png(file.string());
    if (!view_->snackBarUndo().get_visible()) return;
    // The notice's own colour beside its text, and the strongest pixel of Undo.
    const Rgba background = colourOf(qv::testing::pixelAt(surface, nx + 3, ny + noticeBox.get_height() / 2));
    int ux = 0, uy = 0;
    ASSERT_TRUE(view_->snackBarUndo().translate_coordinates(*frame_, 0, 0, ux, uy));
    double best = 1;
    for (int y = uy; y < uy + view_->snackBarUndo().get_allocated_height(); ++y) {
      for (int x = ux; x < ux + view_->snackBarUndo().get_allocated_width(); ++x) {
        best = std::max(best, contrastRatio(colourOf(qv::testing::pixelAt(surface, x, y)), background));
      }
    }
    EXPECT_GE(best, 4.5) << "Undo on the notice's " << background.css();
  }

  qv::testing::LocalZoneScope zone_{"UTC"};
};

TEST_P(TimelineNoticeScreenshots, NoNoticeCoversAFixedButtonAndUndoReadsOnIt) {
  const auto [mode, width] = GetParam();
  ASSERT_NO_FATAL_FAILURE(show(mode, width, 720));

  // The Epoch's start dragged 15 minutes earlier: its shelf stays beneath.
  ASSERT_NO_FATAL_FAILURE(selectBlock("e2"));
  drag("e2", 2, -22);
  ASSERT_NO_FATAL_FAILURE(waitForNotice("Timeline time corrected"));
  ASSERT_NO_FATAL_FAILURE(checkNotice("corrected", mode, width));

  // The Epoch moved onto its neighbour: the refusal is a notice too.
  const double h = block("e2").get_allocated_height();
  drag("e2", h / 2, h / 2 - 40);
  ASSERT_TRUE(runUntil([&] {
    return view_->snackBar().get_visible() && view_->snackBarText().get_text() != "Timeline time corrected";
  })) << "the refused move showed nothing";
  settle();
  ASSERT_NO_FATAL_FAILURE(checkNotice("refused", mode, width));

  // The suggestion accepted with a click on the inspector's Accept.
  const std::string suggestion = idAt(dayAt(11));
  ASSERT_FALSE(suggestion.empty());
  ASSERT_NO_FATAL_FAILURE(selectBlock(suggestion));
  ASSERT_NE(view_->inspector().panel(), nullptr);
  Gtk::Button* accept = panel().button("production-suggestion-accept");
  ASSERT_NE(accept, nullptr);
  const double ax = accept->get_allocated_width() / 2.0;
  const double ay = accept->get_allocated_height() / 2.0;
  sendPointer(*accept, GDK_ENTER_NOTIFY, ax, ay);
  sendPointer(*accept, GDK_BUTTON_PRESS, ax, ay, 1);
  sendPointer(*accept, GDK_BUTTON_RELEASE, ax, ay, 1, GDK_BUTTON1_MASK);
  ASSERT_NO_FATAL_FAILURE(waitForNotice("Suggestion accepted"));
  ASSERT_TRUE(runUntil([&] {
    const auto selected = controller_->singleSelected();
    return selected && selected->isEpoch() && selected->start == dayAt(11) && selected->end == dayAt(12);
  })) << "the click accepted nothing";
  settle();
  ASSERT_NO_FATAL_FAILURE(checkNotice("accepted", mode, width));
}

INSTANTIATE_TEST_SUITE_P(WidthsAndThemes, TimelineNoticeScreenshots,
                         ::testing::Combine(::testing::Values(ThemeMode::light, ThemeMode::dark),
                                            ::testing::Values(396, 800, 1280)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == ThemeMode::dark ? "Dark" : "Light") +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace qv
