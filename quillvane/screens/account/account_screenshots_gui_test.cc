// The account screens as drawn at the window's size in both themes, saved
// as <build>/screenshots/<screen>-<theme>.png, with what a person sees
// checked on each: texts, which face shows, and the column's alignment.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/async/virtual_scheduler.h"
#include "quillvane/screens/account/email_verification_page.h"
#include "quillvane/screens/account/forgot_password_page.h"
#include "quillvane/screens/account/login_page.h"
#include "quillvane/screens/account/profile_page.h"
#include "quillvane/screens/account/testing/account_screen_world.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using test::AccountScreenWorld;

constexpr int kWidth = 396;
constexpr int kHeight = 720;

std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

// The box of `widget` in the coordinates of `page`: x, y, width, height.
std::array<int, 4> boxIn(Gtk::Widget& widget, Gtk::Widget& page) {
  int x = 0;
  int y = 0;
  widget.translate_coordinates(page, 0, 0, x, y);
  return {x, y, widget.get_allocated_width(), widget.get_allocated_height()};
}

void expectCentred(Gtk::Widget& widget, Gtk::Widget& page, const char* what) {
  const auto box = boxIn(widget, page);
  EXPECT_GT(box[2], 0) << what << " is drawn";
  EXPECT_NEAR(box[0] + box[2] / 2.0, kWidth / 2.0, 6) << what << " is centred";
}

void expectInside(Gtk::Widget& widget, Gtk::Widget& page, const char* what) {
  const auto box = boxIn(widget, page);
  EXPECT_GE(box[0], 10) << what;
  EXPECT_LE(box[0] + box[2], kWidth - 10) << what;
  EXPECT_GT(box[3], 0) << what;
  EXPECT_LE(box[1] + box[3], kHeight) << what;
}

class AccountScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  // Shows `page` in the themed frame at the window's size, runs `check`
  // on it once drawn, and saves the picture.
  void capture(Gtk::Widget& page, const std::string& name, ThemeMode mode, const std::function<void()>& check) {
    MaterialTheme material;
    AppFrame frame("Quillvane", material.light(), material.dark(), mode);
    frame.add(page);
    Gtk::OffscreenWindow window;
    window.set_size_request(kWidth, kHeight);
    window.add(frame);
    window.show_all();
    ASSERT_TRUE(testing::runUntil([&] { return page.get_allocated_height() == kHeight; }));
    testing::pumpEvents();
    testing::waitForFrames(page, 4);
    check();
    Glib::RefPtr<Gdk::Pixbuf> pixels = window.get_pixbuf();
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->get_width(), kWidth);
    EXPECT_EQ(pixels->get_height(), kHeight);
    const std::filesystem::path file = testing::screenshotDirectory() / (name + "-" + themeName(mode) + ".png");
    pixels->save(file.string(), "png");
    EXPECT_TRUE(std::filesystem::exists(file));
    // Light and dark differ where the page's background shows.
    const guint8* row = pixels->get_pixels() + (kHeight - 8) * pixels->get_rowstride() + 8 * pixels->get_n_channels();
    backgrounds_[static_cast<int>(mode)] = row[0] + row[1] + row[2];
    frame.remove();
    window.remove();
  }
  void expectThemesDiffer() { EXPECT_GT(backgrounds_[static_cast<int>(ThemeMode::light)], backgrounds_[static_cast<int>(ThemeMode::dark)] + 150); }

  AccountScreenWorld world_;
  int backgrounds_[3] = {0, 0, 0};
};

