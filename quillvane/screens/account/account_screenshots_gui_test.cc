// The account screens as drawn at the window's size in both themes, saved
// as <build>/screenshots/<screen>-<theme>.png, with what a person sees
// checked on each: texts, which face shows, and the column's alignment.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/async/virtual_scheduler.h"
#include "quillvane/app/account_reachout_prompt.h"
#include "quillvane/screens/about/about_page.h"
#include "quillvane/screens/account/edit_profile_page.h"
#include "quillvane/screens/account/email_verification_page.h"
#include "quillvane/screens/account/registration_page.h"
#include "quillvane/services/reachout/testing/reachout_world.h"
#include "quillvane/services/update/quillvane_upgrader.h"
#include "quillvane/services/update/testing/appcast_feed.h"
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
using test::ReachoutWorld;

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

// Shows `page` in the themed frame at the window's size, runs `check` on it
// once drawn, and saves the picture; `background` gets the brightness of the
// page's background near its bottom-left corner.
void captureScreen(Gtk::Widget& page, const std::string& name, ThemeMode mode, const std::function<void()>& check,
                   int* background = nullptr) {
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
  const guint8* row = pixels->get_pixels() + (kHeight - 8) * pixels->get_rowstride() + 8 * pixels->get_n_channels();
  if (background != nullptr) *background = row[0] + row[1] + row[2];
  frame.remove();
  window.remove();
}

class AccountScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  void capture(Gtk::Widget& page, const std::string& name, ThemeMode mode, const std::function<void()>& check) {
    captureScreen(page, name, mode, check, &backgrounds_[static_cast<int>(mode)]);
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

// Saves a dialog as drawn, in its own window.
void saveDialog(Gtk::Dialog& dialog, const std::string& name, ThemeMode mode) {
  Glib::RefPtr<Gdk::Pixbuf> pixels =
      Gdk::Pixbuf::create(dialog.get_window(), 0, 0, dialog.get_allocated_width(), dialog.get_allocated_height());
  ASSERT_TRUE(pixels);
  EXPECT_GT(pixels->get_width(), 100);
  pixels->save((testing::screenshotDirectory() / (name + "-" + themeName(mode) + ".png")).string(), "png");
}

std::vector<std::string> buttonLabels(Gtk::Dialog& dialog) {
  std::vector<std::string> labels;
  for (Gtk::Widget* child : dialog.get_action_area()->get_children()) {
    if (auto* button = dynamic_cast<Gtk::Button*>(child)) labels.push_back(button->get_label());
  }
  return labels;
}

TEST_F(AccountScreenshots, RegistrationFormAndItsErrors) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    RegistrationPage page(std::make_unique<RegistrationPageController>(world_.apiBloc(), world_.hooks()));
    capture(page, "register", mode, [&] {
      for (const char* key : RegistrationPageController::kFieldKeys) {
        EXPECT_FALSE(page.field(key).errorLabel().is_visible()) << key << " shows nothing before an edit";
        expectInside(page.field(key), page, key);
      }
      EXPECT_FALSE(page.generalError().is_visible());
      EXPECT_FALSE(page.field("password").entry().get_visibility());
      EXPECT_EQ(page.submitButton().text().get_text(), "Create Account");
      expectCentred(page.submitButton(), page, "Create Account");
      const auto email = boxIn(page.field("email"), page);
      const auto confirmation = boxIn(page.field("confirm_password"), page);
      EXPECT_LT(email[1], confirmation[1]) << "the fields in screen order";
    });

    RegistrationPage errors(std::make_unique<RegistrationPageController>(world_.apiBloc(), world_.hooks()));
    errors.controller().field("email").setText("new@example.test");
    errors.controller().field("username").setText("abc");
    errors.controller().field("first_name").setText("Nia");
    errors.controller().field("last_name").setText("Ode");
    errors.controller().field("password").setText("12345678");
    errors.controller().field("confirm_password").setText("12345679");
    world_.apiBloc()->publish(AuthError{"Already registered? Sign in or use Forgot password.", nullptr, {}});
    capture(errors, "register-errors", mode, [&] {
      EXPECT_EQ(errors.field("username").errorLabel().get_text(), "Username must be at least 4 characters");
      EXPECT_EQ(errors.field("password").errorLabel().get_text(), "Password cannot contain only numbers");
      EXPECT_EQ(errors.field("confirm_password").errorLabel().get_text(), "Passwords do not match");
      EXPECT_FALSE(errors.field("email").errorLabel().is_visible());
      EXPECT_TRUE(errors.generalError().is_visible());
      EXPECT_EQ(errors.generalError().get_text(), "Already registered? Sign in or use Forgot password.");
      EXPECT_EQ(errors.generalError().get_label(),
                "Already registered? <b>Sign in</b> or use <b>Forgot password</b>.");
      const auto general = boxIn(errors.generalError(), errors);
      const auto submit = boxIn(errors.submitButton(), errors);
      EXPECT_LT(general[1], submit[1]) << "the general error above the button";
    });
    world_.apiBloc()->publish(AuthUnauthenticated{});
  }
  expectThemesDiffer();
}

