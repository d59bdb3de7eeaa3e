// The steps of the access set-up wizard: the choice between an Access Code
// and an Access Password, and the two forms of the confirm step. They keep
// no state of their own beyond a tick or an open section: every value comes
// from the wizard (update) and every reaction goes back to it.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/encryption_settings/widgets/access_widgets.h"
#include "quillvane/screens/encryption_settings/widgets/password_strength_meter.h"

namespace qv::encryption_settings {

inline constexpr char kCodeMethod[] = "code";
inline constexpr char kPasswordMethod[] = "password";

// One access method to choose: a radio button named by the title, the title
// in bold and the description; a click anywhere on it chooses it.
class MethodTile : public Gtk::EventBox {
 public:
  MethodTile(std::string value, const std::string& title, const std::string& description,
             std::function<void(std::string)> onChoose);
  void setChosen(const std::string& chosen);
  Gtk::RadioButton& radio() { return radio_; }
  bool chosen() const { return radio_.get_active(); }

 protected:
  bool on_button_release_event(GdkEventButton* event) override;

 private:
  std::string value_;
  std::function<void(std::string)> on_choose_;
  Gtk::Box frame_;
  Gtk::RadioButton radio_;
  bool updating_ = false;
};

// The "Save your access ..." box and the tick under it.
class SaveAcknowledgement : public Gtk::Box {
 public:
  SaveAcknowledgement(const std::string& kind, bool onceOnlyNote, std::function<void(bool)> onAcknowledge);
  void setAcknowledged(bool acknowledged);
  Gtk::CheckButton& tick() { return tick_; }

 private:
  Gtk::CheckButton tick_;
  std::function<void(bool)> on_acknowledge_;
  bool updating_ = false;
};

struct OnboardingIntroInputs {
  bool syncRequired = false;
  std::string method = kCodeMethod;
  std::optional<std::string> notice;
  std::optional<std::string> error;
  std::function<void(std::string)> onChooseMethod;
};

class OnboardingIntroStep : public FittedScrolledWindow {
 public:
  explicit OnboardingIntroStep(OnboardingIntroInputs inputs);
  void setMethod(const std::string& method);

  MethodTile& codeTile() { return code_; }
  MethodTile& passwordTile() { return password_; }
  OnboardingDisclosure& disclosure() { return disclosure_; }
  bool showsMandatoryBox() const { return mandatory_ != nullptr; }

 private:
  static std::vector<std::string> aboutLines(bool syncRequired);

  Gtk::Box column_;
  Gtk::Widget* mandatory_ = nullptr;
  MethodTile code_;
  MethodTile password_;
  OnboardingDisclosure disclosure_;
};

struct RecoveryCodeConfirmInputs {
  // The wizard's scroll position, so it can bring the end into view.
  Glib::RefPtr<Gtk::Adjustment> scroll;
  std::optional<std::string> code;
  bool acknowledged = false;
  std::optional<std::string> error;
  std::function<void()> onCopy;
  std::function<void(bool)> onAcknowledge;
};

class RecoveryCodeConfirmStep : public FittedScrolledWindow {
 public:
  explicit RecoveryCodeConfirmStep(RecoveryCodeConfirmInputs inputs);
  void setAcknowledged(bool acknowledged);
  void setError(const std::optional<std::string>& error);

  Gtk::Entry& codeField() { return field_; }
  AccessCodeBox& codeBox() { return code_box_; }
  SaveAcknowledgement& acknowledgement() { return acknowledgement_; }
  OnboardingDisclosure& disclosure() { return disclosure_; }
  Gtk::Label& errorLabel() { return error_; }

 private:
  Gtk::Box column_;
  AccessCodeBox code_box_;
  SaveAcknowledgement acknowledgement_;
  Gtk::Entry field_;
  Gtk::Label error_;
  OnboardingDisclosure disclosure_;
};

struct RecoveryPasswordConfirmInputs {
  bool passwordHidden = true;
  bool confirmationHidden = true;
  std::optional<std::string> error;
  bool acknowledged = false;
  std::function<void(bool)> onAcknowledge;
  std::function<void(std::string)> onPasswordChanged;
  std::function<void()> onTogglePasswordHidden;
  std::function<void()> onToggleConfirmationHidden;
};

// A field with its own eye button.
class SecretField : public Gtk::Box {
 public:
  SecretField(const std::string& hint, const std::string& accessibleName, std::function<void()> onToggle);
  void setHidden(bool hidden);
  Gtk::Entry& entry() { return entry_; }
  Gtk::Button& eye() { return eye_; }

 private:
  std::string name_;
  Gtk::Entry entry_;
  Gtk::Button eye_;
  Gtk::Image eye_icon_;
};

class RecoveryPasswordConfirmStep : public FittedScrolledWindow {
 public:
  explicit RecoveryPasswordConfirmStep(RecoveryPasswordConfirmInputs inputs);
  void setHidden(bool passwordHidden, bool confirmationHidden);
  void setAcknowledged(bool acknowledged);
  void setError(const std::optional<std::string>& error);

  SecretField& password() { return password_; }
  SecretField& confirmation() { return confirmation_; }
  PasswordStrengthMeter& meter() { return meter_; }
  SaveAcknowledgement& acknowledgement() { return acknowledgement_; }
  Gtk::Label& errorLabel() { return error_; }

 private:
  RecoveryPasswordConfirmInputs inputs_;
  Gtk::Box column_;
  SecretField password_;
  PasswordStrengthMeter meter_;
  SaveAcknowledgement acknowledgement_;
  SecretField confirmation_;
  Gtk::Label error_;
};

enum class OnboardingStep { intro, confirm };

struct EncryptionOnboardingContentInputs {
  OnboardingStep step = OnboardingStep::intro;
  OnboardingIntroInputs intro;
  RecoveryCodeConfirmInputs code;
  RecoveryPasswordConfirmInputs password;
};

// The wizard's body, 600 wide: the intro, or the confirm step of the method.
class EncryptionOnboardingDialogContent : public Gtk::Box {
 public:
  explicit EncryptionOnboardingDialogContent(EncryptionOnboardingContentInputs inputs);

  OnboardingIntroStep* intro() { return intro_; }
  RecoveryCodeConfirmStep* codeStep() { return code_; }
  RecoveryPasswordConfirmStep* passwordStep() { return password_; }

 private:
  OnboardingIntroStep* intro_ = nullptr;
  RecoveryCodeConfirmStep* code_ = nullptr;
  RecoveryPasswordConfirmStep* password_ = nullptr;
};

}  // namespace qv::encryption_settings
