#include "quillvane/screens/account/login_page.h"

namespace qv {

LoginPage::LoginPage(std::unique_ptr<LoginPageController> controller, std::shared_ptr<WindowControls> windowControls)
    : BaseScaffold(LoginPageController::kTitle, {}, accountPageOptions(std::move(windowControls))),
      controller_(std::move(controller)),
      email_("login-email", "Email", "Enter your email", "mail-unread-symbolic", controller_->emailController()),
      password_("login-password", "Password", "Enter your password", "system-lock-screen-symbolic",
                controller_->passwordController()) {
  set_name("login-page");
  buildForm();
  buildAdoption();
  column_.content().pack_start(form_, Gtk::PACK_SHRINK);
  column_.content().pack_start(adoption_, Gtk::PACK_SHRINK);
  body().pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  trackScrolling(column_);
  show_all_children();
  // One face shows at a time, whoever shows the page.
  form_.set_no_show_all(true);
  adoption_.set_no_show_all(true);
  subscription_ = controller_->addListener([this] { refresh(); });
  refresh();
}

void LoginPage::buildForm() {
  form_.set_name("login-form");
  logo_.set_halign(Gtk::ALIGN_CENTER);
  styleText(welcome_, "Welcome Back", "qv-title-large");
  welcome_.get_accessible()->set_role(Atk::ROLE_HEADING);
  styleText(subtitle_, "Sign in to continue tracking your time", "qv-body-secondary");
  form_.pack_start(logo_, Gtk::PACK_SHRINK);
  form_.pack_start(welcome_, Gtk::PACK_SHRINK);
  form_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  form_.pack_start(error_, Gtk::PACK_SHRINK);

  email_.entry().set_input_purpose(Gtk::INPUT_PURPOSE_EMAIL);
  email_.entry().signal_activate().connect([this] { password_.entry().grab_focus(); });
  password_.entry().set_visibility(false);
  password_.entry().set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  password_.entry().signal_activate().connect([this] { controller_->submitForm(); });
  visibility_.set_name("login-password-visibility");
  visibility_.set_relief(Gtk::RELIEF_NONE);
  visibility_.set_valign(Gtk::ALIGN_CENTER);
  visibility_.signal_clicked().connect([this] { controller_->togglePasswordVisibility(); });
  password_row_.pack_start(password_, Gtk::PACK_EXPAND_WIDGET);
  password_row_.pack_start(visibility_, Gtk::PACK_SHRINK);
  fields_.get_style_context()->add_class("qv-card");
  fields_.pack_start(email_, Gtk::PACK_SHRINK);
  fields_.pack_start(password_row_, Gtk::PACK_SHRINK);
  form_.pack_start(fields_, Gtk::PACK_SHRINK);

  submit_.signal_clicked().connect([this] { controller_->submitForm(); });
  form_.pack_start(submit_, Gtk::PACK_SHRINK);
  forgot_.set_relief(Gtk::RELIEF_NONE);
  forgot_.set_halign(Gtk::ALIGN_CENTER);
  forgot_.signal_clicked().connect([this] { controller_->goToForgotPassword(); });
  form_.pack_start(forgot_, Gtk::PACK_SHRINK);
  styleText(no_account_, "Don't have an account?", "qv-body-secondary");
  register_.set_relief(Gtk::RELIEF_NONE);
  register_.signal_clicked().connect([this] { controller_->goToRegistration(); });
  register_row_.set_halign(Gtk::ALIGN_CENTER);
  register_row_.pack_start(no_account_, Gtk::PACK_SHRINK);
  register_row_.pack_start(register_, Gtk::PACK_SHRINK);
  form_.pack_start(register_row_, Gtk::PACK_SHRINK);
}

void LoginPage::buildAdoption() {
  adoption_.set_name("login-adoption");
  styleText(adoption_title_, LoginPageController::kAdoptionTitle, "qv-title-large");
  adoption_title_.get_accessible()->set_role(Atk::ROLE_HEADING);
  styleText(adoption_text_, LoginPageController::kAdoptionText, "qv-body");
  adoption_progress_.setAccessibleLabel("Opening the account");
  adoption_progress_.set_no_show_all(true);
  adopt_.signal_clicked().connect([this] { controller_->adoptLocalData(); });
  continue_.signal_clicked().connect([this] { controller_->continueWithoutAdopting(); });
  cancel_.set_relief(Gtk::RELIEF_NONE);
  cancel_.signal_clicked().connect([this] { controller_->cancelAdoption(); });
  adoption_.pack_start(adoption_title_, Gtk::PACK_SHRINK);
  adoption_.pack_start(adoption_text_, Gtk::PACK_SHRINK);
  adoption_.pack_start(adoption_error_, Gtk::PACK_SHRINK);
  adoption_.pack_start(adoption_progress_, Gtk::PACK_SHRINK);
  adoption_.pack_start(adopt_, Gtk::PACK_SHRINK);
  adoption_.pack_start(continue_, Gtk::PACK_SHRINK);
  adoption_.pack_start(cancel_, Gtk::PACK_SHRINK);
}

void LoginPage::on_map() {
  BaseScaffold::on_map();
  if (controller_->adoptionChoice() == nullptr) email_.focusAsPageOpens();
}

void LoginPage::refresh() {
  const AuthProfileAdoptionRequired* choice = controller_->adoptionChoice();
  form_.set_visible(choice == nullptr);
  adoption_.set_visible(choice != nullptr);
  if (choice != nullptr) {
    adoption_error_.show(choice->errorMessage);
    adoption_progress_.set_visible(choice->isBusy);
    for (AccountButton* button : {&adopt_, &continue_, &cancel_}) button->set_sensitive(!choice->isBusy);
    return;
  }
  error_.show(controller_->errorMessage());
  email_.setError(controller_->emailError());
  password_.setError(controller_->passwordError());
  const bool visible = controller_->passwordVisible();
  password_.entry().set_visibility(visible);
  visibility_.set_image_from_icon_name(visible ? "view-conceal-symbolic" : "view-reveal-symbolic",
                                       Gtk::ICON_SIZE_BUTTON);
  visibility_.get_accessible()->set_name(visible ? "Hide password" : "Show password");
  const bool loading = controller_->isLoading();
  submit_.set_sensitive(!loading);
  submit_.setBusy(loading);
}

}  // namespace qv
