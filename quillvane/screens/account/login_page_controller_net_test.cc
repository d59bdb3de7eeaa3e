// The sign-in screen's controller with the account holders over the
// loopback fake backend: what is sent, the mapped failure texts, a second
// submit while loading, and the adoption choice's back request, cancel and
// failures.
#include "quillvane/screens/account/login_page_controller.h"

#include <gtest/gtest.h>

#include "quillvane/screens/account/testing/account_screen_world.h"

namespace qv {
namespace {

using test::AccountScreenWorld;
using test::FakeBackend;
using test::FakeHttpResponse;

class LoginScreen : public ::testing::Test {
 protected:
  std::unique_ptr<LoginPageController> makeController() {
    return std::make_unique<LoginPageController>(world_.apiBloc(), world_.hooks());
  }
  // The choice as the rebuilt session shows it.
  std::unique_ptr<LoginPageController> adoptionChoice() {
    world_.apiBloc()->publish(AuthProfileAdoptionRequired{false, std::nullopt});
    return makeController();
  }

  AccountScreenWorld world_;
};

TEST_F(LoginScreen, TheEmailIsSentTrimmedAndThePasswordAsTypedAndASignInClosesTheScreen) {
  auto login = makeController();
  login->email().setText("  ann@example.test \t");
  login->password().setText(AccountScreenWorld::kPassword);
  login->submitForm();
  world_.waitUntil([&] { return std::holds_alternative<AuthAuthenticated>(world_.apiBloc()->state()); },
                   "the account opens");

  const auto sent = world_.backend.requestsTo("POST", "/token/");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["email"], "ann@example.test");
  EXPECT_EQ(body["password"], AccountScreenWorld::kPassword);
  EXPECT_EQ(world_.session->steps.front(), "activate");
  // The open account closes a screen that still listens.
  const AuthAuthenticated signedIn = std::get<AuthAuthenticated>(world_.apiBloc()->state());
  auto shown = makeController();
  world_.apiBloc()->publish(AuthError{"x", nullptr, {}});
  world_.apiBloc()->publish(signedIn);
  EXPECT_EQ(world_.navigation, std::vector<std::string>{"close"});
  EXPECT_EQ(shown->errorMessage(), std::nullopt);
}

TEST_F(LoginScreen, EmptyAndMalformedFieldsStopTheSubmitWithTheirTexts) {
  auto login = makeController();
  login->submitForm();
  EXPECT_EQ(login->emailError(), "Please enter your email");
  EXPECT_EQ(login->passwordError(), "Please enter your password");
  login->email().setText("ann@localhost");
  login->password().setText(" ");
  login->submitForm();
  EXPECT_EQ(login->emailError(), "Please enter a valid email");
  EXPECT_EQ(login->passwordError(), std::nullopt) << "no rule on a sign-in password";
  EXPECT_EQ(world_.backend.countOf("POST", "/token/"), 0u);
}

TEST_F(LoginScreen, FailedSignInsShowTheirMappedTexts) {
  const struct {
    FakeHttpResponse answer;
    const char* message;
  } cases[] = {
      {FakeBackend::apiError(401, "INVALID_CREDENTIALS", "No active account"), "Invalid email or password."},
      {FakeBackend::apiError(503, "", "Unavailable"), "Login failed due to network error. Please try again."},
      {FakeBackend::apiError(400, "BAD_REQUEST", "Bad request"), "Login failed"},
      // A proxy's error page: the status says it, not a JSON body.
      {FakeBackend::html(502, "<html><body>502 Bad Gateway</body></html>"),
       "Login failed due to network error. Please try again."},
      {FakeBackend::apiError(400, "BAD_REQUEST", "Attempt 401 from 127.0.0.1 refused"), "Login failed"},
  };
  for (const auto& row : cases) {
    world_.backend.script("POST", "/token/", row.answer);
    auto login = makeController();
    login->email().setText(AccountScreenWorld::kEmail);
    login->password().setText("whatever");
    login->submitForm();
    world_.waitUntil([&] { return login->errorMessage().has_value(); }, "the error card");
    EXPECT_EQ(login->errorMessage(), row.message);
    EXPECT_EQ(login->email().text(), AccountScreenWorld::kEmail) << "the fields keep their text";
  }
}

TEST_F(LoginScreen, ASecondSubmitWhileLoadingSendsNothing) {
  FakeHttpResponse slow = FakeBackend::apiError(401, "INVALID_CREDENTIALS", "No active account");
  slow.delay = std::chrono::milliseconds(200);
  world_.backend.script("POST", "/token/", slow);
  auto login = makeController();
  login->email().setText(AccountScreenWorld::kEmail);
  login->password().setText("wrong");
  login->submitForm();
  ASSERT_TRUE(login->isLoading());
  login->submitForm();
  world_.waitUntil([&] { return login->errorMessage().has_value(); }, "the error card");
  EXPECT_EQ(world_.backend.countOf("POST", "/token/"), 1u);
}

TEST_F(LoginScreen, AnUnverifiedAccountReplacesTheScreenWithVerification) {
  world_.backend.addAccount("new@example.test", "pw", {{"id", "alice"}, {"email_verified", false}});
  auto login = makeController();
  login->email().setText("new@example.test");
  login->password().setText("pw");
  login->submitForm();
  world_.waitUntil(
      [&] { return !world_.session->steps.empty() && world_.session->steps.back().starts_with("navigate"); },
      "the verification screen");
  // The rebuilt session's holder publishes the pending state and opens the
  // screen; the old stack is replaced as a whole.
  const auto* pending = std::get_if<AuthEmailVerificationPending>(&world_.apiBloc()->state());
  ASSERT_NE(pending, nullptr) << toString(world_.apiBloc()->state());
  EXPECT_EQ(pending->email, "new@example.test");
  EXPECT_EQ(world_.session->steps.back(), "navigate /verify-email new@example.test");

  auto shown = makeController();
  world_.apiBloc()->publish(AuthEmailVerificationPending{"new@example.test", "Please verify"});
  EXPECT_EQ(world_.notices, std::vector<std::string>{"2 Please verify"});
  EXPECT_EQ(world_.navigation, std::vector<std::string>{"replace /verify-email new@example.test"});
}

TEST_F(LoginScreen, BackOnTheChoiceCancelsWhenIdleAndIsIgnoredWhileBusy) {
  world_.session->pendingAccess = "pending-token";
  auto login = adoptionChoice();
  world_.apiBloc()->publish(AuthProfileAdoptionRequired{true, std::nullopt});
  EXPECT_TRUE(login->refuseBackRequest()) << "the choice never closes on back";
  EXPECT_TRUE(world_.session->steps.empty()) << "nothing runs while busy";

  world_.apiBloc()->publish(AuthProfileAdoptionRequired{false, std::nullopt});
  EXPECT_TRUE(login->refuseBackRequest());
  world_.waitUntil([&] { return !world_.navigation.empty(); }, "the screen closes");
  EXPECT_EQ(world_.session->steps, std::vector<std::string>{"cancel pending"});
  EXPECT_TRUE(std::holds_alternative<AuthUnauthenticated>(world_.apiBloc()->state()));
  EXPECT_EQ(world_.navigation, std::vector<std::string>{"close"});
}

TEST_F(LoginScreen, WithoutAPendingSignInCancellingSignsOutAndDetaches) {
  runTask(world_.store->write("access_token", "stored"));
  runTask(world_.store->write("refresh_token", "stored-refresh"));
  auto login = adoptionChoice();
  login->cancelAdoption();
  world_.waitUntil([&] { return !world_.navigation.empty(); }, "the screen closes");
  EXPECT_EQ(world_.session->steps, std::vector<std::string>{"detach"});
  EXPECT_EQ(runTask(world_.store->read("access_token")), std::nullopt);
  EXPECT_EQ(runTask(world_.store->read("refresh_token")), std::nullopt);
}

TEST_F(LoginScreen, AFailedCancelKeepsTheChoiceWithItsText) {
  world_.session->pendingAccess = "pending-token";
  world_.session->transitionFails = true;
  auto login = adoptionChoice();
  login->cancelAdoption();
  world_.waitUntil([&] { return login->adoptionChoice() && login->adoptionChoice()->errorMessage; }, "the failure");
  EXPECT_EQ(login->adoptionChoice()->errorMessage, "Could not cancel sign-in. Try again.");
  EXPECT_FALSE(login->adoptionChoice()->isBusy);
  EXPECT_TRUE(world_.navigation.empty());
}

TEST_F(LoginScreen, AdoptingWithoutAnyTokenFailsWithTheOpenProfileText) {
  auto login = adoptionChoice();
  login->adoptLocalData();
  world_.waitUntil([&] { return login->adoptionChoice() && login->adoptionChoice()->errorMessage; }, "the failure");
  EXPECT_EQ(login->adoptionChoice()->errorMessage, "Could not open the account profile. Try again or cancel sign-in.");
  EXPECT_TRUE(world_.session->steps.empty());
}

TEST_F(LoginScreen, AdoptingAndContinuingOpenTheAccountOnTheRebuiltSession) {
  for (const bool adopt : {true, false}) {
    world_.session->steps.clear();
    world_.session->authenticated = false;
    world_.build(false);
    const std::string token = FakeBackend::mintAccessToken("alice", SystemClock::instance().now().seconds() + 3600);
    world_.session->pendingAccess = token;
    auto login = adoptionChoice();
    if (adopt) {
      login->adoptLocalData();
    } else {
      login->continueWithoutAdopting();
    }
    world_.waitUntil([&] { return std::holds_alternative<AuthAuthenticated>(world_.apiBloc()->state()); },
                     "the account opens");
    EXPECT_EQ(world_.session->steps.front(), (adopt ? "adopt " : "continue ") + token);
    EXPECT_EQ(std::get<AuthAuthenticated>(world_.apiBloc()->state()).email, AccountScreenWorld::kEmail);
  }
}

}  // namespace
}  // namespace qv
