// TrackerSettingsSheet: the settings sheet's menu in normal mode. "Settings"
// with a close button; "Tracking" with the view selector, the automated
// capture switch and its status, and the way to the capture settings; "Data
// & connections" and "App" with the entries to the other settings screens
// and the theme chooser. The sheet shows the autotracking state it is given
// and is re-shown on every new one; each control hands its choice to the
// page's actions, which close the sheet first.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/capture/ui_state.h"
#include "quillvane/theme/theme_mode.h"
#include "quillvane/widgets/layout/wrapping_button_row.h"

namespace qv {

struct TrackerSheetActions {
  std::function<void(autotracking::TrackingView)> viewChosen;
  std::function<void(bool)> captureSwitched;
  // Absent: the entry is shown but cannot be used.
  std::function<void()> openCaptureSettings;
  std::function<void()> exportCsv;
  std::function<void()> openProfile;
  std::function<void()> openIntegrations;
  std::function<void()> openPrivacyAndSync;
  std::function<void()> openAiNoteSettings;
  std::function<void()> openAbout;
  std::function<void()> openKeyboardShortcuts;
  std::function<void(ThemeMode)> themeChosen;
  std::function<void()> close;
  // "Replay onboarding"; absent: the entry is shown but cannot be used.
  std::function<void()> replayOnboarding;
  // The tour's "Skip" and "Finish onboarding".
  std::function<void()> finishWalkthrough;
};

struct TrackerMenuEntry {
  std::string label;
  std::string description;
};

// What the menu tour visits, in its order.
const std::vector<TrackerMenuEntry>& visibleTrackerMenuEntries();

// The capture switch's subtitle for the capture flag and the lifecycle.
std::string captureSubtitle(bool captureOn, autotracking::AutotrackingLifecycleState lifecycle);

class TrackerSettingsSheet : public Gtk::Box {
 public:
  static constexpr int kVisibleEntryCount = 10;
  static constexpr double kStandardHeight = kVisibleEntryCount * 55.166666666666664 + 154;
  static constexpr double kOnboardingHeight = kStandardHeight + 156;

  explicit TrackerSettingsSheet(TrackerSheetActions actions, bool onboardingMode = false);

  bool onboardingMode() const { return onboarding_mode_; }
  int tourIndex() const { return tour_index_; }
  // The entry the tour stands on.
  const TrackerMenuEntry& tourEntry() const;
  Gtk::Widget& tourCard() { return tour_card_; }
  Gtk::Label& tourHeading() { return tour_heading_; }
  Gtk::Label& tourText() { return tour_text_; }
  Gtk::Button& tourSkip() { return tour_skip_; }
  Gtk::Button& tourPrevious() { return tour_previous_; }
  Gtk::Button& tourNext() { return tour_next_; }
  Gtk::Spinner& viewProgress() { return view_progress_; }
  // The frame around the tracking controls.
  Gtk::Widget& trackingFrame() { return tracking_frame_; }
  // The entry (or the theme chooser) drawn as the tour's current one.
  bool isHighlighted(const std::string& label) const;

  void present(const autotracking::AutotrackingUiState& state, ThemeMode themeMode);

  Gtk::MenuButton& viewSelector() { return view_selector_; }
  Gtk::Label& viewLabel() { return view_label_; }
  Gtk::MenuItem& viewItem(autotracking::TrackingView view);
  Gtk::Switch& captureSwitch() { return capture_switch_; }
  Gtk::Label& captureSubtitleLabel() { return capture_subtitle_; }
  Gtk::Button& captureSettings() { return *capture_settings_; }
  Gtk::MenuButton& themeChooser() { return theme_chooser_; }
  Gtk::Label& themeLabel() { return theme_label_; }
  Gtk::MenuItem& themeItem(ThemeMode mode);
  Gtk::Button& closeButton() { return close_; }
  // The entry button with this label, or null.
  Gtk::Button* entry(const std::string& label);

 private:
  void buildHeading();
  void buildTracking();
  void buildEntries();
  Gtk::Button& addEntry(Gtk::Box& into, const std::string& label, const std::string& icon,
                        std::function<void()> action);
  void addSection(const std::string& title, Gtk::Box& into);
  void buildTourCard();
  void showTour();
  void moveTour(int by);
  Gtk::Widget* tourWidgetOf(const std::string& label);

  TrackerSheetActions actions_;
  bool onboarding_mode_ = false;
  int tour_index_ = 0;
  bool showing_ = false;

  Gtk::Box tour_card_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label tour_heading_;
  Gtk::Label tour_text_;
  WrappingButtonRow tour_buttons_{8, 4};
  Gtk::Button tour_skip_{"Skip"};
  Gtk::Button tour_previous_{"Previous item"};
  Gtk::Button tour_next_{"Next item"};
  Gtk::Box tracking_frame_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Spinner view_progress_;
  Gtk::Image view_expand_;

  Gtk::ScrolledWindow scroller_;
  Gtk::Box menu_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Box heading_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_{"Settings"};
  Gtk::Button close_;
  Gtk::Image close_icon_;

  Gtk::MenuButton view_selector_;
  Gtk::Box view_content_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image view_icon_;
  Gtk::Label view_label_;
  Gtk::Menu view_menu_;
  Gtk::MenuItem list_item_{"List"};
  Gtk::MenuItem timeline_item_{"Timeline"};
  Gtk::Box capture_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Box capture_texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label capture_title_{"Automated capture"};
  Gtk::Label capture_subtitle_;
  Gtk::Switch capture_switch_;
  Gtk::Button* capture_settings_ = nullptr;

  Gtk::MenuButton theme_chooser_;
  Gtk::Box theme_content_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image theme_icon_;
  Gtk::Label theme_label_;
  Gtk::Menu theme_menu_;
  Gtk::MenuItem system_item_{"System"};
  Gtk::MenuItem light_item_{"Light"};
  Gtk::MenuItem dark_item_{"Dark"};

  std::map<std::string, Gtk::Button*> entries_;
};

}  // namespace qv
