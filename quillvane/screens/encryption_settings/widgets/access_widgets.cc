#include "quillvane/screens/encryption_settings/widgets/access_widgets.h"

#include <algorithm>
#include <set>
#include <utility>

#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"

namespace qv::encryption_settings {

namespace {

std::string accessCss(const AppTheme& theme) {
  const ColorScheme& s = theme.scheme;
  const std::string t = "." + theme.cssClass + " ";
  std::string css;
  css += t + ".qv-access-info { background-color: " + s.primary.withOpacity(0.10).css() +
         "; border-radius: 8px; padding: 12px; }\n";
  css += t + ".qv-access-info image { color: " + s.primary.css() + "; }\n";
  css += t + ".qv-access-error { background-color: " + s.error.withOpacity(0.10).css() +
         "; border-radius: 8px; padding: 12px; }\n";
  css += t + ".qv-access-error label, " + t + ".qv-access-error image { color: " + s.error.css() + "; }\n";
  css += t + ".qv-access-warning { padding: 4px 0; }\n";
  css += t + ".qv-access-warning image { color: " + s.error.css() + "; }\n";
  css += t + ".qv-access-warning-box { background-color: " + s.error.withOpacity(0.08).css() +
         "; border: 2px solid " + s.error.css() + "; border-radius: 8px; padding: 12px; }\n";
  css += t + ".qv-access-warning-box image { color: " + s.error.css() + "; }\n";
  css += t + ".qv-access-warning-title { color: " + s.error.css() + "; font-weight: 700; }\n";
  css += t + ".qv-access-code-box { border: 1px solid " + s.outline.css() +
         "; border-radius: 8px; padding: 12px; background-color: " + s.surfaceContainerLow.css() + "; }\n";
  css += t + ".qv-access-code { font-family: \"DejaVu Sans Mono\", \"Liberation Mono\", monospace; font-weight: 700; font-size: 15px; letter-spacing: 1.2px; color: " +
         s.onSurface.css() + "; }\n";
  css += t + ".qv-access-notice { background-color: " + s.primary.css() + "; color: " + s.onPrimary.css() +
         "; border-radius: 8px; padding: 12px; }\n";
  css += t + ".qv-access-notice label { color: " + s.onPrimary.css() + "; }\n";
  css += t + ".qv-access-mandatory { background-color: " + s.primaryContainer.withOpacity(0.5).css() +
         "; border-radius: 8px; padding: 12px; }\n";
  css += t + ".qv-access-mandatory image { color: " + s.primary.css() + "; }\n";
  css += t + ".qv-access-feedback { background-color: " + s.errorContainer.css() +
         "; border-radius: 8px; padding: 12px; }\n";
  css += t + ".qv-access-feedback label, " + t + ".qv-access-feedback image { color: " + s.onErrorContainer.css() +
         "; }\n";
  css += t + ".qv-access-tile { background-color: " + s.surfaceContainerLow.css() + "; border: 1px solid " +
         s.outlineVariant.css() + "; border-radius: 12px; padding: 12px; color: " + s.onSurface.css() + "; }\n";
  css += t + ".qv-access-tile.qv-chosen { background-color: " + s.primary.withOpacity(0.10).css() +
         "; border: 2px solid " + s.primary.css() + "; }\n";
  css += t + ".qv-access-bold { font-weight: 700; color: " + s.onSurface.css() + "; }\n";
  css += t + "button.qv-access-danger, " + t + "button.qv-access-danger label { color: " + s.error.css() + "; }\n";
  css += t + ".qv-access-locked { color: " + s.error.css() + "; font-weight: 600; }\n";
  return css;
}

}  // namespace

void installAccessCss(const AppTheme& theme) {
  static std::set<std::string> installed;
  if (!installed.insert(theme.cssClass).second) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(accessCss(theme));
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

void installAccessCssAround(Gtk::Widget& widget) {
  AppFrame* frame = AppFrame::of(widget);
  if (frame == nullptr) return;
  installAccessCss(frame->activeTheme());
  frame->signalThemeChanged().connect(
      sigc::track_obj([frame] { installAccessCss(frame->activeTheme()); }, widget));
}

void themeDialogLike(Gtk::Window& dialog, Gtk::Widget* context) {
  dialog.get_style_context()->add_class("qv-dialog");
  AppFrame* frame = context != nullptr ? AppFrame::of(*context) : nullptr;
  if (frame == nullptr) {
    static const AppTheme light = MaterialTheme().light();
    installTheme(light);
    installAccessCss(light);
    dialog.get_style_context()->add_class(light.cssClass);
    return;
  }
  installAccessCss(frame->activeTheme());
  frame->shareThemeWith(dialog);
  frame->signalThemeChanged().connect(
      sigc::track_obj([frame] { installAccessCss(frame->activeTheme()); }, dialog));
}

FittedScrolledWindow::FittedScrolledWindow(int maxHeight) : max_height_(maxHeight) {
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_propagate_natural_height(true);
  set_max_content_height(maxHeight);
}

namespace {

// How tall the child is at `width`, as the viewport will show it.
int wholeHeightOf(const Gtk::Widget* child, int width) {
  if (child == nullptr) return 0;
  int minimum = 0;
  int natural = 0;
  child->get_preferred_height_for_width(width, minimum, natural);
  return natural;
}

}  // namespace

void FittedScrolledWindow::get_preferred_height_vfunc(int& minimum, int& natural) const {
  Gtk::ScrolledWindow::get_preferred_height_vfunc(minimum, natural);
  int childMinimumWidth = 0;
  int childNaturalWidth = 0;
  const Gtk::Widget* child = get_child();
  if (child != nullptr) child->get_preferred_width(childMinimumWidth, childNaturalWidth);
  const int whole = wholeHeightOf(child, std::max(childMinimumWidth, get_allocated_width()));
  minimum = std::max(minimum, std::min(whole, max_height_));
  natural = std::max(natural, minimum);
}

void FittedScrolledWindow::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  Gtk::ScrolledWindow::get_preferred_height_for_width_vfunc(width, minimum, natural);
  minimum = std::max(minimum, std::min(wholeHeightOf(get_child(), width), max_height_));
  natural = std::max(natural, minimum);
}

Gtk::Label* wrappedLabel(const std::string& text, const char* styleClass) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label->set_max_width_chars(56);
  if (styleClass != nullptr) label->get_style_context()->add_class(styleClass);
  return label;
}