TEST_F(AccountScreenshots, TheFirstInvalidFieldIsScrolledIntoView) {
  RegistrationPage page(std::make_unique<RegistrationPageController>(world_.apiBloc(), world_.hooks()));
  page.controller().field("email").setText("new@example.test");
  page.controller().field("username").setText("newbie");
  page.controller().field("first_name").setText("Nia");
  page.controller().field("last_name").setText("Ode");
  page.controller().field("password").setText("long enough 1");
  capture(page, "register-scrolled", ThemeMode::light, [&] {
    Glib::RefPtr<Gtk::Adjustment> adjustment = page.column().get_vadjustment();
    ASSERT_GT(adjustment->get_upper(), adjustment->get_page_size()) << "the form is taller than the window";
    adjustment->set_value(adjustment->get_lower());
    int x = 0;
    int inContent = 0;
    page.field("confirm_password").translate_coordinates(page.column().content(), 0, 0, x, inContent);
    const double goal = std::clamp(inContent - 0.15 * adjustment->get_page_size(), adjustment->get_lower(),
                                   adjustment->get_upper() - adjustment->get_page_size());
    page.controller().submitForm();
    ASSERT_TRUE(testing::runUntil([&] { return page.scrollingTo() == "confirm_password"; }));
    ASSERT_TRUE(testing::runUntil([&] { return page.scrollingTo().empty(); }));
    EXPECT_GT(adjustment->get_value(), adjustment->get_lower()) << "the column scrolled";
    EXPECT_NEAR(adjustment->get_value(), goal, 1) << "15 % down the visible area, as far as the column goes";
    int y = 0;
    page.field("confirm_password").translate_coordinates(page.column(), 0, 0, x, y);
    EXPECT_GE(y, 0) << "the field is in view";
    EXPECT_LE(y + page.field("confirm_password").get_allocated_height(), adjustment->get_page_size());
  });
}

TEST_F(AccountScreenshots, EditProfileKeepsItsInitialsAndShowsOnlyTheEmptiedFieldsMessage) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    EditProfilePage page(std::make_unique<EditProfilePageController>(
        world_.userBloc(), schema::UserPersonalInformationEntity{.firstName = "ann", .lastName = "lee", .username = "ann"},
        [] {}));
    page.form().firstName().entry().set_text("Zoe");
    page.form().lastName().entry().set_text("");
    page.form().saveButton().clicked();
    capture(page, "edit-profile", mode, [&] {
      EXPECT_EQ(page.header().avatar().initials(), "AL") << "the names it opened with";
      EXPECT_EQ(page.header().avatar().get_allocated_width(), 100);
      EXPECT_EQ(page.form().lastName().errorLabel().get_text(), "Please enter your last name");
      EXPECT_TRUE(page.form().lastName().errorLabel().is_visible());
      EXPECT_FALSE(page.form().firstName().errorLabel().is_visible());
      EXPECT_FALSE(page.form().username().errorLabel().is_visible());
      const auto cancel = boxIn(page.form().cancelButton(), page);
      const auto save = boxIn(page.form().saveButton(), page);
      EXPECT_EQ(cancel[2], save[2]) << "equally wide";
      EXPECT_FALSE(page.form().saveButton().text().get_layout()->is_ellipsized()) << "\"Save Changes\" in full";
      EXPECT_EQ(save[0] - (cancel[0] + cancel[2]), 20) << "20 px apart";
      EXPECT_EQ(cancel[1], save[1]);
      expectCentred(page.header().avatar(), page, "the avatar");
    });
  }
  expectThemesDiffer();
}

class AboutScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  std::unique_ptr<AboutPage> about(ConfigJson releaseNotes, bool withFeedback) {
    AboutPage::Content content;
    content.website = "https://quillvane.example.test";
    content.infoMail = "hello@quillvane.example.test";
    content.supportMail = "support@quillvane.example.test";
    content.releaseNotes = std::move(releaseNotes);
    content.openUrl = [this](std::string url) -> Task<void> {
      opened_.push_back(url);
      co_return;
    };
    if (withFeedback) {
      ReachoutCampaignAboutSectionController::Collaborators feedback;
      feedback.service = world_.makeService();
      feedback.preferences = world_.preferences;
      feedback.apiBloc = world_.account.apiBloc();
      feedback.openUrl = campaignOpener(content.openUrl);
      feedback.clock = &world_.clock;
      content.feedback = std::make_unique<ReachoutCampaignAboutSectionController>(std::move(feedback));
    }
    return std::make_unique<AboutPage>(std::move(content));
  }
  static std::vector<std::string> texts(Gtk::Widget& widget) {
    std::vector<std::string> found;
    if (!widget.get_visible()) return found;
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) found.push_back(label->get_text());
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) {
        for (std::string& text : texts(*child)) found.push_back(std::move(text));
      }
    }
    return found;
  }
  static bool has(const std::vector<std::string>& all, const std::string& text) {
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  void show(AboutPage& page, const std::string& name, ThemeMode mode, const std::function<void()>& check) {
    captureScreen(page, name, mode, check);
  }

  test::ReachoutWorld world_;
  std::vector<std::string> opened_;
};

