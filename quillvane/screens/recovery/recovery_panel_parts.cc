#include "quillvane/screens/recovery/recovery_panel_parts.h"

#include <utility>

#include "quillvane/theme/app_frame.h"

namespace qv::recovery_screens {

void showContents(Gtk::Container& box) {
  for (Gtk::Widget* child : box.get_children()) {
    if (!child->get_no_show_all()) child->show_all();
  }
  box.show();
}

std::unique_ptr<Gtk::Label> wrappedText(const std::string& text, const char* styleClass) {
  auto label = std::make_unique<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label->get_style_context()->add_class(styleClass);
  return label;
}

std::unique_ptr<Gtk::Label> monospaceBlock(const std::string& text) {
  auto label = wrappedText(text, "qv-body");
  label->set_selectable(true);
  Pango::AttrList attributes;
  auto family = Pango::Attribute::create_attr_family("monospace");
  attributes.insert(family);
  label->set_attributes(attributes);
  return label;
}

ProgressButton::ProgressButton(std::string label, std::string iconName, const char* styleClass)
    : idle_label_(std::move(label)) {
  get_style_context()->add_class(styleClass);
  set_halign(Gtk::ALIGN_START);
  icon_.set_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
  label_.set_text(idle_label_);
  row_.pack_start(icon_, Gtk::PACK_SHRINK);
  row_.pack_start(spinner_, Gtk::PACK_SHRINK);
  row_.pack_start(label_, Gtk::PACK_SHRINK);
  add(row_);
  row_.show();
  icon_.show();
  label_.show();
  spinner_.set_no_show_all(true);
  get_accessible()->set_name(idle_label_);
}

void ProgressButton::setIdleLabel(std::string label) {
  idle_label_ = std::move(label);
  if (!spinning()) {
    label_.set_text(idle_label_);
    get_accessible()->set_name(idle_label_);
  }
}

void ProgressButton::showBusy(bool busy, const std::string& busyLabel) {
  const std::string& text = busy ? busyLabel : idle_label_;
  label_.set_text(text);
  get_accessible()->set_name(text);
  if (busy) {
    icon_.hide();
    spinner_.show();
    spinner_.start();
  } else {
    spinner_.stop();
    spinner_.hide();
    icon_.show();
  }
  set_sensitive(!busy);
}

RecoveryConfirmDialog::RecoveryConfirmDialog(Gtk::Widget& owner, const std::string& title, const std::string& text,
                                             const std::string& cancelLabel, const std::string& confirmLabel)
    : dialog_(title, true) {
  if (auto* window = dynamic_cast<Gtk::Window*>(owner.get_toplevel())) dialog_.set_transient_for(*window);
  dialog_.get_style_context()->add_class("qv-dialog");
  // A dialog is a window of its own: it takes the theme of the frame it is over.
  for (Gtk::Widget* widget = &owner; widget != nullptr; widget = widget->get_parent()) {
    if (auto* frame = dynamic_cast<AppFrame*>(widget)) {
      dialog_.get_style_context()->add_class(frame->activeTheme().cssClass);
      break;
    }
  }
  dialog_.get_accessible()->set_name(title);
  title_.set_text(title);
  title_.set_xalign(0);
  title_.get_style_context()->add_class("qv-dialog-title");
  text_.set_text(text);
  text_.set_xalign(0);
  text_.set_line_wrap(true);
  text_.set_max_width_chars(48);
  text_.get_style_context()->add_class("qv-body");
  Gtk::Box* area = dialog_.get_content_area();
  area->set_spacing(10);
  area->set_margin_start(20);
  area->set_margin_end(20);
  area->set_margin_top(16);
  area->pack_start(title_, Gtk::PACK_SHRINK);
  area->pack_start(text_, Gtk::PACK_SHRINK);
  cancel_ = dialog_.add_button(cancelLabel, Gtk::RESPONSE_CANCEL);
  cancel_->get_accessible()->set_name(cancelLabel);
  confirm_ = dialog_.add_button(confirmLabel, Gtk::RESPONSE_ACCEPT);
  confirm_->get_accessible()->set_name(confirmLabel);
  confirm_->get_style_context()->add_class("qv-filled");
  dialog_.signal_response().connect([this](int response) {
    if (!answer_.isCompleted()) answer_.complete(response == Gtk::RESPONSE_ACCEPT);
    dialog_.hide();
  });
}

RecoveryConfirmDialog::~RecoveryConfirmDialog() {
  if (!answer_.isCompleted()) answer_.complete(false);
}

Task<bool> RecoveryConfirmDialog::ask() {
  dialog_.show_all();
  Task<bool> waiting = answer_.future();
  const bool confirmed = co_await std::move(waiting);
  co_return confirmed;
}

}  // namespace qv::recovery_screens