AccessBanner::AccessBanner(AccessBannerKind kind, const std::string& text)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10), label_(text) {
  const char* icon = "dialog-information-symbolic";
  const char* style = "qv-access-info";
  if (kind == AccessBannerKind::error) {
    icon = "dialog-error-symbolic";
    style = "qv-access-error";
  } else if (kind == AccessBannerKind::warning) {
    icon = "dialog-warning-symbolic";
    style = "qv-access-warning";
  }
  icon_.set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  icon_.set_valign(Gtk::ALIGN_START);
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  label_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label_.set_max_width_chars(56);
  label_.get_style_context()->add_class("qv-body");
  get_style_context()->add_class(style);
  pack_start(icon_, Gtk::PACK_SHRINK);
  pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
}

void AccessBanner::setText(const std::string& text) { label_.set_text(text); }

AccessWarningBox::AccessWarningBox(const std::string& title, const std::vector<std::string>& lines)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10) {
  get_style_context()->add_class("qv-access-warning-box");
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-warning-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  icon->set_valign(Gtk::ALIGN_START);
  pack_start(*icon, Gtk::PACK_SHRINK);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  column->pack_start(*wrappedLabel(title, "qv-access-warning-title"), Gtk::PACK_SHRINK);
  for (const std::string& line : lines) column->pack_start(*wrappedLabel(line, "qv-body"), Gtk::PACK_SHRINK);
  pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
}

