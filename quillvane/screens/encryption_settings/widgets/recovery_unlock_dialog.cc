#include "quillvane/screens/encryption_settings/widgets/recovery_unlock_dialog.h"

#include <utility>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::encryption_settings {

namespace {

constexpr char kInfo[] = "Enter your access code or password to unlock access on this device.";
constexpr char kInfoForHttpSync[] =
    "Enter your existing access code or password to verify Personal Access for HTTP Sync on this device.";
constexpr char kWarning[] =
    "This will replace any local access data. If you have unsynced data protected with a different access setup, it "
    "may become inaccessible.";

void nameFor(Gtk::Widget& widget, const std::string& name) { widget.get_accessible()->set_name(name); }

}  // namespace

RecoveryUnlockDialogContent::RecoveryUnlockDialogContent(std::shared_ptr<RecoveryUnlockFlow> flow)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16),
      flow_(std::move(flow)),
      title_("Unlock Access"),
      body_(Gtk::ORIENTATION_VERTICAL, 12),
      info_banner_(AccessBannerKind::info, flow_->inputs().currentAccountVerification ? kInfoForHttpSync : kInfo),
      field_row_(Gtk::ORIENTATION_HORIZONTAL, 6),
      error_banner_(AccessBannerKind::error, ""),
      warning_banner_(AccessBannerKind::warning, kWarning),
      actions_(Gtk::ORIENTATION_HORIZONTAL, 8),
      cancel_("Cancel"),
      unlock_label_("Unlock access") {
  set_name("recovery-unlock-dialog");
  set_margin_start(24);
  set_margin_end(24);
  set_margin_top(20);
  set_margin_bottom(16);
  title_.set_xalign(0);
  title_.get_style_context()->add_class("qv-dialog-title");
  pack_start(title_, Gtk::PACK_SHRINK);

  body_.pack_start(info_banner_, Gtk::PACK_SHRINK);
  auto* label = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  label->pack_start(*wrappedLabel("Access Code or Password", "qv-access-bold"), Gtk::PACK_SHRINK);
  label->pack_start(*wrappedLabel("Enter the access code or password you saved during access setup. This is NOT your "
                                  "login password.",
                                  "qv-body-secondary"),
                    Gtk::PACK_SHRINK);
  body_.pack_start(*label, Gtk::PACK_SHRINK);

  input_.get_style_context()->add_class("qv-text-field");
  input_.set_placeholder_text("Access code (XXXX-XXXX-...) or password");
  input_.set_invisible_char(U'\u2022');
  input_.set_activates_default(false);
  nameFor(input_, "Access Code or Password");
  input_.signal_activate().connect([this] { startUnlock(); });
  eye_.add(eye_icon_);
  eye_.get_style_context()->add_class("qv-text");
  eye_.set_valign(Gtk::ALIGN_CENTER);
  eye_.signal_clicked().connect([this] { flow_->toggleObscured(); });
  field_row_.pack_start(input_, Gtk::PACK_EXPAND_WIDGET);
  field_row_.pack_start(eye_, Gtk::PACK_SHRINK);
  body_.pack_start(field_row_, Gtk::PACK_SHRINK);

  error_banner_.set_no_show_all(true);
  error_banner_.label().get_accessible()->set_role(Atk::ROLE_ALERT);
  body_.pack_start(error_banner_, Gtk::PACK_SHRINK);
  body_.pack_start(warning_banner_, Gtk::PACK_SHRINK);

  scroller_.set_size_request(500, -1);
  scroller_.add(body_);
  pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);

  cancel_.get_style_context()->add_class("qv-text");
  nameFor(cancel_, "Cancel");
  cancel_.signal_clicked().connect([this] {
    flow_->recordCancelled();
    if (on_close_) on_close_(false);
  });
  unlock_face_.add(unlock_label_, "label");
  unlock_face_.add(spinner_, "busy");
  unlock_face_.set_homogeneous(false);
  unlock_.add(unlock_face_);
  unlock_.get_style_context()->add_class("qv-filled");
  unlock_.get_style_context()->add_class("suggested-action");
  nameFor(unlock_, "Unlock access");
  unlock_.signal_clicked().connect([this] { startUnlock(); });
  actions_.set_halign(Gtk::ALIGN_END);
  actions_.pack_start(cancel_, Gtk::PACK_SHRINK);
  actions_.pack_start(unlock_, Gtk::PACK_SHRINK);
  pack_start(actions_, Gtk::PACK_SHRINK);

  flow_->setOnChange([this] { refresh(); });
  show_all();
  refresh();
}

RecoveryUnlockDialogContent::~RecoveryUnlockDialogContent() {
  *alive_ = false;
  flow_->setOnChange({});
}

std::string RecoveryUnlockDialogContent::errorText() const {
  return flow_->errorMessage().value_or("");
}