TEST_F(AccountScreenshots, LoginFormAndAdoptionChoice) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    LoginPage login(std::make_unique<LoginPageController>(world_.apiBloc(), world_.hooks()));
    login.controller().email().setText("ann@localhost");
    login.controller().submitForm();
    capture(login, "login", mode, [&] {
      EXPECT_TRUE(login.form().is_visible());
      EXPECT_FALSE(login.adoption().is_visible());
      EXPECT_EQ(login.emailField().errorLabel().get_text(), "Please enter a valid email");
      EXPECT_TRUE(login.emailField().errorLabel().is_visible());
      EXPECT_EQ(login.passwordField().errorLabel().get_text(), "Please enter your password");
      EXPECT_EQ(login.submitButton().text().get_text(), "Sign In");
      EXPECT_FALSE(login.passwordField().entry().get_visibility()) << "the password is hidden";
      expectCentred(login.submitButton(), login, "Sign In");
      expectInside(login.emailField(), login, "the e-mail field");
      const auto email = boxIn(login.emailField(), login);
      const auto submit = boxIn(login.submitButton(), login);
      EXPECT_LT(email[1] + email[3], submit[1]) << "the fields above the button";
    });

    world_.apiBloc()->publish(AuthProfileAdoptionRequired{false, "Could not open the account profile. Try again or cancel sign-in."});
    LoginPage choice(std::make_unique<LoginPageController>(world_.apiBloc(), world_.hooks()));
    capture(choice, "login-adoption", mode, [&] {
      EXPECT_FALSE(choice.form().is_visible());
      EXPECT_TRUE(choice.adoption().is_visible());
      EXPECT_TRUE(choice.adoptionErrorCard().is_visible());
      EXPECT_FALSE(choice.adoptionProgress().is_visible());
      EXPECT_EQ(choice.adoptButton().text().get_text(), "Adopt local data");
      for (AccountButton* button : {&choice.adoptButton(), &choice.continueButton(), &choice.cancelButton()}) {
        EXPECT_TRUE(button->is_sensitive());
        expectInside(*button, choice, "an adoption button");
      }
      const auto adopt = boxIn(choice.adoptButton(), choice);
      const auto keep = boxIn(choice.continueButton(), choice);
      EXPECT_LT(adopt[1], keep[1]) << "adopt first";
    });
    world_.apiBloc()->publish(AuthUnauthenticated{});
  }
  expectThemesDiffer();
}

TEST_F(AccountScreenshots, ForgotPasswordSentAndVerifyEmail) {
  world_.apiBloc()->publish(AuthPasswordResetSuccess{"ann@example.test"});
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    ForgotPasswordPage reset(std::make_unique<ForgotPasswordPageController>(world_.apiBloc(), world_.hooks()));
    capture(reset, "forgot-password-sent", mode, [&] {
      EXPECT_TRUE(reset.successCard().is_visible());
      EXPECT_EQ(reset.successText().get_text(), "Password reset instructions have been sent to ann@example.test");
      EXPECT_EQ(reset.resetButton().text().get_text(), "Instructions Sent");
      EXPECT_FALSE(reset.resetButton().is_sensitive());
      EXPECT_FALSE(reset.emailField().entry().is_sensitive());
      expectCentred(reset.resetButton(), reset, "the reset button");
      expectInside(reset.successCard(), reset, "the success card");
    });
  }
  expectThemesDiffer();

  world_.apiBloc()->publish(AuthUnauthenticated{});
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    VirtualScheduler clock;
    EmailVerificationPageController::Options options;
    options.scheduler = &clock;
    EmailVerificationPage verify(std::make_unique<EmailVerificationPageController>(
        world_.apiBloc(), "ann@example.test", world_.hooks(), options));
    verify.controller().code().setText("12345");
    verify.controller().verifyCode();
    clock.advance(std::chrono::seconds(15));
    capture(verify, "verify-email", mode, [&] {
      EXPECT_EQ(verify.headerText().get_text(), "We've sent a 6-digit verification code to ann@example.test");
      EXPECT_EQ(verify.errorBox().message().get_text(), "Please enter a valid 6-digit code");
      EXPECT_TRUE(verify.errorBox().is_visible());
      EXPECT_EQ(verify.resendButton().get_label(), "Resend code in 45 seconds");
      EXPECT_FALSE(verify.resendButton().is_sensitive());
      EXPECT_EQ(verify.recheckButton().text().get_text(), "I\u2019ve verified my email");
      EXPECT_FALSE(verify.statusMessage().is_visible());
      expectInside(verify.verifyButton(), verify, "Verify Email");
      expectInside(verify.codeField(), verify, "the code field");
    });
  }
}

