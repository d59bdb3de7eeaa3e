#include "quillvane/screens/account/registration_page.h"

#include <glib.h>

#include <algorithm>
#include <array>

namespace qv {

namespace {

struct FieldLook {
  const char* key;
  const char* label;
  const char* hint;
  const char* icon;
};

constexpr std::array<FieldLook, 6> kFields = {{
    {"email", "Email", "Enter your email address", "mail-unread-symbolic"},
    {"username", "Username", "Choose a unique username", "avatar-default-symbolic"},
    {"first_name", "First Name", "Enter your first name", "avatar-default-symbolic"},
    {"last_name", "Last Name", "Enter your last name", "avatar-default-symbolic"},
    {"password", "Password", "Create a strong password", "system-lock-screen-symbolic"},
    {"confirm_password", "Confirm Password", "Re-enter your password", "system-lock-screen-symbolic"},
}};

constexpr gint64 kScrollMicros = 250'000;

void showVisibility(Gtk::Button& button, Gtk::Entry& entry, bool visible, const std::string& what) {
  entry.set_visibility(visible);
  // The open eye while hidden, the crossed-out one while shown.
  button.set_image_from_icon_name(visible ? "view-conceal-symbolic" : "view-reveal-symbolic", Gtk::ICON_SIZE_BUTTON);
  button.get_accessible()->set_name((visible ? "Hide " : "Show ") + what);
}

}  // namespace

RegistrationPage::RegistrationPage(std::unique_ptr<RegistrationPageController> controller,
                                   std::shared_ptr<WindowControls> windowControls)
    : BaseScaffold(RegistrationPageController::kTitle, {}, accountPageOptions(std::move(windowControls))),
      controller_(std::move(controller)) {
  set_name("register-page");
  Gtk::Box& content = column_.content();
  logo_.set_halign(Gtk::ALIGN_CENTER);
  styleText(title_, "Create Your Account", "qv-title-large");
  title_.get_accessible()->set_role(Atk::ROLE_HEADING);
  styleText(subtitle_, "Join Quillvane to start tracking your productivity", "qv-body-secondary");
  buildFields();
  general_error_.set_name("register-general-error");
  general_error_.set_line_wrap(true);
  general_error_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  general_error_.set_justify(Gtk::JUSTIFY_CENTER);
  general_error_.get_style_context()->add_class("qv-error-text");
  general_error_.set_no_show_all(true);
  submit_.signal_clicked().connect([this] { controller_->submitForm(); });
  styleText(have_account_, "Already have an account?", "qv-body-secondary");
  sign_in_.set_relief(Gtk::RELIEF_NONE);
  sign_in_.signal_clicked().connect([this] { controller_->goToSignIn(); });
  sign_in_row_.set_halign(Gtk::ALIGN_CENTER);
  sign_in_row_.pack_start(have_account_, Gtk::PACK_SHRINK);
  sign_in_row_.pack_start(sign_in_, Gtk::PACK_SHRINK);
  for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{&logo_, &title_, &subtitle_, &card_, &general_error_,
                                                                 &submit_, &sign_in_row_}) {
    content.pack_start(*widget, Gtk::PACK_SHRINK);
  }
  body().pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  trackScrolling(column_);
  show_all_children();
  controller_->setShowField([this](const std::string& key) { scrollIntoView(key); });
  subscription_ = controller_->addListener([this] { refresh(); });
  refresh();
}

RegistrationPage::~RegistrationPage() {
  scroll_tick_.disconnect();
  controller_->setShowField(nullptr);
}

