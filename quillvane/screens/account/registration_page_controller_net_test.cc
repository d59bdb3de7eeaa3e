// The registration screen's controller with the account holders over the
// loopback fake backend: the local checks, what is sent, the backend's field
// errors under their fields and the general error, and the way to the
// verification screen.
#include "quillvane/screens/account/registration_page_controller.h"

#include <gtest/gtest.h>

#include "quillvane/screens/account/testing/account_screen_world.h"

namespace qv {
namespace {

using test::AccountScreenWorld;
using test::FakeBackend;
using test::FakeHttpResponse;
using Spans = std::vector<RegistrationErrorSpan>;

class RegistrationScreen : public ::testing::Test {
 protected:
  std::unique_ptr<RegistrationPageController> makeController() {
    auto controller = std::make_unique<RegistrationPageController>(world_.apiBloc(), world_.hooks());
    controller->setShowField([this](const std::string& key) { shown_fields_.push_back(key); });
    return controller;
  }
  static void fillValid(RegistrationPageController& form) {
    form.field("email").setText("new@example.test");
    form.field("username").setText("newbie");
    form.field("first_name").setText("Nia");
    form.field("last_name").setText("Ode");
    form.field("password").setText("s3cret pass");
    form.field("confirm_password").setText("s3cret pass");
  }
  nlohmann::json sentBody() const {
    const auto sent = world_.backend.requestsTo("POST", "/register/");
    if (sent.empty()) return nullptr;
    return nlohmann::json::parse(sent.back().body);
  }

