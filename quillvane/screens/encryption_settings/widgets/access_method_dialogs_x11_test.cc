// The access-method dialogs as a person meets them on a real X display, each
// opened by the page's operation over the real access method manager (the
// session's keyring, a real shared folder, the loopback fake backend): the
// pointer clicks and the keyboard types (xdotool), and each step's effect is
// read back before the next one.
#include "quillvane/screens/encryption_settings/widgets/access_method_dialogs.h"

#include <gtest/gtest.h>

#include "base/async/detach.h"
#include "quillvane/screens/encryption_settings/encryption_settings_access_method_add_actions.h"
#include "quillvane/screens/encryption_settings/encryption_settings_access_method_lifecycle_actions.h"
#include "quillvane/screens/encryption_settings/testing/access_method_world.h"
#include "quillvane/screens/encryption_settings/testing/x11_input.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_code_display_dialog.h"
#include "quillvane/widgets/testing/x11_clipboard.h"

namespace qv::encryption_settings {
namespace {

using access::PersonalAccessMethodType;
using crypto::AccessMethodTargetState;
using Texts = std::vector<std::string>;

class AccessMethodDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  ~AccessMethodDialogs() override {
    for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
      if (dynamic_cast<Gtk::Dialog*>(top) != nullptr) top->hide();
    }
    testing::pumpEvents();
  }

  // Starts `operation`; `done_` is set once it returned.
  void start(Task<void> operation) {
    done_ = false;
    detach([](AccessMethodDialogs* self, Task<void> running) -> Task<void> {
      co_await std::move(running);
      self->done_ = true;
    }(this, std::move(operation)));
  }
  void waitDone() { ASSERT_TRUE(testing::runUntil([&] { return done_; }, std::chrono::seconds(60))); }

  // The mapped dialog of type D, once it is up and drawn.
  template <typename D>
  D& dialog() {
    D* found = nullptr;
    EXPECT_TRUE(testing::runUntil([&] {
      for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
        if (auto* shown = dynamic_cast<D*>(top); shown && shown->get_mapped()) found = shown;
      }
      return found != nullptr;
    }, std::chrono::seconds(60)));
    if (found != nullptr) testing::waitForFrames(*found, 2);
    return *found;
  }
  // No dialog of type D is up any more (a closed one is freed soon after).
  template <typename D>
  static bool noneShown() {
    return testing::runUntil([] {
      for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
        if (auto* shown = dynamic_cast<D*>(top); shown && shown->get_mapped()) return false;
      }
      return true;
    });
  }

  std::shared_ptr<EncryptionSettingsState> state() {
    if (!state_) state_ = world_.pageState(page_.page());
    return state_;
  }

  test::AccessMethodWorld world_;
  test::AccessMethodPage page_;
  std::shared_ptr<AccessMethodPrompts> prompts_ = std::make_shared<GtkAccessMethodPrompts>();
  std::shared_ptr<EncryptionSettingsState> state_;
  bool done_ = true;
};

TEST_F(AccessMethodDialogs, AMismatchKeepsTheAddDialogOpenAndChoosingAccessCodeClearsIt) {
  std::optional<AccessMethodDraft> draft;
  start([](std::shared_ptr<AccessMethodPrompts> prompts, Gtk::Widget* context,
           std::optional<AccessMethodDraft>& out) -> Task<void> {
    out = co_await prompts->askNewMethod(context);
  }(prompts_, &page_.page(), draft));
  AddAccessMethodDialog& add = dialog<AddAccessMethodDialog>();
  EXPECT_TRUE(add.codeChoice().get_active());
  EXPECT_FALSE(add.passwordField().get_mapped());

  test::click(add.passwordChoice());
  ASSERT_TRUE(testing::runUntil([&] { return add.passwordField().get_mapped(); }));
  EXPECT_FALSE(add.passwordField().get_visibility());
  EXPECT_FALSE(add.confirmationField().get_visibility());
  test::typeInto(add.passwordField(), "correct horse battery staple");
  test::typeInto(add.confirmationField(), "correct horse battery stapel");
  test::click(add.addButton());
  ASSERT_TRUE(testing::runUntil([&] { return !add.errorText().empty(); }));
  EXPECT_EQ(add.errorText(), "Access Password confirmation does not match.");
  EXPECT_TRUE(add.get_mapped());
  EXPECT_FALSE(done_);

  test::click(add.codeChoice());
  ASSERT_TRUE(testing::runUntil([&] { return add.errorText().empty() && !add.passwordField().get_mapped(); }));
  test::typeInto(add.labelField(), "Password manager");
  test::click(add.addButton());
  waitDone();
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->type, PersonalAccessMethodType::accessCode);
  EXPECT_EQ(draft->label, "Password manager");
  EXPECT_FALSE(draft->password);
}

