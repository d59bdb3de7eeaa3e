#include "plugins/screen_info/screen_info_plugin.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/platform/screen_info_client.h"

namespace qv::plugins::screen_info {
namespace {

using engine::Value;
using testing::ApplicationEnd;
using testing::PluginHarness;

class ScreenInfoPluginTest : public ::testing::Test {
 protected:
  PluginHarness harness_{"ScreenInfoPlugin", screen_info_plugin_register_with_registrar};
  ApplicationEnd app_{harness_.messenger(), "quillvane/screen_info"};
};

// The test session runs Xvfb with one 1280 x 1024 screen and no panels.
TEST_F(ScreenInfoPluginTest, ReportsTheOneXvfbScreen) {
  Value screens = app_.value("getAllDisplays");

  ASSERT_EQ(screens.size(), 1u) << screens;
  const Value& screen = screens[0];
  EXPECT_EQ(screen["x"], 0);
  EXPECT_EQ(screen["y"], 0);
  EXPECT_EQ(screen["width"], 1280);
  EXPECT_EQ(screen["height"], 1024);
  EXPECT_EQ(screen["workArea"], (Value{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 1024}}));
  EXPECT_EQ(screen["scaleFactor"], 1);
  EXPECT_EQ(screen["isPrimary"], true);
  EXPECT_EQ(app_.value("getScreens"), screens);
}

TEST_F(ScreenInfoPluginTest, PrimaryDisplayIsTheScreen) {
  EXPECT_EQ(app_.value("getPrimaryDisplay"), app_.value("getAllDisplays")[0]);
}

TEST_F(ScreenInfoPluginTest, KnowsTheDisplayIsX11WithoutAWindowManager) {
  EXPECT_EQ(app_.value("isX11"), true);
  EXPECT_EQ(app_.value("windowManagerName"), nullptr);
}

TEST_F(ScreenInfoPluginTest, UnknownMethodIsNotImplemented) {
  EXPECT_EQ(app_.call("getCursorScreenPoint").error().code, "NotImplemented");
}

// The application's client against the real plugin.
TEST_F(ScreenInfoPluginTest, TheClientReadsTheRealAnswers) {
  platform::ScreenInfoClient client(harness_.messenger());

  std::vector<platform::DisplayInfo> displays = runTask(client.getAllDisplays());
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].geometry, (platform::ScreenRect{0, 0, 1280, 1024}));
  EXPECT_EQ(displays[0].workArea, displays[0].geometry);
  EXPECT_TRUE(runTask(client.getPrimaryDisplay())->isPrimary);
  EXPECT_TRUE(runTask(client.isX11()));
  EXPECT_EQ(runTask(client.windowManagerName()), std::nullopt);
}

}  // namespace
}  // namespace qv::plugins::screen_info
