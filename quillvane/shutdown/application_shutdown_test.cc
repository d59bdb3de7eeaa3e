#include "quillvane/shutdown/application_shutdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/scheduler.h"
#include "base/async/sleep.h"
#include "base/async/test_support.h"
#include "base/async/virtual_scheduler.h"
#include "engine/main_loop_messenger.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/platform/testing/fake_platform_end.h"
#include "quillvane/shutdown/window_lifecycle.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class ApplicationShutdownTest : public ::testing::Test {
 protected:
  ApplicationShutdownTest() : use_(scheduler_) {}

  Task<void> action() {
    ++runs_;
    co_await sleepFor(1s);
    if (fails_) throw std::runtime_error("teardown broke");
  }
  Task<void> requestInto(bool& result) { result = co_await shutdown_.request(); }

  VirtualScheduler scheduler_;
  ScopedScheduler use_;
  int runs_ = 0;
  bool fails_ = false;
  std::vector<std::string> failures_;
  std::vector<std::string> endings_;
  ApplicationShutdown shutdown_{[this] { return action(); },
                                [this](std::exception_ptr error) { failures_.push_back(describeError(error)); },
                                [this](std::exception_ptr error) { endings_.push_back(describeError(error)); }};
};

TEST_F(ApplicationShutdownTest, TwoRequestsRunOneShutdownAfterStartupSettled) {
  bool first = false;
  bool second = false;
  testing::Spawned a(requestInto(first));
  testing::Spawned b(requestInto(second));
  EXPECT_TRUE(shutdown_.isCloseRequested());
  EXPECT_EQ(shutdown_.progress().value(), ApplicationShutdownProgress::closing);
  scheduler_.advance(10s);
  EXPECT_EQ(runs_, 0) << "the shutdown must wait for start-up to settle";
  shutdown_.startupSettled();
  scheduler_.advance(2s);
  ASSERT_TRUE(a.done() && b.done());
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(shutdown_.progress().value(), ApplicationShutdownProgress::closing);
}

TEST_F(ApplicationShutdownTest, FailedShutdownStaysFailedAndAnswersFalse) {
  fails_ = true;
  shutdown_.startupSettled();
  bool first = true;
  testing::Spawned a(requestInto(first));
  scheduler_.advance(2s);
  ASSERT_TRUE(a.done());
  EXPECT_FALSE(first);
  EXPECT_EQ(shutdown_.progress().value(), ApplicationShutdownProgress::failed);
  EXPECT_EQ(failures_, std::vector<std::string>{"teardown broke"});

  EXPECT_TRUE(endings_.empty()) << "the failed request itself leaves the window showing the failure";

  bool later = true;
  testing::Spawned b(requestInto(later));
  scheduler_.runUntilIdle();
  EXPECT_TRUE(b.done());
  EXPECT_FALSE(later);
  EXPECT_EQ(runs_, 1) << "the shutdown never runs twice";
  EXPECT_EQ(shutdown_.progress().value(), ApplicationShutdownProgress::failed);
  EXPECT_EQ(endings_, std::vector<std::string>{"teardown broke"}) << "the next close ends the process";
}

TEST_F(ApplicationShutdownTest, RequestsWhileTheShutdownRunsNeverEndTheProcess) {
  fails_ = true;
  shutdown_.startupSettled();
  bool first = true;
  bool second = true;
  testing::Spawned a(requestInto(first));
  scheduler_.advance(500ms);
  testing::Spawned b(requestInto(second));
  scheduler_.advance(2s);
  ASSERT_TRUE(a.done() && b.done());
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(endings_.empty());
  EXPECT_EQ(runs_, 1);
}

TEST_F(ApplicationShutdownTest, AThrowingFailureCallbackIsIgnored) {
  ApplicationShutdown shutdown([]() -> Task<void> { throw std::runtime_error("no"); },
                               [](std::exception_ptr) { throw std::logic_error("reporter broke"); });
  shutdown.startupSettled();
  bool result = true;
  auto request = [&]() -> Task<void> { result = co_await shutdown.request(); };
  testing::Spawned spawned(request());
  scheduler_.runUntilIdle();
  ASSERT_TRUE(spawned.done());
  EXPECT_FALSE(result);
}

