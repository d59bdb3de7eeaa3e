#include "quillvane/screens/tracker/tracker_settings_sheet.h"

#include <algorithm>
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
void fillField(Gtk::Box& content, Gtk::Image& icon, const std::string& iconName, Gtk::Label& label,
               Gtk::Image* expand = nullptr) {
  icon.set_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
  label.set_xalign(0);
  content.pack_start(icon, false, false);
  content.pack_start(label, true, true);
  if (expand == nullptr) expand = Gtk::manage(new Gtk::Image());
  expand->set_from_icon_name("pan-down-symbolic", Gtk::ICON_SIZE_BUTTON);
  content.pack_end(*expand, false, false);
}

constexpr char kCurrentClass[] = "qv-tour-current";

}  // namespace

const std::vector<TrackerMenuEntry>& visibleTrackerMenuEntries() {
  static const std::vector<TrackerMenuEntry> entries = {
      {"View and capture", "Choose List or Timeline independently from automated capture."},
      {"Export to CSV", "Exports your tracked entries to a CSV file."},
      {"Integrations", "Configures external integrations such as Jira."},
      {"Profile", "Opens your account and profile details."},
      {"Privacy and Sync", "Manages encryption, privacy, and synchronization settings."},
      {"AI note settings", "Configures note-writing connections and preferences."},
      {"Keyboard shortcuts", "Shows the desktop commands available in each context."},
      {"Theme", "Chooses the system, light, or dark appearance."},
      {"Replay onboarding", "Runs this onboarding walkthrough again."},
      {"About", "Shows app information and version details."},
  };
  return entries;
}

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

TrackerSettingsSheet::TrackerSettingsSheet(TrackerSheetActions actions, bool onboardingMode)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), actions_(std::move(actions)), onboarding_mode_(onboardingMode) {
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
  if (onboarding_mode_) {
    // The card stays in sight above the menu, which scrolls to the entry it names.
    buildTourCard();
    pack_start(tour_card_, false, false);
  }
  scroller_.add(menu_);
  scroller_.set_vexpand(true);
  pack_start(scroller_, true, true);
  // What this mode does not show stays hidden when the page shows the sheet.
  for (Gtk::Widget* hidden : onboarding_mode_ ? std::vector<Gtk::Widget*>{&view_expand_, &close_}
                                              : std::vector<Gtk::Widget*>{&view_progress_}) {
    hidden->set_no_show_all(true);
  }
  show_all();
  view_progress_.set_visible(onboarding_mode_);
  view_expand_.set_visible(!onboarding_mode_);
  close_.set_visible(!onboarding_mode_);
  if (onboarding_mode_) {
    // Nothing in the sheet acts but the tour card.
    tracking_frame_.set_sensitive(false);
    for (auto& [label, button] : entries_) button->set_sensitive(false);
    theme_chooser_.set_sensitive(false);
    showTour();
  }
}

void TrackerSettingsSheet::buildTourCard() {
  tour_card_.set_name("tracker-menu-tour");
  tour_card_.get_style_context()->add_class("qv-card");
  tour_card_.set_margin_top(16);
  tour_card_.set_margin_start(16);
  tour_card_.set_margin_end(16);
  if (auto accessible = tour_card_.get_accessible()) accessible->set_name("Main menu walkthrough");
  tour_heading_.set_xalign(0);
  tour_heading_.get_style_context()->add_class("qv-title");
  tour_heading_.set_name("tracker-menu-tour-heading");
  tour_text_.set_xalign(0);
  tour_text_.set_line_wrap(true);
  tour_text_.get_style_context()->add_class("qv-body");
  tour_text_.set_name("tracker-menu-tour-text");
  tour_skip_.get_style_context()->add_class("qv-text");
  tour_previous_.get_style_context()->add_class("qv-text");
  tour_next_.get_style_context()->add_class("qv-filled");
  tour_skip_.set_name("tracker-menu-tour-skip");
  tour_previous_.set_name("tracker-menu-tour-previous");
  tour_next_.set_name("tracker-menu-tour-next");
  tour_skip_.signal_clicked().connect([this] { run(actions_.finishWalkthrough); });
  tour_previous_.signal_clicked().connect([this] { moveTour(-1); });
  tour_next_.signal_clicked().connect([this] {
    if (tour_index_ + 1 >= static_cast<int>(visibleTrackerMenuEntries().size())) {
      run(actions_.finishWalkthrough);
      return;
    }
    moveTour(1);
  });
  for (Gtk::Button* button : {&tour_skip_, &tour_previous_, &tour_next_}) tour_buttons_.append(*button);
  tour_card_.pack_start(tour_heading_, false, false);
  tour_card_.pack_start(tour_text_, false, false);
  tour_card_.pack_start(tour_buttons_, false, false);
}

const TrackerMenuEntry& TrackerSettingsSheet::tourEntry() const {
  const auto& entries = visibleTrackerMenuEntries();
  return entries[static_cast<std::size_t>(std::clamp(tour_index_, 0, static_cast<int>(entries.size()) - 1))];
}

void TrackerSettingsSheet::moveTour(int by) {
  const int last = static_cast<int>(visibleTrackerMenuEntries().size()) - 1;
  tour_index_ = std::clamp(tour_index_ + by, 0, std::max(0, last));
  showTour();
}

Gtk::Widget* TrackerSettingsSheet::tourWidgetOf(const std::string& label) {
  if (label == "View and capture") return &tracking_frame_;
  if (label == "Theme") return &theme_chooser_;
  return entry(label);
}

