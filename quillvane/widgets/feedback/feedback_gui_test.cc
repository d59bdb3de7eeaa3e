// The help button's accessible form and dialog, and the progress indicator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "quillvane/bloc/testing/loop_wakeups.h"
#include "quillvane/widgets/feedback/accessible_help_button.h"
#include "quillvane/widgets/feedback/cairo_spinner.h"
#include "quillvane/widgets/feedback/simple_progress_indicator.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class FeedbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }
  testing::TestWindow window_;
};

TEST_F(FeedbackTest, HelpButtonReadsAsOneLabelledButton) {
  AccessibleHelpButton button("Capture depth", "Capture depth decides how much is recorded.");
  auto accessible = button.get_accessible();
  EXPECT_EQ(accessible->get_name(), "Learn more about Capture depth");
  EXPECT_EQ(accessible->get_description(), "Opens a detailed explanation.");
  EXPECT_EQ(accessible->get_role(), Atk::ROLE_PUSH_BUTTON);
  auto* box = dynamic_cast<Gtk::Box*>(button.get_child());
  ASSERT_NE(box, nullptr);
  auto children = box->get_children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(children[1])->get_text(), "Learn more");
  EXPECT_EQ(children[1]->get_accessible()->get_role(), Atk::ROLE_REDUNDANT_OBJECT);
}

TEST_F(FeedbackTest, HelpButtonOpensAnExplanationThatCloses) {
  AccessibleHelpButton button("Capture depth", "Capture depth decides how much is recorded.");
  window_.add(button);
  window_.showAndWait();

  button.clicked();
  Gtk::Dialog* dialog = button.dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->get_title(), "Capture depth");
  EXPECT_TRUE(dialog->get_modal());
  EXPECT_EQ(dialog->get_transient_for(), &window_);
  std::vector<std::string> texts;
  std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& widget) {
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) texts.push_back(label->get_text());
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) collect(*child);
    }
  };
  collect(*dialog);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Capture depth decides how much is recorded."), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Close"), texts.end());

  dialog->response(Gtk::RESPONSE_CLOSE);
  EXPECT_EQ(button.dialog(), nullptr);
  testing::pumpEvents();
}

TEST_F(FeedbackTest, ProgressIndicatorShowsTheMessageAboveAnIndeterminateBar) {
  SimpleProgressIndicator indicator("Migrating your entries…");
  window_.add(indicator);
  window_.showAndWait();
  EXPECT_EQ(indicator.messageLabel().get_text(), "Migrating your entries…");
  int labelY = 0;
  int barY = 0;
  int x = 0;
  indicator.messageLabel().translate_coordinates(indicator, 0, 0, x, labelY);
  indicator.bar().translate_coordinates(indicator, 0, 0, x, barY);
  EXPECT_LT(labelY, barY);
  EXPECT_TRUE(indicator.bar().get_style_context()->has_class("qv-linear"));
  EXPECT_EQ(indicator.bar().get_accessible()->get_name(), "Migrating your entries…");
}

// The ring: full colour at its head, fading to nothing along its tail, and
// the head where the turn puts it (clockwise from the top).
TEST(CairoSpinnerPaint, TheRingFadesFromItsHeadAndTurns) {
  constexpr int kSize = 32;
  const Gdk::RGBA black("#000000");
  for (double turn : {0.0, 0.25, 0.6}) {
    SCOPED_TRACE(turn);
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kSize, kSize);
    CairoSpinner::paint(Cairo::Context::create(surface), kSize, turn, black);
    surface->flush();
    const double lineWidth = kSize / 8.0;
    const double radius = (kSize - lineWidth) / 2;
    const auto alphaAt = [&](double angle) {
      const int x = static_cast<int>(kSize / 2.0 + radius * std::cos(angle));
      const int y = static_cast<int>(kSize / 2.0 + radius * std::sin(angle));
      return static_cast<double>(testing::pixelAt(surface, x, y) >> 24) / 255;
    };
    const double top = -M_PI / 2 + turn * 2 * M_PI;
    const double degree = M_PI / 180;
    EXPECT_GT(alphaAt(top - 12 * degree), 0.85) << "the head is not in the full colour";
    EXPECT_LT(alphaAt(top + 12 * degree), 0.15) << "the tail does not fade out";
    EXPECT_GT(alphaAt(top + 180 * degree), 0.3);
    EXPECT_LT(alphaAt(top + 180 * degree), 0.7);
    EXPECT_EQ(testing::pixelAt(surface, kSize / 2, kSize / 2) >> 24, 0u) << "the middle is not empty";
  }
}

