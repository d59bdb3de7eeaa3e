// TrackerTimelineToolbar: the one row above the day timeline. The period
// navigation on the left; in the Day resolution the day's actions after it
// (the workspace filter, quick acceptance of the selected suggestion, the
// day's status, "New entry", "Confirm all suggested" and the overflow menu
// with undo). The row fits itself to its width: what does not fit inline
// moves into the overflow menu. It keeps no state of its own: every part is
// redrawn from the controllers when they notify, and the controllers carry
// out every action.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/subscription.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/screens/tracker/tracker_menu_button.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_entry_editor.h"
#include "quillvane/screens/tracker/timeline/timeline_period_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_period_title.h"
#include "quillvane/screens/tracker/tracker_workspace_filter_menu.h"
#include "quillvane/widgets/feedback/cairo_spinner.h"

namespace qv {

enum class TimelineActionLayout { full, defaultActions, minimal };

const char* nameOf(TimelineActionLayout layout);

// The layout for a row `width` wide whose period controls need
// `periodWidth`.
TimelineActionLayout timelineActionLayoutFor(bool day, bool status, bool suggestionSelected, int periodWidth,
                                             int width);
// The period controls' width from the measured one-line width of the full
// title: the title's room and 28 pixels per navigation button.
int timelinePeriodWidth(int titleTextWidth, bool followingCurrentPeriod);

// The page's "New entry": 30 minutes of the day's first free time (inside
// the working hours when there is any), opened in the entry editor; a full
// day shows "No available time remains on this day." on the page of
// `context`. Nothing while a change runs.
void createTimelineEntry(ProductionDayTimelineController* controller, ProductionTimelineEntryEditorController& editor,
                         Gtk::Widget& context);

// The action is refused while a structural change or a preset change runs,
// or while the inspector's refresh conflict is open.
bool timelineActionBlocked(const ProductionDayTimelineController& controller);

class TrackerTimelinePeriodControls : public Gtk::Box {
 public:
  TrackerTimelinePeriodControls(std::shared_ptr<TimelinePeriodController> period, bool compact,
                                const Clock& clock = SystemClock::instance());
  ~TrackerTimelinePeriodControls() override;

  void setCompact(bool compact) { title_.setCompact(compact); }

  Gtk::Button& previousButton() { return previous_; }
  Gtk::Button& nextButton() { return next_; }
  Gtk::Button& currentButton() { return current_; }
  TimelinePeriodTitleControl& title() { return title_; }

 private:
  void update();

  std::shared_ptr<TimelinePeriodController> period_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::Button* refocus_ = nullptr;
  Gtk::Button previous_;
  TimelinePeriodTitleControl title_;
  Gtk::Button next_;
  Gtk::Button current_;
  Subscription period_subscription_;
};

class TrackerQuickAcceptAction : public Gtk::Button {
 public:
  explicit TrackerQuickAcceptAction(std::shared_ptr<ProductionDayTimelineController> controller);
  ~TrackerQuickAcceptAction() override;
  // Exactly one span is selected and it is a suggestion.
  bool offered() const;
  bool busy() const { return busy_; }

 private:
  void update();

  std::shared_ptr<ProductionDayTimelineController> controller_;
  Gtk::Stack face_;
  Gtk::Image check_;
  CairoSpinner progress_;
  bool busy_ = false;
  Subscription subscription_;
};

class TrackerConfirmAllAction : public Gtk::Button {
 public:
  explicit TrackerConfirmAllAction(std::shared_ptr<ProductionDayTimelineController> controller);
  ~TrackerConfirmAllAction() override;

 private:
  void update();

  std::shared_ptr<ProductionDayTimelineController> controller_;
  Subscription subscription_;
};

class TrackerTimelineStatusIndicator : public Gtk::Stack {
 public:
  explicit TrackerTimelineStatusIndicator(std::shared_ptr<ProductionDayTimelineController> controller);
  ~TrackerTimelineStatusIndicator() override;

  bool shown() const { return get_visible(); }
  // While a mutation error is pending the icon is a button that clears it.
  bool clearable() const { return get_visible_child_name() == "button"; }
  Gtk::Button& clearButton() { return button_; }
  Gtk::Image& plainIcon() { return plain_; }
  std::string iconName() const { return icon_name_; }

