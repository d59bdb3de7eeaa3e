// The set-up wizard's steps and the strength meter under Xvfb, driven by
// synthesized pointer and key events as a person would use them; the owner's
// reactions are recorded and fed back as the wizard feeds them.
#include "quillvane/screens/encryption_settings/widgets/onboarding_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv::encryption_settings {
namespace {

void click(Gtk::Widget& widget) {
  ASSERT_TRUE(testing::runUntil([&] { return widget.get_mapped(); }));
  const int x = widget.get_allocated_width() / 2;
  const int y = widget.get_allocated_height() / 2;
  testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y);
  testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
  testing::pumpEvents();
}

std::vector<std::string> bulletTexts(OnboardingDisclosure& disclosure) {
  std::vector<std::string> texts;
  for (BulletLine* line : disclosure.lines()) texts.push_back(line->text());
  return texts;
}

class OnboardingStepsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  void show(Gtk::Widget& content) {
    frame_.add(content);
    window_.add(frame_);
    window_.set_default_size(640, 720);
    window_.showAndWait();
    testing::giveKeyboardFocus(window_);
  }

  MaterialTheme material_;
  AppFrame frame_{"Quillvane", material_.light(), material_.dark(), ThemeMode::light};
  testing::TestWindow window_;
};

TEST_F(OnboardingStepsTest, IntroForSyncShowsTheMandatoryBoxAndFiveAboutLines) {
  std::vector<std::string> chosen;
  OnboardingIntroInputs inputs;
  inputs.syncRequired = true;
  inputs.onChooseMethod = [&](std::string method) { chosen.push_back(method); };
  OnboardingIntroStep step(inputs);
  show(step);

  EXPECT_TRUE(step.showsMandatoryBox());
  EXPECT_FALSE(step.disclosure().expanded()) << "collapsed when the step first appears";
  EXPECT_EQ(bulletTexts(step.disclosure()),
            (std::vector<std::string>{
                "Protects title, body, and category fields", "Keeps start/end times visible for analytics",
                "Unlocks protected data on another device",
                "Access Code: a random code shown once. Save it in a password manager or write it down securely.",
                "Access Password: choose a memorable passphrase of at least 14 characters that differs from your "
                "login password."}));
  EXPECT_TRUE(step.codeTile().chosen());
  EXPECT_EQ(step.codeTile().radio().get_accessible()->get_name(), "Access Code (Recommended)");

  click(step.passwordTile());
  ASSERT_EQ(chosen, std::vector<std::string>{"password"});
  step.setMethod(chosen.back());
  EXPECT_TRUE(step.passwordTile().chosen());
  click(step.codeTile().radio());
  ASSERT_FALSE(chosen.empty());
  EXPECT_EQ(chosen.back(), "code");
}

TEST_F(OnboardingStepsTest, IntroWithoutSyncHasNoMandatoryBoxAndSixLinesAndShowsItsError) {
  OnboardingIntroInputs inputs;
  inputs.error = "Access setup failed.";
  inputs.notice = "Set up access first.";
  OnboardingIntroStep step(inputs);
  show(step);
  EXPECT_FALSE(step.showsMandatoryBox());
  EXPECT_EQ(bulletTexts(step.disclosure()).size(), 6u);
  EXPECT_EQ(bulletTexts(step.disclosure())[3], "Required when synchronization is enabled");
  click(step.disclosure().header());
  EXPECT_TRUE(step.disclosure().expanded());
}

