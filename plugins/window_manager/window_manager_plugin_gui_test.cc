#include "plugins/window_manager/window_manager_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/window_manager/testing/plugin_harness.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace qv::plugins::window_manager {
namespace {

using engine::Value;
using testing::ApplicationEnd;
using testing::PluginHarness;
using testing::runUntil;

constexpr char kChannel[] = "quillvane/window_manager";

// What a window manager sends when the user closes a window.
void sendCloseRequest(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_WINDOW_XDISPLAY(surface);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(surface);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, GDK_WINDOW_XID(surface), False, NoEventMask, &event);
  XFlush(display);
}

Value size(int width, int height) { return Value{{"width", width}, {"height", height}}; }

class WindowManagerPluginTest : public ::testing::Test {
 protected:
  void showWindow() {
    gtk_widget_show_all(GTK_WIDGET(harness_.window()));
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(harness_.window())); }));
  }

  bool waitForSize(int width, int height) {
    return runUntil([&] { return app_.value("getSize") == size(width, height); });
  }

  PluginHarness harness_{"WindowManagerPlugin", window_manager_plugin_register_with_registrar};
  ApplicationEnd app_{harness_.messenger(), kChannel};
};

TEST_F(WindowManagerPluginTest, InitWaitsUntilTheWindowIsRealized) {
  ApplicationEnd::Pending init = app_.start("init");
  testing::drainMainContext();
  EXPECT_FALSE(init->has_value());

  showWindow();

  EXPECT_TRUE(app_.wait(init).ok());
  EXPECT_TRUE(app_.call("init").ok()) << "a realized window is ready at once";
}

TEST_F(WindowManagerPluginTest, InitFailsWhenTheWindowGoesBeforeItIsReady) {
  ApplicationEnd::Pending init = app_.start("init");
  testing::drainMainContext();

  gtk_widget_destroy(GTK_WIDGET(harness_.window()));

  engine::MethodOutcome outcome = app_.wait(init);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "NoWindow");
}

TEST_F(WindowManagerPluginTest, PreventCloseTurnsACloseRequestIntoAnEventAndKeepsTheWindow) {
  showWindow();
  ASSERT_TRUE(app_.call("setPreventClose", {{"isPreventClose", true}}).ok());
  EXPECT_EQ(app_.value("isPreventClose"), true);

  sendCloseRequest(harness_.window());

  ASSERT_TRUE(runUntil([&] { return app_.count("onWindowClose") == 1; }));
  EXPECT_FALSE(harness_.windowDestroyed());
  EXPECT_EQ(app_.value("isVisible"), true);
}

TEST_F(WindowManagerPluginTest, CloseMethodTakesTheSamePathAsTheUsersClose) {
  showWindow();
  ASSERT_TRUE(app_.call("setPreventClose", {{"isPreventClose", true}}).ok());

  ASSERT_TRUE(app_.call("close").ok());

  ASSERT_TRUE(runUntil([&] { return app_.count("onWindowClose") == 1; }));
  EXPECT_FALSE(harness_.windowDestroyed());
}

TEST_F(WindowManagerPluginTest, WithoutPreventCloseACloseRequestDestroysTheWindow) {
  showWindow();
  ASSERT_TRUE(app_.call("setPreventClose", {{"isPreventClose", false}}).ok());

  sendCloseRequest(harness_.window());

  ASSERT_TRUE(runUntil([&] { return harness_.windowDestroyed(); }));
  EXPECT_EQ(app_.count("onWindowClose"), 0u);
}

TEST_F(WindowManagerPluginTest, DestroyEndsTheWindowAndItsPlugin) {
  showWindow();
  ASSERT_TRUE(app_.call("setPreventClose", {{"isPreventClose", true}}).ok());

  ASSERT_TRUE(app_.call("destroy").ok());

  ASSERT_TRUE(runUntil([&] { return harness_.windowDestroyed(); }));
  EXPECT_FALSE(harness_.pluginAlive());
  EXPECT_EQ(app_.call("isVisible").error().code, "MissingPlugin");
  EXPECT_EQ(app_.count("onWindowClose"), 0u) << "destroy is not a close request";
}

TEST_F(WindowManagerPluginTest, SetSizeResizesTheWindow) {
  showWindow();

  ASSERT_TRUE(app_.call("setSize", size(500, 600)).ok());

  EXPECT_TRUE(waitForSize(500, 600)) << app_.value("getSize");
}

TEST_F(WindowManagerPluginTest, MinimumSizeHoldsAgainstASmallerSize) {
  showWindow();
  ASSERT_TRUE(app_.call("setMinimumSize", size(396, 720)).ok());

  ASSERT_TRUE(app_.call("setSize", size(200, 200)).ok());

  EXPECT_TRUE(waitForSize(396, 720)) << app_.value("getSize");
}

TEST_F(WindowManagerPluginTest, CenterUsesTheSizeJustAskedFor) {
  showWindow();
  ASSERT_TRUE(app_.call("setSize", size(400, 300)).ok());

  ASSERT_TRUE(app_.call("center").ok());

  // The Xvfb screen is 1280 x 1024 and has no panels.
  Value centred{{"x", 440}, {"y", 362}, {"width", 400}, {"height", 300}};
  EXPECT_TRUE(runUntil([&] { return app_.value("getBounds") == centred; })) << app_.value("getBounds");
}

