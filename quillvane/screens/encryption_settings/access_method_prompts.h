// What the access-method operations ask the person: the new method's type,
// label and password, the credential that verifies a method, a yes before
// an irreversible step, and the one showing of a new Access Code. The page's
// dialogs answer in production (GtkAccessMethodPrompts); each answer is
// what the dialog gives when it closes, none when it was dismissed.
#pragma once

#include <gtkmm.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/access/personal_access_method_manager.h"
#include "quillvane_crypto/secret_text.h"

namespace qv::encryption_settings {

// The add dialog's result.
struct AccessMethodDraft {
  access::PersonalAccessMethodType type = access::PersonalAccessMethodType::accessCode;
  // As typed.
  std::string label;
  // Trimmed; an Access Password only.
  std::optional<crypto::SecretText> password;
};

// The add dialog's check of "Add method": the draft, or the text the dialog
// shows and stays open with. An Access Password must meet the set-up
// wizard's minimum: its wrap is published where anyone holding the account
// or the folder can guess at it offline.
std::variant<AccessMethodDraft, std::string> checkAccessMethodDraft(access::PersonalAccessMethodType type,
                                                                    const std::string& label,
                                                                    const std::string& password,
                                                                    const std::string& confirmation);

// What the verification dialog asks about.
struct AccessVerificationPrompt {
  access::PersonalAccessMethod method;
  // The targets a replacement must verify on; none for an ordinary verification.
  std::optional<std::vector<std::string>> requiredTargets;
};

// The verification dialog's result.
struct AccessVerificationInput {
  // As typed.
  crypto::SecretText credentialText;
  // The target chosen in the dialog.
  std::string targetKey;
};

struct AccessMethodConfirmation {
  std::string title;
  std::string text;
  // The one button that continues.
  std::string confirmLabel;
};

class AccessMethodPrompts {
 public:
  virtual ~AccessMethodPrompts() = default;

  // "Add access method"; none when cancelled or dismissed.
  virtual Task<std::optional<AccessMethodDraft>> askNewMethod(Gtk::Widget* context) = 0;
  // "Verify exact access method"; none when cancelled or dismissed.
  virtual Task<std::optional<AccessVerificationInput>> askVerification(Gtk::Widget* context,
                                                                       AccessVerificationPrompt prompt) = 0;
  // True only for the confirming button.
  virtual Task<bool> confirm(Gtk::Widget* context, AccessMethodConfirmation confirmation) = 0;
  // Shows a new Access Code until the person says it is saved.
  virtual Task<void> showNewCode(Gtk::Widget* context, std::string code) = 0;
};

}  // namespace qv::encryption_settings
