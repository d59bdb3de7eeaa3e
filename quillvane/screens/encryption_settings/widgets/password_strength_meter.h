// The strength of the Access Password being typed: a bar filled to the score
// in the verdict's colour, the verdict beside it, the advice under it and,
// while the password may not be used, a warning line. Nothing at all for an
// empty password.
#pragma once

#include <gtkmm.h>

#include <string>

#include "quillvane/screens/encryption_settings/recovery_secret.h"

namespace qv::encryption_settings {

class PasswordStrengthMeter : public Gtk::Box {
 public:
  PasswordStrengthMeter();
  ~PasswordStrengthMeter() override;

  void setPassword(const std::string& password);

  const PasswordStrength& strength() const { return strength_; }
  Gtk::ProgressBar& bar() { return bar_; }
  Gtk::Label& verdict() { return verdict_; }
  Gtk::Label& message() { return message_; }
  Gtk::Label& warning() { return warning_; }
  bool warningShown() const { return warning_row_.get_visible(); }

 private:
  PasswordStrength strength_;
  Gtk::Box bar_row_;
  Gtk::ProgressBar bar_;
  Gtk::Label verdict_;
  Gtk::Label message_;
  Gtk::Box warning_row_;
  Gtk::Image warning_icon_;
  Gtk::Label warning_;
  Glib::RefPtr<Gtk::CssProvider> colour_;
};

}  // namespace qv::encryption_settings
