// The access set-up wizard and the restore-or-set-up choice as a person meets
// them on a real X display: xdotool clicks and types, over a real key
// manager and entry database, the loopback backend and the real uploader.
// Each step's effect is read back before the next one. Screenshots of the
// real windows in both themes close the file.
#include "quillvane/screens/encryption_settings/widgets/encryption_onboarding_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/async/detach.h"
#include "quillvane/screens/encryption_settings/personal_access_bootstrap.h"
#include "quillvane/screens/encryption_settings/testing/setup_world.h"
#include "quillvane/screens/encryption_settings/testing/x11_input.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv::encryption_settings {
namespace {

using test::click;
using test::press;
using test::typeInto;

constexpr char kPassword[] = "qwertyuiopzxvm";

template <class T>
T* shownDialog() {
  for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
    if (auto* found = dynamic_cast<T*>(top); found && found->get_mapped()) return found;
  }
  return nullptr;
}

class EncryptionOnboarding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  EncryptionOnboarding() {
    frame_.add(scaffold_);
    window_.add(frame_);
    window_.move(0, 0);
    window_.showAndWait();
  }
  ~EncryptionOnboarding() override {
    for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
      if (dynamic_cast<Gtk::Dialog*>(top) != nullptr) top->hide();
    }
    testing::pumpEvents();
  }

  EncryptionOnboardingDialog& open(std::string method = "code") {
    done_ = false;
    EncryptionOnboardingInputs inputs;
    inputs.syncRequired = true;
    inputs.initialMethod = std::move(method);
    detach([](EncryptionOnboarding* self, EncryptionOnboardingServices services,
              EncryptionOnboardingInputs inputs) -> Task<void> {
      Task<bool> showing = showEncryptionOnboardingDialog(&self->scaffold_.body(), std::move(services),
                                                          std::move(inputs), [self] { ++self->loginsOpened_; });
      self->result_ = co_await std::move(showing);
      self->done_ = true;
    }(this, world_.wizardServices(), std::move(inputs)));
    EncryptionOnboardingDialog* dialog = nullptr;
    EXPECT_TRUE(testing::runUntil([&] { return (dialog = shownDialog<EncryptionOnboardingDialog>()) != nullptr; }));
    testing::pumpEvents();
    return *dialog;
  }
  // "Continue" and the wait for the confirm step.
  void continueToConfirm(EncryptionOnboardingDialog& dialog) {
    EXPECT_EQ(dialog.heading().get_text(), "Set up Access");
    click(dialog.primaryButton());
    ASSERT_TRUE(testing::runUntil([&] { return dialog.flow().confirmStep() && dialog.primaryButton().get_sensitive(); },
                                  std::chrono::seconds(60)))
        << dialog.flow().error().value_or("");
  }
  // Clicks "Complete Setup" and waits until the click was handled and its
  // work ended (the test's handler runs after the dialog's own).
  void completeAndSettle(EncryptionOnboardingDialog& dialog) {
    int presses = 0;
    sigc::connection counting = dialog.primaryButton().signal_clicked().connect([&presses] { ++presses; });
    click(dialog.primaryButton());
    ASSERT_TRUE(testing::runUntil([&] { return presses > 0; }));
    counting.disconnect();
    ASSERT_TRUE(testing::runUntil([&] { return done_ || (!dialog.flow().busy() && dialog.primaryButton().get_sensitive()); },
                                  std::chrono::seconds(60)));
  }
  std::string shownError(EncryptionOnboardingDialog& dialog) {
    Gtk::Label* label = nullptr;
    if (auto* code = dialog.content()->codeStep()) label = &code->errorLabel();
    if (auto* password = dialog.content()->passwordStep()) label = &password->errorLabel();
    return label != nullptr && label->get_visible() ? std::string(label->get_text()) : std::string();
  }
  std::size_t storedMethods() { return runTask(world_.keyManager->getStoredRecoveryWraps()).size(); }
  void typePassword(EncryptionOnboardingDialog& dialog, const std::string& password, const std::string& confirmation) {
    RecoveryPasswordConfirmStep* step = dialog.content()->passwordStep();
    ASSERT_NE(step, nullptr);
    typeInto(step->password().entry(), password);
    typeInto(step->confirmation().entry(), confirmation);
  }

  test::SetupWorld world_;
  MaterialTheme material_;
  AppFrame frame_{"Quillvane", material_.light(), material_.dark(), ThemeMode::light};
  BaseScaffold scaffold_{"Privacy and Sync", {}, {}};
  testing::TestWindow window_;
  std::optional<bool> result_;
  bool done_ = false;
  int loginsOpened_ = 0;
};

