#include "quillvane/screens/tracker/tracker_settings_sheet.h"

#include <utility>

namespace qv {

using autotracking::AutotrackingLifecycleState;
using autotracking::TrackingView;

namespace {

void run(const std::function<void()>& action) {
  if (action) action();
}

std::string themeName(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return "Light";
    case ThemeMode::dark:
      return "Dark";
    case ThemeMode::system:
      break;
  }
  return "System";
}

// A full-width field: an icon, a text and an expand icon.
void fillField(Gtk::Box& content, Gtk::Image& icon, const std::string& iconName, Gtk::Label& label) {
  icon.set_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
  label.set_xalign(0);
  content.pack_start(icon, false, false);
  content.pack_start(label, true, true);
  auto* expand = Gtk::manage(new Gtk::Image());
  expand->set_from_icon_name("pan-down-symbolic", Gtk::ICON_SIZE_BUTTON);
  content.pack_end(*expand, false, false);
}

}  // namespace

std::string captureSubtitle(bool captureOn, AutotrackingLifecycleState lifecycle) {
  if (!captureOn) return "Off for this profile";
  switch (lifecycle) {
    case AutotrackingLifecycleState::unavailable:
      return "Enabled; unavailable";
    case AutotrackingLifecycleState::disabled:
      return "Enabled; not running";
    case AutotrackingLifecycleState::starting:
      return "Starting for this profile";
    case AutotrackingLifecycleState::running:
      return "Running for this profile";
    case AutotrackingLifecycleState::degraded:
      return "Enabled; needs attention";
    case AutotrackingLifecycleState::blocked:
      return "Enabled; blocked";
    case AutotrackingLifecycleState::stopping:
      break;
  }
  return "Stopping";
}

TrackerSettingsSheet::TrackerSettingsSheet(TrackerSheetActions actions)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), actions_(std::move(actions)) {
  set_name("tracker-settings-sheet");
  get_style_context()->add_class("qv-dialog");
  menu_.set_margin_top(16);
  menu_.set_margin_bottom(16);
  menu_.set_margin_start(16);
  menu_.set_margin_end(16);
  buildHeading();
  buildTracking();
  buildEntries();
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(menu_);
  scroller_.set_vexpand(true);
  pack_start(scroller_, true, true);
  show_all();
}

void TrackerSettingsSheet::buildHeading() {
  title_.get_style_context()->add_class("qv-title-large");
  title_.set_xalign(0);
  heading_.pack_start(title_, true, true);
  close_icon_.set_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  close_.set_image(close_icon_);
  close_.set_relief(Gtk::RELIEF_NONE);
  close_.set_tooltip_text("Close settings");
  close_.signal_clicked().connect([this] { run(actions_.close); });
  heading_.pack_end(close_, false, false);
  menu_.pack_start(heading_, false, false);
}

void TrackerSettingsSheet::addSection(const std::string& title) {
  auto* heading = Gtk::manage(new Gtk::Label(title));
  heading->set_xalign(0);
  heading->get_style_context()->add_class("qv-body-secondary");
  heading->set_margin_top(8);
  menu_.pack_start(*heading, false, false);
}

void TrackerSettingsSheet::buildTracking() {
  addSection("Tracking");
  fillField(view_content_, view_icon_, "view-list-symbolic", view_label_);
  view_selector_.add(view_content_);
  view_selector_.set_name("tracking-view-selector");
  view_selector_.set_tooltip_text("Choose tracker view");
  view_selector_.get_style_context()->add_class("qv-outlined");
  list_item_.signal_activate().connect([this] {
    if (actions_.viewChosen) actions_.viewChosen(TrackingView::list);
  });
  timeline_item_.signal_activate().connect([this] {
    if (actions_.viewChosen) actions_.viewChosen(TrackingView::timeline);
  });
  view_menu_.append(list_item_);
  view_menu_.append(timeline_item_);
  view_menu_.show_all();
  view_selector_.set_popup(view_menu_);
  menu_.pack_start(view_selector_, false, false);

  capture_title_.set_xalign(0);
  capture_title_.get_style_context()->add_class("qv-body");
  capture_subtitle_.set_xalign(0);
  capture_subtitle_.get_style_context()->add_class("qv-muted");
  capture_texts_.pack_start(capture_title_, false, false);
  capture_texts_.pack_start(capture_subtitle_, false, false);
  capture_row_.pack_start(capture_texts_, true, true);
  capture_switch_.set_name("automated-capture-toggle");
  capture_switch_.set_valign(Gtk::ALIGN_CENTER);
  if (auto accessible = capture_switch_.get_accessible()) accessible->set_name(capture_title_.get_text());
  capture_switch_.property_active().signal_changed().connect([this] {
    if (showing_) return;
    if (actions_.captureSwitched) actions_.captureSwitched(capture_switch_.get_active());
  });
  capture_row_.pack_end(capture_switch_, false, false);
  menu_.pack_start(capture_row_, false, false);

  Gtk::Button& settings = addEntry(menu_, "Capture settings and status", "emblem-system-symbolic",
                                   [this] { run(actions_.openCaptureSettings); });
  settings.set_name("automated-tracking-settings-action");
  capture_settings_ = &settings;
  settings.set_sensitive(static_cast<bool>(actions_.openCaptureSettings));
}

