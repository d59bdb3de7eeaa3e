// The wrapping row at widths that hold all its buttons and at widths that
// do not: whole labels, rows ending at the row's end, no gap for a hidden
// button.
#include "quillvane/widgets/layout/wrapping_button_row.h"

#include <gtest/gtest.h>

#include <array>

#include "quillvane/widgets/layout/testing/whole_button_labels.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

class WrappingButtonRowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  // Shows the row `width` wide; the buttons' boxes in it.
  std::array<Gtk::Allocation, 3> layOut(int width) {
    window_.set_default_size(width, 200);
    window_.resize(width, 200);
    window_.showAndWait();
    EXPECT_TRUE(testing::runUntil([&] { return row_.get_allocated_width() == width; }));
    testing::pumpEvents();
    return {skip_.get_allocation(), back_.get_allocation(), finish_.get_allocation()};
  }

  void SetUp() override {
    for (Gtk::Button* button : {&skip_, &back_, &finish_}) row_.append(*button);
    column_.pack_start(row_, false, false);
    window_.add(column_);
  }

  testing::TestWindow window_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  WrappingButtonRow row_{8, 4};
  Gtk::Button skip_{"Skip"};
  Gtk::Button back_{"Previous item"};
  Gtk::Button finish_{"Finish onboarding"};
};

TEST_F(WrappingButtonRowTest, AWideRowHoldsAllButtonsOnOneLineAtItsEnd) {
  const auto boxes = layOut(600);
  EXPECT_EQ(boxes[0].get_y(), boxes[2].get_y());
  EXPECT_EQ(boxes[1].get_x(), boxes[0].get_x() + boxes[0].get_width() + 8);
  EXPECT_EQ(boxes[2].get_x() + boxes[2].get_width(), 600) << "the line ends at the row's end";
  EXPECT_EQ(test::expectButtonLabelsWhole(window_, "wide"), 3);
}

TEST_F(WrappingButtonRowTest, ANarrowRowWrapsAndCutsNoLabel) {
  const auto boxes = layOut(260);
  EXPECT_EQ(boxes[0].get_y(), boxes[1].get_y()) << "the first two still share a line";
  EXPECT_GE(boxes[2].get_y(), boxes[0].get_y() + boxes[0].get_height() + 4) << "the third wraps below";
  EXPECT_EQ(boxes[1].get_x() + boxes[1].get_width(), 260);
  EXPECT_EQ(boxes[2].get_x() + boxes[2].get_width(), 260);
  EXPECT_EQ(test::expectButtonLabelsWhole(window_, "narrow"), 3);
  EXPECT_GE(row_.get_allocated_height(), boxes[0].get_height() + 4 + boxes[2].get_height());
}

TEST_F(WrappingButtonRowTest, AHiddenButtonLeavesNoGap) {
  back_.set_no_show_all(true);
  back_.hide();
  const auto boxes = layOut(600);
  EXPECT_EQ(boxes[2].get_x(), boxes[0].get_x() + boxes[0].get_width() + 8);
  back_.show();
  // Shown, it is laid out at the next allocation.
  ASSERT_TRUE(testing::runUntil([&] { return back_.get_mapped() && back_.get_allocation().get_x() >= 0; }));
  EXPECT_EQ(back_.get_allocation().get_x(), skip_.get_allocation().get_x() + skip_.get_allocated_width() + 8);
}

}  // namespace
}  // namespace qv