 private:
  void update();

  std::shared_ptr<ProductionDayTimelineController> controller_;
  Gtk::Button button_;
  Gtk::Image plain_;
  std::string icon_name_;
  Subscription subscription_;
};

// Entry values are "" for a divider.
class TrackerTimelineOverflow : public TrackerMenuButton {
 public:
  struct Shown {
    bool filters = false;
    bool createEntry = false;
    bool confirmAll = false;
    bool acceptSelected = false;
    bool operator==(const Shown&) const = default;
  };

  TrackerTimelineOverflow(std::shared_ptr<WorkspaceFilterBloc> filter,
                          std::shared_ptr<ProductionDayTimelineController> controller,
                          std::function<void()> createEntry);
  ~TrackerTimelineOverflow() override;

  void setShown(Shown shown) { shown_ = shown; }
  const Shown& shown() const { return shown_; }
  // Carries out the menu entry of that value, as a click on it does.
  void choose(const std::string& value);

  // --- For tests
  std::string entryText(const std::string& value);

 private:
  void rebuildMenu() override;

  std::shared_ptr<WorkspaceFilterBloc> filter_;
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::function<void()> create_entry_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Shown shown_;
  Subscription workspaces_subscription_;
};

class TrackerTimelineToolbar : public Gtk::Box {
 public:
  struct Inputs {
    std::shared_ptr<WorkspaceFilterBloc> filter;
    // Absent: the row holds the period controls alone.
    std::shared_ptr<ProductionDayTimelineController> controller;
    std::shared_ptr<TimelinePeriodController> period;
    // What "New entry" runs.
    std::function<void()> createEntry;
    // The widget name of the "New entry" button, which the walkthrough
    // highlights.
    std::string createEntryKey = "tracker-timeline-create-entry";
    const Clock* clock = &SystemClock::instance();
  };

  explicit TrackerTimelineToolbar(Inputs inputs);
  ~TrackerTimelineToolbar() override;

  // Keeps "New entry" inline whatever the width (the walkthrough's manual
  // entry step shows it).
  void setCreateEntryForcedInline(bool forced);
  bool createEntryForcedInline() const { return force_create_entry_; }

  TimelineActionLayout layout() const { return layout_; }
  // The width the period controls need, as the layout counts it.
  int periodWidth();

  // --- The parts, for the walkthrough's highlights and for tests
  TrackerTimelinePeriodControls& periodControls() { return period_controls_; }
  // Null without a timeline controller.
  TrackerWorkspaceFilterMenu* filterMenu() { return filter_menu_.get(); }
  TrackerQuickAcceptAction* quickAccept() { return quick_accept_.get(); }
  TrackerTimelineStatusIndicator* statusIndicator() { return status_.get(); }
  Gtk::Button* createEntryButton() { return create_entry_.get(); }
  TrackerConfirmAllAction* confirmAll() { return confirm_all_.get(); }
  TrackerTimelineOverflow* overflow() { return overflow_.get(); }
  // The inline actions shown now, left to right, by widget name.
  std::vector<std::string> inlineActions() const;

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void update();
  void apply(int width);
  void updateCreateEntry();

  Inputs inputs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool force_create_entry_ = false;
  bool relayout_pending_ = false;
  int width_ = 0;
  TimelineActionLayout layout_ = TimelineActionLayout::minimal;
  TrackerTimelinePeriodControls period_controls_;
  Gtk::Box actions_{Gtk::ORIENTATION_HORIZONTAL, 0};
  std::unique_ptr<TrackerWorkspaceFilterMenu> filter_menu_;
  std::unique_ptr<TrackerQuickAcceptAction> quick_accept_;
  std::unique_ptr<TrackerTimelineStatusIndicator> status_;
  std::unique_ptr<Gtk::Button> create_entry_;
  std::unique_ptr<TrackerConfirmAllAction> confirm_all_;
  std::unique_ptr<TrackerTimelineOverflow> overflow_;
  Subscription period_subscription_;
  Subscription controller_subscription_;
};

}  // namespace qv