void RegistrationPage::buildFields() {
  card_.set_name("register-card");
  card_.get_style_context()->add_class("qv-card");
  AccountTextField* previous = nullptr;
  for (const FieldLook& look : kFields) {
    auto field = std::make_unique<AccountTextField>(std::string("register-") + look.key, look.label, look.hint,
                                                    look.icon, controller_->fieldController(look.key));
    AccountTextField* current = field.get();
    if (previous != nullptr) {
      previous->entry().signal_activate().connect([current] { current->entry().grab_focus(); });
    }
    previous = current;
    fields_[look.key] = std::move(field);
  }
  Gtk::Entry& email = field("email").entry();
  email.set_input_purpose(Gtk::INPUT_PURPOSE_EMAIL);
  for (const char* key : {"password", "confirm_password"}) {
    field(key).entry().set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
    field(key).entry().set_visibility(false);
  }
  field("confirm_password").entry().signal_activate().connect([this] { controller_->submitForm(); });
  password_visibility_.set_name("register-password-visibility");
  confirmation_visibility_.set_name("register-confirm-password-visibility");
  for (Gtk::Button* button : {&password_visibility_, &confirmation_visibility_}) {
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_valign(Gtk::ALIGN_CENTER);
  }
  password_visibility_.signal_clicked().connect([this] { controller_->togglePasswordVisibility(); });
  confirmation_visibility_.signal_clicked().connect([this] { controller_->toggleConfirmationVisibility(); });
  password_row_.pack_start(field("password"), Gtk::PACK_EXPAND_WIDGET);
  password_row_.pack_start(password_visibility_, Gtk::PACK_SHRINK);
  confirmation_row_.pack_start(field("confirm_password"), Gtk::PACK_EXPAND_WIDGET);
  confirmation_row_.pack_start(confirmation_visibility_, Gtk::PACK_SHRINK);
  for (const char* key : {"email", "username", "first_name", "last_name"}) card_.pack_start(field(key), Gtk::PACK_SHRINK);
  card_.pack_start(password_row_, Gtk::PACK_SHRINK);
  card_.pack_start(confirmation_row_, Gtk::PACK_SHRINK);
}

void RegistrationPage::on_map() {
  BaseScaffold::on_map();
  if (!controller_->isLoading()) field("email").focusAsPageOpens();
}

void RegistrationPage::refresh() {
  const bool loading = controller_->isLoading();
  for (auto& [key, field] : fields_) {
    field->entry().set_sensitive(!loading);
    field->setError(controller_->fieldMessage(key));
  }
  showVisibility(password_visibility_, field("password").entry(), controller_->passwordVisible(), "password");
  showVisibility(confirmation_visibility_, field("confirm_password").entry(), controller_->confirmationVisible(),
                 "password confirmation");
  std::string markup;
  for (const RegistrationErrorSpan& span : controller_->generalErrorSpans()) {
    gchar* escaped = g_markup_escape_text(span.text.c_str(), static_cast<gssize>(span.text.size()));
    markup += span.bold ? std::string("<b>") + escaped + "</b>" : std::string(escaped);
    g_free(escaped);
  }
  general_error_.set_markup(markup);
  general_error_.get_accessible()->set_name(controller_->generalError().value_or(""));
  general_error_.set_visible(controller_->generalError().has_value());
  submit_.set_sensitive(!loading);
  submit_.setBusy(loading);
  sign_in_.set_sensitive(!loading);
}

void RegistrationPage::scrollIntoView(const std::string& key) {
  Gtk::Widget& target = field(key);
  int x = 0;
  int y = 0;
  if (!target.translate_coordinates(column_.content(), 0, 0, x, y)) return;
  Glib::RefPtr<Gtk::Adjustment> adjustment = column_.get_vadjustment();
  const double goal = std::clamp(y - 0.15 * adjustment->get_page_size(), adjustment->get_lower(),
                                 std::max(adjustment->get_lower(), adjustment->get_upper() - adjustment->get_page_size()));
  const double from = adjustment->get_value();
  const gint64 start = g_get_monotonic_time();
  scrolling_to_ = key;
  scroll_tick_.disconnect();
  scroll_tick_ = Glib::signal_timeout().connect(
      [this, adjustment, from, goal, start] {
        const double progress = std::min(1.0, static_cast<double>(g_get_monotonic_time() - start) / kScrollMicros);
        const double eased = 1.0 - (1.0 - progress) * (1.0 - progress);
        adjustment->set_value(from + (goal - from) * eased);
        if (progress < 1.0) return true;
        scrolling_to_.clear();
        return false;
      },
      16);
}

}  // namespace qv
