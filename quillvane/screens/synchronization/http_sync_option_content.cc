#include "quillvane/screens/synchronization/http_sync_option_content.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::synchronization {

namespace {

enum PlaintextResponse { kOpenSettings = 1, kEncryptNow = 2 };

void styleText(Gtk::Label& label, const char* styleClass) {
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.get_style_context()->add_class(styleClass);
}

}  // namespace

std::string plaintextProtectionText(std::int64_t count) {
  return "You have " + std::to_string(count) +
         " historical epochs without data protection. HTTP sync now requires protected epochs. Protect local "
         "historical data before enabling sync.\n\nHow would you like to continue?";
}

// --- Content

HttpSyncOptionContent::HttpSyncOptionContent(const HttpSyncOptionState& state, std::function<void(bool)> onToggle,
                                             std::function<void()> onReset)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8) {
  heading_.set_text("HTTP Sync");
  styleText(heading_, "qv-title");
  pack_start(heading_, Gtk::PACK_SHRINK);

  title_.set_text("HTTP Sync");
  styleText(title_, "qv-body");
  subtitle_.set_text(state.subtitle());
  styleText(subtitle_, "qv-body-small");
  texts_.pack_start(title_, Gtk::PACK_SHRINK);
  texts_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  row_.pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
  switch_.set_active(state.enabled);
  switch_.set_valign(Gtk::ALIGN_CENTER);
  switch_.set_sensitive(!state.busy);
  switch_.get_accessible()->set_name("HTTP Sync");
  switch_.get_accessible()->set_description(state.subtitle());
  // The switch only moves when the section's state does: a tap asks, and
  // the switch returns to the position shown until the state changes.
  switch_.signal_state_set().connect(
      [this, onToggle = std::move(onToggle)](bool value) {
        if (reverting_) return false;
        onToggle(value);
        Glib::signal_idle().connect_once(sigc::bind(sigc::mem_fun(*this, &HttpSyncOptionContent::revertSwitch), !value));
        return true;
      },
      false);
  row_.pack_start(switch_, Gtk::PACK_SHRINK);
  pack_start(row_, Gtk::PACK_SHRINK);

  if (state.busy) {
    progress_ = std::make_unique<LinearProgressBar>();
    progress_->set_size_request(-1, 2);
    progress_->setAccessibleLabel("Applying HTTP sync");
    pack_start(*progress_, Gtk::PACK_SHRINK);
  }
  if (state.errorMessage) {
    error_ = std::make_unique<Gtk::Label>(*state.errorMessage);
    styleText(*error_, "qv-body-small");
    error_->get_style_context()->add_class("qv-error-text");
    pack_start(*error_, Gtk::PACK_SHRINK);
  }
  if (state.diagnostic) {
    card_ = std::make_unique<PersonalCryptoDiagnosticCard>(*state.diagnostic, true);
    pack_start(*card_, Gtk::PACK_SHRINK);
  }
  if (state.showsResetButton()) {
    reset_ = std::make_unique<Gtk::Button>();
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("view-refresh-symbolic", Gtk::ICON_SIZE_BUTTON);
    box->pack_start(*icon, Gtk::PACK_SHRINK);
    box->pack_start(*Gtk::make_managed<Gtk::Label>("Reset Sync State"), Gtk::PACK_SHRINK);
    reset_->add(*box);
    reset_->set_relief(Gtk::RELIEF_NONE);
    reset_->set_halign(Gtk::ALIGN_START);
    reset_->get_accessible()->set_name("Reset Sync State");
    reset_->signal_clicked().connect(std::move(onReset));
    pack_start(*reset_, Gtk::PACK_SHRINK);
  }
  show_all_children();
}

void HttpSyncOptionContent::revertSwitch(bool position) {
  reverting_ = true;
  switch_.set_active(position);
  switch_.set_state(position);
  reverting_ = false;
}

// --- Section

HttpSyncOptionSection::HttpSyncOptionSection(HttpSyncOptionCollaborators with)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  controller_ = HttpSyncOption::create(std::move(with), *this);
  rebuild();
}

HttpSyncOptionSection::~HttpSyncOptionSection() {
  controller_->dispose();
  if (answer_ && !answer_->isCompleted()) answer_->complete(Gtk::RESPONSE_DELETE_EVENT);
}

