// The "Data access" page's confirmation before an irreversible device
// action: a title, a text and two buttons, of which only the named one goes
// on. A dismissible one also answers no to Escape and the close button; the
// other only to its buttons. DialogEncryptionSettingsPrompts shows it and the
// new-code display over the page.
#pragma once

#include <gtkmm.h>

#include "base/async/completer.h"
#include "quillvane/screens/encryption_settings/encryption_settings_prompts.h"

namespace qv::encryption_settings {

class EncryptionSettingsConfirmDialog : public Gtk::Dialog {
 public:
  explicit EncryptionSettingsConfirmDialog(const ConfirmationRequest& request);
  ~EncryptionSettingsConfirmDialog() override;

  // Shown over `context`'s window until answered.
  Task<bool> ask(Gtk::Widget* context);

  Gtk::Label& titleLabel() { return title_; }
  Gtk::Label& textLabel() { return text_; }
  Gtk::Button& cancelButton() { return *cancel_; }
  Gtk::Button& confirmButton() { return *confirm_; }

 protected:
  bool on_delete_event(GdkEventAny* event) override;

 private:
  void answer(bool confirmed);

  bool dismissible_;
  Gtk::Label title_;
  Gtk::Label text_;
  Gtk::Button* cancel_ = nullptr;
  Gtk::Button* confirm_ = nullptr;
  Completer<bool> answer_;
};

class DialogEncryptionSettingsPrompts final : public EncryptionSettingsPrompts {
 public:
  Task<bool> confirm(Gtk::Widget* context, ConfirmationRequest request) override;
  Task<void> showAccessCode(Gtk::Widget* context, std::string code) override;
};

}  // namespace qv::encryption_settings
