// The dialogs of the "Access methods" section: "Add access method" (type,
// label and, for an Access Password, the password twice), "Verify exact
// access method" (the credential and, where a method is held on several
// targets, the one to verify through), and the confirmation before a
// replacement or a revocation. Each is dismissible: closing it any way but
// its continuing button answers none. GtkAccessMethodPrompts opens them
// over the page.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/encryption_settings/access_method_prompts.h"
#include "quillvane/screens/encryption_settings/widgets/password_strength_meter.h"

namespace qv::encryption_settings {

class AddAccessMethodDialog : public Gtk::Dialog {
 public:
  AddAccessMethodDialog();

  // Once, with the draft, or none for "Cancel" or a dismissal.
  void setOnResult(std::function<void(std::optional<AccessMethodDraft>)> onResult) {
    on_result_ = std::move(onResult);
  }

  Gtk::RadioButton& codeChoice() { return code_choice_; }
  Gtk::RadioButton& passwordChoice() { return password_choice_; }
  Gtk::Entry& labelField() { return label_; }
  Gtk::Entry& passwordField() { return password_; }
  Gtk::Entry& confirmationField() { return confirmation_; }
  PasswordStrengthMeter& meter() { return meter_; }
  // Empty while none is shown.
  std::string errorText() const { return error_.get_visible() ? std::string(error_.get_text()) : std::string(); }
  Gtk::Button& cancelButton() { return *cancel_; }
  Gtk::Button& addButton() { return *add_; }

 protected:
  bool on_delete_event(GdkEventAny* event) override;

 private:
  access::PersonalAccessMethodType chosenType() const;
  void typeChanged();
  void submit();
  void finish(std::optional<AccessMethodDraft> draft);

  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::RadioButton code_choice_;
  Gtk::RadioButton password_choice_;
  Gtk::Entry label_;
  Gtk::Box password_box_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Entry password_;
  PasswordStrengthMeter meter_;
  Gtk::Entry confirmation_;
  Gtk::Label error_;
  Gtk::Button* cancel_ = nullptr;
  Gtk::Button* add_ = nullptr;
  std::function<void(std::optional<AccessMethodDraft>)> on_result_;
};

class VerifyAccessMethodDialog : public Gtk::Dialog {
 public:
  explicit VerifyAccessMethodDialog(AccessVerificationPrompt prompt);

  void setOnResult(std::function<void(std::optional<AccessVerificationInput>)> onResult) {
    on_result_ = std::move(onResult);
  }

  Gtk::Label& description() { return description_; }
  // Absent unless a method held on several targets is verified on one.
  Gtk::ComboBoxText* targetMenu() { return target_menu_.get(); }
  // The target chosen now.
  std::string chosenTarget() const;
  // Absent without required targets.
  Gtk::Label* requiredSentence() { return required_.get(); }
  Gtk::Label& fieldLabel() { return field_label_; }
  Gtk::Entry& credentialField() { return credential_; }
  Gtk::Button& cancelButton() { return *cancel_; }
  Gtk::Button& verifyButton() { return *verify_; }

 protected:
  bool on_delete_event(GdkEventAny* event) override;
  void on_show() override;

 private:
  void finish(std::optional<AccessVerificationInput> input);

  std::vector<std::string> targets_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Label description_;
  std::unique_ptr<Gtk::ComboBoxText> target_menu_;
  std::unique_ptr<Gtk::Label> required_;
  Gtk::Label field_label_;
  Gtk::Entry credential_;
  Gtk::Button* cancel_ = nullptr;
  Gtk::Button* verify_ = nullptr;
  std::function<void(std::optional<AccessVerificationInput>)> on_result_;
};

class AccessMethodConfirmDialog : public Gtk::Dialog {
 public:
  explicit AccessMethodConfirmDialog(const AccessMethodConfirmation& confirmation);

  void setOnResult(std::function<void(bool)> onResult) { on_result_ = std::move(onResult); }

  Gtk::Label& text() { return text_; }
  Gtk::Button& cancelButton() { return *cancel_; }
  Gtk::Button& confirmButton() { return *confirm_; }

 protected:
  bool on_delete_event(GdkEventAny* event) override;

 private:
  void finish(bool confirmed);

  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Label text_;
  Gtk::Button* cancel_ = nullptr;
  Gtk::Button* confirm_ = nullptr;
  std::function<void(bool)> on_result_;
};

// The dialogs above, and RecoveryCodeDisplayDialog for a new code, each over
// the window `context` is in.
class GtkAccessMethodPrompts final : public AccessMethodPrompts {
 public:
  Task<std::optional<AccessMethodDraft>> askNewMethod(Gtk::Widget* context) override;
  Task<std::optional<AccessVerificationInput>> askVerification(Gtk::Widget* context,
                                                               AccessVerificationPrompt prompt) override;
  Task<bool> confirm(Gtk::Widget* context, AccessMethodConfirmation confirmation) override;
  Task<void> showNewCode(Gtk::Widget* context, std::string code) override;
};

}  // namespace qv::encryption_settings