TEST_F(ApplicationShutdownTest, MarkingACloseTellsWaitersOnce) {
  int changes = 0;
  Subscription subscription = shutdown_.progress().addListener([&] { ++changes; });
  bool heard = false;
  auto wait = [&]() -> Task<void> {
    co_await shutdown_.closeRequested();
    heard = true;
  };
  testing::Spawned waiter(wait());
  shutdown_.markCloseRequested();
  shutdown_.markCloseRequested();
  scheduler_.runUntilIdle();
  EXPECT_TRUE(heard);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(runs_, 0) << "marking alone starts no shutdown";
}

// The window's side, over the real main loop and a scripted window-manager plugin.
class WindowLifecycleTest : public ::testing::Test {
 protected:
  static Task<void> succeed() { co_return; }
  static Task<void> fail() { throw std::runtime_error("teardown broke"); }

  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const auto& call : plugin_.calls()) names.push_back(call.method);
    return names;
  }

  engine::MainLoopMessenger messenger_;
  platform::testing::FakePlatformEnd plugin_{messenger_, "quillvane/window_manager"};
  platform::WindowManagerClient windowManager_{messenger_};
};

TEST_F(WindowLifecycleTest, WindowIsDestroyedOnlyAfterASuccessfulShutdown) {
  ApplicationShutdown shutdown([] { return succeed(); });
  shutdown.startupSettled();
  QuillvaneWindowLifecycle lifecycle(shutdown, windowManager_);
  runTask(lifecycle.onWindowClose());
  EXPECT_EQ(methods(), (std::vector<std::string>{"setPreventClose", "destroy"}));
  EXPECT_EQ(plugin_.calls().front().arguments, (engine::Value{{"isPreventClose", false}}));
}

TEST_F(WindowLifecycleTest, FailedShutdownKeepsTheWindowUntilTheNextClose) {
  int endings = 0;
  ApplicationShutdown shutdown([] { return fail(); }, {}, [&endings](std::exception_ptr) { ++endings; });
  shutdown.startupSettled();
  QuillvaneWindowLifecycle lifecycle(shutdown, windowManager_);
  runTask(lifecycle.onWindowClose());
  EXPECT_EQ(endings, 0);
  EXPECT_TRUE(plugin_.calls().empty());
  EXPECT_EQ(shutdown.progress().value(), ApplicationShutdownProgress::failed);
  // The window manager's close (Alt+F4, the title bar) and the tray's "Quit" reach the same end.
  runTask(lifecycle.onWindowClose());
  EXPECT_EQ(endings, 1);
  runTask(closeApplicationWindow(shutdown, windowManager_));
  EXPECT_EQ(endings, 2);
  EXPECT_TRUE(plugin_.calls().empty()) << "the window is never destroyed after a failed shutdown";
}

TEST_F(WindowLifecycleTest, TwoQuickCloseEventsDestroyTheWindowOnce) {
  int runs = 0;
  ApplicationShutdown shutdown([&runs]() -> Task<void> {
    ++runs;
    return succeed();
  });
  QuillvaneWindowLifecycle lifecycle(shutdown, windowManager_);
  plugin_.sendEvent("onWindowClose");
  plugin_.sendEvent("onWindowClose");
  runTask(sleepFor(50ms));
  EXPECT_TRUE(lifecycle.isHandlingClose());
  shutdown.startupSettled();
  // A loaded machine can take a while to deliver the close; only the outcome matters.
  for (int turn = 0; turn < 1000 && (lifecycle.isHandlingClose() || methods().size() < 2); ++turn) {
    runTask(sleepFor(10ms));
  }
  EXPECT_FALSE(lifecycle.isHandlingClose());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(methods(), (std::vector<std::string>{"setPreventClose", "destroy"}));
}

}  // namespace
}  // namespace qv
