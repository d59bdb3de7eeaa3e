#include "quillvane/app/gtk_frame_events.h"

#include <gtest/gtest.h>

#include <memory>

#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using namespace qv::testing;

class GtkFrameEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { initGtkForTests(); }
};

TEST_F(GtkFrameEventsTest, APaintedFrameRunsItsCallbackOnceAndLetsItGo) {
  Gtk::Window window;
  window.set_default_size(120, 80);
  window.show_all();
  ASSERT_TRUE(runUntil([&] { return window.get_mapped(); }));
  GtkFrameEvents frames(window.gobj());

  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watched = token;
  int runs = 0;
  frames.addPostFrameCallback([token = std::move(token), &runs] { ++runs; });
  ASSERT_TRUE(runUntil([&] { return runs > 0; }));
  waitForFrames(window, 3);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(watched.expired()) << "the callback is kept after it ran";
}

TEST_F(GtkFrameEventsTest, AWindowClosedBeforeItsFrameIsPaintedFreesTheWaitingCallback) {
  auto window = std::make_unique<Gtk::Window>();
  window->show_all();
  ASSERT_TRUE(runUntil([&] { return window->get_realized(); }));
  GtkFrameEvents frames(window->gobj());

  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watched = token;
  bool ran = false;
  frames.addPostFrameCallback([token = std::move(token), &ran] { ran = true; });
  // Destroyed before the loop runs again: no frame is painted for it.
  window.reset();
  pumpEvents();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watched.expired()) << "a window closed before its frame keeps the callback alive";
}

}  // namespace
}  // namespace qv