void HttpSyncOptionSection::on_realize() {
  Gtk::Box::on_realize();
  if (started_) return;
  started_ = true;
  detach(controller_->show());
}

void HttpSyncOptionSection::rebuild() {
  if (content_) remove(*content_);
  std::weak_ptr<HttpSyncOption> weak = controller_;
  content_ = std::make_unique<HttpSyncOptionContent>(
      controller_->state(),
      // Run from the loop, never inside the signal of a widget a rebuild replaces.
      [weak](bool value) {
        Glib::signal_idle().connect_once([weak, value] {
          if (auto option = weak.lock()) detach(option->toggle(value));
        });
      },
      [weak] {
        Glib::signal_idle().connect_once([weak] {
          if (auto option = weak.lock()) detach(option->resetCursor());
        });
      });
  pack_start(*content_, Gtk::PACK_SHRINK);
  content_->show();
}

void HttpSyncOptionSection::showSnackBar(const std::string& message, AppSnackBarSeverity severity) {
  showAppSnackBar(*this, message, severity);
}

Gtk::Dialog& HttpSyncOptionSection::openThemedDialog(const std::string& title, const std::string& text,
                                                     const char* name) {
  dialog_ = std::make_unique<Gtk::Dialog>(title, true);
  dialog_->set_name(name);
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) dialog_->set_transient_for(*window);
  dialog_->get_style_context()->add_class("qv-dialog");
  // A dialog is a window of its own: it takes the theme of the frame it is over.
  for (Gtk::Widget* widget = this; widget != nullptr; widget = widget->get_parent()) {
    if (auto* frame = dynamic_cast<AppFrame*>(widget)) {
      dialog_->get_style_context()->add_class(frame->activeTheme().cssClass);
      break;
    }
  }
  auto* heading = Gtk::make_managed<Gtk::Label>(title);
  styleText(*heading, "qv-dialog-title");
  auto* body = Gtk::make_managed<Gtk::Label>(text);
  styleText(*body, "qv-body");
  body->set_max_width_chars(48);
  Gtk::Box* area = dialog_->get_content_area();
  area->set_spacing(10);
  area->set_margin_start(20);
  area->set_margin_end(20);
  area->set_margin_top(16);
  area->pack_start(*heading, Gtk::PACK_SHRINK);
  area->pack_start(*body, Gtk::PACK_SHRINK);
  Completer<int> answer;
  answer_ = answer;
  dialog_->signal_response().connect([this](int response) {
    if (answer_ && !answer_->isCompleted()) answer_->complete(response);
    answer_.reset();
    if (dialog_) dialog_->hide();
  });
  return *dialog_;
}

Task<PlaintextProtectionAction> HttpSyncOptionSection::showPlaintextProtectionDialog(std::int64_t plaintextCount) {
  Gtk::Dialog& dialog =
      openThemedDialog("Protect existing data?", plaintextProtectionText(plaintextCount), "http-sync-plaintext-dialog");
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  dialog.add_button("Open Data access", kOpenSettings);
  Gtk::Button* protect = dialog.add_button("Protect Local Data", kEncryptNow);
  protect->get_style_context()->add_class("suggested-action");
  protect->get_style_context()->add_class("qv-filled");
  dialog.show_all();
  Task<int> waiting = answer_->future();
  const int response = co_await std::move(waiting);
  if (response == kEncryptNow) co_return PlaintextProtectionAction::encryptNow;
  if (response == kOpenSettings) co_return PlaintextProtectionAction::openSettings;
  co_return PlaintextProtectionAction::cancel;
}

Task<bool> HttpSyncOptionSection::showResetHttpSyncDialog() {
  Gtk::Dialog& dialog = openThemedDialog("Reset HTTP Sync?", kResetHttpSyncText, "http-sync-reset-dialog");
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  dialog.add_button("Reset", Gtk::RESPONSE_OK);
  dialog.show_all();
  Task<int> waiting = answer_->future();
  const int response = co_await std::move(waiting);
  co_return response == Gtk::RESPONSE_OK;
}

}  // namespace qv::synchronization
