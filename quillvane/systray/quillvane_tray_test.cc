#include "quillvane/systray/quillvane_tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "engine/main_loop_messenger.h"
#include "quillvane/platform/testing/fake_platform_end.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class RecordingSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

class CountingTracking final : public SystrayTracking {
 public:
  Task<void> systrayStopTracking() override {
    ++stops;
    co_return;
  }
  int stops = 0;
};

// A session whose services a test swaps, as a session transition does.
class SwappableSession final : public SystraySession {
 public:
  std::shared_ptr<SystrayTracking> tracking() override { return current_tracking; }
  std::shared_ptr<AppLogger> logger() override { return current_logger; }
  std::shared_ptr<SystrayTracking> current_tracking;
  std::shared_ptr<AppLogger> current_logger;
};

class QuillvaneTrayTest : public ::testing::Test {
 protected:
  QuillvaneTrayTest() {
    session_->current_logger = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  }

  std::vector<std::string> windowMethods() const {
    std::vector<std::string> names;
    for (const auto& call : window_plugin_.calls()) names.push_back(call.method);
    return names;
  }
  void click(const std::string& key) {
    platform::TrayMenuItem item;
    item.key = key;
    runTask(tray_.onTrayMenuItemClick(item));
  }

  engine::MainLoopMessenger messenger_;
  platform::testing::FakePlatformEnd tray_plugin_{messenger_, "quillvane/tray"};
  platform::testing::FakePlatformEnd window_plugin_{messenger_, "quillvane/window_manager"};
  platform::TrayClient tray_client_{messenger_};
  platform::WindowManagerClient window_manager_{messenger_};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<SwappableSession> session_ = std::make_shared<SwappableSession>();
  QuillvaneTray tray_{"/icons/quillvane.png", tray_client_, window_manager_, session_, 0ms};
};

TEST_F(QuillvaneTrayTest, InitSetsTheIconThenTheFourItems) {
  runTask(tray_.init());
  ASSERT_EQ(tray_plugin_.calls().size(), 2u);
  EXPECT_EQ(tray_plugin_.calls()[0].method, "setIcon");
  EXPECT_NE(tray_plugin_.calls()[0].arguments.dump().find("/icons/quillvane.png"), std::string::npos);
  EXPECT_EQ(tray_plugin_.calls()[1].method, "setContextMenu");
  std::vector<std::string> labels;
  for (const auto& item : QuillvaneTray::menuItems()) labels.push_back(item.key + "=" + item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"focus=Focus", "hide=Hide", "stopTracking=Stop tracking", "quit=Quit"}));
  const std::string menu = tray_plugin_.calls()[1].arguments.dump();
  EXPECT_LT(menu.find("Focus"), menu.find("Hide"));
  EXPECT_LT(menu.find("Hide"), menu.find("Stop tracking"));
  EXPECT_LT(menu.find("Stop tracking"), menu.find("Quit"));
}

TEST_F(QuillvaneTrayTest, AMenuFailureIsLoggedAndAnIconFailureIsNot) {
  tray_plugin_.fail("setContextMenu", "TrayUnavailable", "no tray host");
  EXPECT_NO_THROW(runTask(tray_.init()));
  EXPECT_EQ(sink_->lines, std::vector<std::string>{"Systray initialization failed"});

  tray_plugin_.fail("setIcon", "TrayUnavailable", "no tray host");
  EXPECT_THROW(runTask(tray_.init()), platform::PlatformException);
}

TEST(QuillvaneTrayLifetimeTest, ATrayClosedBeforeItsIconWaitEndsSetsNothing) {
  engine::MainLoopMessenger messenger;
  platform::testing::FakePlatformEnd tray_plugin{messenger, "quillvane/tray"};
  for (const bool startedBeforeTheClose : {true, false}) {
    Task<void> init;
    {
      // Clients and tray go together, as the window's shell takes them down at shutdown.
      auto tray_client = std::make_unique<platform::TrayClient>(messenger);
      auto window_manager = std::make_unique<platform::WindowManagerClient>(messenger);
      auto tray = std::make_unique<QuillvaneTray>("/icons/quillvane.png", *tray_client, *window_manager,
                                                  std::make_shared<SwappableSession>(), 20ms);
      if (startedBeforeTheClose) {
        detach(tray->init());
      } else {
        init = tray->init();
      }
    }
    if (!startedBeforeTheClose) runTask(std::move(init));
    runTask(sleepFor(60ms));
    EXPECT_TRUE(tray_plugin.calls().empty()) << startedBeforeTheClose;
  }
}

TEST_F(QuillvaneTrayTest, WindowItemsActOnTheWindow) {
  struct Case {
    std::string key;
    std::vector<std::string> methods;
  };
  window_plugin_.answer("isVisible", false);
  const std::vector<Case> cases = {
      {"hide", {"hide"}},
      {"focus", {"isVisible", "show", "focus"}},
      {"quit", {"close"}},
      {"unknown", {}},
  };
  for (const Case& c : cases) {
    const std::size_t before = window_plugin_.calls().size();
    click(c.key);
    std::vector<std::string> methods = windowMethods();
    methods.erase(methods.begin(), methods.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(methods, c.methods) << c.key;
  }
  EXPECT_EQ(sink_->lines, std::vector<std::string>{"----- Window is not visible"});
}

TEST_F(QuillvaneTrayTest, StopTrackingActsOnTheSessionCurrentAtTheClick) {
  auto first = std::make_shared<CountingTracking>();
  auto second = std::make_shared<CountingTracking>();
  session_->current_tracking = first;
  click("stopTracking");
  session_->current_tracking = second;
  click("stopTracking");
  EXPECT_EQ(first->stops, 1);
  EXPECT_EQ(second->stops, 1);

  session_->current_tracking = nullptr;
  EXPECT_NO_THROW(click("stopTracking"));
  EXPECT_EQ(sink_->lines.back(), "Stop tracking: this session has no Epoch store.");
}

TEST_F(QuillvaneTrayTest, AFailingClickFromThePluginEndsInTheErrorHandler) {
  runTask(tray_.init());
  window_plugin_.fail("hide", "WindowGone", "the window is gone");
  tray_plugin_.sendEvent("onTrayMenuItemClick", {{"id", 2}});
  runTask(sleepFor(20ms));
  EXPECT_EQ(windowMethods(), std::vector<std::string>{"hide"});
}

}  // namespace
}  // namespace qv
