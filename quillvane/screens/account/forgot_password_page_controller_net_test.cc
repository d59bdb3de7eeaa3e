// The password-reset screen's controller over the loopback fake backend:
// the trimmed address sent, the sent face on reopening, and the ready face
// after a failure.
#include "quillvane/screens/account/forgot_password_page_controller.h"

#include <gtest/gtest.h>

#include "quillvane/screens/account/testing/account_screen_world.h"

namespace qv {
namespace {

using test::AccountScreenWorld;
using test::FakeBackend;

class ForgotPasswordScreen : public ::testing::Test {
 protected:
  std::unique_ptr<ForgotPasswordPageController> makeController() {
    return std::make_unique<ForgotPasswordPageController>(world_.apiBloc(), world_.hooks());
  }
  AccountScreenWorld world_;
};

TEST_F(ForgotPasswordScreen, TheAddressIsSentTrimmedAndAReopenedScreenShowsTheSentFace) {
  auto reset = makeController();
  EXPECT_EQ(reset->buttonLabel(), "Send Reset Instructions");
  reset->email().setText("  ann@example.test ");
  reset->submitForm();
  EXPECT_FALSE(reset->fieldEnabled()) << "loading";
  EXPECT_EQ(reset->buttonLabel(), "");
  world_.waitUntil([&] { return reset->sentTo().has_value(); }, "the sent face");
  EXPECT_EQ(world_.backend.passwordResetsRequested(), std::vector<std::string>{"ann@example.test"});
  EXPECT_EQ(world_.notices,
            std::vector<std::string>{"1 Password reset instructions have been sent to ann@example.test"});
  EXPECT_FALSE(reset->buttonEnabled());
  EXPECT_EQ(reset->buttonLabel(), "Instructions Sent");
  reset->submitForm();
  reset.reset();

  auto reopened = makeController();
  EXPECT_EQ(reopened->sentTo(), "ann@example.test");
  EXPECT_FALSE(reopened->fieldEnabled());
  EXPECT_EQ(world_.backend.passwordResetsRequested().size(), 1u);
}

TEST_F(ForgotPasswordScreen, AFailureShowsItsNoticeAndTheReadyFaceWithTheAddressKept) {
  world_.backend.script("GET", "/reset-password/", FakeBackend::apiError(500, "", "down"));
  auto reset = makeController();
  reset->email().setText("ann@example.test");
  reset->submitForm();
  world_.waitForIdleBloc();
  EXPECT_EQ(world_.notices, std::vector<std::string>{"3 Failed to send reset instructions"});
  EXPECT_TRUE(reset->buttonEnabled());
  EXPECT_EQ(reset->buttonLabel(), "Send Reset Instructions");
  EXPECT_EQ(reset->email().text(), "ann@example.test");
}

TEST_F(ForgotPasswordScreen, InvalidAddressesAreRefusedWithTheirTexts) {
  auto reset = makeController();
  reset->submitForm();
  EXPECT_EQ(reset->emailError(), "Please enter your email address");
  reset->email().setText("ann@example");
  reset->submitForm();
  EXPECT_EQ(reset->emailError(), "Please enter a valid email address");
  EXPECT_TRUE(world_.backend.passwordResetsRequested().empty());
}

}  // namespace
}  // namespace qv
