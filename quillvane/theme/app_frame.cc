#include "quillvane/theme/app_frame.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace qv {
namespace {

constexpr char kInterfaceSchema[] = "org.gnome.desktop.interface";

bool containsDark(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name.find("dark") != std::string::npos;
}

Glib::RefPtr<Gio::Settings> interfaceSettings() {
  auto source = Gio::SettingsSchemaSource::get_default();
  if (!source || !source->lookup(kInterfaceSchema, true)) return {};
  auto settings = Gio::Settings::create(kInterfaceSchema);
  auto schema = settings->property_settings_schema().get_value();
  if (!schema || !schema->has_key("color-scheme")) return {};
  return settings;
}

void swapThemeClass(Gtk::Widget& widget, const std::string& from, const std::string& to) {
  auto style = widget.get_style_context();
  if (!from.empty() && from != to) style->remove_class(from);
  style->add_class(to);
}

std::map<std::string, Glib::RefPtr<Gtk::CssProvider>>& installedThemes() {
  static std::map<std::string, Glib::RefPtr<Gtk::CssProvider>> installed;
  return installed;
}

}  // namespace

void installTheme(const AppTheme& theme) {
  auto& installed = installedThemes();
  if (installed.count(theme.cssClass)) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(theme.css);
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  installed.emplace(theme.cssClass, provider);
}

bool isThemeInstalled(const std::string& cssClass) { return installedThemes().count(cssClass) > 0; }

Brightness systemBrightness() {
  if (auto settings = interfaceSettings()) {
    if (settings->get_string("color-scheme") == "prefer-dark") return Brightness::dark;
  }
  auto gtk = Gtk::Settings::get_default();
  if (gtk) {
    if (gtk->property_gtk_application_prefer_dark_theme().get_value()) return Brightness::dark;
    if (containsDark(gtk->property_gtk_theme_name().get_value())) return Brightness::dark;
  }
  return Brightness::light;
}

AppFrame::AppFrame(std::string title, AppTheme light, AppTheme dark, ThemeMode mode)
    : title_(std::move(title)),
      light_(std::move(light)),
      dark_(std::move(dark)),
      mode_(mode),
      system_brightness_(systemBrightness()) {
  get_style_context()->add_class("qv-app-frame");
  get_accessible()->set_name(title_);
  followSystemPreference();
  applyTheme();
}

AppFrame::~AppFrame() {
  for (auto& watch : system_watches_) watch.disconnect();
}

void AppFrame::setThemeMode(ThemeMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  applyTheme();
}

Brightness AppFrame::brightness() const { return resolveBrightness(mode_, system_brightness_); }

const AppTheme& AppFrame::activeTheme() const { return brightness() == Brightness::dark ? dark_ : light_; }

void AppFrame::shareThemeWith(Gtk::Window& window) {
  window.get_style_context()->add_class(applied_class_);
  auto follow = [this, &window] {
    swapThemeClass(window, activeTheme().cssClass == light_.cssClass ? dark_.cssClass : light_.cssClass,
                   activeTheme().cssClass);
  };
  theme_changed_.connect(sigc::track_obj(follow, window));
}

AppFrame* AppFrame::of(Gtk::Widget& widget) {
  for (Gtk::Widget* at = &widget; at != nullptr; at = at->get_parent()) {
    if (auto* frame = dynamic_cast<AppFrame*>(at)) return frame;
  }
  return nullptr;
}

void AppFrame::applyTheme() {
  const std::string& wanted = activeTheme().cssClass;
  if (wanted == applied_class_) return;
  // Only the theme in use is parsed and matched against: the other one is
  // installed the first time the frame turns to it.
  installTheme(activeTheme());
  swapThemeClass(*this, applied_class_, wanted);
  applied_class_ = wanted;
  theme_changed_.emit();
}

void AppFrame::followSystemPreference() {
  auto refresh = [this] {
    system_brightness_ = systemBrightness();
    applyTheme();
  };
  if (auto gtk = Gtk::Settings::get_default()) {
    system_watches_.push_back(gtk->property_gtk_application_prefer_dark_theme().signal_changed().connect(refresh));
    system_watches_.push_back(gtk->property_gtk_theme_name().signal_changed().connect(refresh));
  }
  interface_settings_ = interfaceSettings();
  if (interface_settings_) {
    system_watches_.push_back(
        interface_settings_->signal_changed("color-scheme").connect([refresh](const Glib::ustring&) { refresh(); }));
  }
}

}  // namespace qv