TEST_F(AccountScreenshots, ProfileSignedOutSignedInErrorAndLogout) {
  auto profilePage = [&] {
    ProfilePageController::Hooks hooks;
    auto handle = std::make_shared<ProfilePage*>(nullptr);
    auto page = std::make_unique<ProfilePage>(
        std::make_unique<ProfilePageController>(world_.userBloc(), withSignOutDialog(std::move(hooks), handle)));
    page->bindHandle(handle);
    return page;
  };
  auto text = [](Gtk::Widget* widget) {
    auto* label = dynamic_cast<Gtk::Label*>(widget);
    return label != nullptr ? label->get_text() : Glib::ustring("<none>");
  };
  // Signed out: the session is not signed in.
  runTask(world_.userBloc()->getUser());
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    auto page = profilePage();
    capture(*page, "profile-signed-out", mode, [&] {
      EXPECT_NE(page->find("profile-signed-out-card"), nullptr);
      ASSERT_NE(page->find("profile-sign-in"), nullptr);
      expectCentred(*page->find("profile-sign-in"), *page, "Sign in");
    });
  }
  world_.signIn();
  schema::UserPersonalInformationEntity names{.email = "ann@example.test", .isEmailVerified = true, .firstName = "Ann",
                                              .lastName = "Lee", .username = "ann"};
  names.userId = *runTask(world_.userBloc()->getUser()).id;
  runTask(world_.database.get()->userPersonalInformationDao().insertOrUpdateUserPersonalInformation(names));
  runTask(world_.userBloc()->getUser());
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    auto page = profilePage();
    capture(*page, "profile-signed-in", mode, [&] {
      EXPECT_EQ(text(page->find("profile-display-name")), "Ann Lee");
      EXPECT_EQ(text(page->find("profile-email-value")), "ann@example.test");
      ASSERT_NE(page->find("profile-avatar"), nullptr);
      EXPECT_EQ(page->find("profile-avatar")->get_allocated_width(), 64);
      for (const char* name : {"profile-edit", "profile-logout", "profile-data-access"}) {
        ASSERT_NE(page->find(name), nullptr) << name;
        EXPECT_TRUE(page->find(name)->is_sensitive()) << name;
        expectInside(*page->find(name), *page, name);
      }
    });
    // The confirmation over the page: its own window, saved as it is drawn.
    Gtk::Window host;
    host.set_default_size(kWidth, kHeight);
    MaterialTheme material;
    AppFrame frame("Quillvane", material.light(), material.dark(), mode);
    auto shown = profilePage();
    frame.add(*shown);
    host.add(frame);
    host.show_all();
    ASSERT_TRUE(testing::runUntil([&] { return shown->get_mapped(); }));
    shown->controller().logout();
    ASSERT_TRUE(testing::runUntil([&] { return shown->signOutDialog() && shown->signOutDialog()->get_mapped(); }));
    Gtk::Dialog& dialog = *shown->signOutDialog();
    testing::waitForFrames(dialog, 4);
    std::vector<std::string> buttons;
    for (Gtk::Widget* child : dialog.get_action_area()->get_children()) {
      if (auto* button = dynamic_cast<Gtk::Button*>(child)) buttons.push_back(button->get_label());
    }
    EXPECT_EQ(buttons, (std::vector<std::string>{"Cancel", "Log Out"}));
    EXPECT_EQ(dialog.get_title(), "Log out?");
    Glib::RefPtr<Gdk::Pixbuf> pixels =
        Gdk::Pixbuf::create(dialog.get_window(), 0, 0, dialog.get_allocated_width(), dialog.get_allocated_height());
    ASSERT_TRUE(pixels);
    EXPECT_GT(pixels->get_width(), 100);
    pixels->save((testing::screenshotDirectory() / ("profile-logout-" + themeName(mode) + ".png")).string(), "png");
    dialog.response(Gtk::RESPONSE_DELETE_EVENT);
    testing::pumpEvents();
    EXPECT_FALSE(shown->controller().signingOut()) << "a dismissed dialog signs nobody out";
    EXPECT_TRUE(world_.session->steps.empty());
    frame.remove();
    host.remove();
  }
  runTask(world_.database.get()->close());
  runTask(world_.userBloc()->getUser());
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    auto page = profilePage();
    capture(*page, "profile-error", mode, [&] {
      ASSERT_NE(page->find("profile-error-card"), nullptr);
      EXPECT_NE(text(page->find("profile-error-message")), "");
      ASSERT_NE(page->find("profile-retry"), nullptr);
      expectCentred(*page->find("profile-retry"), *page, "Retry");
    });
  }
}

}  // namespace
}  // namespace qv
