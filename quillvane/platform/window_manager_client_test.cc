#include "quillvane/platform/window_manager_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "engine/main_loop_messenger.h"
#include "quillvane/platform/testing/fake_platform_end.h"

namespace qv::platform {
namespace {

using engine::Value;
using testing::FakePlatformEnd;

class WindowManagerClientTest : public ::testing::Test {
 protected:
  engine::MainLoopMessenger messenger_;
  FakePlatformEnd plugin_{messenger_, "quillvane/window_manager"};
  WindowManagerClient client_{messenger_};
};

TEST_F(WindowManagerClientTest, EachOperationSendsItsCall) {
  struct Case {
    std::function<Task<void>(WindowManagerClient&)> operation;
    std::string method;
    Value arguments;
  };
  std::vector<Case> cases = {
      {[](auto& c) { return c.init(); }, "init", nullptr},
      {[](auto& c) { return c.setPreventClose(true); }, "setPreventClose", {{"isPreventClose", true}}},
      {[](auto& c) { return c.setAsFrameless(); }, "setAsFrameless", nullptr},
      {[](auto& c) { return c.setTitleBarStyle(TitleBarStyle::hidden); }, "setTitleBarStyle",
       {{"titleBarStyle", "hidden"}}},
      {[](auto& c) { return c.setSize({396, 720}); }, "setSize", {{"width", 396}, {"height", 720}}},
      {[](auto& c) { return c.setMinimumSize({396, 720}); }, "setMinimumSize", {{"width", 396}, {"height", 720}}},
      {[](auto& c) { return c.center(); }, "center", nullptr},
      {[](auto& c) { return c.setBackgroundColor({0, 0, 0, 0}); }, "setBackgroundColor",
       {{"red", 0}, {"green", 0}, {"blue", 0}, {"alpha", 0}}},
      {[](auto& c) { return c.setSkipTaskbar(false); }, "setSkipTaskbar", {{"isSkipTaskbar", false}}},
      {[](auto& c) { return c.show(); }, "show", nullptr},
      {[](auto& c) { return c.focus(); }, "focus", nullptr},
      {[](auto& c) { return c.hide(); }, "hide", nullptr},
      {[](auto& c) { return c.close(); }, "close", nullptr},
      {[](auto& c) { return c.destroy(); }, "destroy", nullptr},
  };
  for (const Case& c : cases) {
    runTask(c.operation(client_));
    EXPECT_EQ(plugin_.lastCall().method, c.method);
    EXPECT_EQ(plugin_.lastCall().arguments, c.arguments) << c.method;
  }
}

TEST_F(WindowManagerClientTest, QueriesGiveTypedValues) {
  plugin_.answer("getSize", {{"width", 396}, {"height", 720}});
  plugin_.answer("getBounds", {{"x", 442}, {"y", 152}, {"width", 396}, {"height", 720}});
  plugin_.answer("isVisible", false);
  plugin_.answer("isPreventClose", true);

  EXPECT_EQ(runTask(client_.getSize()), (WindowSize{396, 720}));
  EXPECT_EQ(runTask(client_.getBounds()), (WindowBounds{442, 152, 396, 720}));
  EXPECT_FALSE(runTask(client_.isVisible()));
  EXPECT_TRUE(runTask(client_.isPreventClose()));
}

TEST_F(WindowManagerClientTest, AnAnswerOfTheWrongShapeIsAnInvalidResult) {
  plugin_.answer("getSize", {{"width", 396}});

  try {
    runTask(client_.getSize());
    FAIL() << "no exception";
  } catch (const PlatformException& error) {
    EXPECT_EQ(error.code(), kInvalidResult);
  }
}

TEST_F(WindowManagerClientTest, PluginErrorsSurfaceAsPlatformExceptions) {
  plugin_.fail("show", "NoWindow", "The application view is not inside a window.");

  try {
    runTask(client_.show());
    FAIL() << "no exception";
  } catch (const PlatformException& error) {
    EXPECT_EQ(error.code(), "NoWindow");
  }
}

TEST_F(WindowManagerClientTest, CloseEventsArriveAsCloseRequests) {
  int requests = 0;
  Subscription subscription = client_.closeRequests().listen([&](const WindowCloseRequest&) { ++requests; });

  plugin_.sendEvent("onWindowClose");
  plugin_.sendEvent("onWindowClose");
  while (g_main_context_iteration(nullptr, FALSE)) {
  }

  EXPECT_EQ(requests, 2);
}

}  // namespace
}  // namespace qv::platform
