#include "quillvane/screens/session_recovery/session_recovery_page_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"

namespace qv {
namespace {

using std::chrono::seconds;

// A recovery that takes a second and then succeeds or fails.
Task<void> slowRecovery(int* runs, bool fail) {
  ++*runs;
  co_await sleepFor(seconds(1));
  if (fail) throw std::runtime_error("initializing account services: StateError");
}

class SessionRecoveryPageControllerTest : public ::testing::Test {
 protected:
  std::unique_ptr<SessionRecoveryPageController> make(bool fail) {
    return std::make_unique<SessionRecoveryPageController>(
        "initializing account services: StateError", [this, fail] { return slowRecovery(&runs_, fail); });
  }

  VirtualScheduler scheduler_;
  ScopedScheduler use_{scheduler_};
  int runs_ = 0;
};

TEST_F(SessionRecoveryPageControllerTest, StartsIdleWithTheFailureText) {
  auto controller = make(false);
  EXPECT_EQ(controller->failureText(), "initializing account services: StateError");
  EXPECT_EQ(controller->buttonLabel(), "Return to sign-in");
  EXPECT_TRUE(controller->buttonEnabled());
  EXPECT_FALSE(controller->failedMessage());
}

TEST_F(SessionRecoveryPageControllerTest, BusyWhileRecoveringAndSecondPressIgnored) {
  auto controller = make(false);
  int changes = 0;
  Subscription listening = controller->addListener([&] { ++changes; });

  controller->recover();
  EXPECT_TRUE(controller->busy());
  EXPECT_EQ(controller->buttonLabel(), "Opening…");
  EXPECT_FALSE(controller->buttonEnabled());
  controller->recover();
  EXPECT_EQ(runs_, 1);

  scheduler_.advance(seconds(1));
  EXPECT_FALSE(controller->busy());
  EXPECT_FALSE(controller->failed());
  EXPECT_EQ(changes, 2);
}

TEST_F(SessionRecoveryPageControllerTest, AFailedRecoveryShowsTheMessageAndAllowsAnotherPress) {
  auto controller = make(true);
  controller->recover();
  scheduler_.advance(seconds(1));
  EXPECT_TRUE(controller->failed());
  EXPECT_FALSE(controller->busy());
  EXPECT_TRUE(controller->buttonEnabled());
  EXPECT_EQ(controller->failedMessage(), "Could not return to sign-in. Please restart Quillvane and try again.");

  controller->recover();
  EXPECT_FALSE(controller->failed()) << "a new attempt clears the message";
  EXPECT_EQ(runs_, 2);
  scheduler_.advance(seconds(1));
  EXPECT_TRUE(controller->failed());
}

TEST_F(SessionRecoveryPageControllerTest, ARecoveryEndingAfterTheScreenLeftTouchesNothing) {
  auto controller = make(true);
  controller->recover();
  controller.reset();
  EXPECT_NO_THROW(scheduler_.advance(seconds(1)));
  EXPECT_EQ(runs_, 1);
}

}  // namespace
}  // namespace qv