TEST_F(AboutScreen, WithoutACampaignNoFeedbackHeadingAndTheReleaseNotesInFileOrder) {
  ConfigJson notes = ConfigJson::parse(R"({"2.1.0": ["Faster start", "New about screen"], "2.0.0": [], "1.9.0": ["Old"]})");
  EXPECT_EQ(aboutReleaseNotes(notes), (std::vector<AboutReleaseNotes>{
                                          {"2.1.0", {"Faster start", "New about screen"}}, {"2.0.0", {}}, {"1.9.0", {"Old"}}}));
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    auto page = about(notes, true);
    ReachoutWorld::turnLoopUntil([&] { return !page->feedback()->controller().isLoading(); }, "the feedback load");
    show(*page, "about", mode, [&] {
      const std::vector<std::string> shown = texts(page->list());
      EXPECT_FALSE(has(shown, "Feedback"));
      const auto at = [&](const std::string& text) { return std::find(shown.begin(), shown.end(), text) - shown.begin(); };
      ASSERT_TRUE(has(shown, "Features"));
      ASSERT_TRUE(has(shown, "Contact Us"));
      EXPECT_LT(at("Full respect for your data."), at("Contact Us")) << "features straight to the contacts";
      EXPECT_LT(at("Currently installed version:"), at("v2.1.0"));
      EXPECT_LT(at("v2.1.0"), at("- Faster start"));
      EXPECT_LT(at("- New about screen"), at("v2.0.0"));
      EXPECT_EQ(at("v2.0.0") + 1, at("v1.9.0")) << "a version without entries shows only its line";
      EXPECT_LT(at("v1.9.0"), at("- Old"));
      EXPECT_TRUE(has(shown, "We are not looking to sell your data or even collect it for that matter.") ||
                  std::any_of(shown.begin(), shown.end(), [](const std::string& text) {
                    return text.find("Quillvane is a time tracking app for desktop.\n\nIt is designed") == 0;
                  }));
    });
  }
  EXPECT_EQ(world_.requests(), 2u);
}

TEST_F(AboutScreen, TheContactRowsOpenTheSiteAndMailAddresses) {
  auto page = about(ConfigJson::object(), false);
  show(*page, "about-contacts", ThemeMode::light, [&] {
    ASSERT_EQ(page->contactRows().size(), 3u);
    for (Gtk::Button* row : page->contactRows()) row->clicked();
  });
  testing::pumpEvents();
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://quillvane.example.test", "mailto:hello@quillvane.example.test",
                                               "mailto:support@quillvane.example.test"}));
}

TEST_F(AboutScreen, AnOpenCampaignIsListedAndAnOpenTurnsItsSubtitle) {
  world_.offer(ReachoutWorld::campaignJson("spring"));
  runTask(world_.preferences->setBool(std::string(kReachoutSuppressedPrefix) + "spring", true));
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    auto page = about(ConfigJson::object(), true);
    ReachoutWorld::turnLoopUntil([&] { return page->feedback()->controller().campaign().has_value(); }, "the entry");
    show(*page, "about-feedback", mode, [&] {
      EXPECT_TRUE(page->feedback()->is_visible());
      EXPECT_EQ(page->feedback()->heading().get_text(), "Feedback");
      EXPECT_EQ(page->feedback()->title().get_text(), "Tell us spring");
      EXPECT_EQ(page->feedback()->subtitle().get_text(), kReachoutOpenSubtitle) << "a suppressed campaign is listed";
      EXPECT_EQ(page->feedback()->row().get_accessible()->get_description(), kReachoutOpenSubtitle)
          << "assistive technology reads the subtitle with the row";
      const std::vector<std::string> shown = texts(page->list());
      const auto at = [&](const std::string& text) { return std::find(shown.begin(), shown.end(), text) - shown.begin(); };
      EXPECT_LT(at("Full respect for your data."), at("Feedback"));
      EXPECT_LT(at("Feedback"), at("Contact Us"));
    });
  }
  auto page = about(ConfigJson::object(), true);
  ReachoutWorld::turnLoopUntil([&] { return page->feedback()->controller().campaign().has_value(); }, "the entry");
  page->feedback()->row().clicked();
  ReachoutWorld::turnLoopUntil([&] { return page->feedback()->subtitle().get_text() == kReachoutOpenedSubtitle; },
                               "the opened subtitle");
  EXPECT_EQ(page->feedback()->row().get_accessible()->get_description(), kReachoutOpenedSubtitle);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://forms.example.test/f"});
  EXPECT_TRUE(world_.localState("spring").submitted);
}

