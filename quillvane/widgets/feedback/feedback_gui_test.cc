// The help button's accessible form and dialog, and the progress indicator.
#include <gtest/gtest.h>

#include "quillvane/widgets/feedback/accessible_help_button.h"
#include "quillvane/widgets/feedback/simple_progress_indicator.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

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

}  // namespace
}  // namespace qv
