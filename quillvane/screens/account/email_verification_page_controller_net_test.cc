// The e-mail verification screen's controller: the cooldown on virtual
// time, the code field's rules, the throttled automatic check, verification
// and status check excluding each other, and ApiBloc's shared status check,
// against the loopback fake backend.
#include "quillvane/screens/account/email_verification_page_controller.h"

#include <gtest/gtest.h>

#include "base/async/virtual_scheduler.h"
#include "quillvane/screens/account/testing/account_screen_world.h"

namespace qv {
namespace {

using test::AccountScreenWorld;
using test::FakeBackend;
using test::FakeHttpResponse;

constexpr char kUnverified[] = "new@example.test";

class EmailVerification : public ::testing::Test {
 protected:
  EmailVerification() {
    world_.backend.addAccount(kUnverified, "pw", {{"id", "alice"}, {"email_verified", false}});
    world_.signIn({{"email", kUnverified}});
  }
  std::unique_ptr<EmailVerificationPageController> makeController(const std::string& email = kUnverified) {
    EmailVerificationPageController::Options options;
    options.scheduler = &clock_;
    options.isPageCurrent = [this] { return current_; };
    return std::make_unique<EmailVerificationPageController>(world_.apiBloc(), email, world_.hooks(), options);
  }
  void waitForCheckEnd(EmailVerificationPageController& page) {
    world_.waitUntil([&] { return !page.checking(); }, "the check ends");
  }