AccessCodeBox::AccessCodeBox(std::function<void()> onCopy)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), on_copy_(std::move(onCopy)) {
  get_style_context()->add_class("qv-access-code-box");
  code_.set_selectable(true);
  code_.set_justify(Gtk::JUSTIFY_CENTER);
  code_.set_halign(Gtk::ALIGN_CENTER);
  code_.set_line_wrap(true);
  code_.set_line_wrap_mode(Pango::WRAP_CHAR);
  code_.set_max_width_chars(40);
  code_.get_style_context()->add_class("qv-access-code");
  code_.get_accessible()->set_name("Access code");
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
  row->pack_start(*icon, Gtk::PACK_SHRINK);
  row->pack_start(*Gtk::make_managed<Gtk::Label>("Copy"), Gtk::PACK_SHRINK);
  copy_.add(*row);
  copy_.get_style_context()->add_class("qv-text");
  copy_.set_halign(Gtk::ALIGN_CENTER);
  copy_.get_accessible()->set_name("Copy");
  copy_.signal_clicked().connect([this] {
    if (on_copy_) on_copy_();
  });
  pack_start(code_, Gtk::PACK_SHRINK);
  pack_start(copy_, Gtk::PACK_SHRINK);
}

void AccessCodeBox::setCode(const std::string& code) { code_.set_text(code); }

BulletLine::BulletLine(const std::string& text) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6), text_(text) {
  auto* bullet = Gtk::make_managed<Gtk::Label>("•");
  bullet->set_valign(Gtk::ALIGN_START);
  bullet->get_style_context()->add_class("qv-body");
  pack_start(*bullet, Gtk::PACK_SHRINK);
  pack_start(*wrappedLabel(text, "qv-body"), Gtk::PACK_EXPAND_WIDGET);
}

OnboardingDisclosure::OnboardingDisclosure(const std::string& title, const std::vector<std::string>& lines)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), body_(Gtk::ORIENTATION_VERTICAL, 6) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* label = Gtk::make_managed<Gtk::Label>(title);
  label->set_xalign(0);
  label->get_style_context()->add_class("qv-access-bold");
  row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  row->pack_start(arrow_, Gtk::PACK_SHRINK);
  header_.add(*row);
  header_.get_style_context()->add_class("qv-text");
  header_.get_accessible()->set_name(title);
  header_.signal_clicked().connect([this] { setExpanded(!expanded()); });
  body_.set_margin_top(8);
  body_.set_margin_start(12);
  body_.set_halign(Gtk::ALIGN_FILL);
  for (const std::string& line : lines) {
    auto* bullet = Gtk::make_managed<BulletLine>(line);
    lines_.push_back(bullet);
    body_.pack_start(*bullet, Gtk::PACK_SHRINK);
  }
  revealer_.add(body_);
  pack_start(header_, Gtk::PACK_SHRINK);
  pack_start(revealer_, Gtk::PACK_SHRINK);
  setExpanded(false);
}

void OnboardingDisclosure::setExpanded(bool expanded) {
  revealer_.set_reveal_child(expanded);
  arrow_.set_from_icon_name(expanded ? "pan-up-symbolic" : "pan-down-symbolic", Gtk::ICON_SIZE_BUTTON);
  header_.get_accessible()->set_description(expanded ? "Expanded" : "Collapsed");
}

OnboardingFeedback::OnboardingFeedback(const std::string& text)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10), label_(text) {
  get_style_context()->add_class("qv-access-feedback");
  set_hexpand(true);
  icon_.set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_BUTTON);
  icon_.set_valign(Gtk::ALIGN_START);
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  label_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label_.set_max_width_chars(56);
  label_.get_accessible()->set_role(Atk::ROLE_ALERT);
  pack_start(icon_, Gtk::PACK_SHRINK);
  pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
}

}  // namespace qv::encryption_settings
