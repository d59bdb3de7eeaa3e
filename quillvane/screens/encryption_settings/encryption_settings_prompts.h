// The questions the device actions of the "Data access" page ask before an
// irreversible step, and the Access Code they show. The page's dialogs
// implement it (widgets/encryption_settings_confirm_dialog.h).
#pragma once

#include <gtkmm.h>

#include <string>

#include "base/async/task.h"

namespace qv::encryption_settings {

struct ConfirmationRequest {
  std::string title;
  std::string text;
  std::string cancelLabel = "Cancel";
  std::string confirmLabel;
  // The confirming button is filled in the error colour.
  bool destructive = false;
  // Escape or the window's close button answers no; otherwise only a button does.
  bool dismissible = true;
  // The text can be selected and copied (a backup path).
  bool selectableText = false;
};

class EncryptionSettingsPrompts {
 public:
  virtual ~EncryptionSettingsPrompts() = default;

  // True only when the confirming button was pressed.
  virtual Task<bool> confirm(Gtk::Widget* context, ConfirmationRequest request) = 0;
  // Shows a new Access Code until the person says it is saved.
  virtual Task<void> showAccessCode(Gtk::Widget* context, std::string code) = 0;
};

}  // namespace qv::encryption_settings