  AccountScreenWorld world_;
  std::vector<std::string> shown_fields_;
};

TEST_F(RegistrationScreen, TheFieldChecksAsATable) {
  struct Case {
    const char* key;
    std::string text;
    std::optional<std::string> message;
  };
  const std::string digits8 = "12345678";
  const std::vector<Case> cases = {
      {"email", "", "Email is required"},
      {"email", "ann@example.test", std::nullopt},
      {"email", "a.b.9@host9.io/anything after", std::nullopt},
      {"email", "ann@my-host.test", "Enter a valid email address"},
      {"email", "ann@my_host.test", "Enter a valid email address"},
      {"email", "ann+tag@example.test", "Enter a valid email address"},
      {"email", "ann@example.", "Enter a valid email address"},
      {"email", "ann@example.123", "Enter a valid email address"},
      {"email", " ann@example.test", "Enter a valid email address"},
      {"username", "", "Username is required"},
      {"username", "abc", "Username must be at least 4 characters"},
      {"username", "abcd", std::nullopt},
      // One character outside the basic plane counts as two code units.
      {"username", "ab\xF0\x9F\x98\x80", std::nullopt},
      {"username", "a\xC3\xA9" "c", "Username must be at least 4 characters"},
      {"first_name", "", "First name is required"},
      {"first_name", "   ", std::nullopt},
      {"last_name", "", "Last name is required"},
      {"password", "", "Password is required"},
      {"password", "1234567", "Password must be at least 8 characters"},
      {"password", digits8, "Password cannot contain only numbers"},
      {"password", "1234567a", std::nullopt},
      {"password", std::string(128, 'x'), std::nullopt},
      {"password", std::string(129, 'x'), "Password must be at most 128 characters"},
      {"password", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", std::nullopt},
  };
  for (const Case& row : cases) {
    auto form = makeController();
    form->field(row.key).setText(row.text);
    // An emptied field has been edited too.
    if (row.text.empty()) {
      form->field(row.key).setText("x");
      form->field(row.key).setText("");
    }
    EXPECT_EQ(form->fieldMessage(row.key), row.message) << row.key << " \"" << row.text << "\"";
  }
}

TEST_F(RegistrationScreen, AFieldShowsNothingUntilEditedAndEveryFieldAfterASubmit) {
  auto form = makeController();
  for (const char* key : RegistrationPageController::kFieldKeys) EXPECT_EQ(form->fieldMessage(key), std::nullopt);
  form->submitForm();
  EXPECT_EQ(form->fieldMessage("email"), "Email is required");
  EXPECT_EQ(form->fieldMessage("confirm_password"), "Please confirm your password");
  EXPECT_EQ(world_.backend.countOf("POST", "/register/"), 0u);
  EXPECT_EQ(shown_fields_, std::vector<std::string>{"email"});
}

TEST_F(RegistrationScreen, EditingThePasswordRechecksAFilledConfirmationAtOnce) {
  auto form = makeController();
  form->field("password").setText("first pass");
  EXPECT_EQ(form->fieldMessage("confirm_password"), std::nullopt) << "an empty confirmation is not checked";
  form->field("confirm_password").setText("first pass");
  EXPECT_EQ(form->fieldMessage("confirm_password"), std::nullopt);
  form->field("password").setText("second pass");
  EXPECT_EQ(form->fieldMessage("confirm_password"), "Passwords do not match");
  form->field("password").setText("first pass");
  EXPECT_EQ(form->fieldMessage("confirm_password"), std::nullopt);
}

TEST_F(RegistrationScreen, TheNamesAndAddressAreSentTrimmedAndThePasswordAsTyped) {
  auto form = makeController();
  fillValid(*form);
  form->field("email").setText("new@example.test  ");
  form->field("username").setText("  newbie ");
  form->field("first_name").setText("   ");
  form->field("last_name").setText(" Ode ");
  form->field("password").setText(" s3cret pass ");
  form->field("confirm_password").setText(" s3cret pass ");
  form->submitForm();
  world_.waitForIdleBloc();
  const nlohmann::json body = sentBody();
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["email"], "new@example.test");
  EXPECT_EQ(body["username"], "newbie");
  EXPECT_EQ(body["first_name"], "") << "a first name of spaces passes and is sent empty";
  EXPECT_EQ(body["last_name"], "Ode");
  EXPECT_EQ(body["password"], " s3cret pass ");
}

TEST_F(RegistrationScreen, ARegistrationGoesOnToVerificationWithASuccessNotice) {
  auto form = makeController();
  fillValid(*form);
  form->submitForm();
  EXPECT_TRUE(form->isLoading());
  world_.waitUntil(
      [&] { return !world_.session->steps.empty() && world_.session->steps.back().starts_with("navigate"); },
      "the verification screen");
  EXPECT_EQ(world_.backend.userOf("new@example.test").value("email_verified", true), false);
  // The rebuilt session's holder publishes the pending state; a screen of
  // that session closes and replaces the one beneath.
  auto shown = makeController();
  world_.apiBloc()->publish(AuthEmailVerificationPending{"new@example.test", "Code sent"});
  EXPECT_EQ(world_.notices, std::vector<std::string>{"1 Code sent"});
  EXPECT_EQ(world_.navigation, std::vector<std::string>{"close, replace /verify-email new@example.test"});
}

TEST_F(RegistrationScreen, TheBackendsFieldErrorsShowUnderTheirFieldsUntilEdited) {
  world_.backend.addAccount("new@example.test", "whatever", {{"username", "newbie"}});
  auto form = makeController();
  fillValid(*form);
  form->submitForm();
  world_.waitForIdleBloc();
  EXPECT_EQ(form->fieldMessage("email"), "A user with this email already exists.");
  EXPECT_EQ(form->fieldMessage("username"), "A user with that username already exists.");
  EXPECT_EQ(form->generalError(), std::nullopt) << "field errors leave the general error out";
  EXPECT_EQ(world_.notices, std::vector<std::string>{"3 Please correct the highlighted fields and try again."});
  world_.waitUntil([&] { return !shown_fields_.empty(); }, "the first field scrolled to");
  EXPECT_EQ(shown_fields_, std::vector<std::string>{"email"}) << "the first in screen order";

  form->field("username").setText("newbie2");
  EXPECT_EQ(form->fieldMessage("username"), std::nullopt);
  EXPECT_EQ(form->fieldMessage("email"), "A user with this email already exists.") << "only the edited field clears";
}

TEST_F(RegistrationScreen, AGeneralErrorShowsWithItsBoldPhrasesAndAnyEditClearsIt) {
  world_.backend.script("POST", "/register/", FakeBackend::apiError(503, "UNAVAILABLE"));
  auto form = makeController();
  fillValid(*form);
  form->submitForm();
  world_.waitForIdleBloc();
  EXPECT_EQ(form->generalError(), "The registration service is unavailable right now. Try again later.");
  form->field("last_name").setText("Odee");
  EXPECT_EQ(form->generalError(), std::nullopt);

  EXPECT_EQ(RegistrationPageController::registrationErrorSpans(
                "Select SIGN IN, then forgot Password. sign inside"),
            (Spans{{"Select ", false},
                   {"SIGN IN", true},
                   {", then ", false},
                   {"forgot Password", true},
                   {". ", false},
                   {"sign in", true},
                   {"side", false}}));
  // "... select Sign in, then Forgot password ... or sign in."
  EXPECT_EQ(RegistrationPageController::registrationErrorSpans(kRegistrationMessageOnlyText).size(), 7u);
}

TEST_F(RegistrationScreen, WhileLoadingNothingMoreIsSentAndSignInIsOff) {
  FakeHttpResponse slow = FakeBackend::html(503);
  slow.delay = std::chrono::milliseconds(200);
  world_.backend.script("POST", "/register/", slow);
  auto form = makeController();
  fillValid(*form);
  form->submitForm();
  ASSERT_TRUE(form->isLoading());
  form->submitForm();
  form->goToSignIn();
  EXPECT_TRUE(world_.navigation.empty());
  world_.waitUntil([&] { return form->generalError().has_value(); }, "the general error");
  EXPECT_FALSE(form->isLoading());
  EXPECT_EQ(world_.backend.countOf("POST", "/register/"), 1u);
}

TEST_F(RegistrationScreen, SignInReplacesTheScreenWithTheLoginScreen) {
  auto form = makeController();
  form->goToSignIn();
  EXPECT_EQ(world_.navigation, std::vector<std::string>{"replace /login "});
}

}  // namespace
}  // namespace qv
