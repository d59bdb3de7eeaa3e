// The sign-in screen, titled "Login": in one scrolling centred column either
// the sign-in form (logo, "Welcome Back", the error card, the e-mail and
// password fields, "Sign In" with its busy face, "Forgot Password?" and
// "Create Account") or, while ApiBloc asks for it, the adoption choice with
// its three buttons and a progress bar while an action runs. Enter in the
// e-mail field moves to the password field, Enter there submits.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "quillvane/screens/account/account_widgets.h"
#include "quillvane/screens/account/login_page_controller.h"
#include "quillvane/screens/startup/stopwatch_logo.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/feedback/linear_progress_bar.h"

namespace qv {

class LoginPage : public BaseScaffold {
 public:
  explicit LoginPage(std::unique_ptr<LoginPageController> controller,
                     std::shared_ptr<WindowControls> windowControls = nullptr);

  LoginPageController& controller() { return *controller_; }
  // A back request: true when the screen refuses to close.
  bool refuseBackRequest() { return controller_->refuseBackRequest(); }

  Gtk::Box& form() { return form_; }
  Gtk::Box& adoption() { return adoption_; }
  AccountTextField& emailField() { return email_; }
  AccountTextField& passwordField() { return password_; }
  Gtk::Button& visibilityToggle() { return visibility_; }
  AccountButton& submitButton() { return submit_; }
  AccountErrorCard& errorCard() { return error_; }
  AccountErrorCard& adoptionErrorCard() { return adoption_error_; }
  AccountButton& adoptButton() { return adopt_; }
  AccountButton& continueButton() { return continue_; }
  AccountButton& cancelButton() { return cancel_; }
  LinearProgressBar& adoptionProgress() { return adoption_progress_; }

 protected:
  void on_map() override;

 private:
  void buildForm();
  void buildAdoption();
  void refresh();

  std::unique_ptr<LoginPageController> controller_;
  AccountColumn column_;
  Gtk::Box form_{Gtk::ORIENTATION_VERTICAL, 14};
  StopwatchLogo logo_{80};
  Gtk::Label welcome_;
  Gtk::Label subtitle_;
  AccountErrorCard error_{"login-error-card"};
  Gtk::Box fields_{Gtk::ORIENTATION_VERTICAL, 12};
  AccountTextField email_;
  Gtk::Box password_row_{Gtk::ORIENTATION_HORIZONTAL, 4};
  AccountTextField password_;
  Gtk::Button visibility_;
  AccountButton submit_{"login-submit", "Sign In", "system-log-out-symbolic", "qv-filled"};
  AccountButton forgot_{"login-forgot-password", "Forgot Password?", "dialog-password-symbolic", nullptr};
  Gtk::Box register_row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Label no_account_;
  AccountButton register_{"login-create-account", "Create Account", "list-add-symbolic", nullptr};

  Gtk::Box adoption_{Gtk::ORIENTATION_VERTICAL, 14};
  Gtk::Label adoption_title_;
  Gtk::Label adoption_text_;
  AccountErrorCard adoption_error_{"login-adoption-error-card"};
  LinearProgressBar adoption_progress_;
  AccountButton adopt_{"login-adopt-local-data", "Adopt local data", "document-save-symbolic", "qv-filled"};
  AccountButton continue_{"login-continue-without-adopting", "Continue without adopting", "go-next-symbolic",
                          "qv-outlined"};
  AccountButton cancel_{"login-cancel-sign-in", "Cancel sign-in", "process-stop-symbolic", nullptr};
  Subscription subscription_;
};

}  // namespace qv