TEST_F(EncryptionOnboarding, TheCodePathStagesEnrollsPublishesTheKeyActivatesAndClosesWithTrue) {
  EncryptionOnboardingDialog& dialog = open();
  ASSERT_NO_FATAL_FAILURE(continueToConfirm(dialog));
  EXPECT_EQ(dialog.heading().get_text(), "Save Access Code");
  EXPECT_EQ(dialog.primaryLabel().get_text(), "Complete Setup");
  RecoveryCodeConfirmStep* step = dialog.content()->codeStep();
  ASSERT_NE(step, nullptr);
  const std::string code = step->codeBox().code().get_text();
  ASSERT_EQ(code.size(), 64u);
  EXPECT_EQ(storedMethods(), 0u) << "the wrap is held until the code is typed back";
  world_.seedKeypairOf(*runTask(world_.keyManager->resolveUmk()));

  click(step->acknowledgement().tick());
  ASSERT_TRUE(testing::runUntil([&] { return dialog.flow().codeAcknowledged(); }));
  typeInto(step->codeField(), "  " + code + " ");
  completeAndSettle(dialog);

  ASSERT_TRUE(testing::runUntil([&] { return done_; }))
      << dialog.flow().setupErrorNotice().value_or("") << " / " << dialog.flow().error().value_or("");
  EXPECT_EQ(result_, true);
  std::vector<std::string> calls = world_.setupCalls();
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"staging", "enrollment", "content key", "activation"}));
  EXPECT_EQ(world_.backend.activationCommits(), 1u) << "committed";
  EXPECT_EQ(storedMethods(), 1u);
  EXPECT_FALSE(runTask(world_.keyManager->isPersonalAccessSetupIncomplete()));
  EXPECT_TRUE(world_.sink->contains("[Encryption Onboarding] Setup complete"));
}

TEST_F(EncryptionOnboarding, TheAcknowledgementComesFirstAndOnlyTheExactCodeMatches) {
  EncryptionOnboardingDialog& dialog = open();
  ASSERT_NO_FATAL_FAILURE(continueToConfirm(dialog));
  RecoveryCodeConfirmStep* step = dialog.content()->codeStep();
  const std::string code = step->codeBox().code().get_text();

  completeAndSettle(dialog);
  EXPECT_EQ(shownError(dialog), "Please confirm that you have saved your access code.");

  click(step->acknowledgement().tick());
  ASSERT_TRUE(testing::runUntil([&] { return dialog.flow().codeAcknowledged(); }));
  std::string lower = code;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string undashed = code;
  undashed.erase(std::remove(undashed.begin(), undashed.end(), '-'), undashed.end());
  for (const std::string& typed : {lower, undashed}) {
    typeInto(step->codeField(), typed);
    completeAndSettle(dialog);
    EXPECT_EQ(shownError(dialog), "Access code does not match. Please type it exactly as shown.") << typed;
    EXPECT_FALSE(dialog.setupErrorNotice().get_visible()) << "validation is never a notice";
    EXPECT_EQ(storedMethods(), 0u);
  }
  EXPECT_EQ(world_.uploads, 0);
  EXPECT_FALSE(done_);

  // Unticking clears the error.
  click(step->acknowledgement().tick());
  ASSERT_TRUE(testing::runUntil([&] { return !dialog.flow().codeAcknowledged(); }));
  EXPECT_EQ(shownError(dialog), "");
}

TEST_F(EncryptionOnboarding, APasswordIsCheckedForEmptinessStrengthAndMatchBeforeTheAcknowledgement) {
  EncryptionOnboardingDialog& dialog = open();
  click(dialog.content()->intro()->passwordTile());
  ASSERT_TRUE(testing::runUntil([&] { return dialog.flow().method() == "password"; }));
  ASSERT_NO_FATAL_FAILURE(continueToConfirm(dialog));
  EXPECT_EQ(dialog.heading().get_text(), "Create Access Password");

  completeAndSettle(dialog);
  EXPECT_EQ(shownError(dialog), "Please enter an access password.");

  typePassword(dialog, "short one", "other");
  completeAndSettle(dialog);
  EXPECT_EQ(shownError(dialog).rfind("Password does not meet minimum requirements. Too short", 0), 0u)
      << shownError(dialog);

  typePassword(dialog, kPassword, std::string(kPassword).substr(0, 13) + "q");
  completeAndSettle(dialog);
  EXPECT_EQ(shownError(dialog), "Passwords do not match.");

  typePassword(dialog, kPassword, kPassword);
  completeAndSettle(dialog);
  EXPECT_EQ(shownError(dialog), "Please confirm that you have saved the password.");
  EXPECT_EQ(storedMethods(), 0u);
  EXPECT_EQ(world_.uploads, 0);

  RecoveryPasswordConfirmStep* step = dialog.content()->passwordStep();
  click(step->acknowledgement().tick());
  ASSERT_TRUE(testing::runUntil([&] { return shownError(dialog).empty(); })) << "ticking clears that error";
  click(step->password().eye());
  ASSERT_TRUE(testing::runUntil([&] { return step->password().entry().get_visibility(); }));
  click(step->confirmation().eye());
  ASSERT_TRUE(testing::runUntil([&] { return step->confirmation().entry().get_visibility(); }));
}

