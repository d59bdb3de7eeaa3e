// The URL launcher, folder chooser and screen info clients against a fake
// platform end.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/async/run.h"
#include "engine/main_loop_messenger.h"
#include "quillvane/platform/folder_chooser_client.h"
#include "quillvane/platform/screen_info_client.h"
#include "quillvane/platform/testing/fake_platform_end.h"
#include "quillvane/platform/url_launcher_client.h"

namespace qv::platform {
namespace {

using engine::Value;
using testing::FakePlatformEnd;

class DesktopClientsTest : public ::testing::Test {
 protected:
  engine::MainLoopMessenger messenger_;
};

TEST_F(DesktopClientsTest, UrlLauncherSendsTheUrlAndPassesRefusalsOn) {
  FakePlatformEnd plugin(messenger_, "quillvane/url_launcher");
  UrlLauncherClient client(messenger_);

  runTask(client.launch("https://example.com"));
  EXPECT_EQ(plugin.lastCall().arguments, (Value{{"url", "https://example.com"}}));

  plugin.answer("canLaunch", false);
  EXPECT_FALSE(runTask(client.canLaunch("mailto:a@example.com")));

  plugin.fail("launch", kInvalidUrl, "refused");
  EXPECT_THROW(runTask(client.launch("file:///etc/passwd")), PlatformException);
}

TEST_F(DesktopClientsTest, FolderChooserGivesThePathOrNothing) {
  FakePlatformEnd plugin(messenger_, "quillvane/file_chooser");
  FolderChooserClient client(messenger_);

  plugin.answer("getDirectoryPath", "/home/user/Sync");
  EXPECT_EQ(runTask(client.getDirectoryPath({"Choose", "/home/user", std::nullopt})),
            std::optional<std::string>("/home/user/Sync"));
  EXPECT_EQ(plugin.lastCall().arguments,
            (Value{{"title", "Choose"}, {"initialDirectory", "/home/user"}, {"confirmButtonText", nullptr}}));

  plugin.answer("getDirectoryPath", nullptr);
  EXPECT_EQ(runTask(client.getDirectoryPath()), std::nullopt);
}

TEST_F(DesktopClientsTest, ScreenInfoReadsDisplays) {
  FakePlatformEnd plugin(messenger_, "quillvane/screen_info");
  ScreenInfoClient client(messenger_);
  Value screen = {{"id", 0},        {"name", nullptr},  {"x", 0},
                  {"y", 0},         {"width", 1280},    {"height", 1024},
                  {"scaleFactor", 2}, {"isPrimary", true}, {"workArea", {{"x", 0}, {"y", 32}, {"width", 1280}, {"height", 992}}}};
  plugin.answer("getAllDisplays", Value::array({screen}));
  plugin.answer("getPrimaryDisplay", screen);
  plugin.answer("windowManagerName", nullptr);
  plugin.answer("isX11", true);

  std::vector<DisplayInfo> displays = runTask(client.getAllDisplays());
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].geometry, (ScreenRect{0, 0, 1280, 1024}));
  EXPECT_EQ(displays[0].workArea, (ScreenRect{0, 32, 1280, 992}));
  EXPECT_EQ(displays[0].scaleFactor, 2);
  EXPECT_FALSE(displays[0].name.has_value());
  EXPECT_TRUE(runTask(client.getPrimaryDisplay())->isPrimary);
  EXPECT_EQ(runTask(client.windowManagerName()), std::nullopt);
  EXPECT_TRUE(runTask(client.isX11()));
}

}  // namespace
}  // namespace qv::platform