// In a window it keeps the spinner's size, role and start and stop.
TEST_F(FeedbackTest, CairoSpinnerIsASpinnerDrawnInTheForegroundColour) {
  CairoSpinner spinner;
  window_.add(spinner);
  spinner.start();
  window_.showAndWait();
  testing::waitForFrames(spinner);
  EXPECT_TRUE(spinner.property_active().get_value());
  EXPECT_GE(spinner.get_allocated_width(), 16);
  EXPECT_GE(spinner.get_allocated_height(), 16);
  EXPECT_EQ(spinner.get_accessible()->get_role(), Atk::ROLE_ANIMATION);
  const Gdk::RGBA ink = spinner.get_style_context()->get_color(spinner.get_state_flags());
  auto surface = testing::renderWidget(spinner);
  int inked = 0;
  for (int y = 0; y < surface->get_height(); ++y) {
    for (int x = 0; x < surface->get_width(); ++x) {
      const guint32 pixel = testing::pixelAt(surface, x, y);
      if ((pixel >> 24) < 200) continue;
      ++inked;
      // Premultiplied: the colour is the channel over the alpha.
      EXPECT_NEAR(static_cast<double>((pixel >> 16) & 0xFF) / (pixel >> 24), ink.get_red(), 0.1);
    }
  }
  EXPECT_GT(inked, 4) << "nothing drawn";
  spinner.stop();
  EXPECT_FALSE(spinner.property_active().get_value());
}

// A started spinner on a stack page behind the shown one must not keep the
// frame clock running: it turns once its page is shown, and stops again
// when the page is left.
TEST_F(FeedbackTest, CairoSpinnerTurnsOnlyWhileItIsOnScreen) {
  // Tests run with animations off; a desktop runs them.
  Glib::RefPtr<Gtk::Settings> settings = Gtk::Settings::get_default();
  settings->property_gtk_enable_animations() = true;
  struct Restore {
    Glib::RefPtr<Gtk::Settings> settings;
    ~Restore() { settings->property_gtk_enable_animations() = false; }
  } restore{settings};
  Gtk::Stack stack;
  Gtk::Label front("front");
  CairoSpinner spinner;
  stack.add(front, "front");
  stack.add(spinner, "spinner");
  window_.add(stack);
  window_.showAndWait();
  stack.set_visible_child("front");
  spinner.start();
  testing::waitForFrames(front);
  test::LoopWakeups wakeups;
  const auto frameRateSleeps = [] {
    const std::vector<int> sleeps = test::LoopWakeups::sleepsDuring(1500ms);
    return std::count_if(sleeps.begin(), sleeps.end(), [](int bound) { return bound >= 0 && bound < 100; });
  };
  EXPECT_TRUE(spinner.spinning());
  EXPECT_FALSE(spinner.get_mapped());
  EXPECT_LE(frameRateSleeps(), 3) << "the unseen spinner woke the loop at the frame rate";

  stack.set_visible_child("spinner");
  ASSERT_TRUE(testing::runUntil([&] { return spinner.get_mapped(); }));
  EXPECT_TRUE(spinner.property_active().get_value());
  EXPECT_GE(frameRateSleeps(), 10) << "the shown spinner does not turn";

  stack.set_visible_child("front");
  ASSERT_TRUE(testing::runUntil([&] { return !spinner.get_mapped(); }));
  EXPECT_FALSE(spinner.property_active().get_value());
  // The page change itself takes a frame or two.
  testing::waitForFrames(front);
  EXPECT_LE(frameRateSleeps(), 3) << "the spinner left behind woke the loop at the frame rate";

  // Stopped while away, it stays still when its page comes back.
  spinner.stop();
  stack.set_visible_child("spinner");
  ASSERT_TRUE(testing::runUntil([&] { return spinner.get_mapped(); }));
  EXPECT_FALSE(spinner.spinning());
  EXPECT_FALSE(spinner.property_active().get_value());
}

}  // namespace
}  // namespace qv
