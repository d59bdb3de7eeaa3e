// The page frame's layout, its window requests and the caption buttons, with
// a recording window-controls stand-in so nothing moves the test display.
#include "quillvane/widgets/base_scaffold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillvane/services/navigation/navigator.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using testing::sendPointer;

class RecordingControls : public WindowControls {
 public:
  void startMove(const PointerPress& press) override {
    calls.push_back("move");
    lastPress = press;
  }
  void startResize(WindowEdge edge, const PointerPress& press) override {
    calls.push_back("resize:" + std::to_string(static_cast<int>(edge)));
    lastPress = press;
  }
  bool isMaximized() override {
    calls.push_back("isMaximized");
    return maximized;
  }
  void maximize() override { calls.push_back("maximize"); }
  void unmaximize() override { calls.push_back("unmaximize"); }
  void minimize() override { calls.push_back("minimize"); }
  void close() override { calls.push_back("close"); }

  std::vector<std::string> calls;
  PointerPress lastPress;
  bool maximized = false;
};

// A navigator of pages shown one at a time, like the application's: its
// first page is the root. A pop removes the top page.
class PageStack final : public Gtk::Stack, public Navigator {
 public:
  void push(Gtk::Widget& page) {
    add(page);
    page.show();
    set_visible_child(page);
  }
  Task<std::any> pushNamed(const std::string&, std::any) override { throw std::logic_error("not used"); }
  bool pop(std::any) override {
    std::vector<Gtk::Widget*> pages = get_children();
    if (pages.size() <= 1) return false;
    ++pops;
    remove(*pages.back());
    set_visible_child(*pages[pages.size() - 2]);
    return true;
  }
  void replaceNamed(const std::string&, std::any) override {}
  RoutePtr currentRoute() const override { return nullptr; }

  int pops = 0;
};

std::string resizeCall(WindowEdge edge) { return "resize:" + std::to_string(static_cast<int>(edge)); }

class BaseScaffoldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  void show(BaseScaffold& scaffold) {
    window_.add(scaffold);
    window_.showAndWait();
    ASSERT_TRUE(testing::runUntil([&] { return scaffold.get_allocated_height() >= 700; }));
  }

  BaseScaffold::Options options() {
    BaseScaffold::Options options;
    options.windowControls = controls_;
    return options;
  }

  std::shared_ptr<RecordingControls> controls_ = std::make_shared<RecordingControls>();
  testing::TestWindow window_;
  Gtk::Label child_{"body"};
};

TEST_F(BaseScaffoldTest, TitleBarIsFiftyPixelsAndTheBodyIsInsetAndPadded) {
  BaseScaffold scaffold("Quillvane", {&child_}, options());
  show(scaffold);

  EXPECT_EQ(scaffold.titleBar().get_allocated_height(), BaseScaffold::kTitleBarHeight);
  EXPECT_EQ(scaffold.titleBar().get_allocated_width(), 396);
  int x = 0;
  int y = 0;
  scaffold.body().translate_coordinates(scaffold, 0, 0, x, y);
  EXPECT_EQ(x, 4 + 10);
  EXPECT_EQ(scaffold.body().get_allocated_width(), 396 - 2 * (4 + 10));
  child_.translate_coordinates(scaffold, 0, 0, x, y);
  EXPECT_EQ(y, 50 + 10) << "children start at the top of the padded column";
  int childBottom = 0;
  scaffold.body().translate_coordinates(scaffold, 0, scaffold.body().get_allocated_height(), x, childBottom);
  EXPECT_EQ(childBottom, 720 - 4 - 10);
}

TEST_F(BaseScaffoldTest, GivenPaddingReplacesTheDefault) {
  BaseScaffold::Options given = options();
  given.bodyPadding = EdgeInsets{0, 3, 20, 0};
  BaseScaffold scaffold("Quillvane", {&child_}, given);
  show(scaffold);
  int x = 0;
  int y = 0;
  scaffold.body().translate_coordinates(scaffold, 0, 0, x, y);
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 50 + 3);
  EXPECT_EQ(scaffold.body().get_allocated_width(), 396 - 4 - 4 - 20);
}

