#include "quillvane/screens/encryption_settings/widgets/encryption_settings_confirm_dialog.h"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "quillvane/screens/encryption_settings/widgets/access_widgets.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_code_display_dialog.h"
#include "quillvane/theme/material_theme.h"

namespace qv::encryption_settings {

namespace {

void installDestructiveCss() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::string css;
  for (const AppTheme& theme : {MaterialTheme().light(), MaterialTheme().dark()}) {
    const std::string t = "." + theme.cssClass + " ";
    css += t + "button.qv-destructive { background-image: none; background-color: " + theme.scheme.error.css() +
           "; color: " + theme.scheme.onError.css() + "; }\n";
    css += t + "button.qv-destructive label { color: " + theme.scheme.onError.css() + "; }\n";
  }
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 2);
}

}  // namespace

EncryptionSettingsConfirmDialog::EncryptionSettingsConfirmDialog(const ConfirmationRequest& request)
    : Gtk::Dialog(request.title, true), dismissible_(request.dismissible) {
  installDestructiveCss();
  get_accessible()->set_name(request.title);
  set_resizable(false);
  title_.set_text(request.title);
  title_.set_xalign(0);
  title_.get_style_context()->add_class("qv-dialog-title");
  text_.set_text(request.text);
  text_.set_xalign(0);
  text_.set_line_wrap(true);
  text_.set_max_width_chars(56);
  text_.set_selectable(request.selectableText);
  text_.get_style_context()->add_class("qv-body");
  Gtk::Box* area = get_content_area();
  area->set_spacing(12);
  area->set_margin_start(24);
  area->set_margin_end(24);
  area->set_margin_top(20);
  area->set_margin_bottom(8);
  area->pack_start(title_, Gtk::PACK_SHRINK);
  area->pack_start(text_, Gtk::PACK_SHRINK);
  cancel_ = add_button(request.cancelLabel, Gtk::RESPONSE_CANCEL);
  cancel_->get_accessible()->set_name(request.cancelLabel);
  confirm_ = add_button(request.confirmLabel, Gtk::RESPONSE_ACCEPT);
  confirm_->get_accessible()->set_name(request.confirmLabel);
  confirm_->get_style_context()->add_class(request.destructive ? "qv-destructive" : "qv-filled");
  signal_response().connect([this](int response) {
    if (response == Gtk::RESPONSE_ACCEPT) return answer(true);
    if (response == Gtk::RESPONSE_CANCEL || dismissible_) answer(false);
  });
}

EncryptionSettingsConfirmDialog::~EncryptionSettingsConfirmDialog() { answer(false); }

void EncryptionSettingsConfirmDialog::answer(bool confirmed) {
  if (answer_.isCompleted()) return;
  answer_.complete(confirmed);
  hide();
}

bool EncryptionSettingsConfirmDialog::on_delete_event(GdkEventAny*) {
  if (dismissible_) answer(false);
  return true;
}

Task<bool> EncryptionSettingsConfirmDialog::ask(Gtk::Widget* context) {
  if (context != nullptr) {
    if (auto* window = dynamic_cast<Gtk::Window*>(context->get_toplevel())) set_transient_for(*window);
  }
  themeDialogLike(*this, context);
  show_all();
  present();
  Task<bool> waiting = answer_.future();
  const bool confirmed = co_await std::move(waiting);
  co_return confirmed;
}

Task<bool> DialogEncryptionSettingsPrompts::confirm(Gtk::Widget* context, ConfirmationRequest request) {
  auto dialog = std::make_shared<EncryptionSettingsConfirmDialog>(request);
  Task<bool> asking = dialog->ask(context);
  const bool confirmed = co_await std::move(asking);
  // Destroyed once the response handler that answered has returned.
  Glib::signal_idle().connect_once([dialog] {});
  co_return confirmed;
}

Task<void> DialogEncryptionSettingsPrompts::showAccessCode(Gtk::Widget* context, std::string code) {
  Task<void> showing = showRecoveryCodeDisplayDialog(context, std::move(code));
  co_await std::move(showing);
}

}  // namespace qv::encryption_settings
