#include "quillvane/platform/tray_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/run.h"
#include "engine/main_loop_messenger.h"
#include "quillvane/platform/testing/fake_platform_end.h"

namespace qv::platform {
namespace {

using engine::Value;
using testing::FakePlatformEnd;

class TrayClientTest : public ::testing::Test {
 protected:
  // The id the plugin was given for the item with this label.
  Value idOf(const std::string& label) {
    for (const Value& item : plugin_.lastCall().arguments["items"]) {
      if (item.value("label", "") == label) return item["id"];
    }
    return nullptr;
  }

  std::string nextClickedKey() { return runTask(client_.menuItemClicks().next()).key; }

  std::vector<TrayMenuItem> menu_ = {{"focus", "Focus"}, {"hide", "Hide", false}, {"", "", true, true}, {"quit", "Quit"}};
  engine::MainLoopMessenger messenger_;
  FakePlatformEnd plugin_{messenger_, "quillvane/tray"};
  TrayClient client_{messenger_};
};

TEST_F(TrayClientTest, TheMenuGoesOutNumberedWithLabelsAndStates) {
  runTask(client_.setContextMenu(menu_));

  const Value& items = plugin_.lastCall().arguments["items"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["label"], "Focus");
  EXPECT_EQ(items[1]["enabled"], false);
  EXPECT_EQ(items[2], (Value{{"separator", true}}));
  EXPECT_NE(items[0]["id"], items[3]["id"]);
}

TEST_F(TrayClientTest, AClickComesBackAsItsItem) {
  runTask(client_.setContextMenu(menu_));

  plugin_.sendEvent("onTrayMenuItemClick", {{"id", idOf("Quit")}});

  EXPECT_EQ(nextClickedKey(), "quit");
}

TEST_F(TrayClientTest, ClicksOnItemsOfAReplacedMenuOrUnknownIdsAreDropped) {
  runTask(client_.setContextMenu(menu_));
  Value old_quit = idOf("Quit");
  runTask(client_.setContextMenu({{"focus", "Focus"}}));
  Value focus = idOf("Focus");

  plugin_.sendEvent("onTrayMenuItemClick", {{"id", old_quit}});
  plugin_.sendEvent("onTrayMenuItemClick", {{"id", 999}});
  plugin_.sendEvent("onTrayMenuItemClick", {{"id", "text"}});
  plugin_.sendEvent("onTrayMenuItemClick", {{"id", focus}});

  EXPECT_EQ(nextClickedKey(), "focus") << "the earlier clicks produced nothing";
}

TEST_F(TrayClientTest, IconAndToolTipCalls) {
  runTask(client_.setIcon("/opt/quillvane/data/assets/img/icon.png"));
  EXPECT_EQ(plugin_.lastCall().arguments, (Value{{"iconPath", "/opt/quillvane/data/assets/img/icon.png"}}));

  runTask(client_.setToolTip("Quillvane"));
  EXPECT_EQ(plugin_.lastCall().arguments, (Value{{"toolTip", "Quillvane"}}));
}

TEST(TrayClientIconTest, ARelativeIconFileIsTakenInsideTheAssetDirectory) {
  struct Case {
    const char* given;
    const char* sent;
  };
  for (const Case& c : {Case{"assets/img/icon.png", "/opt/quillvane/data/app/assets/img/icon.png"},
                        Case{"/usr/share/icons/quillvane.png", "/usr/share/icons/quillvane.png"},
                        Case{"quillvane-tray", "quillvane-tray"}}) {
    engine::MainLoopMessenger messenger;
    FakePlatformEnd plugin{messenger, "quillvane/tray"};
    TrayClient client{messenger, "/opt/quillvane/data/app"};

    runTask(client.setIcon(c.given));

    EXPECT_EQ(plugin.lastCall().arguments, (Value{{"iconPath", c.sent}})) << c.given;
  }
}

TEST_F(TrayClientTest, WithoutATrayHostTheCallThrowsTrayUnavailable) {
  plugin_.fail("setIcon", kTrayUnavailable, "No tray host is running on the session bus.");

  try {
    runTask(client_.setIcon("icon"));
    FAIL() << "no exception";
  } catch (const PlatformException& error) {
    EXPECT_EQ(error.code(), kTrayUnavailable);
  }
}

}  // namespace
}  // namespace qv::platform