void TrackerSettingsSheet::buildEntries() {
  addSection("Data & connections");
  addEntry(menu_, "Export to CSV", "document-save-symbolic", [this] { run(actions_.exportCsv); });
  addEntry(menu_, "Profile", "avatar-default-symbolic", [this] { run(actions_.openProfile); });
  addEntry(menu_, "Integrations", "network-workgroup-symbolic", [this] { run(actions_.openIntegrations); });
  addEntry(menu_, "Privacy and Sync", "security-high-symbolic", [this] { run(actions_.openPrivacyAndSync); });
  // Screens not part of this build: shown, not usable.
  addEntry(menu_, "AI note settings", "document-edit-symbolic", {}).set_sensitive(false);
  addSection("App");
  addEntry(menu_, "Keyboard shortcuts", "input-keyboard-symbolic", [this] { run(actions_.openKeyboardShortcuts); })
      .set_sensitive(static_cast<bool>(actions_.openKeyboardShortcuts));
  fillField(theme_content_, theme_icon_, "applications-graphics-symbolic", theme_label_);
  theme_chooser_.add(theme_content_);
  theme_chooser_.set_tooltip_text("Choose theme");
  theme_chooser_.get_style_context()->add_class("qv-outlined");
  for (auto [item, mode] : {std::pair{&system_item_, ThemeMode::system}, std::pair{&light_item_, ThemeMode::light},
                            std::pair{&dark_item_, ThemeMode::dark}}) {
    item->signal_activate().connect([this, mode = mode] {
      if (actions_.themeChosen) actions_.themeChosen(mode);
    });
    theme_menu_.append(*item);
  }
  theme_menu_.show_all();
  theme_chooser_.set_popup(theme_menu_);
  menu_.pack_start(theme_chooser_, false, false);
  addEntry(menu_, "Replay onboarding", "view-refresh-symbolic", {}).set_sensitive(false);
  addEntry(menu_, "About", "help-about-symbolic", [this] { run(actions_.openAbout); });
}

Gtk::Button& TrackerSettingsSheet::addEntry(Gtk::Box& into, const std::string& label, const std::string& icon,
                                            std::function<void()> action) {
  auto* button = Gtk::manage(new Gtk::Button(label));
  auto* image = Gtk::manage(new Gtk::Image());
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  button->set_image(*image);
  button->set_always_show_image(true);
  button->set_image_position(Gtk::POS_LEFT);
  button->get_style_context()->add_class("qv-outlined");
  if (action) button->signal_clicked().connect(std::move(action));
  into.pack_start(*button, false, false);
  entries_[label] = button;
  return *button;
}

void TrackerSettingsSheet::present(const autotracking::AutotrackingUiState& state, ThemeMode themeMode) {
  showing_ = true;
  const bool list = state.view == TrackingView::list;
  view_label_.set_text(std::string("View: ") + (list ? "List" : "Timeline"));
  view_icon_.set_from_icon_name(list ? "view-list-symbolic" : "view-paged-symbolic", Gtk::ICON_SIZE_BUTTON);
  capture_switch_.set_active(state.explicitlyEnabled);
  capture_subtitle_.set_text(captureSubtitle(state.explicitlyEnabled, state.lifecycle));
  theme_label_.set_text("Theme: " + themeName(themeMode));
  showing_ = false;
}

Gtk::MenuItem& TrackerSettingsSheet::viewItem(TrackingView view) {
  return view == TrackingView::list ? list_item_ : timeline_item_;
}

Gtk::MenuItem& TrackerSettingsSheet::themeItem(ThemeMode mode) {
  if (mode == ThemeMode::light) return light_item_;
  if (mode == ThemeMode::dark) return dark_item_;
  return system_item_;
}

Gtk::Button* TrackerSettingsSheet::entry(const std::string& label) {
  auto found = entries_.find(label);
  return found == entries_.end() ? nullptr : found->second;
}

}  // namespace qv
