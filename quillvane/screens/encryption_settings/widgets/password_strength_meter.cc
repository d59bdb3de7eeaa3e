#include "quillvane/screens/encryption_settings/widgets/password_strength_meter.h"

#include "quillvane/theme/rgba.h"

namespace qv::encryption_settings {

namespace {

Rgba colourOf(PasswordStrengthColor color) {
  switch (color) {
    case PasswordStrengthColor::red:
      return Rgba::fromRgb(0xD32F2F);
    case PasswordStrengthColor::orange:
      return Rgba::fromRgb(0xEF6C00);
    case PasswordStrengthColor::darkYellow:
      return Rgba::fromRgb(0xB59000);
    case PasswordStrengthColor::lightGreen:
      return Rgba::fromRgb(0x7CB342);
    case PasswordStrengthColor::green:
      return Rgba::fromRgb(0x2E7D32);
    case PasswordStrengthColor::grey:
      break;
  }
  return Rgba::fromRgb(0x9E9E9E);
}

}  // namespace

PasswordStrengthMeter::PasswordStrengthMeter()
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4),
      bar_row_(Gtk::ORIENTATION_HORIZONTAL, 10),
      warning_row_(Gtk::ORIENTATION_HORIZONTAL, 6),
      colour_(Gtk::CssProvider::create()) {
  set_name("password-strength-meter");
  bar_.get_style_context()->add_class("qv-strength-bar");
  bar_.set_valign(Gtk::ALIGN_CENTER);
  bar_.get_accessible()->set_name("Password strength");
  verdict_.get_style_context()->add_class("qv-strength-verdict");
  bar_row_.pack_start(bar_, Gtk::PACK_EXPAND_WIDGET);
  bar_row_.pack_start(verdict_, Gtk::PACK_SHRINK);
  message_.set_xalign(0);
  message_.set_line_wrap(true);
  message_.set_max_width_chars(56);
  message_.get_style_context()->add_class("qv-muted");
  warning_icon_.set_from_icon_name("dialog-warning-symbolic", Gtk::ICON_SIZE_BUTTON);
  warning_icon_.set_valign(Gtk::ALIGN_START);
  warning_icon_.get_style_context()->add_class("qv-error-text");
  warning_.set_xalign(0);
  warning_.set_line_wrap(true);
  warning_.set_max_width_chars(56);
  warning_.get_style_context()->add_class("qv-error-text");
  warning_row_.pack_start(warning_icon_, Gtk::PACK_SHRINK);
  warning_row_.pack_start(warning_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(bar_row_, Gtk::PACK_SHRINK);
  pack_start(message_, Gtk::PACK_SHRINK);
  pack_start(warning_row_, Gtk::PACK_SHRINK);
  for (Gtk::Widget* part : std::initializer_list<Gtk::Widget*>{&bar_, &verdict_}) {
    part->get_style_context()->add_provider(colour_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 2);
  }
  bar_row_.show_all();
  message_.show();
  warning_row_.show_all();
  set_no_show_all(true);
  setPassword("");
}

PasswordStrengthMeter::~PasswordStrengthMeter() = default;

void PasswordStrengthMeter::setPassword(const std::string& password) {
  strength_ = evaluatePasswordStrength(password);
  if (password.empty()) {
    hide();
    return;
  }
  const std::string colour = colourOf(strength_.color).css();
  colour_->load_from_data("progressbar.qv-strength-bar progress { background-image: none; background-color: " +
                          colour + "; border-color: " + colour + "; min-height: 6px; }\n" +
                          "progressbar.qv-strength-bar trough { min-height: 6px; }\n" +
                          "label.qv-strength-verdict { color: " + colour + "; font-weight: 700; }\n");
  bar_.set_fraction(strength_.score);
  verdict_.set_text(strength_.label);
  message_.set_text(strength_.message);
  if (strength_.meetsMinimum) {
    warning_row_.hide();
  } else {
    warning_.set_text(passwordStrengthWarning(password));
    warning_row_.show();
  }
  show();
}

}  // namespace qv::encryption_settings
