// The application's window manager client against the real plugin.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "base/async/run.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "plugins/window_manager/window_manager_plugin.h"
#include "quillvane/platform/window_manager_client.h"

namespace qv::plugins::window_manager {
namespace {

using platform::WindowManagerClient;
using platform::WindowSize;
using testing::PluginHarness;
using testing::runUntil;

class WindowManagerClientContractTest : public ::testing::Test {
 protected:
  PluginHarness harness_{"WindowManagerPlugin", window_manager_plugin_register_with_registrar};
  WindowManagerClient client_{harness_.messenger()};
};

TEST_F(WindowManagerClientContractTest, StartUpShapesAndShowsTheWindow) {
  gtk_widget_realize(GTK_WIDGET(harness_.window()));
  runTask(client_.init());
  runTask(client_.setPreventClose(true));
  runTask(client_.setAsFrameless());
  runTask(client_.setSize({396, 720}));
  runTask(client_.setMinimumSize({396, 720}));
  runTask(client_.center());
  runTask(client_.setTitleBarStyle(platform::TitleBarStyle::hidden));
  runTask(client_.setBackgroundColor({0, 0, 0, 0}));
  runTask(client_.show());
  runTask(client_.focus());

  EXPECT_TRUE(runTask(client_.isPreventClose()));
  EXPECT_TRUE(runTask(client_.isVisible()));
  EXPECT_TRUE(runUntil([&] { return runTask(client_.getSize()) == WindowSize{396, 720}; }));
  EXPECT_FALSE(gtk_window_get_decorated(harness_.window()));
}

TEST_F(WindowManagerClientContractTest, ACloseWithPreventCloseOnIsARequestAndDestroyEndsTheWindow) {
  gtk_widget_show(GTK_WIDGET(harness_.window()));
  int requests = 0;
  Subscription subscription = client_.closeRequests().listen([&](const platform::WindowCloseRequest&) { ++requests; });
  runTask(client_.setPreventClose(true));

  runTask(client_.close());
  ASSERT_TRUE(runUntil([&] { return requests == 1; }));
  EXPECT_FALSE(harness_.windowDestroyed());

  runTask(client_.destroy());
  EXPECT_TRUE(runUntil([&] { return harness_.windowDestroyed(); }));
}

}  // namespace
}  // namespace qv::plugins::window_manager
