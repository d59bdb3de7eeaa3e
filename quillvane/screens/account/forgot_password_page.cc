#include "quillvane/screens/account/forgot_password_page.h"

namespace qv {

ForgotPasswordPage::ForgotPasswordPage(std::unique_ptr<ForgotPasswordPageController> controller,
                                       std::shared_ptr<WindowControls> windowControls)
    : BaseScaffold(ForgotPasswordPageController::kTitle, {}, accountPageOptions(std::move(windowControls))),
      controller_(std::move(controller)),
      email_("forgot-password-email", "Email Address", "Enter your email address", "mail-unread-symbolic",
             controller_->emailController()) {
  set_name("forgot-password-page");
  Gtk::Box& content = column_.content();
  logo_.set_halign(Gtk::ALIGN_CENTER);
  styleText(title_, "Reset Your Password", "qv-title-large");
  title_.get_accessible()->set_role(Atk::ROLE_HEADING);
  styleText(explanation_, "Enter your email address and we'll send you instructions to reset your password",
            "qv-body-secondary");
  success_.set_name("forgot-password-success");
  success_.get_style_context()->add_class("qv-card");
  success_icon_.set_from_icon_name("object-select-symbolic", Gtk::ICON_SIZE_BUTTON);
  styleText(success_text_, "", "qv-body", false);
  success_.pack_start(success_icon_, Gtk::PACK_SHRINK);
  success_.pack_start(success_text_, Gtk::PACK_EXPAND_WIDGET);
  email_.entry().set_input_purpose(Gtk::INPUT_PURPOSE_EMAIL);
  email_.entry().signal_activate().connect([this] { controller_->submitForm(); });
  card_.get_style_context()->add_class("qv-card");
  card_.pack_start(email_, Gtk::PACK_SHRINK);
  reset_.signal_clicked().connect([this] { controller_->submitForm(); });
  styleText(remember_, "Remember your password?", "qv-body-secondary");
  back_.set_relief(Gtk::RELIEF_NONE);
  back_.signal_clicked().connect([this] { controller_->backToSignIn(); });
  back_row_.set_halign(Gtk::ALIGN_CENTER);
  back_row_.pack_start(remember_, Gtk::PACK_SHRINK);
  back_row_.pack_start(back_, Gtk::PACK_SHRINK);
  for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{&logo_, &title_, &explanation_, &success_, &card_,
                                                                 &reset_, &back_row_}) {
    content.pack_start(*widget, Gtk::PACK_SHRINK);
  }
  body().pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  trackScrolling(column_);
  show_all_children();
  success_.set_no_show_all(true);
  subscription_ = controller_->addListener([this] { refresh(); });
  refresh();
}

void ForgotPasswordPage::on_map() {
  BaseScaffold::on_map();
  if (controller_->fieldEnabled()) email_.entry().grab_focus();
}

void ForgotPasswordPage::refresh() {
  const std::optional<std::string> sent = controller_->sentTo();
  success_.set_visible(sent.has_value());
  success_text_.set_text(ForgotPasswordPageController::kSentPrefix + sent.value_or(""));
  email_.entry().set_sensitive(controller_->fieldEnabled());
  email_.setError(controller_->emailError());
  reset_.set_sensitive(controller_->buttonEnabled());
  reset_.setBusy(controller_->isLoading());
  if (!controller_->isLoading()) reset_.setLabelText(controller_->buttonLabel());
  reset_.setIcon(sent ? "object-select-symbolic" : "mail-send-symbolic");
}

}  // namespace qv
