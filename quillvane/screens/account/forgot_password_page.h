// The password-reset screen, titled "Reset Password": logo, "Reset Your
// Password" and its explanation, the success card once sent, the address
// field, the reset button (its face: ready, busy or "Instructions Sent") and
// "Back to Sign In". Enter in the field submits.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "quillvane/screens/account/account_widgets.h"
#include "quillvane/screens/account/forgot_password_page_controller.h"
#include "quillvane/screens/startup/stopwatch_logo.h"
#include "quillvane/widgets/base_scaffold.h"

namespace qv {

class ForgotPasswordPage : public BaseScaffold {
 public:
  explicit ForgotPasswordPage(std::unique_ptr<ForgotPasswordPageController> controller,
                              std::shared_ptr<WindowControls> windowControls = nullptr);

  ForgotPasswordPageController& controller() { return *controller_; }
  AccountTextField& emailField() { return email_; }
  AccountButton& resetButton() { return reset_; }
  Gtk::Box& successCard() { return success_; }
  Gtk::Label& successText() { return success_text_; }
  AccountButton& backButtonToSignIn() { return back_; }

 protected:
  void on_map() override;

 private:
  void refresh();

  std::unique_ptr<ForgotPasswordPageController> controller_;
  AccountColumn column_;
  StopwatchLogo logo_{80};
  Gtk::Label title_;
  Gtk::Label explanation_;
  Gtk::Box success_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Image success_icon_;
  Gtk::Label success_text_;
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL, 8};
  AccountTextField email_;
  AccountButton reset_{"forgot-password-submit", "Send Reset Instructions", "mail-send-symbolic", "qv-filled"};
  Gtk::Box back_row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Label remember_;
  AccountButton back_{"forgot-password-back", "Back to Sign In", "go-previous-symbolic", nullptr};
  Subscription subscription_;
};

}  // namespace qv
