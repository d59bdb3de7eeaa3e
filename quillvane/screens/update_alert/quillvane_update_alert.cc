#include "quillvane/screens/update_alert/quillvane_update_alert.h"

#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::update {

QuillvaneUpdateAlert::QuillvaneUpdateAlert(std::shared_ptr<QuillvaneUpdateAlertController> controller,
                                           Gtk::Widget& child)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), controller_(std::move(controller)) {
  set_name("quillvane-update-alert");
  pack_start(child, Gtk::PACK_EXPAND_WIDGET);
  child.show();
  controller_->setPresenter(this);
}

QuillvaneUpdateAlert::~QuillvaneUpdateAlert() {
  controller_->setPresenter(nullptr);
  controller_->dispose();
}

namespace {

// The dialog may be the one whose button is being handled: hide it now and
// free it on the next loop turn.
void closeLater(std::unique_ptr<Gtk::Dialog>& dialog) {
  if (!dialog) return;
  std::shared_ptr<Gtk::Dialog> closing(dialog.release());
  closing->hide();
  Glib::signal_idle().connect_once([closing] {});
}

}  // namespace

std::unique_ptr<Gtk::Dialog> QuillvaneUpdateAlert::makeDialog(const std::string& title) {
  auto dialog = std::make_unique<Gtk::Dialog>(title, true);
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel()); window && window->get_is_toplevel()) {
    dialog->set_transient_for(*window);
  }
  dialog->set_modal(true);
  dialog->set_deletable(false);
  dialog->set_resizable(false);
  // Escape and the close button would bypass the notice's own buttons.
  dialog->signal_delete_event().connect([](GdkEventAny*) { return true; }, false);
  dialog->signal_key_press_event().connect(
      [](GdkEventKey* event) { return event->keyval == GDK_KEY_Escape; }, false);
  dialog->get_content_area()->set_spacing(12);
  dialog->get_content_area()->set_border_width(16);
  return dialog;
}

Gtk::Label& QuillvaneUpdateAlert::addLabel(Gtk::Box& box, const std::string& text, bool heading) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_line_wrap(true);
  label->set_max_width_chars(44);
  label->set_xalign(0);
  label->set_selectable(false);
  if (heading) {
    Pango::AttrList attributes;
    auto bold = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
    attributes.insert(bold);
    label->set_attributes(attributes);
  }
  box.pack_start(*label, Gtk::PACK_SHRINK);
  return *label;
}

void QuillvaneUpdateAlert::showHostNotice() {
  const HostNoticeContent content = controller_->hostNotice();
  host_dialog_ = makeDialog(content.title);
  Gtk::Box& area = *host_dialog_->get_content_area();
  addLabel(area, content.title, true);
  addLabel(area, content.body);
  if (content.releaseNotes) {
    addLabel(area, content.releaseNotesHeading, true);
    addLabel(area, *content.releaseNotes);
  }
  addLabel(area, content.prompt);

  auto* ignore = host_dialog_->add_button(content.ignoreLabel, 1);
  ignore->signal_clicked().connect([this] { controller_->onHostIgnorePressed(); });
  if (content.laterLabel) {
    auto* later = host_dialog_->add_button(*content.laterLabel, 2);
    later->signal_clicked().connect([this] { controller_->onHostLaterPressed(); });
  }
  auto* update = host_dialog_->add_button(content.updateLabel, 3);
  update->signal_clicked().connect([this] { controller_->onHostUpdatePressed(); });
  host_dialog_->show_all();
}

void QuillvaneUpdateAlert::closeHostNotice() { closeLater(host_dialog_); }

void QuillvaneUpdateAlert::showAppUpdateDialog() {
  const auto& release = controller_->applicationChecker().offeredRelease();
  if (!release) return;
  app_dialog_ = makeDialog("Update available");
  Gtk::Box& area = *app_dialog_->get_content_area();
  addLabel(area, "Update available", true);
  addLabel(area, "Quillvane " + release->version.text() + " is available; you have " +
                     controller_->applicationChecker().installedVersion() + ".");
  if (release->releaseNotes) {
    addLabel(area, "Release notes", true);
    addLabel(area, *release->releaseNotes);
  }
  auto* later = app_dialog_->add_button("Later", 1);
  later->signal_clicked().connect([this] {
    controller_->onAppDialogClosed();
    closeAppDialog();
  });
  auto* update = app_dialog_->add_button("Update now", 2);
  update->signal_clicked().connect([this] {
    controller_->onAppUpdatePressed();
    closeAppDialog();
  });
  app_dialog_->show_all();
}

void QuillvaneUpdateAlert::closeAppDialog() { closeLater(app_dialog_); }

void QuillvaneUpdateAlert::showSnackBar(const std::string& message, Duration) {
  // The page's snack bar shows every message for the same four seconds.
  showAppSnackBar(*this, message, AppSnackBarSeverity::error);
}

QuillvaneUpdateAlert* wrapInUpdateAlert(std::shared_ptr<QuillvaneUpdateAlertController> controller,
                                        Gtk::Widget& page) {
  auto* alert = Gtk::make_managed<QuillvaneUpdateAlert>(controller, page);
  controller->start();
  return alert;
}

}  // namespace qv::update