  AccountScreenWorld world_;
  VirtualScheduler clock_;
  bool current_ = true;
};

TEST_F(EmailVerification, TheResendCooldownCountsFromSixtyAndFreesResendingAfter61Seconds) {
  auto page = makeController();
  EXPECT_EQ(page->resendLabel(), "Resend code in 60 seconds");
  page->resendVerificationCode();
  EXPECT_EQ(world_.backend.countOf("POST", "/register/"), 0u) << "not during the cooldown";
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(page->resendLabel(), "Resend code in 0 seconds") << "the 61st second";
  EXPECT_TRUE(page->cooldownActive());
  clock_.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(page->cooldownActive());
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(page->cooldownActive());
  EXPECT_EQ(page->resendLabel(), "Resend verification code");

  const std::string before = world_.backend.verificationCodeFor(kUnverified);
  page->resendVerificationCode();
  EXPECT_EQ(page->resendLabel(), "Resend code in 60 seconds");
  world_.waitForIdleBloc();
  EXPECT_EQ(world_.backend.countOf("POST", "/register/"), 1u);
  EXPECT_NE(world_.backend.verificationCodeFor(kUnverified), before);
  EXPECT_TRUE(world_.notices.empty()) << "the screen's own resend is not announced";
}

TEST_F(EmailVerification, OnlySixDigitsAreKeptAndFiveAreRefused) {
  auto page = makeController();
  page->code().setText("12a3-45");
  EXPECT_EQ(page->code().text(), "12345") << "letters never enter the field";
  page->verifyCode();
  EXPECT_EQ(page->errorMessage(), "Please enter a valid 6-digit code");
  page->code().setText("1234567");
  EXPECT_EQ(page->code().text(), "123456");
  EXPECT_EQ(page->errorMessage(), std::nullopt) << "typing clears the error";
  EXPECT_EQ(world_.backend.countOf("POST", "/verify-email/"), 0u);
}

TEST_F(EmailVerification, AWrongCodeShowsTheFailureAndTheRightOneOpensTheAccount) {
  auto page = makeController();
  page->code().setText("000000");
  page->verifyCode();
  EXPECT_TRUE(page->busy());
  EXPECT_FALSE(page->recheckEnabled());
  world_.waitUntil([&] { return !page->busy(); }, "the verification ends");
  EXPECT_EQ(page->errorMessage(), "Email verification failed");
  EXPECT_EQ(page->code().text(), "000000");

  page->code().setText(world_.backend.verificationCodeFor(kUnverified));
  page->verifyCode();
  world_.waitUntil([&] { return std::holds_alternative<AuthAuthenticated>(world_.apiBloc()->state()); },
                   "the account opens");
  EXPECT_TRUE(world_.backend.isVerified(kUnverified));
  EXPECT_EQ(world_.session->steps.front(), "activate");
}

TEST_F(EmailVerification, TwoFocusInsWithinTwoSecondsStartOneCheckAndTheButtonAnother) {
  auto page = makeController();
  page->scheduleAutomaticStatusCheck();
  waitForCheckEnd(*page);
  clock_.advance(std::chrono::milliseconds(1999));
  page->scheduleAutomaticStatusCheck();
  waitForCheckEnd(*page);
  EXPECT_EQ(world_.backend.countOf("GET", "/me/"), 1u);
  EXPECT_EQ(page->statusMessage(), EmailVerificationPageController::kPendingStatus);
  EXPECT_FALSE(page->statusIsFailure());

  page->recheckEmailVerificationStatus();
  waitForCheckEnd(*page);
  EXPECT_EQ(world_.backend.countOf("GET", "/me/"), 2u) << "the button has no throttle";
  clock_.advance(std::chrono::milliseconds(1));
  page->scheduleAutomaticStatusCheck();
  waitForCheckEnd(*page);
  EXPECT_EQ(world_.backend.countOf("GET", "/me/"), 3u);

  page->code().setText("1");
  EXPECT_EQ(page->statusMessage(), std::nullopt) << "typing clears the status";
}

TEST_F(EmailVerification, VerificationAndStatusCheckExcludeEachOther) {
  FakeHttpResponse slow = FakeHttpResponse::json(200, {{"id", "alice"}, {"email", kUnverified}, {"email_verified", false}});
  slow.delay = std::chrono::milliseconds(200);
  world_.backend.script("GET", "/me/", slow);
  auto page = makeController();
  page->recheckEmailVerificationStatus();
  ASSERT_TRUE(page->checking());
  EXPECT_EQ(page->recheckLabel(), "Checking verification\u2026");
  page->code().setText("123456");
  page->verifyCode();
  EXPECT_FALSE(page->busy());
  waitForCheckEnd(*page);
  EXPECT_EQ(page->recheckLabel(), "I\u2019ve verified my email");

  FakeHttpResponse slowVerify = FakeBackend::apiError(400, "INVALID_VERIFICATION_CODE", "Invalid");
  slowVerify.delay = std::chrono::milliseconds(200);
  world_.backend.script("POST", "/verify-email/", slowVerify);
  page->verifyCode();
  ASSERT_TRUE(page->busy());
  page->recheckEmailVerificationStatus();
  page->scheduleAutomaticStatusCheck();
  EXPECT_FALSE(page->checking());
  world_.waitUntil([&] { return !page->busy(); }, "the verification ends");
  EXPECT_EQ(world_.backend.countOf("GET", "/me/"), 1u);
  EXPECT_EQ(world_.backend.countOf("POST", "/verify-email/"), 1u);
}

TEST_F(EmailVerification, AFailedCheckShowsTheFailureStatusAndALeftScreenShowsNothing) {
  world_.backend.script("GET", "/me/", FakeBackend::apiError(503, "", "down"));
  auto page = makeController();
  page->recheckEmailVerificationStatus();
  waitForCheckEnd(*page);
  EXPECT_EQ(page->statusMessage(), EmailVerificationPageController::kCheckFailedStatus);
  EXPECT_TRUE(page->statusIsFailure());

  FakeHttpResponse slow = FakeHttpResponse::json(200, {{"id", "alice"}, {"email", kUnverified}, {"email_verified", false}});
  slow.delay = std::chrono::milliseconds(200);
  world_.backend.script("GET", "/me/", slow);
  page->recheckEmailVerificationStatus();
  current_ = false;
  waitForCheckEnd(*page);
  EXPECT_EQ(page->statusMessage(), std::nullopt) << "a stale answer shows nothing";
}

TEST_F(EmailVerification, CallersDifferingInCaseShareOneCheckAndAnotherAddressFails) {
  FakeHttpResponse slow = FakeHttpResponse::json(200, {{"id", "alice"}, {"email", kUnverified}, {"email_verified", false}});
  slow.delay = std::chrono::milliseconds(200);
  world_.backend.script("GET", "/me/", slow);
  auto bloc = world_.apiBloc();
  std::optional<EmailVerificationRecheckResult> first, second;
  std::string otherFailure;
  startAccountAction([](std::shared_ptr<ApiBloc> b, std::optional<EmailVerificationRecheckResult>* out) -> Task<void> {
    *out = co_await b->recheckEmailVerificationStatus("new@example.test", [] { return true; });
  }(bloc, &first), "first");
  startAccountAction([](std::shared_ptr<ApiBloc> b, std::optional<EmailVerificationRecheckResult>* out) -> Task<void> {
    *out = co_await b->recheckEmailVerificationStatus("  NEW@Example.TEST ", [] { return true; });
  }(bloc, &second), "second");
  startAccountAction([](std::shared_ptr<ApiBloc> b, std::string* out) -> Task<void> {
    try {
      co_await b->recheckEmailVerificationStatus("other@example.test", [] { return true; });
    } catch (const std::exception& e) {
      *out = e.what();
    }
  }(bloc, &otherFailure), "other");
  world_.waitUntil([&] { return first && second; }, "both answers");
  EXPECT_EQ(*first, EmailVerificationRecheckResult::pending);
  EXPECT_EQ(*second, EmailVerificationRecheckResult::pending);
  EXPECT_EQ(otherFailure, "A different verification status check is in progress.");
  EXPECT_EQ(world_.backend.countOf("GET", "/me/"), 1u);
  EXPECT_EQ(toString(*first), "EmailVerificationRecheckResult.pending");
}

TEST_F(EmailVerification, AVerifiedAccountIsOpenedByTheCheck) {
  auto page = makeController();
  world_.backend.script("GET", "/me/",
                        FakeHttpResponse::json(200, {{"id", "alice"}, {"email", kUnverified}, {"email_verified", true}}));
  std::optional<EmailVerificationRecheckResult> result;
  startAccountAction([](std::shared_ptr<ApiBloc> b, std::optional<EmailVerificationRecheckResult>* out) -> Task<void> {
    *out = co_await b->recheckEmailVerificationStatus(kUnverified, [] { return true; });
  }(world_.apiBloc(), &result), "check");
  world_.waitUntil([&] { return result.has_value(); }, "the answer");
  EXPECT_EQ(*result, EmailVerificationRecheckResult::verified);
  const auto* signedIn = std::get_if<AuthAuthenticated>(&world_.apiBloc()->state());
  ASSERT_NE(signedIn, nullptr);
  EXPECT_EQ(signedIn->email, kUnverified);
  EXPECT_EQ(world_.navigation, std::vector<std::string>{"close"});
}

}  // namespace
}  // namespace qv
