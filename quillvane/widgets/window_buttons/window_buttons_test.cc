#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "quillvane/widgets/window_buttons/window_button_colors.h"
#include "quillvane/widgets/window_buttons/window_buttons_state.h"

namespace qv {
namespace {

class RecordingControls : public WindowControls {
 public:
  void startMove(const PointerPress&) override { calls.push_back("startMove"); }
  void startResize(WindowEdge, const PointerPress&) override { calls.push_back("startResize"); }
  bool isMaximized() override { return maximized; }
  void maximize() override { calls.push_back("maximize"); }
  void unmaximize() override { calls.push_back("unmaximize"); }
  void minimize() override { calls.push_back("minimize"); }
  void close() override { calls.push_back("close"); }

  std::vector<std::string> calls;
  bool maximized = false;
};

TEST(WindowButtonColorsTest, PressedBeatsHoverBeatsNormal) {
  const WindowButtonColors& c = closeButtonColors();
  struct Case {
    MouseState state;
    Rgba background;
    Rgba icon;
  };
  std::vector<Case> cases = {
      {{false, false}, kTransparent, Rgba::fromArgb(0xFF805306)},
      {{true, false}, Rgba::fromArgb(0xFFD32F2F), Rgba::fromArgb(0xFFFFFFFF)},
      {{true, true}, Rgba::fromArgb(0xFFB71C1C), Rgba::fromArgb(0xFFF0F0F0)},
      {{false, true}, Rgba::fromArgb(0xFFB71C1C), Rgba::fromArgb(0xFFF0F0F0)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state.toString());
    EXPECT_EQ(getBackgroundColor(c, k.state), k.background);
    EXPECT_EQ(getIconColor(c, k.state), k.icon);
  }
  EXPECT_EQ(getBackgroundColor(buttonColors(), {true, false}), Rgba::fromArgb(0xFFF6A00C));
  EXPECT_EQ(getIconColor(buttonColors(), {true, true}), Rgba::fromArgb(0xFFFFD500));
  EXPECT_EQ(WindowButtonColors{}.iconMouseDown, defaultButtonColors().iconMouseDown);
}

TEST(MouseStateTest, TextFormNamesBothFlags) {
  EXPECT_EQ((MouseState{true, false}).toString(), "isMouseDown: false - isMouseOver: true");
}

TEST(MouseStateTrackerTest, ATapClearsBothFlagsAndAsksForTheAction) {
  MouseStateTracker tracker;
  tracker.pointerEntered();
  tracker.pressed();
  EXPECT_EQ(tracker.state(), (MouseState{true, true}));
  EXPECT_TRUE(tracker.released(true));
  EXPECT_EQ(tracker.state(), (MouseState{false, false}));
}

TEST(MouseStateTrackerTest, APressReleasedOffTheButtonIsCancelled) {
  MouseStateTracker tracker;
  tracker.pointerEntered();
  tracker.pressed();
  tracker.pointerLeft();
  EXPECT_FALSE(tracker.released(false));
  EXPECT_EQ(tracker.state(), (MouseState{false, false}));
  EXPECT_FALSE(tracker.released(true)) << "a release without a press";
}

TEST(WindowButtonsStateTest, MaximizeTogglesAndMinimizeOrCloseForgetIt) {
  RecordingControls controls;
  int changes = 0;
  WindowButtonsState state(controls, [&] { ++changes; });

  state.maximizeOrRestore();
  EXPECT_TRUE(state.maximized());
  state.maximizeOrRestore();
  EXPECT_FALSE(state.maximized());
  state.maximizeOrRestore();
  state.minimize();
  EXPECT_FALSE(state.maximized());
  state.maximizeOrRestore();
  state.close();
  EXPECT_FALSE(state.maximized());
  EXPECT_THAT(controls.calls,
              ::testing::ElementsAre("maximize", "unmaximize", "maximize", "minimize", "maximize", "close"));
  EXPECT_EQ(changes, 6);
}

TEST(WindowButtonsStateTest, FlagIgnoresMaximizeFromElsewhere) {
  RecordingControls controls;
  WindowButtonsState state(controls);
  controls.maximized = true;  // a double click on the title bar
  state.maximizeOrRestore();
  EXPECT_THAT(controls.calls, ::testing::ElementsAre("maximize"));
  EXPECT_TRUE(state.maximized());
}

}  // namespace
}  // namespace qv