TEST_F(EncryptionOnboarding, AFailedUploadKeepsTheStepAndTheRetryWithTheSamePasswordMakesNoNewWrap) {
  EncryptionOnboardingDialog& dialog = open("password");
  ASSERT_NO_FATAL_FAILURE(continueToConfirm(dialog));
  world_.seedKeypairOf(*runTask(world_.keyManager->resolveUmk()));
  typePassword(dialog, kPassword, kPassword);
  click(dialog.content()->passwordStep()->acknowledgement().tick());
  ASSERT_TRUE(testing::runUntil([&] { return dialog.flow().passwordAcknowledged(); }));
  world_.failNextUpload = true;
  completeAndSettle(dialog);
  ASSERT_FALSE(done_);
  EXPECT_TRUE(dialog.setupErrorNotice().get_visible());
  EXPECT_EQ(dialog.setupErrorNotice().label().get_text(),
            "Access setup could not be completed. Try Complete setup again.");
  EXPECT_TRUE(dialog.cancelButton().get_sensitive());
  EXPECT_TRUE(dialog.flow().confirmStep());
  ASSERT_EQ(storedMethods(), 1u);
  const std::string wrapId = runTask(world_.keyManager->getStoredRecoveryWraps()).front().wrapId;

  completeAndSettle(dialog);
  ASSERT_TRUE(testing::runUntil([&] { return done_; })) << dialog.flow().setupErrorNotice().value_or("");
  EXPECT_EQ(result_, true);
  EXPECT_EQ(world_.uploads, 2);
  ASSERT_EQ(storedMethods(), 1u);
  EXPECT_EQ(runTask(world_.keyManager->getStoredRecoveryWraps()).front().wrapId, wrapId);
  EXPECT_TRUE(world_.sink->contains("[Encryption Onboarding] Recovery password setup complete"));
}

TEST_F(EncryptionOnboarding, AChangedSessionOnlyShowsItsNotice) {
  EncryptionOnboardingDialog& dialog = open("password");
  ASSERT_NO_FATAL_FAILURE(continueToConfirm(dialog));
  world_.sessionFailure = access::AccessSetupSessionFailure::sessionChanged;
  typePassword(dialog, kPassword, kPassword);
  click(dialog.content()->passwordStep()->acknowledgement().tick());
  ASSERT_TRUE(testing::runUntil([&] { return dialog.flow().passwordAcknowledged(); }));
  completeAndSettle(dialog);
  EXPECT_EQ(dialog.setupErrorNotice().label().get_text(),
            "Your account session changed. Reopen Access setup to continue.");
  testing::pumpEvents();
  EXPECT_EQ(shownDialog<AccessSetupAccountReconnectDialog>(), nullptr);
  EXPECT_EQ(storedMethods(), 0u) << "nothing is made before the session holds";
  EXPECT_FALSE(done_);
}