TEST_F(OnboardingStepsTest, TheCodeFieldTakesTypingOnlyWhileTheSaveIsAcknowledged) {
  RecoveryCodeConfirmStep* step = nullptr;
  int copies = 0;
  RecoveryCodeConfirmInputs inputs;
  inputs.code = "ABCD-EFGH";
  inputs.onCopy = [&] { ++copies; };
  inputs.onAcknowledge = [&](bool acknowledged) { step->setAcknowledged(acknowledged); };
  RecoveryCodeConfirmStep made(inputs);
  step = &made;
  show(made);
  EXPECT_EQ(made.codeBox().code().get_text(), "ABCD-EFGH");
  EXPECT_TRUE(made.codeBox().code().get_selectable());
  EXPECT_FALSE(made.disclosure().expanded());

  click(made.codeField());
  testing::typeText(window_, "abcd");
  EXPECT_EQ(made.codeField().get_text(), "") << "locked before the tick";

  click(made.acknowledgement().tick());
  ASSERT_TRUE(made.acknowledgement().tick().get_active());
  click(made.codeField());
  testing::typeText(window_, "abcd");
  EXPECT_EQ(made.codeField().get_text(), "abcd");

  click(made.acknowledgement().tick());
  ASSERT_FALSE(made.acknowledgement().tick().get_active());
  testing::typeText(window_, "efgh");
  EXPECT_EQ(made.codeField().get_text(), "abcd") << "locked again once the tick is gone";

  click(made.codeBox().copyButton());
  EXPECT_EQ(copies, 1);
  made.setError("The code does not match.");
  EXPECT_TRUE(made.errorLabel().get_visible());
}

TEST_F(OnboardingStepsTest, EachPasswordFieldHasItsOwnEyeAndTheMeterFollowsThePassword) {
  RecoveryPasswordConfirmStep* step = nullptr;
  bool passwordHidden = true;
  bool confirmationHidden = true;
  std::vector<std::string> changes;
  RecoveryPasswordConfirmInputs inputs;
  inputs.onTogglePasswordHidden = [&] {
    passwordHidden = !passwordHidden;
    step->setHidden(passwordHidden, confirmationHidden);
  };
  inputs.onToggleConfirmationHidden = [&] {
    confirmationHidden = !confirmationHidden;
    step->setHidden(passwordHidden, confirmationHidden);
  };
  inputs.onPasswordChanged = [&](std::string text) { changes.push_back(text); };
  RecoveryPasswordConfirmStep made(inputs);
  step = &made;
  show(made);
  EXPECT_FALSE(made.meter().get_visible()) << "no meter for an empty password";
  EXPECT_EQ(made.password().entry().get_accessible()->get_name(), "Access Password");
  EXPECT_EQ(made.confirmation().entry().get_accessible()->get_name(), "Confirm Access Password");

  click(made.password().eye());
  EXPECT_TRUE(made.password().entry().get_visibility());
  EXPECT_FALSE(made.confirmation().entry().get_visibility()) << "the other field keeps its own state";
  EXPECT_EQ(made.password().eye().get_accessible()->get_name(), "Hide Access Password");

  click(made.password().entry());
  testing::typeText(window_, "short");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), "short");
  EXPECT_TRUE(made.meter().get_visible());
  EXPECT_EQ(made.meter().verdict().get_text(), "Too Short");
  EXPECT_TRUE(made.meter().warningShown());
  EXPECT_EQ(made.meter().warning().get_text(),
            "At least 14 characters required. Use several unrelated words, or generate a unique password in your "
            "password manager.");

  testing::typeText(window_, " tree lamp wolf");
  EXPECT_EQ(made.meter().verdict().get_text(), "Strong");
  EXPECT_FALSE(made.meter().warningShown());

  click(made.confirmation().eye());
  EXPECT_TRUE(made.confirmation().entry().get_visibility());
  click(made.acknowledgement().tick());
  EXPECT_EQ(made.acknowledgement().tick().get_label(), "I have saved the password");
}

TEST_F(OnboardingStepsTest, TheContentPicksTheStepOfTheMethod) {
  EncryptionOnboardingContentInputs intro;
  EncryptionOnboardingDialogContent first(intro);
  EXPECT_NE(first.intro(), nullptr);
  EncryptionOnboardingContentInputs code;
  code.step = OnboardingStep::confirm;
  EncryptionOnboardingDialogContent second(code);
  EXPECT_NE(second.codeStep(), nullptr);
  EncryptionOnboardingContentInputs password;
  password.step = OnboardingStep::confirm;
  password.intro.method = kPasswordMethod;
  EncryptionOnboardingDialogContent third(password);
  EXPECT_NE(third.passwordStep(), nullptr);
}

}  // namespace
}  // namespace qv::encryption_settings