TEST_F(AboutScreen, ACampaignWithAPlainHttpLinkIsNotListed) {
  world_.offer(ReachoutWorld::campaignJson("spring", "http://forms.example.test/f"));
  auto page = about(ConfigJson::object(), true);
  ReachoutWorld::turnLoopUntil([&] { return !page->feedback()->controller().isLoading(); }, "the load");
  EXPECT_FALSE(page->feedback()->get_visible());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(AboutScreen, TheUpdateCardShowsOnlyForANewerVersion) {
  for (const std::string version : {"0.0.9", "9.0.0"}) {
    test::FakeHttpServer feed;
    feed.on("GET", "/appcast.xml", [version](const test::FakeHttpRequest&) {
      return test::FakeHttpResponse::text(
          200, update::testing::appcast(update::testing::appItem(version, "https://quillvane.example.test/get")));
    });
    AboutPage::Content content;
    content.updateChecker = std::make_shared<update::QuillvaneUpgrader>(
        std::make_shared<HttpClient>(), update::AppcastConfiguration(feed.baseUrl() + "/appcast.xml"), "0.1.0",
        [](std::string) -> Task<void> { co_return; });
    AboutPage page(std::move(content));
    show(page, "about-update-" + version, ThemeMode::light, [&] {
      ASSERT_TRUE(testing::runUntil([&] { return feed.requestCount() == 1; }));
      testing::runUntil([&] { return page.updateCard()->get_visible(); }, std::chrono::seconds(2));
      testing::pumpEvents();
      if (version == "0.0.9") {
        EXPECT_FALSE(page.updateCard()->get_visible());
        EXPECT_LE(page.updateCard()->get_allocated_height(), 1) << "no room at all";
      } else {
        EXPECT_TRUE(page.updateCard()->get_visible());
        EXPECT_EQ(page.updateCard()->message().get_text(), "Quillvane 9.0.0 is available; you have 0.1.0.");
        EXPECT_EQ(page.updateCard()->updateButton().get_label(), "Update now");
      }
    });
  }
  EXPECT_EQ(cutToLines("a\nb\nc", 2), "a\nb\xE2\x80\xA6");
  EXPECT_EQ(cutToLines("a\nb", 2), "a\nb");
}

TEST_F(AccountScreenshots, TheFeedbackDialogShowsPlainTextAndStaysWhenTheLinkDoesNotOpen) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    ReachoutCampaign campaign{"spring", "<b>Spring</b> survey", "", "https://forms.example.test/f"};
    int shares = 0;
    ReachoutDialogActions actions;
    actions.suppress = [] { return Task<void>([]() -> Task<void> { co_return; }()); };
    actions.share = [&shares] {
      ++shares;
      return Task<bool>([]() -> Task<bool> { co_return false; }());
    };
    Gtk::Window parent;
    MaterialTheme material;
    AppFrame frame("Quillvane", material.light(), material.dark(), mode);
    parent.add(frame);
    parent.show_all();
    ReachoutCampaignDialog dialog(&parent, frame.activeTheme().cssClass, campaign, actions);
    dialog.show();
    ASSERT_TRUE(testing::runUntil([&] { return dialog.get_mapped(); }));
    testing::waitForFrames(dialog, 4);
    EXPECT_EQ(dialog.titleLabel().get_text(), "<b>Spring</b> survey") << "never markup";
    EXPECT_EQ(dialog.text().get_text(), kReachoutFallbackInvitation);
    EXPECT_EQ(buttonLabels(dialog),
              (std::vector<std::string>{"Not now", "Don't ask again", "Share your experience"}));
    EXPECT_TRUE(dialog.get_style_context()->has_class(frame.activeTheme().cssClass)) << "the frame's theme";
    saveDialog(dialog, "feedback-dialog", mode);
    dialog.response(3);
    testing::pumpEvents();
    EXPECT_EQ(shares, 1);
    EXPECT_TRUE(dialog.get_visible()) << "a link that did not open keeps the dialog";
    dialog.response(Gtk::RESPONSE_DELETE_EVENT);
    testing::pumpEvents();
    EXPECT_FALSE(dialog.get_visible());
    std::optional<ReachoutDialogResult> result = ReachoutDialogResult::opened;
    result = runTask(dialog.result());
    EXPECT_EQ(result, std::nullopt) << "Escape gives no result";
    parent.remove();
  }
}

}  // namespace
}  // namespace qv