void RecoveryUnlockDialogContent::refresh() {
  const bool busy = flow_->unlocking();
  const bool obscured = flow_->obscured();
  input_.set_visibility(!obscured);
  input_.set_input_purpose(obscured ? Gtk::INPUT_PURPOSE_PASSWORD : Gtk::INPUT_PURPOSE_FREE_FORM);
  eye_icon_.set_from_icon_name(obscured ? "view-reveal-symbolic" : "view-conceal-symbolic", Gtk::ICON_SIZE_BUTTON);
  nameFor(eye_, obscured ? "Show access code or password" : "Hide access code or password");
  input_.set_sensitive(!busy);
  eye_.set_sensitive(!busy);
  cancel_.set_sensitive(!busy);
  unlock_.set_sensitive(!busy);
  unlock_face_.set_visible_child(busy ? "busy" : "label");
  if (busy) {
    spinner_.start();
  } else {
    spinner_.stop();
  }
  const std::optional<std::string>& error = flow_->errorMessage();
  auto style = input_.get_style_context();
  if (error) {
    error_banner_.setText(*error);
    error_banner_.show_all_children();
    error_banner_.show();
    style->add_class("error");
  } else {
    error_banner_.hide();
    style->remove_class("error");
  }
}

void RecoveryUnlockDialogContent::startUnlock() {
  if (flow_->unlocking()) return;
  std::weak_ptr<bool> alive = alive_;
  auto stillShown = [alive] {
    auto held = alive.lock();
    return held && *held;
  };
  auto finished = [this, alive](bool done) {
    auto held = alive.lock();
    if (!held || !*held || !done) return;
    if (on_close_) on_close_(true);
  };
  std::shared_ptr<RecoveryUnlockFlow> flow = flow_;
  std::string typed = input_.get_text();
  detach([](std::shared_ptr<RecoveryUnlockFlow> flow, std::string typed, std::function<bool()> shown,
            std::function<void(bool)> finished) -> Task<void> {
    Task<bool> unlocking = flow->unlock(std::move(typed), shown);
    const bool done = co_await std::move(unlocking);
    finished(done);
  }(flow, std::move(typed), stillShown, finished));
}

RecoveryUnlockDialog::RecoveryUnlockDialog(std::shared_ptr<RecoveryUnlockFlow> flow, bool dismissible)
    : content_(std::move(flow)), dismissible_(dismissible) {
  set_title("Unlock Access");
  set_modal(true);
  set_resizable(false);
  get_content_area()->pack_start(content_, Gtk::PACK_EXPAND_WIDGET);
  get_action_area()->hide();
  content_.setOnClose([this](bool result) { finish(result); });
  content_.input().grab_focus();
}

bool RecoveryUnlockDialog::on_delete_event(GdkEventAny*) {
  // Only its buttons close a dialog that is not dismissible.
  if (dismissible_ && !content_.unlockButton().get_sensitive()) return true;
  if (dismissible_) finish(std::nullopt);
  return true;
}

void RecoveryUnlockDialog::finish(std::optional<bool> result) {
  if (!on_result_) return;
  auto report = std::move(on_result_);
  on_result_ = {};
  report(result);
}

Task<std::optional<bool>> showRecoveryUnlockDialog(Gtk::Widget* context, RecoveryUnlockServices services,
                                                   RecoveryUnlockInputs inputs, bool dismissible) {
  auto flow = std::make_shared<RecoveryUnlockFlow>(std::move(services), std::move(inputs));
  // Empties itself when the context goes away while the dialog is up.
  sigc::slot<void> contextProbe;
  if (context != nullptr) contextProbe = sigc::track_obj([] {}, *context);
  auto dialog = std::make_shared<RecoveryUnlockDialog>(flow, dismissible);
  if (context != nullptr) {
    if (auto* window = dynamic_cast<Gtk::Window*>(context->get_toplevel())) dialog->set_transient_for(*window);
  }
  themeDialogLike(*dialog, context);
  Completer<std::optional<bool>> answered;
  dialog->setOnResult([answered](std::optional<bool> result) mutable {
    if (!answered.isCompleted()) answered.complete(result);
  });
  dialog->show();
  dialog->present();
  Task<std::optional<bool>> waiting = answered.future();
  const std::optional<bool> result = co_await std::move(waiting);
  dialog->hide();
  // Not from inside one of the dialog's own signals.
  Glib::signal_idle().connect_once([dialog] {});
  if (result == true && context != nullptr && !contextProbe.empty()) {
    SnackBarMessage message;
    message.message = "Access unlocked successfully!";
    message.severity = AppSnackBarSeverity::success;
    message.displayTime = std::chrono::seconds(4);
    showAppSnackBar(*context, message);
  }
  co_return result;
}

}  // namespace qv::encryption_settings
