#include "quillvane/screens/account/email_verification_page.h"

namespace qv {

EmailVerificationPage::EmailVerificationPage(std::unique_ptr<EmailVerificationPageController> controller,
                                             std::shared_ptr<WindowControls> windowControls)
    : BaseScaffold(EmailVerificationPageController::kTitle, {}, accountPageOptions(std::move(windowControls))),
      controller_(std::move(controller)),
      code_("email-verification-code", "6-digit verification code", "123456", "security-high-symbolic",
            controller_->codeController()) {
  set_name("email-verification-page");
  Gtk::Box& content = column_.content();
  styleText(title_, EmailVerificationPageController::kTitle, "qv-title-large");
  title_.get_accessible()->set_role(Atk::ROLE_HEADING);
  styleText(header_text_, "We've sent a 6-digit verification code to " + controller_->email(), "qv-body-secondary");
  header_text_.set_name("email-verification-header");
  code_.entry().set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  code_.entry().set_max_length(EmailVerificationPageController::kCodeLength);
  code_.entry().set_alignment(Gtk::ALIGN_CENTER);
  card_.get_style_context()->add_class("qv-card");
  verify_.signal_clicked().connect([this] { controller_->verifyCode(); });
  recheck_.signal_clicked().connect([this] { controller_->recheckEmailVerificationStatus(); });
  styleText(status_, "", "qv-body-secondary");
  status_.set_name("email-verification-status-message");
  status_.set_no_show_all(true);
  styleText(no_code_, "Didn't receive the code?", "qv-body");
  styleText(expiry_, "Verification codes expire after 30 minutes", "qv-body-secondary");
  resend_.set_name("email-verification-resend");
  resend_.set_relief(Gtk::RELIEF_NONE);
  resend_.signal_clicked().connect([this] { controller_->resendVerificationCode(); });
  resend_box_.pack_start(no_code_, Gtk::PACK_SHRINK);
  resend_box_.pack_start(expiry_, Gtk::PACK_SHRINK);
  resend_box_.pack_start(resend_, Gtk::PACK_SHRINK);
  for (Gtk::Widget* widget :
       std::initializer_list<Gtk::Widget*>{&code_, &error_, &verify_, &recheck_, &status_, &resend_box_}) {
    card_.pack_start(*widget, Gtk::PACK_SHRINK);
  }
  content.pack_start(title_, Gtk::PACK_SHRINK);
  content.pack_start(header_text_, Gtk::PACK_SHRINK);
  content.pack_start(card_, Gtk::PACK_SHRINK);
  body().pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  trackScrolling(column_);
  show_all_children();
  subscription_ = controller_->addListener([this] { refresh(); });
  refresh();
}

EmailVerificationPage::~EmailVerificationPage() {
  focus_watch_.disconnect();
  resume_watch_.disconnect();
}

void EmailVerificationPage::on_map() {
  BaseScaffold::on_map();
  code_.entry().grab_focus();
}

void EmailVerificationPage::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  BaseScaffold::on_hierarchy_changed(previousToplevel);
  focus_watch_.disconnect();
  resume_watch_.disconnect();
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    focus_watch_ = window->signal_focus_in_event().connect([this](GdkEventFocus*) {
      controller_->scheduleAutomaticStatusCheck();
      return false;
    });
    // The desktop's resume: the window comes back from being minimised.
    resume_watch_ = window->signal_window_state_event().connect([this](GdkEventWindowState* event) {
      if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && !(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
        controller_->scheduleAutomaticStatusCheck();
      }
      return false;
    });
  }
}

void EmailVerificationPage::refresh() {
  code_.entry().set_sensitive(controller_->codeFieldEnabled());
  error_.show(controller_->errorMessage());
  verify_.set_sensitive(controller_->verifyEnabled());
  verify_.setBusy(controller_->busy());
  recheck_.set_sensitive(controller_->recheckEnabled());
  recheck_.setLabelText(controller_->recheckLabel());
  recheck_.setBusy(false);
  const auto& status = controller_->statusMessage();
  status_.set_text(status.value_or(""));
  status_.set_visible(status.has_value());
  auto style = status_.get_style_context();
  if (controller_->statusIsFailure()) {
    style->remove_class("qv-body-secondary");
    style->add_class("qv-error-text");
  } else {
    style->remove_class("qv-error-text");
    style->add_class("qv-body-secondary");
  }
  resend_.set_label(controller_->resendLabel());
  resend_.set_sensitive(!controller_->cooldownActive());
  resend_.get_accessible()->set_name(controller_->resendLabel());
}

}  // namespace qv