TEST_F(WindowManagerPluginTest, HideAndShowChangeVisibility) {
  showWindow();
  EXPECT_EQ(app_.value("isVisible"), true);

  ASSERT_TRUE(app_.call("hide").ok());
  EXPECT_EQ(app_.value("isVisible"), false);

  ASSERT_TRUE(app_.call("show").ok());
  ASSERT_TRUE(app_.call("focus").ok());
  EXPECT_EQ(app_.value("isVisible"), true);
}

TEST_F(WindowManagerPluginTest, FramelessAndHiddenTitleBarRemoveTheFrame) {
  GtkWidget* header = gtk_header_bar_new();
  gtk_window_set_titlebar(harness_.window(), header);
  showWindow();

  ASSERT_TRUE(app_.call("setTitleBarStyle", {{"titleBarStyle", "hidden"}}).ok());
  EXPECT_FALSE(gtk_widget_get_visible(header));
  ASSERT_TRUE(app_.call("setTitleBarStyle", {{"titleBarStyle", "normal"}}).ok());
  EXPECT_TRUE(gtk_widget_get_visible(header));
  EXPECT_TRUE(gtk_window_get_decorated(harness_.window()));

  ASSERT_TRUE(app_.call("setAsFrameless").ok());
  EXPECT_FALSE(gtk_window_get_decorated(harness_.window()));
}

TEST_F(WindowManagerPluginTest, BackgroundColourAndTaskbarFlagReachTheWindow) {
  ASSERT_TRUE(app_.call("setBackgroundColor", {{"red", 10}, {"green", 20}, {"blue", 30}, {"alpha", 255}}).ok());
  ASSERT_TRUE(app_.call("setSkipTaskbar", {{"isSkipTaskbar", true}}).ok());

  GdkRGBA* colour = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(GTK_WIDGET(harness_.window())), GTK_STATE_FLAG_NORMAL,
                        "background-color", &colour, nullptr);
  ASSERT_NE(colour, nullptr);
  EXPECT_DOUBLE_EQ(colour->red, 10 / 255.0);
  EXPECT_DOUBLE_EQ(colour->blue, 30 / 255.0);
  EXPECT_DOUBLE_EQ(colour->alpha, 1.0);
  gdk_rgba_free(colour);
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(harness_.window()));
}

// The start-up sequence of the application, on a display without a window
// manager: every step answers.
TEST_F(WindowManagerPluginTest, TheStartUpSequenceAnswersWithoutAWindowManager) {
  struct Step {
    std::string method;
    Value arguments;
  };
  std::vector<Step> steps = {
      {"init", nullptr},
      {"setPreventClose", {{"isPreventClose", true}}},
      {"setAsFrameless", nullptr},
      {"setSize", size(396, 720)},
      {"center", nullptr},
      {"setMinimumSize", size(396, 720)},
      {"setBackgroundColor", {{"red", 0}, {"green", 0}, {"blue", 0}, {"alpha", 0}}},
      {"setSkipTaskbar", {{"isSkipTaskbar", false}}},
      {"setTitleBarStyle", {{"titleBarStyle", "hidden"}}},
      {"show", nullptr},
      {"focus", nullptr},
  };
  gtk_widget_realize(GTK_WIDGET(harness_.window()));
  for (const Step& step : steps) {
    engine::MethodOutcome outcome = app_.call(step.method, step.arguments, std::chrono::seconds(2));
    EXPECT_TRUE(outcome.ok()) << step.method << ": " << (outcome.ok() ? "" : outcome.error().message);
  }
  EXPECT_TRUE(waitForSize(396, 720)) << app_.value("getSize");
}

TEST_F(WindowManagerPluginTest, MalformedCallsAreRefused) {
  struct Case {
    std::string method;
    Value arguments;
    std::string code;
  };
  std::vector<Case> cases = {
      {"setSize", {{"width", "wide"}, {"height", 10}}, "InvalidArgument"},
      {"setSize", {{"width", -1}, {"height", 10}}, "InvalidArgument"},
      {"setMinimumSize", nullptr, "InvalidArgument"},
      {"setPreventClose", {{"isPreventClose", 1}}, "InvalidArgument"},
      {"setTitleBarStyle", {{"titleBarStyle", "transparent"}}, "InvalidArgument"},
      {"setBackgroundColor", {{"red", 256}, {"green", 0}, {"blue", 0}, {"alpha", 0}}, "InvalidArgument"},
      {"maximize", nullptr, "NotImplemented"},
  };
  for (const Case& c : cases) {
    engine::MethodOutcome outcome = app_.call(c.method, c.arguments);
    ASSERT_FALSE(outcome.ok()) << c.method << " " << c.arguments;
    EXPECT_EQ(outcome.error().code, c.code) << c.method << " " << c.arguments;
  }
}

TEST(WindowManagerPluginWithoutWindowTest, WindowOperationsAnswerNoWindow) {
  PluginHarness harness("WindowManagerPlugin", window_manager_plugin_register_with_registrar,
                        PluginHarness::Surface::Headless);
  ApplicationEnd app(harness.messenger(), kChannel);

  EXPECT_EQ(app.call("setSize", size(10, 10)).error().code, "NoWindow");
  EXPECT_EQ(app.call("show").error().code, "NoWindow");
  EXPECT_TRUE(app.call("setPreventClose", {{"isPreventClose", true}}).ok()) << "kept for the window to come";
}

}  // namespace
}  // namespace qv::plugins::window_manager