bool TrackerSettingsSheet::isHighlighted(const std::string& label) const {
  Gtk::Widget* widget = const_cast<TrackerSettingsSheet*>(this)->tourWidgetOf(label);
  if (widget == nullptr) return false;
  return widget->get_style_context()->has_class(label == "View and capture" ? "qv-tour-frame" : kCurrentClass);
}

void TrackerSettingsSheet::showTour() {
  const auto& entries = visibleTrackerMenuEntries();
  if (entries.empty()) return;
  tour_index_ = std::clamp(tour_index_, 0, static_cast<int>(entries.size()) - 1);
  const TrackerMenuEntry& current = entries[static_cast<std::size_t>(tour_index_)];
  tour_heading_.set_text("Main menu walkthrough (" + std::to_string(tour_index_ + 1) + "/" +
                         std::to_string(entries.size()) + ")");
  tour_text_.set_text(current.label + ": " + current.description);
  tour_previous_.set_sensitive(tour_index_ > 0);
  const bool last = tour_index_ + 1 == static_cast<int>(entries.size());
  tour_next_.set_label(last ? "Finish onboarding" : "Next item");
  for (const TrackerMenuEntry& entry : entries) {
    Gtk::Widget* widget = tourWidgetOf(entry.label);
    if (widget == nullptr) continue;
    const char* cssClass = entry.label == "View and capture" ? "qv-tour-frame" : kCurrentClass;
    if (entry.label == current.label) {
      widget->get_style_context()->add_class(cssClass);
    } else {
      widget->get_style_context()->remove_class(cssClass);
    }
  }
  // The entry talked about stays in sight below the card.
  if (Gtk::Widget* widget = tourWidgetOf(current.label)) {
    Glib::signal_idle().connect_once([this, widget] {
      int x = 0;
      int y = 0;
      if (!widget->translate_coordinates(menu_, 0, 0, x, y)) return;
      auto adjustment = scroller_.get_vadjustment();
      const double page = adjustment->get_page_size();
      const double bottom = y + widget->get_allocated_height() + 16;
      if (bottom > adjustment->get_value() + page) adjustment->set_value(bottom - page);
      if (y - 8 < adjustment->get_value()) adjustment->set_value(std::max(0, y - 8));
    });
  }
}

void TrackerSettingsSheet::buildHeading() {
  title_.get_style_context()->add_class("qv-title-large");
  title_.set_xalign(0);
  if (auto accessible = title_.get_accessible()) accessible->set_role(Atk::ROLE_HEADING);
  heading_.pack_start(title_, true, true);
  close_icon_.set_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  close_.set_image(close_icon_);
  close_.set_relief(Gtk::RELIEF_NONE);
  close_.set_tooltip_text("Close settings");
  close_.signal_clicked().connect([this] { run(actions_.close); });
  heading_.pack_end(close_, false, false);
  menu_.pack_start(heading_, false, false);
}

void TrackerSettingsSheet::addSection(const std::string& title, Gtk::Box& into) {
  auto* heading = Gtk::manage(new Gtk::Label(title));
  heading->set_xalign(0);
  heading->get_style_context()->add_class("qv-body-secondary");
  heading->set_margin_top(8);
  if (auto accessible = heading->get_accessible()) accessible->set_role(Atk::ROLE_HEADING);
  into.pack_start(*heading, false, false);
}

void TrackerSettingsSheet::buildTracking() {
  addSection("Tracking", menu_);
  fillField(view_content_, view_icon_, "view-list-symbolic", view_label_, &view_expand_);
  view_progress_.set_name("tracking-view-progress");
  if (auto accessible = view_progress_.get_accessible()) accessible->set_name("Changing tracker view");
  view_progress_.set_size_request(16, 16);
  view_progress_.start();
  view_content_.pack_end(view_progress_, false, false);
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
  tracking_frame_.set_name("tracker-view-capture-control");
  tracking_frame_.pack_start(view_selector_, false, false);
  menu_.pack_start(tracking_frame_, false, false);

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
  tracking_frame_.pack_start(capture_row_, false, false);

  Gtk::Button& settings = addEntry(tracking_frame_, "Capture settings and status", "emblem-system-symbolic",
                                   [this] { run(actions_.openCaptureSettings); });
  settings.set_name("automated-tracking-settings-action");
  capture_settings_ = &settings;
  settings.set_sensitive(static_cast<bool>(actions_.openCaptureSettings));
}

void TrackerSettingsSheet::buildEntries() {
  addSection("Data & connections", menu_);
  addEntry(menu_, "Export to CSV", "document-save-symbolic", [this] { run(actions_.exportCsv); });
  addEntry(menu_, "Profile", "avatar-default-symbolic", [this] { run(actions_.openProfile); });
  addEntry(menu_, "Integrations", "network-workgroup-symbolic", [this] { run(actions_.openIntegrations); });
  addEntry(menu_, "Privacy and Sync", "security-high-symbolic", [this] { run(actions_.openPrivacyAndSync); });
  addEntry(menu_, "AI note settings", "document-edit-symbolic", [this] { run(actions_.openAiNoteSettings); })
      .set_sensitive(static_cast<bool>(actions_.openAiNoteSettings));
  addSection("App", menu_);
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
  addEntry(menu_, "Replay onboarding", "view-refresh-symbolic", [this] { run(actions_.replayOnboarding); })
      .set_sensitive(static_cast<bool>(actions_.replayOnboarding));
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