TEST_F(BaseScaffoldTest, EdgeStripsResizeFromTheirEdgeAndNoneLiesAlongTheTop) {
  BaseScaffold scaffold("Quillvane", {&child_}, options());
  show(scaffold);
  const int bodyHeight = 720 - 50;
  struct Case {
    WindowEdge edge;
    int x, y, width, height;
  };
  std::vector<Case> cases = {
      {WindowEdge::left, 0, 0, 4, bodyHeight},
      {WindowEdge::right, 392, 0, 4, bodyHeight},
      {WindowEdge::bottom, 0, bodyHeight - 4, 396, 4},
      {WindowEdge::bottomLeft, 0, bodyHeight - 10, 10, 10},
      {WindowEdge::bottomRight, 386, bodyHeight - 10, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.edge));
    Gtk::EventBox& strip = scaffold.resizeStrip(c.edge);
    int left = 0;
    int top = 0;
    strip.translate_coordinates(scaffold, 0, 0, left, top);
    EXPECT_EQ(left, c.x);
    EXPECT_EQ(top, 50 + c.y) << "strips lie below the title bar";
    EXPECT_EQ(strip.get_allocated_width(), c.width);
    EXPECT_EQ(strip.get_allocated_height(), c.height);

    controls_->calls.clear();
    sendPointer(strip, GDK_BUTTON_PRESS, 2, 2);
    sendPointer(strip, GDK_BUTTON_RELEASE, 2, 2);
    EXPECT_THAT(controls_->calls, ::testing::ElementsAre(resizeCall(c.edge)));
    EXPECT_EQ(controls_->lastPress.button, 1);
  }
}

TEST_F(BaseScaffoldTest, DraggingTheTitleBarMovesTheWindowButAClickDoesNot) {
  BaseScaffold scaffold("Quillvane", {&child_}, options());
  show(scaffold);
  Gtk::EventBox& bar = scaffold.titleBar();

  sendPointer(bar, GDK_BUTTON_PRESS, 120, 2);
  sendPointer(bar, GDK_BUTTON_RELEASE, 120, 2);
  EXPECT_TRUE(controls_->calls.empty());

  sendPointer(bar, GDK_BUTTON_PRESS, 120, 2);
  sendPointer(bar, GDK_MOTION_NOTIFY, 122, 3, 1, GDK_BUTTON1_MASK);
  EXPECT_TRUE(controls_->calls.empty()) << "within the drag threshold";
  sendPointer(bar, GDK_MOTION_NOTIFY, 160, 20, 1, GDK_BUTTON1_MASK);
  sendPointer(bar, GDK_MOTION_NOTIFY, 200, 30, 1, GDK_BUTTON1_MASK);
  EXPECT_THAT(controls_->calls, ::testing::ElementsAre("move")) << "one move per press";
  EXPECT_EQ(controls_->lastPress.button, 1);
}

TEST_F(BaseScaffoldTest, DoubleClickAsksAndTogglesMaximizeWhileCaptionButtonKeepsItsOwnFlag) {
  BaseScaffold scaffold("Quillvane", {&child_}, options());
  show(scaffold);
  Gtk::EventBox& bar = scaffold.titleBar();

  sendPointer(bar, GDK_BUTTON_PRESS, 100, 20);
  sendPointer(bar, GDK_2BUTTON_PRESS, 100, 20);
  EXPECT_THAT(controls_->calls, ::testing::ElementsAre("isMaximized", "maximize"));
  EXPECT_EQ(scaffold.windowButtons().maximizeButton().icon(), WindowButtonIcon::maximize);

  controls_->calls.clear();
  controls_->maximized = true;
  sendPointer(bar, GDK_BUTTON_PRESS, 100, 20);
  sendPointer(bar, GDK_2BUTTON_PRESS, 100, 20);
  EXPECT_THAT(controls_->calls, ::testing::ElementsAre("isMaximized", "unmaximize"));

  controls_->calls.clear();
  WindowButton& middle = scaffold.windowButtons().maximizeButton();
  sendPointer(middle, GDK_ENTER_NOTIFY, 15, 15);
  sendPointer(middle, GDK_BUTTON_PRESS, 15, 15);
  sendPointer(middle, GDK_BUTTON_RELEASE, 15, 15);
  ASSERT_TRUE(testing::runUntil([&] { return !controls_->calls.empty(); }));
  EXPECT_THAT(controls_->calls, ::testing::ElementsAre("maximize"));
  EXPECT_EQ(middle.icon(), WindowButtonIcon::restore);
}

