#include "quillvane/screens/encryption_settings/widgets/data_access_parts.h"

#include <set>

#include "quillvane/theme/app_frame.h"

namespace qv::encryption_settings {

namespace {

std::string dataAccessCss(const AppTheme& theme) {
  const ColorScheme& s = theme.scheme;
  const std::string t = "." + theme.cssClass + " ";
  // Material themes always have a tertiary colour; a fully transparent one
  // counts as none.
  const Rgba tertiary = s.tertiary.alpha > 0 ? s.tertiary : s.secondary;
  std::string css;
  auto colour = [&](const char* name, const Rgba& value) {
    css += t + "." + name + ", " + t + "." + name + " label, " + t + "." + name + " image { color: " + value.css() +
           "; }\n";
    css += t + ".qv-da-pill." + name + " { background-color: " + value.withOpacity(0.12).css() + "; }\n";
  };
  colour(kPrimaryColour, s.primary);
  colour(kMutedColour, s.onSurfaceVariant);
  colour(kErrorColour, s.error);
  colour(kSecondaryColour, s.secondary);
  colour(kTertiaryColour, tertiary);
  css += t + ".qv-da-card { background-color: " + s.surfaceContainerLow.css() + "; border: 1px solid " +
         s.outlineVariant.css() + "; border-radius: 12px; padding: 16px; }\n";
  css += t + ".qv-da-pill { border-radius: 12px; padding: 2px 10px; font-weight: 600; }\n";
  css += t + ".qv-da-mono { font-family: \"DejaVu Sans Mono\", \"Liberation Mono\", monospace; }\n";
  css += t + ".qv-da-error-box { background-color: " + s.errorContainer.css() +
         "; border-radius: 8px; padding: 10px; }\n";
  css += t + ".qv-da-error-box label, " + t + ".qv-da-error-box image { color: " + s.onErrorContainer.css() +
         "; }\n";
  css += t + ".qv-da-semibold { font-weight: 600; }\n";
  css += t + ".qv-da-heading { font-size: 18px; font-weight: 600; color: " + s.onSurface.css() + "; }\n";
  css += t + ".qv-da-small { font-size: 12px; color: " + s.onSurfaceVariant.css() + "; }\n";
  css += t + ".qv-da-danger { color: " + s.error.css() + "; border-color: " + s.error.css() + "; }\n";
  css += t + ".qv-da-danger label, " + t + ".qv-da-danger image { color: " + s.error.css() + "; }\n";
  css += t + ".qv-da-danger:disabled, " + t + ".qv-da-danger:disabled label { color: " +
         s.onSurface.withOpacity(0.38).css() + "; border-color: " + s.onSurface.withOpacity(0.12).css() + "; }\n";
  return css;
}

}  // namespace

void installDataAccessCss(const AppTheme& theme) {
  static std::set<std::string> installed;
  if (!installed.insert(theme.cssClass).second) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(dataAccessCss(theme));
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

void installDataAccessCssAround(Gtk::Widget& widget) {
  AppFrame* frame = AppFrame::of(widget);
  if (frame == nullptr) return;
  installDataAccessCss(frame->activeTheme());
  frame->signalThemeChanged().connect(
      sigc::track_obj([frame] { installDataAccessCss(frame->activeTheme()); }, widget));
}

Gtk::Label* dataAccessLabel(const std::string& text, const char* styleClass, const char* colourClass) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label->set_max_width_chars(80);
  if (styleClass != nullptr && *styleClass != '\0') label->get_style_context()->add_class(styleClass);
  if (colourClass != nullptr) label->get_style_context()->add_class(colourClass);
  return label;
}

Gtk::Image* dataAccessIcon(const char* iconName, const char* colourClass, Gtk::IconSize size) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(iconName, size);
  if (colourClass != nullptr) image->get_style_context()->add_class(colourClass);
  return image;
}

Gtk::Button* dataAccessButton(const std::string& label, const char* iconName, const char* style) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  if (iconName != nullptr) row->pack_start(*dataAccessIcon(iconName), Gtk::PACK_SHRINK);
  auto* text = Gtk::make_managed<Gtk::Label>(label);
  text->set_name("button-label");
  row->pack_start(*text, Gtk::PACK_SHRINK);
  button->add(*row);
  if (style != nullptr && std::string(style) == "text") {
    button->set_relief(Gtk::RELIEF_NONE);
  } else if (style != nullptr && *style != '\0') {
    button->get_style_context()->add_class(std::string("qv-") + style);
  }
  button->set_halign(Gtk::ALIGN_START);
  if (auto accessible = button->get_accessible()) accessible->set_name(label);
  return button;
}

namespace {

Gtk::Label* labelIn(Gtk::Widget& widget) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_name() == "button-label") return label;
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Label* found = labelIn(*child)) return found;
    }
  }
  return nullptr;
}

}  // namespace

void setButtonLabel(Gtk::Button& button, const std::string& label) {
  if (Gtk::Label* text = labelIn(button)) text->set_text(label);
  if (auto accessible = button.get_accessible()) accessible->set_name(label);
}

std::string buttonLabelOf(Gtk::Button& button) {
  if (Gtk::Label* text = labelIn(button)) return text->get_text();
  return button.get_label();
}

void markLiveRegion(Gtk::Widget& widget) {
  if (auto accessible = widget.get_accessible()) accessible->set_role(Atk::ROLE_STATUSBAR);
}

void clearBox(Gtk::Box& box) {
  for (Gtk::Widget* child : box.get_children()) {
    box.remove(*child);
    delete child;
  }
}

Gtk::Expander* dataAccessExpander(const std::string& title, const char* iconName, Gtk::Widget& body) {
  auto* expander = Gtk::make_managed<Gtk::Expander>();
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  header->pack_start(*dataAccessIcon(iconName), Gtk::PACK_SHRINK);
  auto* text = Gtk::make_managed<Gtk::Label>(title);
  text->get_style_context()->add_class("qv-da-semibold");
  header->pack_start(*text, Gtk::PACK_SHRINK);
  expander->set_label_widget(*header);
  expander->add(body);
  expander->set_expanded(false);
  if (auto accessible = expander->get_accessible()) accessible->set_name(title);
  return expander;
}

}  // namespace qv::encryption_settings
