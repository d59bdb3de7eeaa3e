// The account screens' views under Xvfb with the holders over the loopback
// fake backend: keys in the sign-in form, Escape on the adoption choice
// through the route table's wrapper, the digits-only code field, and the
// sign-out dialog dismissed with Escape.
#include <gtest/gtest.h>

#include "base/async/virtual_scheduler.h"
#include "quillvane/app/app_routes.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/account/email_verification_page.h"
#include "quillvane/screens/account/login_page.h"
#include "quillvane/screens/account/profile_page.h"
#include "quillvane/screens/account/testing/account_screen_world.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using test::AccountScreenWorld;

class AccountPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }
  void show(Gtk::Widget& page) {
    window_.add(page);
    window_.showAndWait();
    testing::giveKeyboardFocus(window_);
    testing::pumpEvents();
  }
  void TearDown() override {
    if (window_.get_child() != nullptr) window_.remove();
    Di::resetForTesting();
  }

  AccountScreenWorld world_;
  testing::TestWindow window_;
};

TEST_F(AccountPages, TheSignInFormTakesKeysAndShowsTheRefusal) {
  LoginPage login(std::make_unique<LoginPageController>(world_.apiBloc(), world_.hooks()));
  show(login);
  ASSERT_TRUE(login.emailField().entry().has_focus()) << "the e-mail field has the focus when the screen opens";
  testing::typeText(window_, "ann@example.test");
  testing::tapKey(window_, GDK_KEY_Return);
  testing::pumpEvents();
  EXPECT_TRUE(login.passwordField().entry().has_focus()) << "Enter moves on to the password";
  testing::typeText(window_, "wrong");
  testing::tapKey(window_, GDK_KEY_Return);
  ASSERT_TRUE(testing::runUntil([&] { return login.errorCard().is_visible(); }, std::chrono::seconds(30)));
  EXPECT_EQ(login.errorCard().message().get_text(), "Invalid email or password.");
  EXPECT_EQ(login.controller().email().text(), "ann@example.test");
  EXPECT_FALSE(login.passwordField().entry().get_visibility());
  login.visibilityToggle().clicked();
  EXPECT_TRUE(login.passwordField().entry().get_visibility());
  EXPECT_EQ(login.visibilityToggle().get_accessible()->get_name(), "Hide password");
}

TEST_F(AccountPages, EscapeOnTheAdoptionChoiceCancelsInsteadOfClosingTheScreen) {
  Di::resetForTesting();
  Di::container().registerInstance(world_.apiBloc());
  int backs = 0;
  RouteTable routes = makeAppRoutes([&] { ++backs; });
  world_.session->pendingAccess = "pending";
  world_.apiBloc()->publish(AuthProfileAdoptionRequired{true, std::nullopt});
  std::unique_ptr<Gtk::Widget> page = routes.named.at("/login")(std::any());
  show(*page);
  testing::tapKey(window_, GDK_KEY_Escape);
  testing::pumpEvents();
  EXPECT_EQ(backs, 0);
  EXPECT_TRUE(world_.session->steps.empty()) << "nothing while busy";

  world_.apiBloc()->publish(AuthProfileAdoptionRequired{false, std::nullopt});
  testing::tapKey(window_, GDK_KEY_Escape);
  ASSERT_TRUE(testing::runUntil([&] { return !world_.session->steps.empty(); }));
  EXPECT_EQ(backs, 0) << "the only screen of the session stays";
  EXPECT_EQ(world_.session->steps, std::vector<std::string>{"cancel pending"});

  // The sign-in form leaves on Escape as every route does.
  window_.remove();
  world_.apiBloc()->publish(AuthUnauthenticated{});
  std::unique_ptr<Gtk::Widget> form = routes.named.at("/login")(std::any());
  show(*form);
  testing::tapKey(window_, GDK_KEY_Escape);
  testing::pumpEvents();
  EXPECT_EQ(backs, 1);
}

TEST_F(AccountPages, TheCodeFieldTakesDigitsOnly) {
  VirtualScheduler clock;
  EmailVerificationPageController::Options options;
  options.scheduler = &clock;
  EmailVerificationPage verify(
      std::make_unique<EmailVerificationPageController>(world_.apiBloc(), "ann@example.test", world_.hooks(), options));
  show(verify);
  ASSERT_TRUE(verify.codeField().entry().has_focus());
  testing::typeText(window_, "1a2b3");
  testing::pumpEvents();
  EXPECT_EQ(verify.codeField().entry().get_text(), "123");
  testing::tapKey(window_, GDK_KEY_Return);
  testing::pumpEvents();
  EXPECT_FALSE(verify.errorBox().is_visible()) << "Enter does not submit";
  verify.verifyButton().clicked();
  EXPECT_EQ(verify.errorBox().message().get_text(), "Please enter a valid 6-digit code");
  EXPECT_EQ(verify.resendButton().get_label(), "Resend code in 60 seconds");
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(verify.resendButton().get_label(), "Resend verification code");
  EXPECT_TRUE(verify.resendButton().is_sensitive());
}

TEST_F(AccountPages, EscapeInTheSignOutDialogSignsNobodyOut) {
  world_.signIn();
  runTask(world_.userBloc()->getUser());
  auto handle = std::make_shared<ProfilePage*>(nullptr);
  ProfilePage profile(std::make_unique<ProfilePageController>(world_.userBloc(),
                                                              withSignOutDialog(ProfilePageController::Hooks{}, handle)));
  profile.bindHandle(handle);
  show(profile);
  auto* logout = dynamic_cast<Gtk::Button*>(profile.find("profile-logout"));
  ASSERT_NE(logout, nullptr);
  logout->clicked();
  ASSERT_TRUE(testing::runUntil([&] { return profile.signOutDialog() && profile.signOutDialog()->get_mapped(); }));
  testing::tapKey(*profile.signOutDialog(), GDK_KEY_Escape);
  ASSERT_TRUE(testing::runUntil([&] { return !profile.signOutDialog()->get_visible(); }));
  testing::pumpEvents();
  EXPECT_FALSE(profile.controller().signingOut());
  EXPECT_TRUE(world_.session->steps.empty());
  auto* again = dynamic_cast<Gtk::Button*>(profile.find("profile-logout"));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->is_sensitive());
}

}  // namespace
}  // namespace qv