TEST_F(BaseScaffoldTest, CaptionButtonsSitTopRightAndRunTheirActions) {
  BaseScaffold scaffold("Quillvane", {&child_}, options());
  show(scaffold);
  WindowButtons& buttons = scaffold.windowButtons();
  int x = 0;
  int y = 0;
  buttons.translate_coordinates(scaffold, 0, 0, x, y);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(x + buttons.get_allocated_width(), 396);
  EXPECT_EQ(buttons.minimizeButton().get_allocated_width(), 30);
  EXPECT_EQ(buttons.closeButton().get_allocated_height(), 30);

  for (WindowButton* button : {&buttons.minimizeButton(), &buttons.closeButton()}) {
    sendPointer(*button, GDK_ENTER_NOTIFY, 10, 10);
    EXPECT_TRUE(button->mouseState().isMouseOver);
    sendPointer(*button, GDK_BUTTON_PRESS, 10, 10);
    EXPECT_TRUE(button->mouseState().isMouseDown);
    sendPointer(*button, GDK_BUTTON_RELEASE, 10, 10);
    EXPECT_FALSE(button->mouseState().isMouseDown);
  }
  ASSERT_TRUE(testing::runUntil([&] { return controls_->calls.size() == 2; }));
  EXPECT_THAT(controls_->calls, ::testing::ElementsAre("minimize", "close"));
}

TEST_F(BaseScaffoldTest, APressDraggedOffACaptionButtonDoesNothing) {
  BaseScaffold scaffold("Quillvane", {&child_}, options());
  show(scaffold);
  WindowButton& close = scaffold.windowButtons().closeButton();

  sendPointer(close, GDK_ENTER_NOTIFY, 10, 10);
  sendPointer(close, GDK_BUTTON_PRESS, 10, 10);
  EXPECT_EQ(close.backgroundColor(), closeButtonColors().mouseDown);
  sendPointer(close, GDK_LEAVE_NOTIFY, -5, 40);
  sendPointer(close, GDK_BUTTON_RELEASE, -5, 40);
  testing::pumpEvents();
  EXPECT_TRUE(controls_->calls.empty());
  EXPECT_EQ(close.mouseState(), MouseState{});
  EXPECT_EQ(close.backgroundColor(), kTransparent);
}

TEST_F(BaseScaffoldTest, CaptionIconsAreDrawnInTheStateColour) {
  BaseScaffold scaffold("Quillvane", {&child_}, options());
  show(scaffold);
  WindowButton& minimize = scaffold.windowButtons().minimizeButton();
  sendPointer(minimize, GDK_ENTER_NOTIFY, 10, 10);
  testing::pumpEvents();
  auto image = testing::renderWidget(minimize);
  EXPECT_EQ(testing::pixelAt(image, 2, 2), 0xFFF6A00Cu) << "hover background";
  EXPECT_EQ(testing::pixelAt(image, 12, 15), 0xFF805306u) << "the minimize line across the middle";
  EXPECT_EQ(testing::pixelAt(image, 12, 12), 0xFFF6A00Cu);
}

