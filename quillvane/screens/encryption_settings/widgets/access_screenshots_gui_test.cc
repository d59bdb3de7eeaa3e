// Screenshots of the data access dialogs and wizard steps in both themes,
// with the texts a person reads checked in the widget tree first.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/screens/encryption_settings/widgets/onboarding_steps.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_code_display_dialog.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_unlock_dialog.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/testing/themed_screenshot.h"

namespace qv::encryption_settings {
namespace {

class NullSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view) override {}
};

// Every label's text under `widget`, in tree order.
void collectTexts(Gtk::Widget& widget, std::vector<std::string>& texts) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) texts.push_back(label->get_text());
  if (auto* entry = dynamic_cast<Gtk::Entry*>(&widget)) texts.push_back(entry->get_placeholder_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) collectTexts(*child, texts);
  }
}

bool shows(Gtk::Widget& widget, const std::string& text) {
  std::vector<std::string> texts;
  collectTexts(widget, texts);
  for (const std::string& shown : texts) {
    if (shown == text) return true;
  }
  return false;
}

class AccessScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::initGtkForTests();
    MaterialTheme material;
    installAccessCss(material.light());
    installAccessCss(material.dark());
  }

  // Builds the widget for each theme, checks its texts and saves it.
  void capture(const std::string& name, const std::function<std::unique_ptr<Gtk::Widget>()>& make,
               const std::vector<std::string>& texts) {
    for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
      std::unique_ptr<Gtk::Widget> widget = make();
      for (const std::string& text : texts) EXPECT_TRUE(shows(*widget, text)) << name << ": " << text;
      testing::captureThemed(*widget, "access-" + name + "-" + suffix, mode);
    }
  }

  std::shared_ptr<RecoveryUnlockFlow> sourcelessFlow() {
    RecoveryUnlockServices services;
    services.log = std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<NullSink>());
    return std::make_shared<RecoveryUnlockFlow>(services, RecoveryUnlockInputs{});
  }
};

TEST_F(AccessScreenshots, IntroSteps) {
  capture("intro", [] { return std::make_unique<OnboardingIntroStep>(OnboardingIntroInputs{}); },
          {"Choose your access method:", "Access Code (Recommended)", "Generated for you by Quillvane.",
           "Access Password", "Choose a password with at least 14 characters.", "About access methods"});
  capture("intro-sync",
          [] {
            OnboardingIntroInputs inputs;
            inputs.syncRequired = true;
            inputs.method = kPasswordMethod;
            return std::make_unique<OnboardingIntroStep>(inputs);
          },
          {"Data protection is mandatory to sync your data. Your data will be protected before syncing to ensure "
           "privacy.",
           "Choose your access method:"});
}

TEST_F(AccessScreenshots, ConfirmSteps) {
  capture("code-confirm",
          [] {
            RecoveryCodeConfirmInputs inputs;
            inputs.code = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-ABCD-EFGH-IJKL-MNOP-QRSQ";
            return std::make_unique<RecoveryCodeConfirmStep>(inputs);
          },
          {"Your Access Code:", "Copy", "Save your access code in a safe place.",
           "You will need it to access your protected data on another device.",
           "Quillvane shows this code only once.", "Type the code exactly as shown to confirm.",
           "Type access code here", "About your access code"});
  capture("password-confirm",
          [] {
            auto step = std::make_unique<RecoveryPasswordConfirmStep>(RecoveryPasswordConfirmInputs{});
            step->password().entry().set_text("tree lamp");
            step->setError("Passwords do not match.");
            return step;
          },
          {"Use an access password of at least 14 characters that differs from your login password.",
           "Access Password", "Enter access password", "Too Short", "Save your access password in a safe place.",
           "I have saved the password", "Confirm Access Password", "Re-enter access password",
           "Passwords do not match."});
}

TEST_F(AccessScreenshots, NewCodeDialog) {
  capture("new-code",
          [] {
            return std::make_unique<RecoveryCodeDisplayDialogContent>(
                "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-ABCD-EFGH-IJKL-MNOP-QRSQ");
          },
          {"New Access Code Generated", "Save this code NOW - it will NOT be shown again!",
           "Save this code in a password manager or write it down. It will not be shown again.", "New Access Code:",
           "Copy", "I have saved my access code"});
}

TEST_F(AccessScreenshots, UnlockDialog) {
  capture("unlock", [this] { return std::make_unique<RecoveryUnlockDialogContent>(sourcelessFlow()); },
          {"Unlock Access", "Enter your access code or password to unlock access on this device.",
           "Access Code or Password",
           "Enter the access code or password you saved during access setup. This is NOT your login password.",
           "Access code (XXXX-XXXX-...) or password",
           "This will replace any local access data. If you have unsynced data protected with a different access "
           "setup, it may become inaccessible.",
           "Cancel", "Unlock access"});
  capture("unlock-error",
          [this] {
            std::shared_ptr<RecoveryUnlockFlow> flow = sourcelessFlow();
            auto content = std::make_unique<RecoveryUnlockDialogContent>(flow);
            content->input().set_text("a typed password");
            runTask(flow->unlock("a typed password", [] { return true; }));
            return content;
          },
          {"No access source available. Please check your internet connection or configure filesystem sync."});
}

}  // namespace
}  // namespace qv::encryption_settings