TEST_F(EncryptionOnboarding, AMissingSignInOffersTheReconnectWhoseSignInClosesTheWizardAndOpensLogin) {
  EncryptionOnboardingDialog& dialog = open();
  ASSERT_NO_FATAL_FAILURE(continueToConfirm(dialog));
  world_.sessionFailure = access::AccessSetupSessionFailure::missingToken;
  RecoveryCodeConfirmStep* step = dialog.content()->codeStep();
  const std::string code = step->codeBox().code().get_text();
  click(step->acknowledgement().tick());
  ASSERT_TRUE(testing::runUntil([&] { return dialog.flow().codeAcknowledged(); }));
  typeInto(step->codeField(), code);
  click(dialog.primaryButton());
  AccessSetupAccountReconnectDialog* reconnect = nullptr;
  ASSERT_TRUE(testing::runUntil([&] { return (reconnect = shownDialog<AccessSetupAccountReconnectDialog>()) != nullptr; },
                                std::chrono::seconds(60)));
  EXPECT_EQ(dialog.setupErrorNotice().label().get_text(),
            "Your saved sign-in could not be verified. Sign in again before finishing Access setup.");
  EXPECT_EQ(reconnect->text().get_text(),
            "The saved sign-in could not be verified. Your local records and Access keys will stay on this device. Go "
            "to Sign in to connect your account again.");
  EXPECT_EQ(storedMethods(), 1u) << "the code's wrap is stored before the session check";
  testing::pumpEvents();
  click(reconnect->signInButton());
  ASSERT_TRUE(testing::runUntil([&] { return done_; }));
  EXPECT_EQ(result_, false);
  EXPECT_EQ(loginsOpened_, 1);
  EXPECT_EQ(world_.uploads, 0);
}

TEST_F(EncryptionOnboarding, StayHereKeepsTheWizardAndEscapeCancelsIt) {
  EncryptionOnboardingDialog& dialog = open("password");
  ASSERT_NO_FATAL_FAILURE(continueToConfirm(dialog));
  world_.sessionFailure = access::AccessSetupSessionFailure::currentProfileOwnedByAnotherAccount;
  typePassword(dialog, kPassword, kPassword);
  click(dialog.content()->passwordStep()->acknowledgement().tick());
  ASSERT_TRUE(testing::runUntil([&] { return dialog.flow().passwordAcknowledged(); }));
  click(dialog.primaryButton());
  AccessSetupAccountReconnectDialog* reconnect = nullptr;
  ASSERT_TRUE(testing::runUntil([&] { return (reconnect = shownDialog<AccessSetupAccountReconnectDialog>()) != nullptr; },
                                std::chrono::seconds(60)));
  testing::pumpEvents();
  click(reconnect->stayButton());
  ASSERT_TRUE(testing::runUntil([&] { return shownDialog<AccessSetupAccountReconnectDialog>() == nullptr; }));
  EXPECT_FALSE(done_);
  EXPECT_EQ(loginsOpened_, 0);

  ASSERT_TRUE(testing::runUntil([&] { return dialog.primaryButton().get_sensitive(); }));
  click(dialog.cancelButton());
  ASSERT_TRUE(testing::runUntil([&] { return done_; }));
  EXPECT_EQ(result_, false);
  EXPECT_TRUE(world_.sink->contains("[Encryption Onboarding] Setup cancelled before completion"));

  EncryptionOnboardingDialog& again = open();
  click(again.heading());
  press("Escape");
  ASSERT_TRUE(testing::runUntil([&] { return done_; }));
  EXPECT_EQ(result_, false);
}

// --- The restore-or-set-up choice

class PersonalAccessBootstrapChoice : public EncryptionOnboarding {
 protected:
  PersonalAccessBootstrapChoiceDialog& openChoice(bool triggeredBySync) {
    choiceDone_ = false;
    detach([](PersonalAccessBootstrapChoice* self, bool bySync) -> Task<void> {
      Task<std::optional<PersonalAccessBootstrapAction>> showing =
          showPersonalAccessBootstrapChoiceDialog(&self->scaffold_.body(), {1, 0, 2}, bySync);
      self->choice_ = co_await std::move(showing);
      self->choiceDone_ = true;
    }(this, triggeredBySync));
    PersonalAccessBootstrapChoiceDialog* dialog = nullptr;
    EXPECT_TRUE(testing::runUntil([&] { return (dialog = shownDialog<PersonalAccessBootstrapChoiceDialog>()) != nullptr; }));
    testing::pumpEvents();
    return *dialog;
  }
  std::optional<PersonalAccessBootstrapAction> choice_;
  bool choiceDone_ = false;
};