TEST_F(BaseScaffoldTest, CloseButtonClosesLikeTheDesktopWouldSoPreventCloseStillHolds) {
  BaseScaffold scaffold("Quillvane", {&child_}, {});
  show(scaffold);
  int closeRequests = 0;
  window_.signal_delete_event().connect(
      [&](GdkEventAny*) {
        ++closeRequests;
        return true;  // what the window manager plugin does while prevent-close is on
      },
      false);

  WindowButton& close = scaffold.windowButtons().closeButton();
  sendPointer(close, GDK_ENTER_NOTIFY, 10, 10);
  sendPointer(close, GDK_BUTTON_PRESS, 10, 10);
  sendPointer(close, GDK_BUTTON_RELEASE, 10, 10);
  ASSERT_TRUE(testing::runUntil([&] { return closeRequests == 1; }));
  EXPECT_TRUE(window_.get_visible());
}

TEST_F(BaseScaffoldTest, LeadingWidgetSitsBeforeTheTitle) {
  Gtk::Button back("Back");
  BaseScaffold::Options given = options();
  given.leading = &back;
  BaseScaffold scaffold("Settings", {&child_}, given);
  show(scaffold);
  int backX = 0;
  int titleX = 0;
  int y = 0;
  back.translate_coordinates(scaffold, 0, 0, backX, y);
  scaffold.title().translate_coordinates(scaffold, 0, 0, titleX, y);
  EXPECT_LT(backX + back.get_allocated_width(), titleX);
}

TEST_F(BaseScaffoldTest, APageAboveTheRootGetsABackButtonBeforeItsTitleThatPopsIt) {
  // The stack first, so the pages leave it before it goes.
  PageStack stack;
  BaseScaffold root("Tracker", {}, options());
  Gtk::Label aboutBody{"about"};
  BaseScaffold about("About", {&aboutBody}, options());
  stack.push(root);
  window_.add(stack);
  window_.showAndWait();
  EXPECT_FALSE(root.backButton().get_visible()) << "the root cannot go back";
  int x = 0;
  int y = 0;
  root.title().translate_coordinates(root, 0, 0, x, y);
  EXPECT_EQ(x, 16);

  stack.push(about);
  ASSERT_TRUE(testing::runUntil([&] { return about.backButton().get_allocated_width() > 1; }));
  ASSERT_TRUE(about.backButton().get_visible());
  EXPECT_EQ(about.backButton().get_tooltip_text(), "Back");
  EXPECT_EQ(about.backButton().get_accessible()->get_name(), "Back");
  int backX = 0;
  int titleX = 0;
  about.backButton().translate_coordinates(about, 0, 0, backX, y);
  about.title().translate_coordinates(about, 0, 0, titleX, y);
  EXPECT_EQ(backX, 8);
  EXPECT_LT(backX + about.backButton().get_allocated_width(), titleX);
  const int barMiddle = BaseScaffold::kTitleBarHeight / 2;
  EXPECT_NEAR(y + about.title().get_allocated_height() / 2, barMiddle, 1) << "the title stays centred in the bar";

  sendPointer(about.backButton(), GDK_BUTTON_PRESS, 5, 5);
  sendPointer(about.backButton(), GDK_BUTTON_RELEASE, 5, 5);
  ASSERT_TRUE(testing::runUntil([&] { return stack.pops == 1; }));
  EXPECT_EQ(stack.get_visible_child(), &root);
  testing::pumpEvents();
  EXPECT_EQ(stack.pops, 1) << "one press goes back once";
  window_.remove();
}

TEST_F(BaseScaffoldTest, FooterButtonsLineUpAtTheEnd) {
  Gtk::Button save("Save");
  BaseScaffold::Options given = options();
  given.persistentFooterButtons = {&save};
  BaseScaffold scaffold("Quillvane", {&child_}, given);
  show(scaffold);
  int x = 0;
  int y = 0;
  save.translate_coordinates(scaffold, 0, 0, x, y);
  EXPECT_EQ(x + save.get_allocated_width(), 396 - 12);
  EXPECT_EQ(y + save.get_allocated_height(), 720 - 12);
}

}  // namespace
}  // namespace qv
