// The e-mail verification screen, titled "Verify Your Email": the header
// with the address, the code field (digits only), the error box, "Verify
// Email", the status-check button, the status line (widget name
// "email-verification-status-message") and the resend box with its
// countdown. Enter in the code field does not submit. Each time the window
// gains the focus or comes back from being minimised the controller's
// automatic status check is asked for.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "quillvane/screens/account/account_widgets.h"
#include "quillvane/screens/account/email_verification_page_controller.h"
#include "quillvane/widgets/base_scaffold.h"

namespace qv {

class EmailVerificationPage : public BaseScaffold {
 public:
  explicit EmailVerificationPage(std::unique_ptr<EmailVerificationPageController> controller,
                                 std::shared_ptr<WindowControls> windowControls = nullptr);
  ~EmailVerificationPage() override;

  EmailVerificationPageController& controller() { return *controller_; }
  Gtk::Label& headerText() { return header_text_; }
  AccountTextField& codeField() { return code_; }
  AccountErrorCard& errorBox() { return error_; }
  AccountButton& verifyButton() { return verify_; }
  AccountButton& recheckButton() { return recheck_; }
  Gtk::Label& statusMessage() { return status_; }
  Gtk::Button& resendButton() { return resend_; }

 protected:
  void on_map() override;
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  void refresh();

  std::unique_ptr<EmailVerificationPageController> controller_;
  AccountColumn column_;
  Gtk::Label title_;
  Gtk::Label header_text_;
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL, 12};
  AccountTextField code_;
  AccountErrorCard error_{"email-verification-error"};
  AccountButton verify_{"email-verification-verify", "Verify Email", "emblem-ok-symbolic", "qv-filled"};
  AccountButton recheck_{"email-verification-recheck", "I\u2019ve verified my email", "mail-read-symbolic",
                         "qv-outlined"};
  Gtk::Label status_;
  Gtk::Box resend_box_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label no_code_;
  Gtk::Label expiry_;
  Gtk::Button resend_;
  sigc::connection focus_watch_;
  sigc::connection resume_watch_;
  Subscription subscription_;
};

}  // namespace qv
