// The registration screen, titled "Register an Account": in one scrolling
// centred column the logo, "Create Your Account" and its subtitle, the card
// of six fields (each message beneath its field, in full), the general error
// with its bold phrases, "Create Account" with its busy face and the
// "Already have an account?" row. Enter moves to the next field and submits
// from the confirmation; the first field showing a message is scrolled into
// view, 15 % down the visible area, over 250 ms.
#pragma once

#include <gtkmm.h>

#include <map>
#include <memory>
#include <string>

#include "quillvane/screens/account/account_widgets.h"
#include "quillvane/screens/account/registration_page_controller.h"
#include "quillvane/screens/startup/stopwatch_logo.h"
#include "quillvane/widgets/base_scaffold.h"

namespace qv {

class RegistrationPage : public BaseScaffold {
 public:
  explicit RegistrationPage(std::unique_ptr<RegistrationPageController> controller,
                            std::shared_ptr<WindowControls> windowControls = nullptr);
  ~RegistrationPage() override;

  RegistrationPageController& controller() { return *controller_; }
  AccountTextField& field(const std::string& key) { return *fields_.at(key); }
  Gtk::Label& generalError() { return general_error_; }
  AccountButton& submitButton() { return submit_; }
  AccountButton& signInButton() { return sign_in_; }
  AccountColumn& column() { return column_; }
  // The field being scrolled to, until the scroll ends.
  const std::string& scrollingTo() const { return scrolling_to_; }

 protected:
  void on_map() override;

 private:
  void buildFields();
  void refresh();
  void scrollIntoView(const std::string& key);

  std::unique_ptr<RegistrationPageController> controller_;
  AccountColumn column_;
  StopwatchLogo logo_{80};
  Gtk::Label title_;
  Gtk::Label subtitle_;
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL, 12};
  std::map<std::string, std::unique_ptr<AccountTextField>> fields_;
  Gtk::Box password_row_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Button password_visibility_;
  Gtk::Box confirmation_row_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Button confirmation_visibility_;
  Gtk::Label general_error_;
  AccountButton submit_{"register-submit", "Create Account", "contact-new-symbolic", "qv-filled"};
  Gtk::Box sign_in_row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Label have_account_;
  AccountButton sign_in_{"register-sign-in", "Sign In", "system-log-out-symbolic", nullptr};
  std::string scrolling_to_;
  sigc::connection scroll_tick_;
  Subscription subscription_;
};

}  // namespace qv