TEST_F(PersonalAccessBootstrapChoice, TheTitleFollowsTheTriggerAndEachButtonGivesItsAnswer) {
  struct Case {
    bool bySync;
    const char* title;
    Gtk::Button& (PersonalAccessBootstrapChoiceDialog::*button)();
    std::optional<PersonalAccessBootstrapAction> answer;
  };
  const std::vector<Case> cases{
      {true, "Existing Access Method Found", &PersonalAccessBootstrapChoiceDialog::recoverButton,
       PersonalAccessBootstrapAction::recoverExisting},
      {false, "Use Existing Access Method?", &PersonalAccessBootstrapChoiceDialog::createNewButton,
       PersonalAccessBootstrapAction::createNew},
      {true, "Existing Access Method Found", &PersonalAccessBootstrapChoiceDialog::cancelButton, std::nullopt},
  };
  for (const Case& c : cases) {
    PersonalAccessBootstrapChoiceDialog& dialog = openChoice(c.bySync);
    EXPECT_EQ(dialog.heading().get_text(), c.title);
    EXPECT_EQ(std::string(dialog.text().get_text()).rfind(
                  "A saved access method was found in your account and local backup. We haven\u2019t verified", 0),
              0u);
    click((dialog.*c.button)());
    ASSERT_TRUE(testing::runUntil([&] { return choiceDone_; }));
    EXPECT_EQ(choice_, c.answer) << c.title;
  }
  PersonalAccessBootstrapChoiceDialog& dismissed = openChoice(false);
  click(dismissed.heading());
  press("Escape");
  ASSERT_TRUE(testing::runUntil([&] { return choiceDone_; }));
  EXPECT_EQ(choice_, std::nullopt);
}

// --- Screenshots of the real windows, texts checked first

class AccessSetupScreenshots : public PersonalAccessBootstrapChoice {
 protected:
  void snap(Gtk::Window& window, const std::string& name) {
    ASSERT_TRUE(testing::runUntil([&] { return window.get_mapped() && window.get_allocated_width() > 1; }));
    testing::waitForFrames(window, 4);
    Glib::RefPtr<Gdk::Window> surface = window.get_window();
    Glib::RefPtr<Gdk::Pixbuf> pixels =
        Gdk::Pixbuf::create(surface, 0, 0, surface->get_width(), surface->get_height());
    ASSERT_TRUE(pixels);
    const std::filesystem::path file = testing::screenshotDirectory() / (name + ".png");
    pixels->save(file.string(), "png");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
};

TEST_F(AccessSetupScreenshots, ChoiceWizardStepsErrorAndReconnectInBothThemes) {
  for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
    frame_.setThemeMode(mode);
    testing::pumpEvents();

    PersonalAccessBootstrapChoiceDialog& choice = openChoice(true);
    EXPECT_EQ(choice.recoverButton().get_label(), "Use Existing Access");
    EXPECT_EQ(choice.createNewButton().get_label(), "Set Up Without Restoring");
    snap(choice, std::string("bootstrap-choice-") + suffix);
    click(choice.cancelButton());
    ASSERT_TRUE(testing::runUntil([&] { return choiceDone_; }));

    EncryptionOnboardingDialog& code = open();
    ASSERT_NO_FATAL_FAILURE(continueToConfirm(code));
    EXPECT_EQ(code.heading().get_text(), "Save Access Code");
    snap(code, std::string("onboarding-code-") + suffix);
    click(code.cancelButton());
    ASSERT_TRUE(testing::runUntil([&] { return done_; }));

    EncryptionOnboardingDialog& password = open("password");
    ASSERT_NO_FATAL_FAILURE(continueToConfirm(password));
    typePassword(password, kPassword, kPassword);
    snap(password, std::string("onboarding-password-") + suffix);
    world_.sessionFailure = access::AccessSetupSessionFailure::mappedToOtherProfile;
    click(password.content()->passwordStep()->acknowledgement().tick());
    ASSERT_TRUE(testing::runUntil([&] { return password.flow().passwordAcknowledged(); }));
    click(password.primaryButton());
    AccessSetupAccountReconnectDialog* reconnect = nullptr;
    ASSERT_TRUE(testing::runUntil([&] { return (reconnect = shownDialog<AccessSetupAccountReconnectDialog>()) != nullptr; },
                                  std::chrono::seconds(60)));
    EXPECT_EQ(reconnect->text().get_text(),
              "The saved sign-in is connected to a different local profile. The records and Access keys here will stay "
              "on this device. Go to Sign in to connect the account you intend to use.");
    snap(*reconnect, std::string("access-reconnect-") + suffix);
    click(reconnect->stayButton());
    ASSERT_TRUE(testing::runUntil([&] { return password.primaryButton().get_sensitive(); }));
    EXPECT_EQ(password.setupErrorNotice().label().get_text(),
              "This local profile isn\u2019t connected to the signed-in account. Sign in again to connect it before "
              "finishing Access setup.");
    snap(password, std::string("onboarding-error-") + suffix);
    world_.sessionFailure.reset();
    click(password.cancelButton());
    ASSERT_TRUE(testing::runUntil([&] { return done_; }));
  }
}

}  // namespace
}  // namespace qv::encryption_settings
