#include "quillvane/screens/account/account_widgets.h"

namespace qv {

BaseScaffold::Options accountPageOptions(std::shared_ptr<WindowControls> controls,
                                         std::optional<EdgeInsets> bodyPadding) {
  BaseScaffold::Options options;
  options.windowControls = std::move(controls);
  options.bodyPadding = bodyPadding;
  return options;
}

AccountTextField::AccountTextField(const std::string& name, const std::string& label, const std::string& hint,
                                   const std::string& icon, std::shared_ptr<TextController> controller)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4), controller_(std::move(controller)) {
  set_name(name);
  label_.set_text(label);
  label_.set_xalign(0);
  label_.get_style_context()->add_class("qv-body-secondary");
  entry_.set_name(name + "-entry");
  entry_.set_placeholder_text(hint);
  entry_.set_icon_from_icon_name(icon, Gtk::ENTRY_ICON_PRIMARY);
  entry_.get_accessible()->set_name(label);
  entry_.set_text(controller_->text());
  entry_.signal_changed().connect([this] {
    if (syncing_) return;
    syncing_ = true;
    controller_->setText(entry_.get_text());
    syncing_ = false;
    // The controller may refuse part of what was typed.
    if (entry_.get_text() != controller_->text()) {
      syncing_ = true;
      entry_.set_text(controller_->text());
      entry_.set_position(-1);
      syncing_ = false;
    }
  });
  subscription_ = controller_->addListener([this] {
    if (syncing_ || entry_.get_text() == controller_->text()) return;
    syncing_ = true;
    entry_.set_text(controller_->text());
    syncing_ = false;
  });
  styleText(error_, "", "qv-error-text", false);
  error_.set_no_show_all(true);
  error_.set_name(name + "-error");
  pack_start(label_, Gtk::PACK_SHRINK);
  pack_start(entry_, Gtk::PACK_SHRINK);
  pack_start(error_, Gtk::PACK_SHRINK);
}

void AccountTextField::focusAsPageOpens() {
  entry_.grab_focus();
  focus_again_.disconnect();
  focus_again_ = Glib::signal_idle().connect([this] {
    if (get_mapped() && !entry_.has_focus()) entry_.grab_focus();
    return false;
  });
}

void AccountTextField::on_unmap() {
  focus_again_.disconnect();
  Gtk::Box::on_unmap();
}

void AccountTextField::setError(const std::optional<std::string>& error) {
  error_.set_text(error.value_or(""));
  error_.set_visible(error.has_value());
}

AccountErrorCard::AccountErrorCard(const std::string& name) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10) {
  set_name(name);
  get_style_context()->add_class("qv-card");
  get_style_context()->add_class("qv-badge-error");
  icon_.set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_BUTTON);
  styleText(message_, "", "qv-error-text", false);
  message_.set_name(name + "-message");
  pack_start(icon_, Gtk::PACK_SHRINK);
  pack_start(message_, Gtk::PACK_EXPAND_WIDGET);
  set_no_show_all(true);
  icon_.show();
  message_.show();
}

void AccountErrorCard::show(const std::optional<std::string>& message) {
  message_.set_text(message.value_or(""));
  set_visible(message.has_value());
}

AccountButton::AccountButton(const std::string& name, const std::string& label, const std::string& icon,
                             const char* style) {
  set_name(name);
  if (style != nullptr) get_style_context()->add_class(style);
  icon_.set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  label_.set_text(label);
  row_.set_halign(Gtk::ALIGN_CENTER);
  row_.pack_start(icon_, Gtk::PACK_SHRINK);
  row_.pack_start(label_, Gtk::PACK_SHRINK);
  row_.pack_start(spinner_, Gtk::PACK_SHRINK);
  spinner_.set_no_show_all(true);
  add(row_);
  get_accessible()->set_name(label);
}

void AccountButton::setLabelText(const std::string& label) {
  label_.set_text(label);
  if (!label.empty()) get_accessible()->set_name(label);
}

void AccountButton::setIcon(const std::string& icon) { icon_.set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON); }

void AccountButton::setBusy(bool busy) {
  icon_.set_visible(!busy);
  label_.set_visible(!busy);
  spinner_.set_visible(busy);
  if (busy) {
    spinner_.start();
  } else {
    spinner_.stop();
  }
}

void styleText(Gtk::Label& label, const std::string& text, const char* style, bool centred) {
  label.set_text(text);
  label.set_line_wrap(true);
  label.set_max_width_chars(40);
  if (centred) {
    label.set_justify(Gtk::JUSTIFY_CENTER);
    label.set_halign(Gtk::ALIGN_CENTER);
  } else {
    label.set_xalign(0);
    label.set_halign(Gtk::ALIGN_FILL);
  }
  if (style != nullptr) label.get_style_context()->add_class(style);
}

AccountColumn::AccountColumn() {
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_shadow_type(Gtk::SHADOW_NONE);
  set_vexpand(true);
  content_.set_size_request(-1, -1);
  content_.set_hexpand(true);
  content_.set_halign(Gtk::ALIGN_FILL);
  content_.set_valign(Gtk::ALIGN_CENTER);
  content_.set_margin_start(20);
  content_.set_margin_end(20);
  content_.set_margin_top(20);
  content_.set_margin_bottom(20);
  centre_.pack_start(content_, Gtk::PACK_EXPAND_WIDGET);
  add(centre_);
}

InitialsAvatar::InitialsAvatar(std::string initials, int size, const std::string& name)
    : initials_(std::move(initials)), size_(size) {
  set_size_request(size_, size_);
  set_name(name);
  get_accessible()->set_name(initials_);
}

bool InitialsAvatar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const Gdk::RGBA accent = get_style_context()->get_color(get_state_flags());
  const double half = size_ / 2.0;
  cr->arc(half, half, half, 0, 2 * G_PI);
  cr->set_source_rgba(accent.get_red(), accent.get_green(), accent.get_blue(), 0.18);
  cr->fill();
  auto layout = create_pango_layout(initials_);
  Pango::FontDescription font("Sans Bold");
  font.set_absolute_size(size_ * 0.42 * PANGO_SCALE);
  layout->set_font_description(font);
  int width = 0;
  int height = 0;
  layout->get_pixel_size(width, height);
  cr->set_source_rgba(accent.get_red(), accent.get_green(), accent.get_blue(), 1);
  cr->move_to((size_ - width) / 2.0, (size_ - height) / 2.0);
  layout->show_in_cairo_context(cr);
  return true;
}

}  // namespace qv
