// The session recovery page bound to its controller.
#include "quillvane/screens/session_recovery/session_recovery_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using std::chrono::seconds;

Task<void> recovery(bool fail) {
  co_await sleepFor(seconds(1));
  if (fail) throw std::runtime_error("Could not return");
}

class SessionRecoveryPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  std::unique_ptr<SessionRecoveryPage> page(bool fail) {
    return std::make_unique<SessionRecoveryPage>(std::make_unique<SessionRecoveryPageController>(
        "initializing account services: StateError", [fail] { return recovery(fail); }));
  }

  VirtualScheduler scheduler_;
  ScopedScheduler use_{scheduler_};
  testing::TestWindow window_;
};

TEST_F(SessionRecoveryPageTest, ShowsTheTextsAndCollapsedDetails) {
  auto shown = page(false);
  window_.add(*shown);
  window_.showAndWait();
  EXPECT_EQ(shown->headline().get_text(), "Could not open your profile");
  EXPECT_EQ(shown->recoverButton().get_label(), "Return to sign-in");
  EXPECT_FALSE(shown->failedMessage().get_visible());
  EXPECT_EQ(shown->details().get_label(), "Technical details");
  EXPECT_FALSE(shown->details().get_expanded());
  EXPECT_EQ(shown->detailsText().get_text(), "initializing account services: StateError");
  EXPECT_EQ(shown->detailsText().get_xalign(), 0.0f);
  EXPECT_EQ(dynamic_cast<Gtk::Label&>(shown->title()).get_text(), "Profile recovery");
}

TEST_F(SessionRecoveryPageTest, BusyWhileRecoveringThenFailedMessageAndEnabledAgain) {
  auto shown = page(true);
  window_.add(*shown);
  window_.showAndWait();

  shown->recoverButton().clicked();
  EXPECT_EQ(shown->recoverButton().get_label(), "Opening…");
  EXPECT_FALSE(shown->recoverButton().get_sensitive());

  scheduler_.advance(seconds(1));
  EXPECT_EQ(shown->recoverButton().get_label(), "Return to sign-in");
  EXPECT_TRUE(shown->recoverButton().get_sensitive());
  EXPECT_TRUE(shown->failedMessage().get_visible());
  EXPECT_EQ(shown->failedMessage().get_text(), "Could not return to sign-in. Please restart Quillvane and try again.");
}

}  // namespace
}  // namespace qv
