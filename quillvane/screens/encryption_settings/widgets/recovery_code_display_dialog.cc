#include "quillvane/screens/encryption_settings/widgets/recovery_code_display_dialog.h"

#include <memory>
#include <utility>

#include "base/async/completer.h"
#include "quillvane/screens/encryption_settings/access_code_clipboard.h"

namespace qv::encryption_settings {

RecoveryCodeDisplayDialogContent::RecoveryCodeDisplayDialogContent(const std::string& code)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      code_(code),
      column_(Gtk::ORIENTATION_VERTICAL, 14),
      code_box_([this] {
        if (copyAccessCodeToClipboard(code_)) {
          notices_.queue().show({"Access code copied to clipboard", AppSnackBarSeverity::info, std::chrono::seconds(4)});
        }
      }),
      saved_("I have saved my access code") {
  set_name("recovery-code-display-dialog");
  column_.set_margin_start(24);
  column_.set_margin_end(24);
  column_.set_margin_top(20);
  column_.set_margin_bottom(16);
  column_.set_size_request(500, -1);
  auto* title = Gtk::make_managed<Gtk::Label>("New Access Code Generated");
  title->set_xalign(0);
  title->get_style_context()->add_class("qv-dialog-title");
  column_.pack_start(*title, Gtk::PACK_SHRINK);
  column_.pack_start(*Gtk::make_managed<AccessWarningBox>(
                         "Save this code NOW - it will NOT be shown again!",
                         std::vector<std::string>{"Save this code in a password manager or write it down. It will not "
                                                  "be shown again."}),
                     Gtk::PACK_SHRINK);
  column_.pack_start(*wrappedLabel("New Access Code:", "qv-access-bold"), Gtk::PACK_SHRINK);
  code_box_.setCode(code);
  column_.pack_start(code_box_, Gtk::PACK_SHRINK);
  saved_.get_style_context()->add_class("qv-filled");
  saved_.get_style_context()->add_class("suggested-action");
  saved_.get_accessible()->set_name("I have saved my access code");
  saved_.set_halign(Gtk::ALIGN_END);
  saved_.signal_clicked().connect([this] {
    if (on_saved_) on_saved_();
  });
  column_.pack_start(saved_, Gtk::PACK_SHRINK);
  overlay_.add(column_);
  overlay_.add_overlay(notices_);
  notices_.serve(column_);
  pack_start(overlay_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

RecoveryCodeDisplayDialogContent::~RecoveryCodeDisplayDialogContent() = default;

RecoveryCodeDisplayDialog::RecoveryCodeDisplayDialog(const std::string& code) : content_(code) {
  set_title("New Access Code Generated");
  set_modal(true);
  set_resizable(false);
  get_content_area()->pack_start(content_, Gtk::PACK_EXPAND_WIDGET);
  get_action_area()->hide();
  content_.setOnSaved([this] {
    if (!on_closed_) return;
    auto closed = std::move(on_closed_);
    on_closed_ = {};
    closed();
  });
}

// Only "I have saved my access code" closes it.
bool RecoveryCodeDisplayDialog::on_delete_event(GdkEventAny*) { return true; }

Task<void> showRecoveryCodeDisplayDialog(Gtk::Widget* context, std::string code) {
  auto dialog = std::make_shared<RecoveryCodeDisplayDialog>(code);
  if (context != nullptr) {
    if (auto* window = dynamic_cast<Gtk::Window*>(context->get_toplevel())) dialog->set_transient_for(*window);
  }
  themeDialogLike(*dialog, context);
  Completer<void> closed;
  dialog->setOnClosed([closed]() mutable {
    if (!closed.isCompleted()) closed.complete();
  });
  dialog->show();
  dialog->present();
  Task<void> waiting = closed.future();
  co_await std::move(waiting);
  dialog->hide();
  Glib::signal_idle().connect_once([dialog] {});
}

}  // namespace qv::encryption_settings
