#include "quillvane/screens/encryption_settings/widgets/encryption_onboarding_dialog.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "quillvane/screens/encryption_settings/access_code_clipboard.h"

namespace qv::encryption_settings {

namespace {

void nameFor(Gtk::Widget& widget, const std::string& name) { widget.get_accessible()->set_name(name); }

void placeOver(Gtk::Window& dialog, Gtk::Widget* context) {
  if (context != nullptr) {
    if (auto* window = dynamic_cast<Gtk::Window*>(context->get_toplevel())) dialog.set_transient_for(*window);
  }
  themeDialogLike(dialog, context);
}

constexpr std::chrono::milliseconds kScrollTime{300};

}  // namespace

// --- Reconnect

AccessSetupAccountReconnectDialog::AccessSetupAccountReconnectDialog(access::AccessSetupSessionFailure failure)
    : column_(Gtk::ORIENTATION_VERTICAL, 14),
      title_("Connect the intended account"),
      text_(accessSetupReconnectText(failure)),
      actions_(Gtk::ORIENTATION_HORIZONTAL, 8),
      stay_("Stay here"),
      sign_in_("Go to Sign in") {
  set_title("Connect the intended account");
  set_modal(true);
  set_resizable(false);
  set_name("access-setup-reconnect-dialog");
  column_.set_margin_start(24);
  column_.set_margin_end(24);
  column_.set_margin_top(20);
  column_.set_margin_bottom(16);
  column_.set_size_request(440, -1);
  title_.set_xalign(0);
  title_.get_style_context()->add_class("qv-dialog-title");
  column_.pack_start(title_, Gtk::PACK_SHRINK);
  text_.set_xalign(0);
  text_.set_line_wrap(true);
  text_.set_max_width_chars(56);
  text_.get_style_context()->add_class("qv-body");
  column_.pack_start(text_, Gtk::PACK_SHRINK);
  stay_.get_style_context()->add_class("qv-text");
  sign_in_.get_style_context()->add_class("qv-filled");
  sign_in_.get_style_context()->add_class("suggested-action");
  nameFor(stay_, "Stay here");
  nameFor(sign_in_, "Go to Sign in");
  stay_.signal_clicked().connect([this] { finish(false); });
  sign_in_.signal_clicked().connect([this] { finish(true); });
  actions_.set_halign(Gtk::ALIGN_END);
  actions_.pack_start(stay_, Gtk::PACK_SHRINK);
  actions_.pack_start(sign_in_, Gtk::PACK_SHRINK);
  column_.pack_start(actions_, Gtk::PACK_SHRINK);
  get_content_area()->pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  get_action_area()->hide();
  column_.show_all();
}

bool AccessSetupAccountReconnectDialog::on_delete_event(GdkEventAny*) { return true; }

void AccessSetupAccountReconnectDialog::finish(bool result) {
  if (!on_result_) return;
  auto report = std::move(on_result_);
  on_result_ = {};
  report(result);
}

Task<bool> showAccessSetupAccountReconnectDialog(Gtk::Widget* context, access::AccessSetupSessionFailure failure) {
  auto dialog = std::make_shared<AccessSetupAccountReconnectDialog>(failure);
  placeOver(*dialog, context);
  Completer<bool> answered;
  dialog->setOnResult([answered](bool result) mutable {
    if (!answered.isCompleted()) answered.complete(result);
  });
  dialog->show();
  dialog->present();
  Task<bool> waiting = answered.future();
  const bool result = co_await std::move(waiting);
  dialog->hide();
  Glib::signal_idle().connect_once([dialog] {});
  co_return result;
}

// --- The wizard

EncryptionOnboardingDialog::EncryptionOnboardingDialog(std::shared_ptr<EncryptionOnboardingFlow> flow,
                                                       std::function<void()> openLogin)
    : flow_(std::move(flow)),
      open_login_(std::move(openLogin)),
      column_(Gtk::ORIENTATION_VERTICAL, 14),
      content_holder_(Gtk::ORIENTATION_VERTICAL, 0),
      notice_(AccessBannerKind::error, ""),
      actions_(Gtk::ORIENTATION_HORIZONTAL, 8),
      cancel_("Cancel") {
  set_modal(true);
  set_resizable(false);
  set_name("encryption-onboarding-dialog");
  column_.set_margin_start(24);
  column_.set_margin_end(24);
  column_.set_margin_top(20);
  column_.set_margin_bottom(16);
  title_.set_xalign(0);
  title_.get_style_context()->add_class("qv-dialog-title");
  column_.pack_start(title_, Gtk::PACK_SHRINK);
  column_.pack_start(content_holder_, Gtk::PACK_EXPAND_WIDGET);
  notice_.set_no_show_all(true);
  notice_.label().get_accessible()->set_role(Atk::ROLE_ALERT);
  notice_.set_hexpand(true);
  column_.pack_start(notice_, Gtk::PACK_SHRINK);
  cancel_.get_style_context()->add_class("qv-text");
  nameFor(cancel_, "Cancel");
  cancel_.signal_clicked().connect([this] { cancel(); });
  primary_face_.add(primary_label_, "label");
  primary_face_.add(spinner_, "busy");
  primary_face_.set_homogeneous(false);
  primary_.add(primary_face_);
  primary_.get_style_context()->add_class("qv-filled");
  primary_.get_style_context()->add_class("suggested-action");
  primary_.signal_clicked().connect([this] { onPrimary(); });
  actions_.set_halign(Gtk::ALIGN_END);
  actions_.pack_start(cancel_, Gtk::PACK_SHRINK);
  actions_.pack_start(primary_, Gtk::PACK_SHRINK);
  column_.pack_start(actions_, Gtk::PACK_SHRINK);
  overlay_.add(column_);
  overlay_.add_overlay(notices_);
  notices_.serve(column_);
  get_content_area()->pack_start(overlay_, Gtk::PACK_EXPAND_WIDGET);
  get_action_area()->hide();
  overlay_.show_all();
  flow_->setOnChange([this] { refresh(); });
  buildContent();
  refresh();
}

EncryptionOnboardingDialog::~EncryptionOnboardingDialog() {
  *alive_ = false;
  flow_->setOnChange({});
}

std::function<bool()> EncryptionOnboardingDialog::stillShown() const {
  std::weak_ptr<bool> alive = alive_;
  return [alive] {
    auto held = alive.lock();
    return held && *held;
  };
}

void EncryptionOnboardingDialog::buildContent() {
  // Managed: taking it out of the holder destroys it.
  if (content_ != nullptr) {
    content_holder_.remove(*content_);
    content_ = nullptr;
  }
  EncryptionOnboardingContentInputs inputs;
  inputs.step = flow_->confirmStep() ? OnboardingStep::confirm : OnboardingStep::intro;
  inputs.intro.syncRequired = flow_->inputs().syncRequired;
  inputs.intro.method = flow_->method();
  inputs.intro.notice = flow_->inputs().notice;
  inputs.intro.error = flow_->error();
  inputs.intro.onChooseMethod = [this](std::string method) { flow_->chooseMethod(method); };
  inputs.code.scroll = code_scroll_;
  inputs.code.code = flow_->codeText();
  inputs.code.acknowledged = flow_->codeAcknowledged();
  inputs.code.error = flow_->error();
  inputs.code.onCopy = [this] { copyCode(); };
  inputs.code.onAcknowledge = [this](bool acknowledged) { flow_->acknowledgeCode(acknowledged); };
  inputs.password.passwordHidden = flow_->passwordHidden();
  inputs.password.confirmationHidden = flow_->confirmationHidden();
  inputs.password.error = flow_->error();
  inputs.password.acknowledged = flow_->passwordAcknowledged();
  inputs.password.onAcknowledge = [this](bool acknowledged) { flow_->acknowledgePassword(acknowledged); };
  inputs.password.onPasswordChanged = [this](std::string) { flow_->passwordChanged(); };
  inputs.password.onTogglePasswordHidden = [this] { flow_->togglePasswordHidden(); };
  inputs.password.onToggleConfirmationHidden = [this] { flow_->toggleConfirmationHidden(); };
  content_ = Gtk::make_managed<EncryptionOnboardingDialogContent>(std::move(inputs));
  content_holder_.pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  content_->show_all();
  built_confirm_ = flow_->confirmStep();
  built_intro_error_ = flow_->error();
}

void EncryptionOnboardingDialog::refresh() {
  const bool busy = flow_->busy();
  if (built_confirm_ != flow_->confirmStep()) buildContent();
  if (!flow_->confirmStep()) {
    // The intro shows its error only as it is built; rebuilt later, not
    // inside one of its own signals.
    if (built_intro_error_ != flow_->error() && !rebuild_pending_) {
      rebuild_pending_ = true;
      std::weak_ptr<bool> alive = alive_;
      Glib::signal_idle().connect_once([this, alive] {
        auto held = alive.lock();
        if (!held || !*held) return;
        rebuild_pending_ = false;
        if (!flow_->confirmStep()) buildContent();
      });
    }
    if (content_->intro() != nullptr) content_->intro()->setMethod(flow_->method());
  } else if (RecoveryCodeConfirmStep* code = content_->codeStep()) {
    code->setAcknowledged(flow_->codeAcknowledged());
    code->setError(flow_->error());
  } else if (RecoveryPasswordConfirmStep* password = content_->passwordStep()) {
    password->setHidden(flow_->passwordHidden(), flow_->confirmationHidden());
    password->setAcknowledged(flow_->passwordAcknowledged());
    password->setError(flow_->error());
  }
  const std::string title = flow_->title();
  set_title(title);
  title_.set_text(title);
  const bool showNotice = flow_->confirmStep() && flow_->setupErrorNotice().has_value();
  if (showNotice) {
    notice_.setText(*flow_->setupErrorNotice());
    notice_.show_all_children();
    notice_.show();
  } else {
    notice_.hide();
  }
  const std::string primaryText = flow_->confirmStep() ? "Complete Setup" : "Continue";
  primary_label_.set_text(primaryText);
  nameFor(primary_, primaryText);
  const bool spinning = busy && !flow_->confirmStep();
  primary_face_.set_visible_child(spinning ? "busy" : "label");
  if (spinning) {
    spinner_.start();
  } else {
    spinner_.stop();
  }
  cancel_.set_sensitive(!busy);
  primary_.set_sensitive(!busy);
}

void EncryptionOnboardingDialog::onPrimary() {
  if (flow_->busy()) return;
  if (!flow_->confirmStep()) {
    detach(flow_->generateKeys(stillShown()));
    return;
  }
  startCompletion();
}

void EncryptionOnboardingDialog::startCompletion() {
  std::string typedCode;
  std::string password;
  std::string confirmation;
  if (RecoveryCodeConfirmStep* code = content_->codeStep()) typedCode = code->codeField().get_text();
  if (RecoveryPasswordConfirmStep* step = content_->passwordStep()) {
    password = step->password().entry().get_text();
    confirmation = step->confirmation().entry().get_text();
  }
  std::function<bool()> shown = stillShown();
  std::weak_ptr<bool> alive = alive_;
  auto settle = [this, alive](EncryptionOnboardingFlow::Completion outcome) -> Task<void> {
    auto held = alive.lock();
    if (!held || !*held) co_return;
    if (outcome.completed) {
      finish(true);
      co_return;
    }
    if (outcome.codeMismatch) {
      // After the error text is laid out.
      Glib::signal_idle().connect_once([this, alive] {
        auto still = alive.lock();
        if (still && *still) scrollCodeStepToEnd();
      });
    }
    if (!outcome.reconnect) co_return;
    auto dialog = std::make_shared<AccessSetupAccountReconnectDialog>(*outcome.reconnect);
    placeOver(*dialog, this);
    Completer<bool> answered;
    dialog->setOnResult([answered](bool result) mutable {
      if (!answered.isCompleted()) answered.complete(result);
    });
    reconnect_ = dialog.get();
    dialog->show();
    dialog->present();
    Task<bool> waiting = answered.future();
    const bool signIn = co_await std::move(waiting);
    dialog->hide();
    Glib::signal_idle().connect_once([dialog] {});
    held = alive.lock();
    if (!held || !*held) co_return;
    reconnect_ = nullptr;
    if (!signIn) co_return;
    std::function<void()> openLogin = open_login_;
    finish(false);
    if (openLogin) openLogin();
  };
  detach([](std::shared_ptr<EncryptionOnboardingFlow> flow, std::string typedCode, std::string password,
            std::string confirmation, std::function<bool()> shown,
            std::function<Task<void>(EncryptionOnboardingFlow::Completion)> settle) -> Task<void> {
    Task<EncryptionOnboardingFlow::Completion> completing =
        flow->complete(std::move(typedCode), std::move(password), std::move(confirmation), shown);
    const EncryptionOnboardingFlow::Completion outcome = co_await std::move(completing);
    co_await settle(outcome);
  }(flow_, std::move(typedCode), std::move(password), std::move(confirmation), shown, settle));
}

void EncryptionOnboardingDialog::copyCode() {
  const std::optional<std::string>& code = flow_->codeText();
  if (!code) return;
  if (copyAccessCodeToClipboard(*code)) {
    notices_.queue().show({"Access code copied to clipboard", AppSnackBarSeverity::info, std::chrono::seconds(4)});
  }
}

void EncryptionOnboardingDialog::scrollCodeStepToEnd() {
  const double from = code_scroll_->get_value();
  const double to = code_scroll_->get_upper() - code_scroll_->get_page_size();
  if (to <= from) return;
  const auto start = std::chrono::steady_clock::now();
  std::weak_ptr<bool> alive = alive_;
  Glib::RefPtr<Gtk::Adjustment> scroll = code_scroll_;
  Glib::signal_timeout().connect(
      [alive, scroll, from, to, start] {
        auto held = alive.lock();
        if (!held || !*held) return false;
        const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const double t = std::min(1.0, elapsed / static_cast<double>(kScrollTime.count()));
        const double eased = 1.0 - std::pow(1.0 - t, 3.0);
        scroll->set_value(from + (to - from) * eased);
        return t < 1.0;
      },
      16);
}

void EncryptionOnboardingDialog::cancel() {
  if (flow_->busy()) return;
  flow_->recordCancelled();
  finish(false);
}

// Escape arrives as the close request; a click outside never does.
bool EncryptionOnboardingDialog::on_delete_event(GdkEventAny*) {
  cancel();
  return true;
}

void EncryptionOnboardingDialog::finish(bool result) {
  if (!on_result_) return;
  auto report = std::move(on_result_);
  on_result_ = {};
  report(result);
}

Task<bool> showEncryptionOnboardingDialog(Gtk::Widget* context, EncryptionOnboardingServices services,
                                          EncryptionOnboardingInputs inputs, std::function<void()> openLogin) {
  auto flow = std::make_shared<EncryptionOnboardingFlow>(std::move(services), std::move(inputs));
  auto dialog = std::make_shared<EncryptionOnboardingDialog>(flow, std::move(openLogin));
  placeOver(*dialog, context);
  Completer<bool> answered;
  dialog->setOnResult([answered](bool result) mutable {
    if (!answered.isCompleted()) answered.complete(result);
  });
  dialog->show();
  dialog->present();
  Task<bool> waiting = answered.future();
  const bool result = co_await std::move(waiting);
  dialog->hide();
  // Not from inside one of the dialog's own signals.
  Glib::signal_idle().connect_once([dialog] {});
  co_return result;
}

}  // namespace qv::encryption_settings