TEST_F(AccessMethodDialogs, AShortOrWeakAccessPasswordIsRefusedAndNothingIsStored) {
  const std::optional<std::string> stored = world_.storedMethods();
  start([](std::shared_ptr<EncryptionSettingsState> on, std::shared_ptr<AccessMethodPrompts> prompts) -> Task<void> {
    co_await addAccessMethod(on, prompts);
  }(state(), prompts_));
  AddAccessMethodDialog& add = dialog<AddAccessMethodDialog>();
  test::click(add.passwordChoice());
  struct Case {
    std::string password;
    std::string error;
  } cases[] = {
      {"Qwzrtplkjhg1!", "Password does not meet minimum requirements. Too short: at least 14 characters required"},
      {"aaaaaaaaaaaaaa", "Password does not meet minimum requirements. Avoid repeating characters"},
  };
  for (const Case& c : cases) {
    test::typeInto(add.passwordField(), c.password);
    test::typeInto(add.confirmationField(), c.password);
    ASSERT_TRUE(testing::runUntil([&] { return add.meter().warningShown(); })) << c.password;
    test::click(add.addButton());
    ASSERT_TRUE(testing::runUntil([&] { return add.errorText() == c.error; })) << add.errorText();
    EXPECT_TRUE(add.get_mapped());
  }
  test::click(add.cancelButton());
  waitDone();
  EXPECT_EQ(world_.storedMethods(), stored);
  EXPECT_TRUE(world_.inventory().currentMethods.empty());
  EXPECT_TRUE(page_.messages.empty());
}

TEST_F(AccessMethodDialogs, ANewAccessCodeIsShownOnceCopiedAndVerifiedAsCopied) {
  start([](std::shared_ptr<EncryptionSettingsState> on, std::shared_ptr<AccessMethodPrompts> prompts) -> Task<void> {
    co_await addAccessMethod(on, prompts);
  }(state(), prompts_));
  AddAccessMethodDialog& add = dialog<AddAccessMethodDialog>();
  test::typeInto(add.labelField(), "Desk drawer");
  test::click(add.addButton());

  RecoveryCodeDisplayDialog& shown = dialog<RecoveryCodeDisplayDialog>();
  const std::string code = shown.content().codeBox().code().get_text();
  EXPECT_TRUE(test::isAccessCodeText(code)) << code;
  test::click(shown.content().codeBox().copyButton());
  ASSERT_TRUE(testing::runUntil([&] { return testing::x11ClipboardText() == code; }));
  // The copy notice lies over the dialog's button while it shows.
  EXPECT_EQ(shown.content().notices().messageLabel().get_text(), "Access code copied to clipboard");
  ASSERT_TRUE(testing::runUntil([&] { return !shown.content().notices().queue().current(); }, std::chrono::seconds(10)));
  test::click(shown.content().savedButton());
  ASSERT_TRUE(noneShown<RecoveryCodeDisplayDialog>());

  VerifyAccessMethodDialog& verify = dialog<VerifyAccessMethodDialog>();
  ASSERT_TRUE(verify.targetMenu()) << "held here, on the account and in the folder";
  EXPECT_EQ(verify.chosenTarget(), "local");
  EXPECT_EQ(verify.description().get_text().find("Access Code \u201CDesk drawer\u201D, created "), 0u);
  const std::optional<std::string> copied = testing::x11ClipboardText();
  ASSERT_TRUE(copied);
  test::typeInto(verify.credentialField(), *copied);
  test::click(verify.verifyButton());
  waitDone();
  EXPECT_EQ(page_.texts(), (Texts{"This exact access method is unlock verified."}));
  ASSERT_EQ(state()->inventory().currentMethods.size(), 1u);
  EXPECT_EQ(state()->inventory().currentMethods[0].targetStatuses.at("local").state,
            AccessMethodTargetState::unlockPortabilityVerified);
}

TEST_F(AccessMethodDialogs, ARevocationContinuesOnlyOnItsNamedButton) {
  world_.addCode("keep");
  const std::string id = world_.addCode("gone").record.wrapId;
  for (const char* way : {"Escape", "Cancel", "Revoke this method"}) {
    start(revokeAccessMethod(state(), prompts_, *world_.method(id)));
    AccessMethodConfirmDialog& confirm = dialog<AccessMethodConfirmDialog>();
    EXPECT_EQ(confirm.get_title(), "Revoke access method?");
    EXPECT_NE(confirm.text().get_text().find(
                  "\n\nThis removes only this cryptographic method. It does not end account sessions or erase copied "
                  "key material."),
              std::string::npos);
    if (std::string(way) == "Escape") {
      test::click(confirm.text());
      test::press("Escape");
    } else if (std::string(way) == "Cancel") {
      test::click(confirm.cancelButton());
    } else {
      test::click(confirm.confirmButton());
    }
    waitDone();
    if (std::string(way) != "Revoke this method") {
      EXPECT_TRUE(world_.method(id)) << way;
      EXPECT_TRUE(page_.messages.empty()) << way;
    }
  }
  EXPECT_FALSE(world_.method(id));
  EXPECT_EQ(page_.texts(), (Texts{"Access method revoked. http: removed, filesystem: removed, local: removed"}));
}

}  // namespace
}  // namespace qv::encryption_settings
